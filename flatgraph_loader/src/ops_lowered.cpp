// Operators with no layer of their own, lowered onto layers every writer
// has by the lowerings the ONNX importer shares (bryndal/lowerings.h):
// DEPTH_TO_SPACE, SPACE_TO_DEPTH, TILE with constant multiples and GELU;
// REVERSE_V2 along constant axes, which only this importer meets.
//
// The three rearrangements move stored values, so their nodes keep the
// output's quantisation, which check_stored_quantization holds to the
// input's; a GELU of int8 or uint8 values computes on their real values
// between a dequantisation and a requantisation.

#include <set>

#include "bryndal/checked_size.h"
#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "ops_arith_support.h"
#include "ops_layout.h"
#include "ops_slice.h"

namespace bryndal {
namespace flatgraph_lowered_detail {

using namespace flatgraph;

// Positions in an operator's input list. The data comes first in each of the five handlers below;
// the multiples and the axes share position 1 because they belong to different operators.
constexpr std::size_t kLoweredData = 0;
constexpr std::size_t kTileMultiples = 1;
constexpr std::size_t kReverseAxes = 1;

// The axes a REVERSE_V2 turns round, counted from the front, each once.
Ints reversed_axes(const FlatgraphLoader& loader, const tflite::Operator& op,
                   const HandlerOutput& out, const Ints& shape) {
  // Kept in the order the operand gives them, not sorted: for a shape [2, 3], the axes [-1, 0]
  // come back as [1, 0].
  Ints axes;
  const auto rank = static_cast<std::int64_t>(shape.size());
  for (const std::int64_t given : layout::integer_operand(loader, op, out.name, kReverseAxes,
                                                          "axis")) {
    const std::int64_t axis = layout::checked_axis(loader, op, out.name, given, rank, "axis");
    // The comparison uses the resolved axis, not the given one, so 3 and -1 on a four-dimensional
    // input count as the same axis. The message quotes the given number, which is what the model
    // holds.
    if (std::find(axes.begin(), axes.end(), axis) != axes.end())
      layout::refuse(loader, op, out.name,
                     "axis " + std::to_string(given) + " is given more than once");
    // Only the axes being reversed go through this test, so an unknown batch extent passes here as
    // long as the batch itself is not turned round. An extent of zero is refused along with an
    // unknown one.
    if (shape[static_cast<std::size_t>(axis)] <= 0)
      layout::refuse(loader, op, out.name,
                     "axis " + std::to_string(axis) + " of the input " + shape_to_string(shape) +
                         " is not known, so its values cannot be turned round");
    axes.push_back(axis);
  }
  // Called after the loop, so it is handed distinct, resolved axes whose extents are all positive.
  // An empty axis list skips the loop and reaches it as well.
  slicing::bound_reversal(loader, op, out.name, shape, axes);
  return axes;
}

// The record every node of a rearrangement is typed and quantised as: the
// output tensor's. One scale per channel is refused, since the moved
// channels would leave their scales behind.
NodeAttributes stored_form(const FlatgraphLoader& loader, const tflite::Operator& op,
                           const HandlerOutput& out) {
  NodeAttributes stored{{"datatype", out.datatype}};
  // The quantisation goes into the record first and is read back from it below, so the check sees
  // exactly what the nodes will carry.
  loader.copy_quantization(out.tensor_id, stored);
  // A record without parameters, or with a single scale, passes. More than one scale is refused
  // whatever the rearrangement does, even where the moved axis is not the one the scales belong
  // to.
  if (const std::optional<QuantParams> quant = QuantParams::read(stored);
      quant && quant->quant_scale.size() > 1)
    layout::refuse(loader, op, out.name, "its output is quantised per channel, and the moved "
                                         "values would leave their scales behind");
  return stored;
}

// The NHWC input of a block rearrangement, every extent known.
Ints block_input_shape(const FlatgraphLoader& loader, const tflite::Operator& op,
                       const HandlerOutput& out, const NodeAttributes& input) {
  const Ints& shape = input.output_shape();
  // The loop indexes nothing, so it is harmless for an input of another rank. Callers rely on the
  // result: they read shape[1] to shape[3] without testing the rank again, and a zero extent has
  // been refused too.
  bool known = shape.size() == 4;
  for (const std::int64_t extent : shape) known = known && extent > 0;
  if (!known)
    layout::refuse(loader, op, out.name,
                   "its input has the shape " + shape_to_string(shape) +
                       "; only a four-dimensional input with every extent known is rearranged");
  return shape;
}

std::int64_t block_size(const FlatgraphLoader& loader, const tflite::Operator& op,
                        const HandlerOutput& out, std::int32_t given) {
  // The callers divide by this value or its square, so zero must stop here. A block of 1 is
  // accepted. Returning 64 bits also keeps the square in range: the largest 32-bit block squared
  // is about 4.6e18, below the 64-bit limit of about 9.2e18.
  if (given < 1)
    layout::refuse(loader, op, out.name,
                   "its block size " + std::to_string(given) + " is not positive");
  return given;
}

// The rearrangement `lower` makes of the input as the node of the output,
// each of its nodes typed and quantised as the output.
template <class Lower>
void add_rearrangement(FlatgraphLoader& loader, const tflite::Operator& op,
                       const HandlerOutput& out, const NodeAttributes& input, Lower lower) {
  // Built before `lower` runs, so a per-channel output is refused while the graph has no node of
  // this operator yet.
  const NodeAttributes stored = stored_form(loader, op, out);
  // A constant input is reported and then lowered like any other; the report does not end the
  // import.
  if (input.has("np_tensor")) report_not_folded(loader, op);
  lower(stored, model_tensor_names(loader));
  // `lower` must give its result the name out.name, since that is the name the output tensor is
  // mapped to here. The mapping comes last, so a lowering that throws leaves the tensor unmapped.
  loader.tensor_map[out.tensor_id] = out.name;
}

}  // namespace flatgraph_lowered_detail

// Each output pixel block takes its values from one input pixel's channels, so the channel count
// must divide by the block size squared. With block 2, [1, 2, 2, 12] passes (12 % 4 is 0) and
// becomes [1, 4, 4, 3]; 10 channels leave a remainder of 2 and are refused.
void FlatgraphLoader::import_DEPTH_TO_SPACE(const tflite::Operator& op) {
  using namespace flatgraph_lowered_detail;
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, kLoweredData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints shape = block_input_shape(*this, op, out, input);
  const std::int64_t block = block_size(
      *this, op, out, required_options<tflite::DepthToSpaceOptions>(*this, op).block_size());
  if (shape[3] % (block * block) != 0)
    layout::refuse(*this, op, out.name,
                   std::to_string(shape[3]) + " channels are no multiple of the block size " +
                       std::to_string(block) + " squared");
  add_rearrangement(*this, op, out, input, [&](const NodeAttributes& stored, NameReserved taken) {
    lower_depth_to_space(nxgraph, out.name, input_name, shape, block, false, stored, std::nullopt,
                         taken);
  });
}

// The inverse condition of DEPTH_TO_SPACE: height and width must each divide by the block, while
// the channel count is free. With block 2, [1, 4, 6, 3] becomes [1, 2, 3, 12]; a height of 5 is
// refused because its last row would fill only half a block.
void FlatgraphLoader::import_SPACE_TO_DEPTH(const tflite::Operator& op) {
  using namespace flatgraph_lowered_detail;
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, kLoweredData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints shape = block_input_shape(*this, op, out, input);
  const std::int64_t block = block_size(
      *this, op, out, required_options<tflite::SpaceToDepthOptions>(*this, op).block_size());
  if (shape[1] % block != 0 || shape[2] % block != 0)
    layout::refuse(*this, op, out.name,
                   "the spatial extents of " + shape_to_string(shape) +
                       " are no multiples of the block size " + std::to_string(block));
  add_rearrangement(*this, op, out, input, [&](const NodeAttributes& stored, NameReserved taken) {
    lower_space_to_depth(nxgraph, out.name, input_name, shape, block, stored, std::nullopt, taken);
  });
}

void FlatgraphLoader::import_TILE(const tflite::Operator& op) {
  using namespace flatgraph_lowered_detail;
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, kLoweredData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints& shape = input.output_shape();
  const Ints multiples = layout::integer_operand(*this, op, out.name, kTileMultiples, "multiples");
  // Must precede the loop, which indexes both lists with the same d.
  if (multiples.size() != shape.size())
    layout::refuse(*this, op, out.name,
                   std::to_string(multiples.size()) + " multiples for an input of the shape " +
                       shape_to_string(shape));
  // Holds the output extents for the size checks only; the lowering is given the input shape and
  // the multiples instead. A shape [2, 3] with multiples [1, 4] gives [2, 12].
  Ints tiled;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (multiples[d] < 1)
      layout::refuse(*this, op, out.name,
                     "multiple " + std::to_string(multiples[d]) + " along axis " +
                         std::to_string(d) + " leaves no values");
    // An unknown extent is tolerated where the multiple is 1, because that axis is not copied. An
    // unknown batch with multiples [1, 3] passes, with [2, 3] it is refused.
    if (shape[d] <= 0 && multiples[d] > 1)
      layout::refuse(*this, op, out.name,
                     "axis " + std::to_string(d) + " of the input " + shape_to_string(shape) +
                         " is not known, so its copies cannot be joined");
    tiled.push_back(checked_product(shape[d], multiples[d], "the tiled extent",
                                    SizeSite{layout::node_label(*this, op, out.name), out.name}));
  }
  // The products above are checked one axis at a time; extents that each fit can still make a
  // tensor that is too large as a whole.
  check_output_size(tiled, out.datatype, layout::node_label(*this, op, out.name), out.name);
  add_rearrangement(*this, op, out, input, [&](const NodeAttributes& stored, NameReserved taken) {
    lower_tile(nxgraph, out.name, input_name, shape, multiples, stored, std::nullopt, taken);
  });
}

// Unlike the block rearrangements this sets no rank of its own. All conditions on the axes are
// settled in reversed_axes before the lowering starts.
void FlatgraphLoader::import_REVERSE_V2(const tflite::Operator& op) {
  using namespace flatgraph_lowered_detail;
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, kLoweredData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints shape = input.output_shape();
  const Ints axes = reversed_axes(*this, op, out, shape);
  add_rearrangement(*this, op, out, input, [&](const NodeAttributes& stored, NameReserved taken) {
    slicing::lower_reverse(nxgraph, out.name, input_name, shape, axes, stored, taken);
  });
}

// TensorFlow Lite's int8 and uint8 kernels read a table made from the float
// GELU of each stored input's real value, stored again in the output's
// quantisation: the same steps between a dequantisation of the input and a
// quant node into the output's quantisation compute it.
void FlatgraphLoader::import_GELU(const tflite::Operator& op) {
  using namespace flatgraph_lowered_detail;
  refuse_quantised_form(*this, op, {DType::int8, DType::uint8});
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, kLoweredData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints shape = input.output_shape();
  // Compares element types only: any type other than float32 shared by input and output counts.
  // Whether both sides really have a usable scale is tested further down, once the output's record
  // exists.
  const bool quantised = out.datatype != DType::float32 && input.datatype() == out.datatype;
  // What is left must be float32 on both sides. An int8 input with a uint8 output, or with a
  // float32 one, fails here because the types differ.
  if (!quantised && (out.datatype != DType::float32 || input.datatype() != DType::float32))
    throw Error(ErrorKind::unsupported,
                operator_label(op) + " '" + out.name + "': a GELU of " +
                    std::string(dtype_name(input.datatype())) + " values into " +
                    std::string(dtype_name(out.datatype)) +
                    " values is not supported; its layers compute on float32 values",
                out.name);
  // An operator without options gets the exact GELU, not the tanh approximation.
  const auto* options = layout::optional_options<tflite::GeluOptions>(*this, op);
  const bool tanh_form = options && options->approximate();
  if (input.has("np_tensor")) report_not_folded(*this, op);
  const NameReserved reserved = model_tensor_names(*this);
  // The float case needs no conversion around it, so the lowering's result takes the output's name
  // directly and the handler ends here.
  if (!quantised) {
    lower_gelu(nxgraph, out.name, input_name, shape, tanh_form, std::nullopt, reserved);
    tensor_map[out.tensor_id] = out.name;
    return;
  }
  // The record of the final node, made early so that its quantisation can be checked before
  // anything is added. It has no "x" yet, because the GELU node it will read is not named until
  // later.
  NodeAttributes stored{{"op", std::string(ops::kQuant)},
                        {"datatype", out.datatype},
                        {"format", std::string("none")},
                        {"output_shape", shape}};
  copy_quantization(out.tensor_id, stored);
  const std::optional<QuantParams> in_quant = integer_quant(input, input.datatype());
  const std::optional<QuantParams> out_quant = integer_quant(stored, out.datatype);
  // The presence tests come first, as the size tests dereference both optionals. Missing
  // parameters and per-channel scales are refused alike, and no node has been added at this point.
  if (!in_quant || !out_quant || in_quant->quant_scale.size() != 1 ||
      out_quant->quant_scale.size() != 1)
    throw Error(ErrorKind::unsupported,
                operator_label(op) + " '" + out.name + "': a GELU of " +
                    std::string(dtype_name(out.datatype)) +
                    " values needs one scale for its input and one for its output",
                out.name);
  // Collects names that are chosen but not yet in the graph. The first is recorded before the
  // second is picked, so the second search knows of it although its node does not exist yet.
  std::set<std::string> planned;
  const std::string real = free_node_name(*this, out.name + "_bd_real", planned);
  planned.insert(real);
  const std::string gelu = free_node_name(*this, out.name + "_bd_gelu", planned);
  // The nodes are added in reading order: input, then `real` as float32, then `gelu`, then the
  // quant node under the output's own name. Each one names a node that is already there.
  add_node_reading(nxgraph, real,
                   {{"op", std::string(ops::kDequant)},
                    {"x", NodeRef{input_name}},
                    {"datatype", DType::float32},
                    {"output_shape", shape}},
                   {input_name});
  lower_gelu(nxgraph, gelu, real, shape, tanh_form, std::nullopt, reserved);
  // Completes the record begun above; without this the quant node would have no input.
  stored.set("x", NodeRef{gelu});
  add_node_reading(nxgraph, out.name, stored, {gelu});
  tensor_map[out.tensor_id] = out.name;
}

}  // namespace bryndal
