// The nodes of unrolled LSTM and fully connected recurrent layers (see
// ops_recurrent.h).

#include <algorithm>
#include <limits>

#include "bryndal/operation_names.h"
#include "ops_recurrent.h"

namespace bryndal::flatgraph {

namespace {

// The test is on a prefix, not on equality, and an empty list gives false, so a graph without
// nodes or tensors leaves a candidate free.
bool starts_any(const std::vector<std::string>& names, const std::string& head) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return name.starts_with(head); });
}

// The step is the position in time, not the count of the loop: tag "fw", role "input" and step 3
// give "fw_input_3".
std::string step_role(const std::string& tag, const char* role, std::int64_t step) {
  return tag + "_" + role + "_" + std::to_string(step);
}

}  // namespace

// The prefix is chosen once, before the object adds a node. Tensor names count as well as node
// names, because importers name nodes after their output tensors and such a node may still be to
// come.
RecurrentNodes::RecurrentNodes(FlatgraphLoader& loader, const std::string& base)
    : loader_(loader) {
  const std::vector<std::string> made = loader.nxgraph.node_names();
  std::vector<std::string> tensors;
  for (std::size_t t = 0; t < loader.tensor_count(); ++t)
    tensors.push_back(loader.tensor_name(static_cast<std::int64_t>(t)));
  // A candidate is refused if anything at all begins with it and "_bd_", so one search covers
  // every later helper name under that head. A tensor "lstm_bd_x" rules out "lstm", while "lstm_x"
  // does not.
  prefix_ = first_free_name(base, [&](std::string_view candidate) {
    const std::string head = std::string(candidate) + "_bd_";
    return starts_any(made, head) || starts_any(tensors, head);
  });
}

// The other builders here all add their nodes through this method. `operands` must list the nodes
// that the record refers to, since the record is not searched for them.
void RecurrentNodes::add(const std::string& name, NodeAttributes record,
                         const std::vector<std::string>& operands) {
  // Adding an existing name would merge two nodes into one record.
  if (loader_.nxgraph.has_node(name))
    throw Error(ErrorKind::assertion, "the unrolled node '" + name + "' is made twice", name);
  add_node_reading(loader_.nxgraph, name, std::move(record), operands);
}

// The values are converted to float32 so that they agree with the declared datatype, whatever type
// the model stored. The node reads nothing, hence the empty operand list.
std::string RecurrentNodes::constant(const std::string& name, const Tensor& value) {
  add(name,
                   {{"op", std::string(ops::kConstant)},
                    {"datatype", DType::float32},
                    {"output_shape", Ints(value.shape())},
                    {"np_tensor", value.astype(DType::float32)}},
                   {});
  return name;
}

// Builds a node of one or two operands; an empty `y` means one, and the record then has no "y" at
// all. The caller gives the output shape, as it can't be taken from `x` alone: in `clamp` the
// second subtraction has the one-element bound as its `x`.
std::string RecurrentNodes::step(const std::string& name, const char* op, const std::string& x,
                                 const std::string& y, const Ints& shape) {
  NodeAttributes record{{"op", std::string(op)}, {"x", NodeRef{x}}};
  std::vector<std::string> operands{x};
  if (!y.empty()) {
    record.set("y", NodeRef{y});
    operands.push_back(y);
  }
  record.set("datatype", DType::float32);
  record.set("output_shape", shape);
  add(name, std::move(record), operands);
  return name;
}

// `b` holds one row per output column, the layout from which `input_projection` reads its unit
// count. The node carries no activation because the callers add activations as nodes of their own,
// after sums that need the plain values.
std::string RecurrentNodes::linear(const std::string& name, const std::string& a,
                                   const std::string& b, const std::string& bias,
                                   const Ints& shape) {
  add(name,
                   {{"op", std::string(ops::kLinear)},
                    {"A", NodeRef{a}},
                    {"B", NodeRef{b}},
                    {"bias", NodeRef{bias}},
                    {"activation", std::string(ops::kNoActivation)},
                    {"datatype", DType::float32},
                    {"output_shape", shape}},
                   {a, b, bias});
  return name;
}

// The shape must hold as many elements as the input; nothing here checks it.
std::string RecurrentNodes::reshape(const std::string& name, const std::string& input,
                                    const Ints& shape) {
  add(name,
                   {{"op", std::string(ops::kReshape)},
                    {"input", NodeRef{input}},
                    {"datatype", DType::float32},
                    {"output_shape", shape}},
                   {input});
  return name;
}

// Takes columns `begin` up to but not including `end` from a value of `rows` rows. With begin 8
// and end 12 the result is [rows, 4].
std::string RecurrentNodes::columns(const std::string& name, const std::string& input,
                                    std::int64_t rows, std::int64_t begin, std::int64_t end) {
  add(name,
                   {{"op", std::string(ops::kSlice)},
                    {"input", NodeRef{input}},
                    {"axes", Ints{0, 1}},
                    {"begin", Ints{0, begin}},
                    {"end", Ints{rows, end}},
                    {"datatype", DType::float32},
                    {"output_shape", Ints{rows, end - begin}}},
                   {input});
  return name;
}

// The order of `values` is the order of the blocks along `axis`, so callers must pass them already
// sorted. `shape` is that of the joined result.
std::string RecurrentNodes::concat(const std::string& name, const std::vector<std::string>& values,
                                   std::int64_t axis, const Ints& shape) {
  NodeRefs refs;
  for (const std::string& value : values) refs.push_back(NodeRef{value});
  add(name,
                   {{"op", std::string(ops::kConcat)},
                    {"values", refs},
                    {"axis", axis},
                    {"activation", std::string(ops::kNoActivation)},
                    {"datatype", DType::float32},
                    {"output_shape", shape}},
                   values);
  return name;
}

// Only the last addition bears `name`; the five nodes before it add suffixes to it. `limit` must
// be positive, which the callers that pass a clip value test first.
std::string RecurrentNodes::clamp(const std::string& name, const std::string& x, double limit,
                                  const Ints& shape) {
  // No layer clamps to any bounds: min(x, l) = x - relu(x - l) and max(m,
  // -l) = m + relu(-l - m). Each difference is exact (Sterbenz) while x is
  // within a factor two of the bound it passes, so inside [-2l, 2l] the
  // clamp is exact; further out the bound comes back within one rounding.
  // Every step clamps to the same bounds: one pair of constants serves all.
  auto bounds = limits_.find(limit);
  // The number in the role is the size of the map before the insertion, so the first limit makes
  // "limit_0" and the next distinct one "limit_1". Equal names would make `add` throw.
  if (bounds == limits_.end()) {
    const std::string role = "limit_" + std::to_string(limits_.size());
    const std::string high = constant(made(role), Tensor::full(DType::float32, {1}, limit));
    const std::string low =
        constant(made(role + "_negated"), Tensor::full(DType::float32, {1}, -limit));
    bounds = limits_.emplace(limit, std::pair{high, low}).first;
  }
  const auto& [upper, lower] = bounds->second;
  // With a limit of 1, x = 3 gives excess 2, over 2, below 1, deficit -2, under 0 and the result
  // 1. For x = -3 they are -4, 0, -3, 2, 2 and -1.
  const std::string excess = step(name + "_excess", ops::kSub, x, upper, shape);
  const std::string over = step(name + "_over", ops::kRelu, excess, "", shape);
  const std::string below = step(name + "_below_limit", ops::kSub, x, over, shape);
  const std::string deficit = step(name + "_deficit", ops::kSub, lower, below, shape);
  const std::string under = step(name + "_under", ops::kRelu, deficit, "", shape);
  return step(name, ops::kAdd, below, under, shape);
}

// With no activation no node is made and `x` itself comes back, so callers must go on with the
// returned name and not assume that `name` exists.
std::string RecurrentNodes::activate(const std::string& name, StepActivation activation,
                                     const std::string& x, const Ints& shape) {
  switch (activation) {
    case StepActivation::none:
      return x;
    case StepActivation::relu:
      return step(name, ops::kRelu, x, "", shape);
    case StepActivation::relu6:
      return step(name, ops::kRelu6, x, "", shape);
    case StepActivation::tanh:
      return step(name, ops::kTanh, x, "", shape);
    case StepActivation::relu_n1_to_1:
      return clamp(name, x, 1.0, shape);
  }
  return x;
}

// The reshape is made at the first call and kept. Later calls return it whatever `x` and `shape`
// they pass, so one object must serve one input sequence; the directions of a layer can then share
// it.
std::string RecurrentNodes::flat_input(const std::string& x, const SequenceShape& shape) {
  if (flat_input_.empty())
    flat_input_ = reshape(made("input_rows"), x, {shape.steps * shape.batch, shape.features});
  return flat_input_;
}

// Multiplies the rows of all steps by the input weights in one linear node, so the unrolled steps
// need only a slice of the result. With 5 steps, batch 2, 3 features and 16 units, [10, 3] becomes
// [10, 16] and is then split into steps again. Flattening keeps the order of the rows, so this
// holds for both time-major and batch-major input.
std::string RecurrentNodes::input_projection(const std::string& tag, const std::string& x,
                                             const SequenceShape& shape, const Tensor& weights,
                                             const Tensor& bias) {
  const std::int64_t units = weights.shape()[0];
  const std::string w = constant(made(tag + "_input_projection_weights"), weights);
  const std::string b = constant(made(tag + "_input_projection_bias"), bias);
  const std::string rows = linear(made(tag + "_input_projection"), flat_input(x, shape), w, b,
                                  {shape.steps * shape.batch, units});
  return reshape(made(tag + "_input_projection_steps"), rows, shape.dims(units));
}

// Cuts one step out of the projected input as [batch, units]. The slice keeps the time axis with
// length 1, and the reshape that drops it bears `name`.
std::string RecurrentNodes::step_rows(const std::string& name, const std::string& projected,
                                      const SequenceShape& shape, std::int64_t step,
                                      std::int64_t units) {
  const std::size_t time_axis = shape.time_major ? 0 : 1;
  // For batch-major input with batch 2, 16 units and step 2, begin is {0, 2, 0}, end {2, 3, 16}
  // and the sliced shape {2, 1, 16}.
  Ints begin{0, 0, 0};
  Ints end = shape.dims(units);
  begin[time_axis] = step;
  end[time_axis] = step + 1;
  // The other axes begin at 0, so their ends are also their extents; only the time axis needs
  // correcting.
  Ints sliced = end;
  sliced[time_axis] = 1;
  const std::string slice = name + "_slice";
  add(slice,
                   {{"op", std::string(ops::kSlice)},
                    {"input", NodeRef{projected}},
                    {"axes", Ints{0, 1, 2}},
                    {"begin", begin},
                    {"end", end},
                    {"datatype", DType::float32},
                    {"output_shape", sliced}},
                   {projected});
  return reshape(name, slice, {shape.batch, units});
}

// The reduction drops the column axis and the reshape puts it back with length 1. Broadcasting
// lines up trailing axes, so a plain [batch] would be matched with the columns instead of the
// rows.
std::string RecurrentNodes::row_mean(const std::string& name, const std::string& input,
                                     std::int64_t batch) {
  const std::string reduced = name + "_reduced";
  add(reduced,
                   {{"op", std::string(ops::kMeanReduce)},
                    {"input", NodeRef{input}},
                    {"axes", Ints{1}},
                    {"datatype", DType::float32},
                    {"output_shape", Ints{batch}}},
                   {input});
  return reshape(name, reduced, {batch, 1});
}

// `states` must be in order of time, even where the steps were computed backwards.
std::string RecurrentNodes::stack(const std::string& name, const std::string& joined_name,
                                  const std::vector<std::string>& states,
                                  const SequenceShape& shape, std::int64_t units) {
  // Time-major steps follow one another as rows; batch-major ones stand
  // side by side in each batch row, which the reshape splits into steps.
  const std::int64_t steps = shape.steps;
  // A single step has nothing to join, so no concat is made and `joined_name` stays unused.
  if (states.size() == 1) return reshape(name, states.front(), shape.dims(units));
  // With 3 steps, batch 2 and 4 units the joined shape is {6, 4} for time-major and {2, 12} for
  // batch-major, where each row holds three runs of 4.
  const Ints joined = shape.time_major ? Ints{steps * shape.batch, units}
                                       : Ints{shape.batch, steps * units};
  const std::string all = concat(joined_name, states, shape.time_major ? 0 : 1, joined);
  return reshape(name, all, shape.dims(units));
}

namespace {

// (x - mean) / stddev over each row of a [batch, cells] value, the
// variance as the mean square of the differences. The smallest normal
// float added to it changes no variance above 2^-102 and keeps a row of
// equal values at 0 rather than 0 / 0.
std::string normalise_rows(RecurrentNodes& nodes, const std::string& name, const std::string& x,
                           std::int64_t batch, std::int64_t cells) {
  // A row (1, 3) has mean 2, differences (-1, 1) and variance 1, and so comes out as (-1, 1).
  const Ints shape{batch, cells};
  const std::string mean = nodes.row_mean(name + "_mean", x, batch);
  const std::string centred = nodes.step(name + "_centred", ops::kSub, x, mean, shape);
  const std::string square = nodes.step(name + "_square", ops::kMul, centred, centred, shape);
  const std::string variance = nodes.row_mean(name + "_variance", square, batch);
  const std::string tiny = nodes.constant(
      name + "_tiny", Tensor::full(DType::float32, {1}, std::numeric_limits<float>::min()));
  const std::string guarded = nodes.step(name + "_guarded", ops::kAdd, variance, tiny, {batch, 1});
  const std::string inverse = nodes.step(name + "_inverse", ops::kRsqrt, guarded, "", {batch, 1});
  return nodes.step(name, ops::kMul, centred, inverse, shape);
}

// These numbers index the arrays of `LstmDirection`, `kPeepholeOf` and `gate_names` alike, and
// their order is also that of the column blocks in the sums. Changing one means changing them all.
constexpr int kInputGate = 0;
constexpr int kForgetGate = 1;
constexpr int kCellGate = 2;
constexpr int kOutputGate = 3;
// The peephole of each gate that has one.
constexpr int kPeepholeOf[] = {0, 1, -1, 2};

}  // namespace

// Projects the whole input for all gates at once, then chains the steps: each adds the recurrent
// part to its slice of the projection, cuts the sums into gates, updates the cell `c` and derives
// the output `h`, which the next step reads. Without a projection `h` has n columns, so
// `d.outputs` must then equal `d.cells` for the final stack to fit.
void unroll_lstm(RecurrentNodes& nodes, const std::string& name, const std::string& x,
                 const SequenceShape& shape, const LstmDirection& d, const LstmCell& cell) {
  const std::int64_t n = d.cells;
  const std::int64_t batch = shape.batch;
  const Ints state{batch, n};
  const Ints output_state{batch, d.outputs};
  // Absent input gate weights mean that the input gate is coupled to the forget gate and computed
  // as 1 - forget.
  const bool coupled = !d.input_weights[kInputGate];
  // The forget gate decides for all gates because it is present in both forms, while the input
  // gate may be missing.
  const bool normalised = d.layer_norm[kForgetGate].has_value();
  // The gates present, in their order; each owns n columns of the sums.
  std::vector<int> gates;
  // A coupled cell leaves {1, 2, 3}, so a gate's number is then no longer its position among the
  // column blocks.
  for (int g = 0; g < 4; ++g)
    if (g != kInputGate || !coupled) gates.push_back(g);
  const auto gate_count = static_cast<std::int64_t>(gates.size());
  std::vector<Tensor> w_parts, r_parts, b_parts;
  // Weights and biases are dereferenced unchecked: each gate present must have all three. Joining
  // them in the order of `gates` makes row block k of the weights yield column block k of the
  // sums.
  for (const int g : gates) {
    w_parts.push_back(*d.input_weights[g]);
    r_parts.push_back(*d.recurrent_weights[g]);
    b_parts.push_back(*d.biases[g]);
  }
  // With layer normalisation the bias comes after the normalisation.
  const Tensor bias = normalised ? Tensor::zeros(DType::float32, {gate_count * n})
                                 : Tensor::concatenate(b_parts, 0);
  const std::string projected = nodes.input_projection(
      d.tag, x, shape, Tensor::concatenate(w_parts, 0), bias);
  const std::string recurrent =
      nodes.constant(nodes.made(d.tag + "_recurrent_weights"), Tensor::concatenate(r_parts, 0));
  // A linear node takes a bias operand in any case. This one is zero because the gates' bias is
  // added elsewhere, in the input projection or after the normalisation, and must count only once.
  const std::string no_bias = nodes.constant(nodes.made(d.tag + "_recurrent_bias"),
                                             Tensor::zeros(DType::float32, {gate_count * n}));
  // An absent value becomes an empty name, which `gate_value` tests for before it uses a peephole.
  const auto constant_of = [&](const std::string& role, const std::optional<Tensor>& value) {
    return value ? nodes.constant(nodes.made(d.tag + "_" + role), *value) : std::string();
  };
  const char* gate_names[] = {"input", "forget", "cell", "output"};
  std::array<std::string, 4> peephole, norm, gate_bias;
  for (const int g : gates) {
    const std::string gate = gate_names[g];
    if (kPeepholeOf[g] >= 0)
      peephole[g] = constant_of(gate + "_peephole", d.peepholes[kPeepholeOf[g]]);
    // Only here do the biases become constants of their own, one per gate; otherwise they are
    // already part of the input projection.
    if (normalised) {
      norm[g] = constant_of(gate + "_norm_weights", d.layer_norm[g]);
      gate_bias[g] = constant_of(gate + "_bias", d.biases[g]);
    }
  }
  const std::string projection = constant_of("projection", d.projection);
  std::string projection_bias;
  if (d.projection)
    projection_bias = d.projection_bias
                          ? constant_of("projection_bias", d.projection_bias)
                          : nodes.constant(nodes.made(d.tag + "_projection_bias"),
                                           Tensor::zeros(DType::float32, {d.outputs}));
  // Made only for a coupled cell, the one case that reads it.
  const std::string one =
      coupled ? nodes.constant(nodes.made(d.tag + "_one"), Tensor::full(DType::float32, {1}, 1.0))
              : std::string();
  // The initial states are names of existing nodes where the layer has them, and zeros otherwise.
  std::string h = d.initial_output
                      ? *d.initial_output
                      : nodes.constant(nodes.made(d.tag + "_initial_output"),
                                       Tensor::zeros(DType::float32, {batch, d.outputs}));
  std::string c = d.initial_cell ? *d.initial_cell
                                 : nodes.constant(nodes.made(d.tag + "_initial_cell"),
                                                  Tensor::zeros(DType::float32, {batch, n}));

  // Sized beforehand because a reversed direction fills it from the back.
  std::vector<std::string> outputs(static_cast<std::size_t>(shape.steps));
  for (std::int64_t i = 0; i < shape.steps; ++i) {
    // With 4 steps a reversed direction visits t = 3, 2, 1, 0. Names, input slices and output
    // places all go by t, so the results end up in order of time.
    const std::int64_t t = d.reverse ? shape.steps - 1 - i : i;
    const auto role = [&](const char* what) { return nodes.made(step_role(d.tag, what, t)); };
    const auto gate_role = [&](int g, const char* what) {
      return nodes.made(step_role(d.tag, (std::string(gate_names[g]) + "_" + what).c_str(), t));
    };
    const Ints sums{batch, gate_count * n};
    // Both parts are [batch, gate_count * n] and are added once for all gates, before the sums are
    // cut up.
    const std::string x_t = nodes.step_rows(role("input"), projected, shape, t, gate_count * n);
    const std::string h_r = nodes.linear(role("recurrent"), h, recurrent, no_bias, sums);
    const std::string z = nodes.step(role("sums"), ops::kAdd, x_t, h_r, sums);
    // The gate's sum with its peephole of `from`, normalised, through its
    // activation.
    const auto gate_value = [&](int g, const std::string& from) {
      // The position in `gates`, not the gate's number, picks the columns. With n = 8 the output
      // gate takes columns 24 to 32, but 16 to 24 when the cell is coupled and has three gates.
      const auto k = static_cast<std::int64_t>(std::find(gates.begin(), gates.end(), g) -
                                               gates.begin());
      std::string value = nodes.columns(gate_role(g, "sum"), z, batch, k * n, (k + 1) * n);
      // The peephole is one weight per cell, multiplied element by element with the cell state. It
      // has to join the sum before the normalisation, which covers both.
      if (!peephole[g].empty()) {
        const std::string seen = nodes.step(gate_role(g, "peephole"), ops::kMul, from,
                                            peephole[g], state);
        value = nodes.step(gate_role(g, "with_peephole"), ops::kAdd, value, seen, state);
      }
      if (normalised) {
        value = normalise_rows(nodes, gate_role(g, "normalised"), value, batch, n);
        value = nodes.step(gate_role(g, "scaled"), ops::kMul, value, norm[g], state);
        value = nodes.step(gate_role(g, "biased"), ops::kAdd, value, gate_bias[g], state);
      }
      // The cell gate goes through the layer's own activation, the others through a sigmoid. With
      // no activation this returns the node before it, and no "gate" node exists for the cell
      // gate.
      if (g == kCellGate)
        return nodes.activate(gate_role(g, "gate"), cell.activation, value, state);
      return nodes.step(gate_role(g, "gate"), ops::kSigmoid, value, "", state);
    };
    // The forget gate comes first because a coupled input gate is computed from it. `c` is still
    // the cell of the step before, as these peepholes require.
    const std::string forget = gate_value(kForgetGate, c);
    const std::string input = coupled
                                  ? nodes.step(role("input_gate"), ops::kSub, one, forget, state)
                                  : gate_value(kInputGate, c);
    // `c` is passed for the sake of the signature; the cell gate has no peephole and doesn't read
    // it.
    const std::string candidate = gate_value(kCellGate, c);
    const std::string kept = nodes.step(role("kept"), ops::kMul, forget, c, state);
    const std::string added = nodes.step(role("added"), ops::kMul, input, candidate, state);
    // From here on `c` is the new cell, so any gate that needs the old one must be built above
    // this line.
    c = nodes.step(role("cell"), ops::kAdd, kept, added, state);
    // A clip of 0 means none. Clipping comes before the output gate, so its peephole, the output
    // and the next step all see the clipped cell.
    if (cell.cell_clip > 0) c = nodes.clamp(role("cell_clipped"), c, cell.cell_clip, state);
    // Must follow the update of the cell: this gate's peephole looks at the new state, unlike
    // those of the input and forget gates.
    const std::string out_gate = gate_value(kOutputGate, c);
    // TensorFlow Lite applies the activation to the cell in place of the
    // cell gate's values and then gates them; with no activation nothing
    // overwrites the gate, so the output gates the cell gate, not the cell.
    const std::string squashed =
        cell.activation == StepActivation::none
            ? candidate
            : nodes.activate(role("cell_activated"), cell.activation, c, state);
    h = nodes.step(role("gated"), ops::kMul, out_gate, squashed, state);
    if (d.projection) {
      // Turns the n cell columns into `d.outputs` columns. The next step's recurrent product reads
      // this projected and clipped value, not the gated one.
      h = nodes.linear(role("projected"), h, projection, projection_bias, output_state);
      if (cell.proj_clip > 0) h = nodes.clamp(role("projected_clipped"), h, cell.proj_clip,
                                              output_state);
    }
    outputs[static_cast<std::size_t>(t)] = h;
  }
  nodes.stack(name, nodes.made(d.tag + "_steps"), outputs, shape, d.outputs);
}

// Follows the same plan as `unroll_lstm` with a single block of columns: the new state is the
// activation of the projected input plus the recurrent product, and it is also the step's output.
void unroll_rnn(RecurrentNodes& nodes, const std::string& name, const std::string& x,
                const SequenceShape& shape, const RnnDirection& d, StepActivation activation) {
  const Ints state{shape.batch, d.units};
  const std::string projected = nodes.input_projection(d.tag, x, shape, d.weights, d.bias);
  const std::string recurrent = nodes.constant(nodes.made(d.tag + "_recurrent_weights"),
                                               d.recurrent);
  // Zero, since `d.bias` is already added in the input projection.
  const std::string no_bias = nodes.constant(nodes.made(d.tag + "_recurrent_bias"),
                                             Tensor::zeros(DType::float32, {d.units}));
  std::string h = d.initial ? *d.initial
                            : nodes.constant(nodes.made(d.tag + "_initial_state"),
                                             Tensor::zeros(DType::float32, state));
  std::vector<std::string> outputs(static_cast<std::size_t>(shape.steps));
  for (std::int64_t i = 0; i < shape.steps; ++i) {
    // As in the LSTM, a reversed direction starts at the last step, and its states are still
    // stored by their place in time.
    const std::int64_t t = d.reverse ? shape.steps - 1 - i : i;
    const auto role = [&](const char* what) { return nodes.made(step_role(d.tag, what, t)); };
    const std::string x_t = nodes.step_rows(role("input"), projected, shape, t, d.units);
    const std::string h_r = nodes.linear(role("recurrent"), h, recurrent, no_bias, state);
    const std::string z = nodes.step(role("sum"), ops::kAdd, x_t, h_r, state);
    // Without an activation the state is the "sum" node itself, so the next step and the stack
    // must use the returned name.
    h = nodes.activate(role("state"), activation, z, state);
    outputs[static_cast<std::size_t>(t)] = h;
  }
  nodes.stack(name, nodes.made(d.tag + "_steps"), outputs, shape, d.units);
}

}  // namespace bryndal::flatgraph
