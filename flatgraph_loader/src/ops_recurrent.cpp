// UNIDIRECTIONAL_SEQUENCE_LSTM, BIDIRECTIONAL_SEQUENCE_LSTM,
// UNIDIRECTIONAL_SEQUENCE_RNN and BIDIRECTIONAL_SEQUENCE_RNN of float32
// values, unrolled over their steps (ops_recurrent_steps.cpp). Everything is
// read and checked here before the first node is made. Quantised and hybrid
// forms are refused: their kernels compute in integers, with rounding no
// float layer repeats.

#include <functional>

#include "bryndal/operation_names.h"
#include "ops_arith_support.h"
#include "ops_recurrent.h"

namespace bryndal {
namespace flatgraph_recurrent_detail {

using namespace flatgraph;

// The sequence is input 0 of all four operators, which is why the first direction's weights begin
// at position 1.
constexpr std::size_t kSequenceInput = 0;

// Positions of one LSTM direction's tensors after its first weight.
constexpr std::size_t kLstmInputWeights = 0;      // 4: input, forget, cell, output
// Offsets add up: a tensor's position is the direction's first position, plus its group's offset,
// plus the gate's index. The recurrent-to-forget weights (gate 1) stand at 1 + 4 + 1 = 6 in the
// forward direction and at 18 + 4 + 1 = 23 in the backward one.
constexpr std::size_t kLstmRecurrentWeights = 4;  // 4
// There is no peephole for the cell gate, so index 2 here is the output gate, while in the groups
// of four the output gate is index 3.
constexpr std::size_t kLstmPeepholes = 8;         // 3: input, forget, output
constexpr std::size_t kLstmBiases = 11;           // 4
constexpr std::size_t kLstmProjection = 15;
constexpr std::size_t kLstmProjectionBias = 16;
// The unidirectional operator's states and layer-normalisation weights.
constexpr std::size_t kUniLstmFirst = 1;
// A direction takes 17 positions (offsets 0 to 16), so one that starts at 1 ends at 17 and the
// states follow at 18.
constexpr std::size_t kUniLstmOutputState = 18;
constexpr std::size_t kUniLstmCellState = 19;
constexpr std::size_t kUniLstmLayerNorm = 20;  // 4
// The bidirectional operator's directions, states and auxiliary input.
constexpr std::size_t kBiLstmForwardFirst = 1;
constexpr std::size_t kBiLstmBackwardFirst = 18;
// Two directions of 17 tensors fill positions 1 to 34; the four states come after both, not beside
// their own direction's weights.
constexpr std::size_t kBiLstmForwardOutputState = 35;
constexpr std::size_t kBiLstmForwardCellState = 36;
constexpr std::size_t kBiLstmBackwardOutputState = 37;
constexpr std::size_t kBiLstmBackwardCellState = 38;
constexpr std::size_t kBiLstmAuxInput = 39;  // then 8 auxiliary weights
// The recurrent layers': weights, recurrent weights, bias, state.
constexpr std::size_t kRnnForwardFirst = 1;
// A recurrent layer keeps its state beside its weights, four tensors a direction: 1 to 4 forward,
// 5 to 8 backward.
constexpr std::size_t kRnnBackwardFirst = 5;
constexpr std::size_t kBiRnnAuxInput = 9;  // then 2 auxiliary weights
constexpr std::size_t kRnnWeights = 0;
constexpr std::size_t kRnnRecurrent = 1;
constexpr std::size_t kRnnBias = 2;
constexpr std::size_t kRnnState = 3;

// Every step is a fixed number of nodes, and the converter's time and
// memory grow with their count: a sequence length is a number in a shape,
// free to set, so an operator is refused past 2^16 nodes rather than left
// to fill the memory.
constexpr std::int64_t kMaxUnrolledNodes = std::int64_t{1} << 16;

// Reads one operator's inputs, options and outputs, and turns what cannot be converted into an
// error that names the operator. The importers call sequence() first, since it stores the input's
// name and yields the extents the weights are checked against; then they read the weights and
// states, apply the bounds, and only then let RecurrentNodes make nodes. It holds the loader and
// the operator by reference, so both must outlive it.
class RecurrentReader {
 public:
  RecurrentReader(FlatgraphLoader& loader, const tflite::Operator& op)
      : loader_(loader), op_(op), out_(handler_output(loader, op)) {
    // label_ is kept without the colon because bound_sizes hands it on as a name; where_ is the
    // same text as a prefix for messages.
    label_ = loader.operator_label(op) + " '" + out_.name + "'";
    where_ = label_ + ": ";
  }

  // For a model that may be well formed but uses something this importer does not convert;
  // invalid() is for one that contradicts the operator's own rules. Both throw, so callers carry
  // on without testing a result.
  [[noreturn]] void refuse(const std::string& why) const {
    throw Error(ErrorKind::unsupported, where_ + why, out_.name);
  }
  [[noreturn]] void invalid(const std::string& why) const {
    raise_value_error(where_ + why, out_.name);
  }

  const HandlerOutput& out() const { return out_; }
  FlatgraphLoader& loader() const { return loader_; }

  // The float32 sequence, as [steps, batch, features] or batch-major.
  SequenceShape sequence(bool time_major) {
    // Runs before the dtype tests below, so a quantised operator is reported as such and not
    // merely as one with the wrong element type.
    refuse_quantised_form(loader_, op_);
    // The loop covers each output because a bidirectional operator without merged outputs has a
    // second one.
    for (std::size_t j = 0; j < loader_.output_count(op_); ++j)
      if (loader_.tensor_dtype(loader_.output_tensor(op_, j)) != DType::float32)
        refuse(loader_.builtin_name(op_) + " of " +
               std::string(dtype_name(loader_.tensor_dtype(loader_.output_tensor(op_, j)))) +
               " values is not supported; only float32 converts");
    const std::string& x = loader_.input_node(op_, kSequenceInput);
    const NodeAttributes& record = loader_.nxgraph.node(x);
    if (record.datatype() != DType::float32)
      refuse(loader_.builtin_name(op_) + " of " + std::string(dtype_name(record.datatype())) +
             " values is not supported; only float32 converts");
    const Ints& shape = record.output_shape();
    bool known = shape.size() == 3;
    // A zero extent fails here as well as an unknown one, so the code after this can count on at
    // least one step, one row and one feature.
    for (const std::int64_t extent : shape) known = known && extent > 0;
    if (!known)
      refuse("its input '" + x + "' has the shape " + shape_to_string(shape) +
             "; only a sequence of three dimensions, every extent known, is unrolled");
    // Stored only once the input has passed its checks; input() is empty until then.
    input_ = x;
    // Only the first two extents trade places. A shape of [2, 7, 16] is 7 steps of batch 2 when
    // batch-major, but 2 steps of batch 7 when time-major; features are 16 either way.
    SequenceShape sequence{time_major ? shape[0] : shape[1], time_major ? shape[1] : shape[0],
                           shape[2], time_major};
    return sequence;
  }
  const std::string& input() const { return input_; }

  bool given(std::size_t position) const {
    // An optional input can be left out in two ways: the input list ends before it, or its entry
    // is a negative index. The count is tested first so that input_tensor is not asked for a
    // position past the end.
    return position < loader_.input_count(op_) && loader_.input_tensor(op_, position) >= 0;
  }

  // A constant float32 weight of the shape `expected`, or none when omitted.
  std::optional<Tensor> weight(std::size_t position, const Ints& expected, const char* what) {
    // An empty result means the input was omitted and nothing else. A tensor that is present but
    // not constant, not float32 or of another shape raises an error, so callers can read an empty
    // optional as a feature the model does not use.
    if (!given(position)) return std::nullopt;
    const std::string& name = loader_.input_node(op_, position);
    const NodeAttributes& record = loader_.nxgraph.node(name);
    // The node carries its value in "np_tensor" only when it is a constant; a weight without it
    // would have to be read at run time, which the unrolled layers are not built for.
    if (!record.has("np_tensor"))
      refuse("its " + std::string(what) + " '" + name +
             "' is computed at run time; it must be a constant");
    const Tensor& value = record.tensor("np_tensor");
    if (value.dtype() != DType::float32)
      refuse("its " + std::string(what) + " '" + name + "' holds " +
             std::string(dtype_name(value.dtype())) + " values; only float32 converts");
    // The whole shape is compared, rank included, so a [1, n] bias does not pass for [n].
    if (Ints(value.shape()) != expected)
      invalid("its " + std::string(what) + " '" + name + "' has the shape " +
              shape_to_string(Ints(value.shape())) + ", not " + shape_to_string(expected));
    return value;
  }
  Tensor required_weight(std::size_t position, const Ints& expected, const char* what) {
    std::optional<Tensor> value = weight(position, expected, what);
    if (!value) invalid("its " + std::string(what) + " (input " + std::to_string(position) +
                        ") is omitted, but the operator needs it");
    return *value;
  }
  // The extents of a required weight, before its shape is known.
  Ints weight_shape(std::size_t position, const char* what) {
    // Looks at the extents alone, to learn the layer's size. Dtype and constancy are checked when
    // the same position is read again through required_weight with the shape now known.
    if (!given(position))
      invalid("its " + std::string(what) + " (input " + std::to_string(position) +
              ") is omitted, but the operator needs it");
    const Ints shape = loader_.nxgraph.node(loader_.input_node(op_, position)).output_shape();
    if (shape.size() != 2 || shape[0] <= 0 || shape[1] <= 0)
      invalid("its " + std::string(what) + " has the shape " + shape_to_string(shape) +
              "; two known extents are needed");
    return shape;
  }

  // A state input: a variable that holds no data starts at zeros, as the
  // kernel's state does when the interpreter allocates it.
  std::optional<std::string> state(std::size_t position, const Ints& expected, const char* what) {
    // Unlike a weight, a state may not be omitted. An empty result from this method therefore
    // means a state that starts at zeros, not a missing input.
    if (!given(position))
      invalid("its " + std::string(what) + " (input " + std::to_string(position) +
              ") is omitted, but the operator needs it");
    const std::int32_t index = loader_.input_tensor(op_, position);
    // Both conditions are needed: a variable tensor that does have a node supplies a real starting
    // value and must go through the checks below.
    if (!loader_.find_input_node(op_, position) && loader_.tensor_at(index).is_variable())
      return std::nullopt;
    const std::string& name = loader_.input_node(op_, position);
    const NodeAttributes& record = loader_.nxgraph.node(name);
    // There is no constancy test here, because a state may be computed at run time: the first step
    // reads it by the name of its node.
    if (record.datatype() != DType::float32 || record.output_shape() != expected)
      invalid("its " + std::string(what) + " '" + name + "' is " +
              std::string(dtype_name(record.datatype())) + " " +
              shape_to_string(record.output_shape()) + ", not float32 " +
              shape_to_string(expected));
    return name;
  }

  void refuse_auxiliary(std::size_t first, std::size_t count) const {
    // The range is half open: first 39 with count 9 covers inputs 39 to 47, the auxiliary input
    // and its eight weights. Positions past the end of the input list count as omitted.
    for (std::size_t p = first; p < first + count; ++p)
      if (given(p))
        refuse("an auxiliary input (input " + std::to_string(p) + ") is not supported");
  }

  StepActivation activation(tflite::ActivationFunctionType code) const {
    using tflite::ActivationFunctionType;
    switch (code) {
      case ActivationFunctionType::NONE:
        return StepActivation::none;
      case ActivationFunctionType::RELU:
        return StepActivation::relu;
      case ActivationFunctionType::RELU_N1_TO_1:
        return StepActivation::relu_n1_to_1;
      case ActivationFunctionType::RELU6:
        return StepActivation::relu6;
      case ActivationFunctionType::TANH:
        return StepActivation::tanh;
      // Any other code is an error in the model, not a missing feature: it is raised through
      // invalid(), so no step is built with a guessed function.
      default:
        invalid("TensorFlow Lite does not apply the fused activation " +
                std::string(tflite::EnumNameActivationFunctionType(code)) + " to " +
                loader_.builtin_name(op_));
    }
  }

  void bound_steps(const SequenceShape& shape, std::int64_t nodes_per_step) const {
    // Dividing the limit, instead of multiplying the steps, keeps a huge declared length from
    // overflowing. The quotient rounds down: at 5 nodes a step the most is 13107 steps, or 65535
    // nodes. nodes_per_step must be positive, and the callers' sums start from 4.
    const std::int64_t most = kMaxUnrolledNodes / nodes_per_step;
    if (shape.steps > most)
      refuse("the sequence length " + std::to_string(shape.steps) + " is longer than the " +
             std::to_string(most) + " steps the importer unrolls");
  }

  // The step count and batch are extents a model declares, free to set: the
  // values a step makes for the whole sequence (`width` a step and row:
  // gate sums, states and outputs) are bounded before any node is made.
  void bound_sizes(const SequenceShape& shape, std::int64_t width) const {
    // Two arrays are bounded: the input sequence itself, and what the steps make from it. The
    // second can be far larger when the layer has many more units than the input has features.
    checked_allocations({{shape.steps, shape.batch, shape.features},
                         {shape.steps, shape.batch, width}},
                        DType::float32, label_, out_.name);
  }

  // Output `position` as the node `name` of its tensor.
  std::string output_name(std::size_t position) {
    // Output 0 already has its name from handler_output. Another output takes its tensor's name,
    // which must still be free, since the unrolling will make a node under it.
    if (position == 0) return out_.name;
    const std::int32_t index = loader_.output_tensor(op_, position);
    const std::string& name = loader_.tensor_name(index);
    if (loader_.nxgraph.has_node(name))
      invalid("its output '" + name + "' already has a node (a graph input or a constant)");
    return name;
  }
  void map_output(std::size_t position, const std::string& name) {
    // Ties the output tensor to the node that computes it. The importers do this after unrolling,
    // when that node exists.
    loader_.tensor_map[loader_.output_tensor(op_, position)] = name;
  }
  std::size_t output_count() const { return loader_.output_count(op_); }
  const tflite::Operator& op() const { return op_; }

 private:
  FlatgraphLoader& loader_;
  const tflite::Operator& op_;
  HandlerOutput out_;
  std::string label_;
  std::string where_;
  // Empty until sequence() has accepted the input.
  std::string input_;
};

// One LSTM direction whose weights begin at `first`.
LstmDirection read_lstm(RecurrentReader& reader, const std::string& tag, std::size_t first,
                        const SequenceShape& sequence, std::size_t output_state,
                        std::size_t cell_state, std::optional<std::size_t> layer_norm) {
  LstmDirection d;
  d.tag = tag;
  // The sizes come from the forget gate because it is required in every form of the layer, while
  // the input gate may be absent.
  const Ints forget = reader.weight_shape(first + kLstmInputWeights + 1, "input-to-forget weights");
  const Ints recurrent =
      reader.weight_shape(first + kLstmRecurrentWeights + 1, "recurrent-to-forget weights");
  // Rows of the weights are cells, and columns of the recurrent weights are outputs. With
  // input-to-forget weights [64, 16] and recurrent-to-forget weights [64, 32] there are 64 cells
  // and 32 outputs, so a [32, 64] projection must follow.
  d.cells = forget[0];
  d.outputs = recurrent[1];
  const std::int64_t n = d.cells;
  const char* gate[] = {"input", "forget", "cell", "output"};
  // The input-to-input weights alone decide whether the input gate is coupled to the forget gate;
  // the rest of that gate's tensors must then agree.
  const bool coupled = !reader.given(first + kLstmInputWeights);
  for (int g = 0; g < 4; ++g) {
    if (g == 0 && coupled) {
      // A leftover tensor of the missing gate would otherwise be ignored in silence and the layer
      // converted as something the model does not say.
      if (reader.given(first + kLstmRecurrentWeights) || reader.given(first + kLstmBiases) ||
          reader.given(first + kLstmPeepholes))
        reader.invalid("its input gate has no input weights, but recurrent weights, a bias or "
                       "a peephole");
      // Leaves index 0 of the weights and biases empty, which is how later code recognises the
      // coupled form.
      continue;
    }
    const std::string in_what = std::string("input-to-") + gate[g] + " weights";
    const std::string rec_what = std::string("recurrent-to-") + gate[g] + " weights";
    const std::string bias_what = std::string(gate[g]) + " gate bias";
    d.input_weights[g] = reader.required_weight(first + kLstmInputWeights + g,
                                                {n, sequence.features}, in_what.c_str());
    d.recurrent_weights[g] = reader.required_weight(first + kLstmRecurrentWeights + g,
                                                    {n, d.outputs}, rec_what.c_str());
    d.biases[g] = reader.required_weight(first + kLstmBiases + g, {n}, bias_what.c_str());
  }
  const char* peephole[] = {"cell-to-input weights", "cell-to-forget weights",
                            "cell-to-output weights"};
  int peepholes = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    d.peepholes[p] = reader.weight(first + kLstmPeepholes + p, {n}, peephole[p]);
    peepholes += d.peepholes[p] ? 1 : 0;
  }
  // Peepholes are all or none. In the coupled form the one for the input gate was already ruled
  // out above, so a count of 2 can only be forget and output. Later code may thus test the forget
  // peephole alone.
  if (peepholes != 0 && peepholes != (coupled ? 2 : 3))
    reader.invalid("its peephole weights are given for some gates only");
  d.projection = reader.weight(first + kLstmProjection, {d.outputs, n}, "projection weights");
  d.projection_bias = reader.weight(first + kLstmProjectionBias, {d.outputs}, "projection bias");
  // Without a projection the output has one value per cell, so the recurrent weights must be
  // square. With one, the output size is free.
  if (!d.projection && (d.projection_bias || d.outputs != n))
    reader.invalid("without projection weights its recurrent weights must be [" +
                   std::to_string(n) + ", " + std::to_string(n) +
                   "] and it has no projection bias");
  if (layer_norm) {
    const char* what[] = {"input layer-norm weights", "forget layer-norm weights",
                          "cell layer-norm weights", "output layer-norm weights"};
    int given = 0;
    for (int g = 0; g < 4; ++g) {
      d.layer_norm[g] = reader.weight(*layer_norm + g, {n}, what[g]);
      given += d.layer_norm[g] ? 1 : 0;
    }
    // Again all or none, but here the input gate's weights have not been ruled out yet. In a
    // coupled layer, input, forget and cell weights would also count 3, hence the separate test of
    // index 0.
    if (given != 0 && (given != (coupled ? 3 : 4) || (coupled && d.layer_norm[0])))
      reader.invalid("its layer-normalisation weights are given for some gates only");
  }
  // The two states differ in width when there is a projection: the output state has d.outputs
  // columns, the cell state one per cell.
  d.initial_output = reader.state(output_state, {sequence.batch, d.outputs}, "output state");
  d.initial_cell = reader.state(cell_state, {sequence.batch, n}, "cell state");
  return d;
}

// The nodes of one clamp a step (its bounds are shared constants).
constexpr std::int64_t kClampNodes = 6;

// Must stay in step with what RecurrentNodes::activate makes: nothing for none, which passes x
// through, and a full clamp for relu_n1_to_1.
std::int64_t activation_nodes(StepActivation activation) {
  return activation == StepActivation::none ? 0
         : activation == StepActivation::relu_n1_to_1 ? kClampNodes
                                                       : 1;
}

// The nodes unroll_lstm makes a step, or more.
std::int64_t lstm_nodes_per_step(const LstmDirection& d, const LstmCell& cell) {
  // Testing the forget gate's entry is enough here and on the next line, because read_lstm accepts
  // layer-normalisation weights and peepholes only for all present gates, and the forget gate is
  // one of them.
  const std::int64_t norm = d.layer_norm[1] ? 12 : 0;
  const std::int64_t peep = d.peepholes[1] ? 2 : 0;
  const std::int64_t sigmoid_gate = 2 + peep + norm;
  // A coupled input gate has no weights to apply and is derived from the forget gate, so it counts
  // as a single node.
  const std::int64_t input_gate = d.input_weights[0] ? sigmoid_gate : 1;
  const std::int64_t act = activation_nodes(cell.activation);
  // This must not fall below what unroll_lstm makes, or the node limit stops holding; a change
  // there needs a matching change here. A plain tanh layer with its own input gate, no clipping
  // and no projection gives 4 + (2 + 4) + 2 + 3 + 2 = 17, which allows 3855 steps.
  std::int64_t nodes = 4;                            // the step's rows, product and sums
  nodes += input_gate + 2 * sigmoid_gate;            // input, forget and output gates
  nodes += 1 + norm + act;                           // the cell gate
  // A clip of zero or less means no clipping, so it adds no nodes.
  nodes += 3 + (cell.cell_clip > 0 ? kClampNodes : 0);  // the cell state
  nodes += 1 + act;                                  // the output
  // The projection clip counts only together with a projection; without one proj_clip has no
  // effect on the sum.
  if (d.projection) nodes += 1 + (cell.proj_clip > 0 ? kClampNodes : 0);
  return nodes;
}

// The values a step and row of one direction hold: gate sums, the cell
// state and the output.
std::int64_t lstm_width(const LstmDirection& d) { return 5 * d.cells + 2 * d.outputs; }

// Takes the number of units from the rows of the input weights, then checks the other tensors
// against it: the recurrent weights must be square, since the hidden state is also the output. The
// returned direction runs forward; the caller sets reverse for a backward one.
RnnDirection read_rnn(RecurrentReader& reader, const std::string& tag, std::size_t first,
                      const SequenceShape& sequence) {
  RnnDirection d;
  d.tag = tag;
  // Only the unit count is taken from here. The second extent is compared with the sequence's
  // features when the weights are read in full on the next lines.
  const Ints shape = reader.weight_shape(first + kRnnWeights, "weights");
  d.units = shape[0];
  d.weights = reader.required_weight(first + kRnnWeights, {d.units, sequence.features},
                                     "weights");
  d.recurrent =
      reader.required_weight(first + kRnnRecurrent, {d.units, d.units}, "recurrent weights");
  d.bias = reader.required_weight(first + kRnnBias, {d.units}, "bias");
  d.initial = reader.state(first + kRnnState, {sequence.batch, d.units}, "hidden state");
  return d;
}

// The outputs of a bidirectional operator: joined on the last axis as
// output 0, or each direction's own.
void bidirectional_outputs(RecurrentReader& reader, RecurrentNodes& nodes, bool merge,
                           const SequenceShape& shape, std::int64_t forward_units,
                           std::int64_t backward_units,
                           const std::function<void(bool, const std::string&)>& unroll) {
  // When merging, the two directions end in intermediate nodes and only the joined node bears the
  // operator's output name.
  if (merge) {
    const std::string forward = nodes.made("fw_output");
    const std::string backward = nodes.made("bw_output");
    unroll(false, forward);
    unroll(true, backward);
    // Axis 2 is the units in both layouts, so the join does not depend on time_major. Forward
    // comes first: 32 forward and 48 backward units give a last extent of 80, with the forward
    // ones in columns 0 to 31.
    nodes.concat(reader.out().name, {forward, backward}, 2,
                 shape.dims(forward_units + backward_units));
    reader.map_output(0, reader.out().name);
    return;
  }
  if (reader.output_count() < 2)
    reader.invalid("without merge_outputs it needs two outputs, but has " +
                   std::to_string(reader.output_count()));
  // Fetched before either direction is unrolled, so a name already taken raises its error before
  // the steps are built.
  const std::string backward = reader.output_name(1);
  unroll(false, reader.out().name);
  unroll(true, backward);
  reader.map_output(0, reader.out().name);
  reader.map_output(1, backward);
}

}  // namespace flatgraph_recurrent_detail

void FlatgraphLoader::import_UNIDIRECTIONAL_SEQUENCE_LSTM(const tflite::Operator& op) {
  using namespace flatgraph_recurrent_detail;
  // The order below matters: sequence() supplies the extents for read_lstm, the direction's sizes
  // feed the two bounds, and both bounds come before RecurrentNodes is constructed.
  RecurrentReader reader(*this, op);
  const auto& options = required_options<tflite::UnidirectionalSequenceLSTMOptions>(*this, op);
  const SequenceShape shape = reader.sequence(options.time_major());
  if (options.diagonal_recurrent_tensors())
    reader.refuse("diagonal recurrent weights are not supported");
  const LstmCell cell{reader.activation(options.fused_activation_function()),
                      options.cell_clip(), options.proj_clip()};
  // Only this operator passes a layer-normalisation position. If the model's input list stops at
  // the states, positions 20 to 23 count as omitted and the layer is read as a plain one.
  LstmDirection d = read_lstm(reader, "fw", kUniLstmFirst, shape, kUniLstmOutputState,
                              kUniLstmCellState, kUniLstmLayerNorm);
  reader.bound_steps(shape, lstm_nodes_per_step(d, cell));
  reader.bound_sizes(shape, lstm_width(d));
  RecurrentNodes nodes(*this, reader.out().name);
  unroll_lstm(nodes, reader.out().name, reader.input(), shape, d, cell);
  // The last node unroll_lstm makes carries the output's own name, so the tensor maps straight to
  // it.
  reader.map_output(0, reader.out().name);
}

void FlatgraphLoader::import_BIDIRECTIONAL_SEQUENCE_LSTM(const tflite::Operator& op) {
  using namespace flatgraph_recurrent_detail;
  RecurrentReader reader(*this, op);
  const auto& options = required_options<tflite::BidirectionalSequenceLSTMOptions>(*this, op);
  const SequenceShape shape = reader.sequence(options.time_major());
  // Nine positions: the auxiliary input and the eight weights after it.
  reader.refuse_auxiliary(kBiLstmAuxInput, 9);
  const LstmCell cell{reader.activation(options.fused_activation_function()),
                      options.cell_clip(), options.proj_clip()};
  LstmDirection forward = read_lstm(reader, "fw", kBiLstmForwardFirst, shape,
                                    kBiLstmForwardOutputState, kBiLstmForwardCellState, {});
  // The empty last argument means there are no layer-normalisation weights to look for in this
  // operator.
  LstmDirection backward = read_lstm(reader, "bw", kBiLstmBackwardFirst, shape,
                                     kBiLstmBackwardOutputState, kBiLstmBackwardCellState, {});
  // read_lstm leaves the direction running forward, so this has to be set before the unrolling
  // below.
  backward.reverse = true;
  // The limit applies to the operator as a whole, so the directions' counts are added: two plain
  // ones of 17 nodes a step leave room for 1927 steps, not 3855.
  reader.bound_steps(shape,
                     lstm_nodes_per_step(forward, cell) + lstm_nodes_per_step(backward, cell));
  reader.bound_sizes(shape, lstm_width(forward) + lstm_width(backward));
  RecurrentNodes nodes(*this, reader.out().name);
  // The callback captures locals by reference, which holds because it is called before
  // bidirectional_outputs returns. Both directions go through the same RecurrentNodes, so they
  // share the flattened input and the name prefix.
  bidirectional_outputs(reader, nodes, options.merge_outputs(), shape, forward.outputs,
                        backward.outputs, [&](bool reverse, const std::string& name) {
                          unroll_lstm(nodes, name, reader.input(), shape,
                                      reverse ? backward : forward, cell);
                        });
}

void FlatgraphLoader::import_UNIDIRECTIONAL_SEQUENCE_RNN(const tflite::Operator& op) {
  using namespace flatgraph_recurrent_detail;
  RecurrentReader reader(*this, op);
  const auto& options = required_options<tflite::SequenceRNNOptions>(*this, op);
  const SequenceShape shape = reader.sequence(options.time_major());
  const StepActivation activation = reader.activation(options.fused_activation_function());
  const RnnDirection d = read_rnn(reader, "fw", kRnnForwardFirst, shape);
  // Four nodes a step plus the activation: tanh makes 5 and allows 13107 steps, relu_n1_to_1 makes
  // 10 and allows 6553.
  reader.bound_steps(shape, 4 + activation_nodes(activation));
  reader.bound_sizes(shape, 2 * d.units);
  RecurrentNodes nodes(*this, reader.out().name);
  unroll_rnn(nodes, reader.out().name, reader.input(), shape, d, activation);
  reader.map_output(0, reader.out().name);
}

void FlatgraphLoader::import_BIDIRECTIONAL_SEQUENCE_RNN(const tflite::Operator& op) {
  using namespace flatgraph_recurrent_detail;
  RecurrentReader reader(*this, op);
  const auto& options = required_options<tflite::BidirectionalSequenceRNNOptions>(*this, op);
  const SequenceShape shape = reader.sequence(options.time_major());
  // Three positions, 9 to 11: the auxiliary input and its two weights.
  reader.refuse_auxiliary(kBiRnnAuxInput, 3);
  const StepActivation activation = reader.activation(options.fused_activation_function());
  const RnnDirection forward = read_rnn(reader, "fw", kRnnForwardFirst, shape);
  // The backward direction is sized from its own weights, so its unit count may differ from the
  // forward one.
  RnnDirection backward = read_rnn(reader, "bw", kRnnBackwardFirst, shape);
  backward.reverse = true;
  // Both directions use the same activation, so the count for one is doubled; the unit counts play
  // no part in the number of nodes.
  reader.bound_steps(shape, 2 * (4 + activation_nodes(activation)));
  reader.bound_sizes(shape, 2 * (forward.units + backward.units));
  RecurrentNodes nodes(*this, reader.out().name);
  bidirectional_outputs(reader, nodes, options.merge_outputs(), shape, forward.units,
                        backward.units, [&](bool reverse, const std::string& name) {
                          unroll_rnn(nodes, name, reader.input(), shape,
                                     reverse ? backward : forward, activation);
                        });
}

}  // namespace bryndal
