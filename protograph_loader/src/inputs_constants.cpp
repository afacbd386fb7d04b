// Graph inputs and initialisers: the nodes that exist before any ONNX node
// is imported, and the four-dimension limit they share with the handlers.

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "bryndal/option_names.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"
#include "window.h"

namespace bryndal {
namespace {

using protograph::text;

// The driver's default shape is NHWC. A four-dimensional input takes it in
// the order its declaration implies: NHWC when the caller tagged it so, or
// when untagged its last extent is known while the second is open or larger
// (an image [N, H, W, 3] or [N, 224, 224, 3]); NCHW otherwise, the ONNX
// order ([N, 3, H, W], or every extent open).
bool declared_channels_last(const Ints& shape, const std::string& format) {
  if (format == "nhwc") return true;
  if (format != "none") return false;
  return shape[3] > 0 && (shape[1] < 0 || shape[1] > shape[3]);
}

Ints default_in_declared_layout(const Ints& default_shape, const Ints& shape,
                                const std::string& format) {
  if (default_shape.size() != 4 || declared_channels_last(shape, format)) return default_shape;
  return {default_shape[0], default_shape[3], default_shape[1], default_shape[2]};
}

std::string joined(const Ints& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

// The recurrent node (LSTM, GRU or RNN) that reads a graph input as its X,
// and the axes of the input that X counts its steps and its batch on: X's
// 0 and 1, or 1 and 0 in the batch-first layout. X may be the input itself
// or an element-wise result of it that keeps its shape (an activation, or
// an arithmetic operation with constants that broadcast along the last
// axis only), or a transpose of either, which moves those axes: a
// batch-first [B, T, F] input transposed to [T, B, F] counts its steps on
// its axis 1.
struct SequenceReader {
  std::size_t axis;
  std::size_t batch_axis;
  std::string label;
  const onnx::NodeProto* node;
  // The batch the node's initial state declares, -1 when none does.
  std::int64_t state_batch = -1;
};



bool is_recurrent(const onnx::NodeProto& node) {
  const std::string& op = node.op_type();
  return (op == "LSTM" || op == "GRU" || op == "RNN") &&
         (node.domain().empty() || node.domain() == "ai.onnx");
}

// The extents of the values known at import that an arithmetic operation
// may read beside the input's: the initialisers, the Constant nodes, and
// their Casts and Identities, which keep their extents.
using ConstantDims = std::map<std::string, Ints>;
ConstantDims import_constant_dims(const onnx::GraphProto& graph) {
  ConstantDims dims;
  for (const auto& tensor : graph.initializer())
    dims[tensor.name()] = Ints(tensor.dims().begin(), tensor.dims().end());
  for (const auto& node : graph.node()) {
    if (!node.domain().empty() && node.domain() != "ai.onnx") continue;
    if (node.output_size() == 0) continue;
    const std::string& op = node.op_type();
    if (op == "Constant") {
      for (const auto& attribute : node.attribute()) {
        if (attribute.name() == "value" && attribute.has_t())
          dims[node.output(0)] = Ints(attribute.t().dims().begin(), attribute.t().dims().end());
        else if (attribute.name() == "value_float" || attribute.name() == "value_int")
          dims[node.output(0)] = Ints{};
        else if (attribute.name() == "value_floats")
          dims[node.output(0)] = Ints{attribute.floats_size()};
        else if (attribute.name() == "value_ints")
          dims[node.output(0)] = Ints{attribute.ints_size()};
      }
    } else if ((op == "Cast" || op == "Identity") && node.input_size() == 1) {
      if (const auto read = dims.find(node.input(0)); read != dims.end())
        dims[node.output(0)] = read->second;
    }
  }
  return dims;
}

// Whether every input of the node but one of `values` is a constant whose
// extents are all 1 but the last, which keeps the others' shape.
bool with_constants_along_the_last_axis(const ConstantDims& constants, const onnx::NodeProto& node,
                                        const std::set<std::string>& values) {
  bool reads_value = false;
  for (const std::string& operand : node.input()) {
    if (values.count(operand)) {
      reads_value = true;
      continue;
    }
    const auto constant = constants.find(operand);
    if (constant == constants.end() || constant->second.size() > 3) return false;
    const Ints& extents = constant->second;
    for (std::size_t d = 0; d + 1 < extents.size(); ++d)
      if (extents[d] != 1) return false;
  }
  return reads_value;
}

// The values made from a three-dimensional graph input that hold its
// elements, each with the input's axis that each of its axes holds: the
// input itself, its transposes, and with `element_wise` the results that
// keep the shape of what they read (an activation, or an arithmetic
// operation with constants that broadcast along the last axis only).
using TracedAxes = std::map<std::string, std::vector<std::size_t>>;
TracedAxes traced_axes(const onnx::GraphProto& graph, const std::string& input,
                       bool element_wise) {
  static const std::set<std::string, std::less<>> kActivations{
      "Abs",      "Celu",     "Clip",     "Cos",         "Dropout", "Elu",
      "Erf",      "Exp",      "Gelu",     "HardSigmoid", "HardSwish", "Identity",
      "LeakyRelu", "Log",     "Mish",     "Neg",         "Reciprocal", "Relu",
      "Selu",     "Sigmoid",  "Sin",      "Softplus",    "Softsign", "Sqrt",
      "Tanh",     "ThresholdedRelu"};
  static const std::set<std::string, std::less<>> kArithmetic{
      "Add", "Div", "Max", "Mean", "Min", "Mul", "PRelu", "Pow", "Sub", "Sum"};
  // In node order: the nodes are in topological order, or the import
  // refuses them.
  const ConstantDims constants = import_constant_dims(graph);
  TracedAxes values{{input, {0, 1, 2}}};
  std::set<std::string> names{input};
  for (const auto& node : graph.node()) {
    if (!node.domain().empty() && node.domain() != "ai.onnx") continue;
    if (node.input_size() == 0 || node.output_size() == 0) continue;
    const std::string& op = node.op_type();
    const auto read = values.find(node.input(0));
    std::optional<std::vector<std::size_t>> axes;
    if (op == "Transpose" && read != values.end()) {
      const Ints order = protograph::ints_attribute(node, "perm").value_or(Ints{2, 1, 0});
      std::vector<std::size_t> moved;
      for (const std::int64_t axis : order)
        if (axis >= 0 && axis < 3) moved.push_back(read->second[static_cast<std::size_t>(axis)]);
      if (moved.size() == 3 && std::set<std::size_t>(moved.begin(), moved.end()).size() == 3)
        axes = std::move(moved);
    } else if (element_wise && kActivations.count(op) && read != values.end()) {
      axes = read->second;
    } else if (element_wise && kArithmetic.count(op) &&
               with_constants_along_the_last_axis(constants, node, names)) {
      for (const std::string& operand : node.input())
        if (const auto kept = values.find(operand); kept != values.end()) {
          axes = kept->second;
          break;
        }
    }
    if (!axes) continue;
    values.emplace(node.output(0), std::move(*axes));
    names.insert(node.output(0));
  }
  return values;
}

// The declared extents of a graph input, -1 where open.
Ints declared_dims(const onnx::ValueInfoProto& input) {
  Ints dims;
  for (const auto& dim : input.type().tensor_type().shape().dim())
    dims.push_back(!dim.dim_param().empty() ? -1 : dim.dim_value());
  return dims;
}

// The batch a recurrent node's initial state (initial_h, or an LSTM's
// initial_c) declares: an initialiser's, or that of a graph input the node
// reads as the state, itself, transposed or through layers that keep its
// shape. The runtime runs the node with one batch, so X's open batch is
// this one whatever the default shape says. -1 when no state declares it.
std::int64_t declared_state_batch(const onnx::GraphProto& graph, const onnx::NodeProto& node) {
  const std::size_t axis = protograph::int_attribute(node, "layout", 0) == 1 ? 0 : 1;
  const int last_state = node.op_type() == "LSTM" ? 6 : 5;
  for (int k = 5; k <= last_state && k < node.input_size(); ++k) {
    const std::string& state = node.input(k);
    if (state.empty()) continue;
    for (const auto& tensor : graph.initializer())
      if (tensor.name() == state && tensor.dims_size() == 3 && tensor.dims(static_cast<int>(axis)) > 0)
        return tensor.dims(static_cast<int>(axis));
    for (const auto& given : graph.input()) {
      const Ints dims = declared_dims(given);
      if (dims.size() != 3) continue;
      const TracedAxes values = traced_axes(graph, given.name(), true);
      const auto read = values.find(state);
      if (read == values.end()) continue;
      const std::int64_t batch = dims[read->second[axis]];
      if (batch > 0) return batch;
    }
  }
  return -1;
}

std::optional<SequenceReader> sequence_reader(const onnx::GraphProto& graph,
                                              const std::string& input) {
  const TracedAxes values = traced_axes(graph, input, true);
  for (const auto& node : graph.node()) {
    if (!is_recurrent(node) || node.input_size() == 0) continue;
    const auto read = values.find(node.input(0));
    if (read == values.end()) continue;
    const bool batch_first = protograph::int_attribute(node, "layout", 0) == 1;
    return SequenceReader{read->second[batch_first ? 1 : 0], read->second[batch_first ? 0 : 1],
                          protograph::node_text(node), &node, declared_state_batch(graph, node)};
  }
  return std::nullopt;
}

// How a graph input's declared shape is filled from the default shape.
enum class Filling {
  none,         // as declared: nothing open, or only a batch the file gives
  sequence,     // a recurrent node's open sequence length, each open extent from its position
  open_steps,   // an open sequence length at axis 0, which the recurrent node refuses
  image,        // the default's batch, and its extents where the input's are open
  open_batch,   // only the batch is open, and the file gives it
};
struct FilledShape {
  Ints shape;
  Filling how;
  bool batch_from_state = false;  // a recurrent X's batch, from its initial state
};
FilledShape filled_shape(Ints shape, const std::optional<SequenceReader>& sequence,
                         const Ints& default_shape, const std::string& format) {
  const auto is_open = [](std::int64_t extent) { return extent < 0; };
  if (sequence) {
    // A recurrent node's X: its declared extents are kept (its first may be
    // the sequence length, no batch), the batch its state declares fills its
    // own, and the default shape the others, each from its position; an X
    // open only in a first extent that is its batch keeps it open, as an
    // image does.
    const bool from_state = shape[sequence->batch_axis] < 0 && sequence->state_batch > 0;
    if (from_state) shape[sequence->batch_axis] = sequence->state_batch;
    const bool open_sequence = shape[sequence->axis] < 0;
    const bool open_after_first = std::any_of(shape.begin() + 1, shape.end(), is_open);
    if ((open_sequence || open_after_first) && shape.size() == default_shape.size()) {
      for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] < 0) shape[i] = default_shape[i];
      return {std::move(shape), open_sequence ? Filling::sequence : Filling::image, from_state};
    }
    if (open_sequence && sequence->axis == 0)
      return {std::move(shape), Filling::open_steps, from_state};
    const bool open_batch = shape[0] < 0;
    return {std::move(shape), open_batch ? Filling::open_batch : Filling::none, from_state};
  }
  if (std::any_of(shape.begin() + (shape.empty() ? 0 : 1), shape.end(), is_open) &&
      shape.size() == default_shape.size()) {
    // The batch is the default's first entry, whatever the model gives
    // there. The other extents take the default only where they are open,
    // in the input's own layout, so that a declared channel count is kept.
    const Ints fill = default_in_declared_layout(default_shape, shape, format);
    shape[0] = fill[0];
    for (std::size_t i = 1; i < shape.size(); ++i)
      if (shape[i] < 0) shape[i] = fill[i];
    return {std::move(shape), Filling::image};
  }
  const bool open_batch = !shape.empty() && shape[0] < 0;
  return {std::move(shape), open_batch ? Filling::open_batch : Filling::none};
}

// The recurrent node that reads a graph input as its initial state
// (initial_h, or an LSTM's initial_c), with the extents the node gives that
// state: [directions, batch, hidden], or [batch, directions, hidden] in the
// batch-first layout, in the input's order where the node reads it
// transposed. The batch is the one X takes: declared, or filled
// from the default shape as X is; it stays open where X's does, for the
// file to give both alike.
struct StateReader {
  std::string label;
  std::string role;
  Ints extents;
};
std::optional<StateReader> state_reader(const onnx::GraphProto& graph, const std::string& input,
                                        const Ints& default_shape) {
  // The state may be read transposed, as a batch-first [B, 1, H] made
  // [1, B, H], and through layers that keep its shape (a Tanh of it): its
  // extents are still the state's, never the default shape's.
  const TracedAxes values = traced_axes(graph, input, true);
  for (const auto& node : graph.node()) {
    if (!is_recurrent(node)) continue;
    const int last_state = node.op_type() == "LSTM" ? 6 : 5;
    int position = -1;
    for (int k = 5; k <= last_state && k < node.input_size(); ++k)
      if (values.count(node.input(k))) position = k;
    if (position < 0) continue;
    const bool batch_first = protograph::int_attribute(node, "layout", 0) == 1;
    std::int64_t batch = -1;
    for (const auto& given : graph.input()) {
      const Ints dims = declared_dims(given);
      const std::optional<SequenceReader> sequence =
          dims.size() == 3 ? sequence_reader(graph, given.name()) : std::nullopt;
      if (!sequence || sequence->node != &node) continue;
      batch = filled_shape(dims, sequence, default_shape, "none").shape[sequence->batch_axis];
      break;
    }
    const std::int64_t directions =
        protograph::string_attribute(node, "direction", "forward") == "bidirectional" ? 2 : 1;
    const std::int64_t hidden = protograph::int_attribute(node, "hidden_size", -1);
    const Ints read = batch_first ? Ints{batch, directions, hidden} : Ints{directions, batch, hidden};
    Ints extents(3, -1);
    const std::vector<std::size_t>& axes = values.at(node.input(position));
    for (std::size_t i = 0; i < 3; ++i) extents[axes[i]] = read[i];
    return StateReader{protograph::node_text(node), position == 5 ? "initial_h" : "initial_c",
                       std::move(extents)};
  }
  return std::nullopt;
}

}  // namespace

void ProtographLoader::import_inputs() {
  std::set<std::string> initialisers;
  for (const auto& initializer : onnx_graph().initializer()) initialisers.insert(initializer.name());

  for (const auto& input : onnx_graph().input()) {
    const std::string& name = input.name();
    if (!import_nxgraph.has_node(name)) continue;
    // Older exporters list every weight among the graph inputs as well. Such
    // a weight stays a constant with its value: made an input, the model
    // would lose it.
    if (initialisers.count(name)) continue;
    input_names.push_back(name);

    const DType datatype = element_type(input.type().tensor_type().elem_type(),
                                        "graph input '" + name + "'");
    Ints shape = declared_dims(input);
    if (const auto problem = declared_shape_problem(shape)) {
      raise_value_error(source_label_ + ": graph input '" + name + "' has the shape " +
                            shape_to_string(shape) + ": " + *problem,
                        name);
    }
    const std::string format = shape.size() == 4 ? input_format : "none";

    const auto say_open_batch = [&] {
      print_line("input '" + name + "': its open batch is " + std::to_string(batch) +
                 " in the file");
    };
    const bool open = std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; });
    // A recurrent node's initial state takes its open extents from the
    // node, its batch X's, not from the default shape by position: its
    // first extent is no batch.
    const std::optional<StateReader> state =
        shape.size() == 3 && open ? state_reader(onnx_graph(), name, default_shape) : std::nullopt;
    if (state) {
      bool filled = false;
      for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] < 0 && state->extents[i] > 0) {
          shape[i] = state->extents[i];
          filled = true;
        }
      if (filled)
        print_line("input '" + name + "': its open extents are those of the " + state->role +
                   " of the " + state->label + ": " + shape_to_string(shape));
      else if (shape[0] < 0)
        say_open_batch();
      nxgraph.add_node(name, {{"op", text(ops::kExternal)},
                              {"datatype", datatype},
                              {"format", text(format)},
                              {"output_shape", shape}});
      continue;
    }
    // A recurrent node's open sequence length is no batch: the default
    // shape fills it as it fills an image's open extents, each from its own
    // position, and the line names the axis.
    const std::optional<SequenceReader> sequence =
        shape.size() == 3 ? sequence_reader(onnx_graph(), name) : std::nullopt;
    FilledShape filled = filled_shape(shape, sequence, default_shape, format);
    shape = std::move(filled.shape);
    if (filled.batch_from_state)
      print_line("input '" + name + "': its open batch is " +
                 std::to_string(shape[sequence->batch_axis]) + ", that of the initial state of the " +
                 sequence->label + ": " + shape_to_string(shape));
    switch (filled.how) {
      case Filling::sequence:
        print_line("input '" + name + "': its open extents are filled from " +
                   option_named(Option::default_shape, joined(default_shape)) + ": " +
                   shape_to_string(shape) + ", axis " + std::to_string(sequence->axis) +
                   " the sequence length of the " + sequence->label);
        break;
      case Filling::image:
        // The line gives the shape the input takes, not the option as given;
        // it is the one line that says so, and says how to choose another.
        print_line("The ONNX model does not have a definitive input shape for input " + name +
                   ", using default shape provided of [" + joined(shape) +
                   "]. To choose another shape, change " +
                   option_named(Option::default_shape, joined(default_shape)) + ".");
        break;
      case Filling::open_batch:
        say_open_batch();
        break;
      case Filling::open_steps:
        // Its open first extent is the sequence length, which the recurrent
        // node refuses naming the option that fills it.
      case Filling::none:
        break;
    }
    nxgraph.add_node(name, {{"op", text(ops::kExternal)},
                            {"datatype", datatype},
                            {"format", text(format)},
                            {"output_shape", shape}});
  }
}

namespace {

// Where the channels of what a node reads, on its axis `axis` of `read`,
// stand in the node's output; nothing when it does not keep them as one
// axis. Slices, joins, reductions (which keep their axes here), pads,
// resizes, the element-wise operations (a sum of several inputs included),
// the channel readers themselves and a softmax keep the axis where it is,
// at the rank it has; a transpose moves it with its permutation; a reshape
// that only adds or drops extents of 1 (an Identity of a graph input, a Tile
// of ones, a blocksize-1 DepthToSpace's steps) keeps it among the others in
// their order. Any other reshape or a matrix product mixes it with other
// axes.
std::optional<std::int64_t> channel_axis_through(const NodeAttributes& record, const Ints& read,
                                                 std::int64_t axis) {
  static const std::set<std::string, std::less<>> kKeeping{
      ops::kAbs, ops::kAdd, ops::kAddN, ops::kAvgPool, ops::kBatchNormalization, ops::kClip,
      ops::kConcat, ops::kConv, ops::kCos, ops::kDequant, ops::kDiv, ops::kElu, ops::kExp,
      ops::kFloor, ops::kLeakyRelu, ops::kLog, ops::kMax, ops::kMaxPool, ops::kMaxReduce,
      ops::kMeanReduce, ops::kMin, ops::kMinReduce, ops::kMul, ops::kNeg, ops::kPad, ops::kPow,
      ops::kPrelu, ops::kProdReduce, ops::kQuant, ops::kRelu, ops::kRelu6, ops::kResize,
      ops::kRsqrt, ops::kSigmoid, ops::kSin, ops::kSlice, ops::kSoftmax, ops::kSqr, ops::kSqrt,
      ops::kSub, ops::kSumReduce, ops::kSwish, ops::kTanh, ops::kTransposeConv};
  const Ints& shape = record.output_shape();
  const auto at = static_cast<std::size_t>(axis);
  if (axis < 0 || at >= read.size()) return std::nullopt;
  if (record.op() == ops::kTranspose) {
    const Value* axes = record.find("axes");
    const auto* order = axes ? std::get_if<Ints>(axes) : nullptr;
    if (!order || order->size() != read.size()) return std::nullopt;
    const auto moved = std::find(order->begin(), order->end(), axis);
    if (moved == order->end()) return std::nullopt;
    return moved - order->begin();
  }
  if (record.op() == ops::kReshape) {
    const auto wide = [](const Ints& extents) {
      Ints kept;
      for (const std::int64_t extent : extents)
        if (extent != 1) kept.push_back(extent);
      return kept;
    };
    if (read[at] == 1 || wide(read) != wide(shape)) return std::nullopt;
    const auto rank = std::count_if(read.begin(), read.begin() + axis,
                                    [](std::int64_t extent) { return extent != 1; });
    for (std::size_t d = 0, seen = 0; d < shape.size(); ++d) {
      if (shape[d] == 1) continue;
      if (static_cast<std::int64_t>(seen++) == rank) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  if (shape.size() != read.size() || kKeeping.count(record.op()) == 0) return std::nullopt;
  return axis;
}

}  // namespace

// Under `--onnx-input-format nhwc` a four-dimensional input is read as
// [N, H, W, C], its last extent the channels. An input declared channels
// first, whose second extent is the channel count of the first node that
// reads ONNX's axis 1 as channels and whose last is not, would have its
// widths taken for channels: the option contradicts the model, which is
// refused. Such a node is a convolution, a pooling, a batch normalisation,
// or an element-wise operation with a per-channel constant ([1, C, 1, 1] or
// [C, 1, 1]). It may read the input through nodes that keep axis 1 as the
// channels (a space-to-depth stem of slices and a concatenation, a join
// with another input, a reduction, an Identity, a blocksize-1
// DepthToSpace): their own extents say the same then.
// The input's extents are the declared ones: a last extent the model leaves
// open took the default shape's channels, which say nothing of the model's
// order.
void ProtographLoader::refuse_channels_first_nhwc_inputs() const {
  if (input_format != "nhwc") return;
  const std::vector<std::string> order = nxgraph.node_names();
  std::map<std::string, Ints> declared;
  for (const auto& input : onnx_graph().input()) {
    Ints& dims = declared[input.name()];
    for (const auto& dim : input.type().tensor_type().shape().dim())
      dims.push_back(!dim.dim_param().empty() ? -1 : dim.dim_value());
  }
  for (const std::string& input : input_names) {
    if (!nxgraph.has_node(input)) continue;
    const NodeAttributes& record = nxgraph.node(input);
    const Ints shape = record.output_shape();
    if (record.text("format") != "nhwc" || shape.size() != 4) continue;
    const Ints given = declared.count(input) && declared[input].size() == 4 ? declared[input] : shape;
    // Every node the input's axis 1 reaches through nodes that keep it as
    // one axis, with where it stands in what the node reads; the first
    // channel reader among them in node order (the model's order) that
    // finds it at 1 there reads it as its channels.
    std::map<std::string, std::int64_t> reached;
    std::vector<std::pair<std::string, std::int64_t>> pending{{input, 1}};
    while (!pending.empty()) {
      const auto [name, axis] = pending.back();
      pending.pop_back();
      for (const std::string& next : nxgraph.successors(name)) {
        if (!reached.emplace(next, axis).second) continue;
        if (const auto moved = channel_axis_through(nxgraph.node(next),
                                                    nxgraph.node(name).output_shape(), axis))
          pending.emplace_back(next, *moved);
      }
    }
    for (const std::string& name : order) {
      if (!reached.count(name)) continue;
      const std::optional<ChannelReader> reader = channel_reader(name);
      if (!reader) continue;
      if (reached.at(name) != 1) continue;
      // The input's own extents say so, or those of the operand the reader
      // takes them from.
      const auto second_extent = [&](const Ints& read) {
        return reader->channels > 0 && read.size() == 4 && read[1] == reader->channels;
      };
      const auto channels_first = [&](const Ints& read) {
        return second_extent(read) && read[3] != reader->channels;
      };
      std::string through = ",";
      Ints read = given;
      if (!second_extent(read) && nxgraph.has_node(reader->operand)) {
        read = nxgraph.node(reader->operand).output_shape();
        through = " of '" + reader->operand + "', " + shape_to_string(read) +
                  ", made from the input's,";
      }
      // Where the last extent is the channel count as well (C equal to W,
      // a square image of C channels), the extents tell nothing, and a
      // reader by a constant's shape reads either order: a later operator
      // whose ONNX layout takes axis 1 as the channels tells it.
      if (second_extent(read) && !channels_first(read) && !reader->fixed_layout) continue;
      // Extents that fit either order do not gainsay the caller, whose data
      // may well be channels last; the model's reader still takes the
      // channels first, so the line says how such data reaches it.
      const std::string either_order =
          channels_first(read)
              ? ""
              : "; the extents fit either order, so for channels-last data give the model a "
                "Transpose with perm [0, 3, 1, 2] after '" + input +
                    "', or convert without the option: the file then takes '" + input +
                    "' channels last where its readers allow, and says so";
      if (second_extent(read))
        raise_value_error(source_label_ + ": graph input '" + input + "' has the shape " +
                              shape_to_string(shape) + ", channels first: " + reader->what +
                              " takes its " + std::to_string(reader->channels) +
                              " channels from the second extent" + through +
                              " while " + option_named(Option::onnx_input_format, "nhwc") +
                              " reads the last extent, " +
                              (read[3] < 0 ? std::string("open in the model")
                                           : std::to_string(read[3])) +
                              ", as the channels" + either_order,
                          input);
      break;
    }
  }
}

// The channel count a node reads on ONNX's axis 1, the operand it reads it
// from, and the node as the refusal names it; nothing for a node that does
// not read channels there. A count of 0 stands for a reader whose count is
// not known.
std::optional<ProtographLoader::ChannelReader> ProtographLoader::channel_reader(
    const std::string& name) const {
  const NodeAttributes& node = nxgraph.node(name);
  const std::string& op = node.op();
  const auto shape_of = [&](const std::optional<std::string>& operand) -> std::optional<Ints> {
    if (!operand || !nxgraph.has_node(*operand)) return std::nullopt;
    return nxgraph.node(*operand).output_shape();
  };
  const std::string input = node.optional_ref("input").value_or("");
  if (op == ops::kConv || op == ops::kTransposeConv) {
    // ONNX filters: [O, I / groups, kH, kW]; transposed, [I, O / groups, kH, kW].
    const std::optional<Ints> filter = shape_of(node.optional_ref("filter"));
    if (!filter || filter->size() != 4) return ChannelReader{0, "", input};
    const std::int64_t channels =
        op == ops::kConv ? (*filter)[1] * node.integer("groups") : (*filter)[0];
    return ChannelReader{channels, "the convolution '" + name + "'", input, true};
  }
  if (op == ops::kAvgPool || op == ops::kMaxPool) {
    // A pooling keeps ONNX's axis 1, as many channels as its input has there.
    const std::optional<Ints> shape = shape_of(node.optional_ref("input"));
    if (!shape || shape->size() != 4) return ChannelReader{0, "", input};
    return ChannelReader{(*shape)[1], "the pooling '" + name + "'", input, true};
  }
  if (op == ops::kBatchNormalization) {
    if (node.output_shape().size() != 4) return std::nullopt;
    const std::optional<Ints> scale = shape_of(node.optional_ref("scale"));
    if (!scale) return ChannelReader{0, "", input};
    std::int64_t channels = 1;
    for (const std::int64_t extent : *scale) channels *= extent;
    return ChannelReader{channels, "the batch normalization '" + name + "'", input, true};
  }
  const auto x = node.optional_ref("x");
  const auto y = node.optional_ref("y");
  if (!x || !y || node.output_shape().size() != 4) return std::nullopt;
  for (const std::string& operand : {*x, *y}) {
    if (!nxgraph.has_node(operand) || !nxgraph.node(operand).has("np_tensor")) continue;
    const Ints constant = nxgraph.node(operand).output_shape();
    if (constant.size() < 3 || constant.size() > 4) continue;
    const Ints last_three(constant.end() - 3, constant.end());
    const bool leading_ones = constant.size() == 3 || constant[0] == 1;
    if (leading_ones && last_three[0] > 1 && last_three[1] == 1 && last_three[2] == 1)
      return ChannelReader{last_three[0],
                           "the " + op + " '" + name + "' with the constant '" + operand +
                               "' of " + shape_to_string(constant),
                           operand == *x ? *y : *x};
  }
  return std::nullopt;
}

void ProtographLoader::import_constants() {
  for (const auto& initializer : onnx_graph().initializer()) {
    const std::string& name = initializer.name();
    if (!import_nxgraph.has_node(name)) continue;
    const Tensor value = decode_tensor(initializer, name);
    nxgraph.add_node(name, {{"op", text(ops::kConstant)},
                            {"datatype", value.dtype()},
                            {"format", text("none")},
                            {"output_shape", Ints(value.shape())},
                            {"np_tensor", value}});
    apply_rank_limit(name);
  }
}

void ProtographLoader::apply_rank_limit(const std::string& name) {
  NodeAttributes& record = nxgraph.node(name);
  const Ints shape = record.output_shape();
  if (shape.size() <= 4) return;
  if (shape[0] != 1) {
    // A filter of a 3-D convolution is refused at the convolution, which is
    // what the model cannot convert.
    if (record.has("np_tensor")) {
      for (const auto& node : onnx_graph().node()) {
        const bool convolution = node.op_type() == "Conv" || node.op_type() == "ConvTranspose" ||
                                 node.op_type() == "QLinearConv";
        const int filter = node.op_type() == "QLinearConv" ? 3 : 1;
        if (convolution && node.input_size() > filter && node.input(filter) == name)
          protograph::require_two_spatial_dims(shape, "filter '" + name + "'", node_label(node));
      }
    }
    refuse_five_dims(name, shape);
  }
  const Ints shorter(shape.begin() + 1, shape.end());
  record.set("base_shape", shape);
  record.set("output_shape", shorter);
  if (const Value* held = record.find("np_tensor")) {
    if (const auto* tensor = std::get_if<Tensor>(held)) record.set("np_tensor", tensor->reshape(shorter));
  }
}

}  // namespace bryndal
