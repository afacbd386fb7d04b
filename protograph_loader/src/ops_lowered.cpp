// Operators with no layer of their own, lowered onto layers every writer
// has (bryndal/lowerings.h): DepthToSpace and SpaceToDepth, Tile with
// constant repeats, Erf and Gelu.
//
// The block rearrangements are written for NHWC data, the file's own
// order: the handler turns its NCHW input into NHWC, rearranges it there
// and turns the result back. Around convolutions the layout pass then
// cancels both turns against its own, so only the rearrangement is left.

#include <algorithm>

#include "bryndal/checked_size.h"
#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "quant_support.h"
#include "shape_ops.h"

namespace bryndal {
namespace ops_lowered_detail {

using namespace protograph;

constexpr std::size_t kLoweredData = 0;
constexpr std::size_t kTileRepeats = 1;

const Ints kNchwToNhwc{0, 2, 3, 1};
const char* const kPerChannelMoved =
    "is quantised per channel, and the moved values would leave their scales behind";
const Ints kNhwcToNchw{0, 3, 1, 2};

// The layout tag of a transpose by `axes` of a value tagged `tag`.
Value permuted_tag(const std::string& tag, const Ints& axes) {
  if (tag.size() != axes.size()) return text("none");
  std::string letters;
  for (const std::int64_t axis : axes) letters += tag[static_cast<std::size_t>(axis)];
  return text(letters);
}

// A transpose of `input` (whose record is `like`) by `axes` to `shape`,
// with the element type and the one quantisation of `like`.
NodeAttributes transpose_record(const std::string& input, const NodeAttributes& like,
                                const Ints& axes, const Ints& shape, Value format) {
  NodeAttributes record{{"op", text(ops::kTranspose)},
                        {"input", NodeRef{input}},
                        {"axes", axes},
                        {"datatype", like.datatype()},
                        {"format", std::move(format)},
                        {"output_shape", shape}};
  if (const std::optional<TensorQuant> quant = integer_quant(like)) set_quant(record, *quant);
  return record;
}

// A refusal of the node's data input, which names the node and the input.
[[noreturn]] void refuse_input(const ProtographLoader& loader, const onnx::NodeProto& node,
                               const std::string& why) {
  throw Error(ErrorKind::unsupported,
              loader.node_label(node) + ": its input '" + loader.input_name(node, kLoweredData) +
                  "' " + why,
              loader.output_name(node));
}

// `shape` with its one open extent taken as the batch, which fills it when
// the import ends; a shape open in more than one extent is left as it is,
// since the batch fills only one of them.
Ints batch_filled(const ProtographLoader& loader, Ints shape) {
  const auto open = [](std::int64_t extent) { return extent < 0; };
  if (std::count_if(shape.begin(), shape.end(), open) == 1)
    *std::find_if(shape.begin(), shape.end(), open) = loader.batch;
  return shape;
}

// The four-dimensional shape of the input a rearranging handler reads, its
// open batch filled, refused when the layers could not move it as it is:
// of another rank, with another extent not known, or quantised per channel
// (the moved channels would leave their scales behind).
Ints rearranged_input(const ProtographLoader& loader, const onnx::NodeProto& node) {
  const NodeAttributes& x = loader.operand(node, kLoweredData);
  const Ints& given = full_shape(x);
  const Ints shape = batch_filled(loader, given);
  const auto refuse = [&](const std::string& why) { refuse_input(loader, node, why); };
  if (shape.size() != 4)
    refuse("has the shape " + shape_to_string(given) + "; only a four-dimensional input is "
           "rearranged");
  if (std::any_of(shape.begin(), shape.end(), [](std::int64_t extent) { return extent <= 0; }))
    refuse("has the shape " + shape_to_string(given) + ", whose extents must all be known");
  if (const std::optional<TensorQuant> quant = integer_quant(x); quant && !quant->per_tensor())
    refuse(kPerChannelMoved);
  return shape;
}

// The NCHW value of the node as NHWC, the rearrangement `lower` makes of it
// there (a node it names as it is given), and the transpose back under the
// node's own name.
template <class Lower>
void rearrange_in_nhwc(ProtographLoader& loader, const onnx::NodeProto& node,
                       const Ints& nchw_shape, Lower lower) {
  const std::string& name = loader.output_name(node);
  const std::string& x_name = loader.input_name(node, kLoweredData);
  const NodeAttributes& x = loader.operand(node, kLoweredData);
  const std::string tag = x.text("format");
  const std::string nhwc = loader.free_node_name(name + "_bd_nhwc");
  const Ints in_shape{nchw_shape[0], nchw_shape[2], nchw_shape[3], nchw_shape[1]};
  NodeAttributes& turned = add_node_reading(
      loader.nxgraph, nhwc,
      transpose_record(x_name, x, kNchwToNhwc, in_shape, permuted_tag(tag, kNchwToNhwc)),
      {x_name});
  const NodeAttributes stored = turned;
  const std::string moved = loader.free_node_name(name + "_bd_moved");
  const Ints out_shape = lower(moved, nhwc, in_shape, stored);
  const Ints shape{out_shape[0], out_shape[3], out_shape[1], out_shape[2]};
  add_node_reading(loader.nxgraph, name,
                   transpose_record(moved, stored, kNhwcToNchw, shape,
                                    tag.size() == 4 ? text(tag) : text("none")),
                   {moved});
}

// The float operators computed by a chain of float layers: their input
// must hold real values.
const NodeAttributes& float_input(const ProtographLoader& loader, const onnx::NodeProto& node) {
  const NodeAttributes& x = loader.operand(node, kLoweredData);
  const auto refuse = [&](const std::string& why) { refuse_input(loader, node, why); };
  if (x.datatype() != DType::float32)
    refuse("holds " + std::string(dtype_name(x.datatype())) +
           " values; the layers it becomes compute on float32 ones");
  if (x.output_shape().size() > 4)
    refuse("has the shape " + shape_to_string(x.output_shape()) +
           ", more dimensions than a layer holds");
  return x;
}

// The node's blocksize, which must be positive.
std::int64_t block_size(const ProtographLoader& loader, const onnx::NodeProto& node) {
  const std::int64_t block = int_attribute(node, "blocksize", 0);
  if (block < 1)
    raise_value_error(loader.node_label(node) + ": blocksize " + std::to_string(block) +
                          " is not positive",
                      loader.output_name(node));
  return block;
}

// `value` joined `copies` times along `axis`, by doubling: a copy per bit
// of the count, so the parts held at once are no more than the result.
Tensor tiled_along(const Tensor& value, std::int64_t axis, std::int64_t copies) {
  std::vector<Tensor> parts;
  Tensor power = value;
  for (std::int64_t left = copies; left > 0; left >>= 1) {
    if (left & 1) parts.push_back(power);
    if (left > 1) power = Tensor::concatenate({power, power}, axis);
  }
  return parts.size() == 1 ? parts.front() : Tensor::concatenate(parts, axis);
}

}  // namespace ops_lowered_detail

void ProtographLoader::import_DepthToSpace(const onnx::NodeProto& node) {
  using namespace ops_lowered_detail;
  const std::string where = node_label(node);
  const std::string& name = output_name(node);
  const Ints shape = rearranged_input(*this, node);
  const std::int64_t block = block_size(*this, node);
  const std::string mode = string_attribute(node, "mode", "DCR");
  if (mode != "DCR" && mode != "CRD")
    raise_value_error(where + ": mode '" + mode + "' is neither DCR nor CRD", name);
  const SizeSite site{where, name};
  const std::int64_t square = checked_product(block, block, "the blocksize squared", site);
  if (shape[1] % square != 0)
    raise_value_error(where + ": " + std::to_string(shape[1]) +
                          " channels are no multiple of blocksize " + std::to_string(block) +
                          " squared",
                      name);
  const Ints out{shape[0], shape[1] / square,
                 checked_product(shape[2], block, "the output height", site),
                 checked_product(shape[3], block, "the output width", site)};
  check_output_size(out, operand(node, kLoweredData).datatype(), where, name);
  rearrange_in_nhwc(*this, node, shape, [&](const std::string& moved, const std::string& nhwc,
                                     const Ints& in, const NodeAttributes& stored) {
    lower_depth_to_space(nxgraph, moved, nhwc, in, block, mode == "CRD", stored, text("none"),
                         model_names());
    return Ints{out[0], out[2], out[3], out[1]};
  });
}

void ProtographLoader::import_SpaceToDepth(const onnx::NodeProto& node) {
  using namespace ops_lowered_detail;
  const std::string where = node_label(node);
  const std::string& name = output_name(node);
  const Ints shape = rearranged_input(*this, node);
  const std::int64_t block = block_size(*this, node);
  if (shape[2] % block != 0 || shape[3] % block != 0)
    raise_value_error(where + ": the spatial extents of " + shape_to_string(shape) +
                          " are no multiples of blocksize " + std::to_string(block),
                      name);
  const SizeSite site{where, name};
  const std::int64_t channels = checked_product(
      shape[1], checked_product(block, block, "the blocksize squared", site),
      "the output channel count", site);
  check_output_size({shape[0], channels, shape[2] / block, shape[3] / block},
                    operand(node, kLoweredData).datatype(), where, name);
  rearrange_in_nhwc(*this, node, shape, [&](const std::string& moved, const std::string& nhwc,
                                     const Ints& in, const NodeAttributes& stored) {
    lower_space_to_depth(nxgraph, moved, nhwc, in, block, stored, text("none"), model_names());
    return Ints{in[0], in[1] / block, in[2] / block, channels};
  });
}

// Tiling in the model's own order: concatenations, which the layout pass
// turns with the rest of an NCHW region. A constant input folds.
void ProtographLoader::import_Tile(const onnx::NodeProto& node) {
  using namespace ops_lowered_detail;
  const std::string where = node_label(node);
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kLoweredData);
  const NodeAttributes& x = operand(node, kLoweredData);
  const Ints given = full_shape(x);
  const Ints repeats = constant_operand_ints(*this, node, kTileRepeats, "repeats");
  if (repeats.size() != given.size())
    raise_value_error(where + ": " + std::to_string(repeats.size()) + " repeats for the rank-" +
                          std::to_string(given.size()) + " input",
                      name);
  // The copies of an open batch are joined at the batch that fills it.
  const Ints shape = batch_filled(*this, given);
  Ints tiled;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (repeats[d] < 1)
      raise_value_error(where + ": repeat " + std::to_string(repeats[d]) + " along axis " +
                            std::to_string(d) + " leaves no values",
                        name);
    tiled.push_back(shape[d] < 0 ? -1
                                 : checked_product(shape[d], repeats[d], "the tiled extent",
                                                   SizeSite{where, name}));
  }
  if (const std::optional<Tensor> value = full_value(x)) {
    checked_allocation(tiled, value->dtype(), where, name);
    Tensor folded = *value;
    for (std::size_t d = 0; d < shape.size(); ++d)
      folded = tiled_along(folded, static_cast<std::int64_t>(d), repeats[d]);
    add_node_reading(nxgraph, name, {{"op", text(ops::kConstant)},
                                     {"datatype", folded.dtype()},
                                     {"format", text("none")},
                                     {"output_shape", tiled},
                                     {"np_tensor", folded}}, {});
    apply_rank_limit(name);
    return;
  }
  if (shape.size() > 4 || x.has("base_shape"))
    throw Error(ErrorKind::unsupported,
                where + ": tiling the " + std::to_string(shape.size()) +
                    "-dimensional input '" + x_name + "' has no form within four dimensions",
                name);
  for (std::size_t d = 0; d < shape.size(); ++d)
    if (shape[d] < 0 && repeats[d] > 1)
      raise_value_error(where + ": axis " + std::to_string(d) +
                            " of the input is not known, so its copies cannot be joined",
                        name);
  check_output_size(tiled, x.datatype(), where, name);
  NodeAttributes stored{{"datatype", x.datatype()}};
  if (const std::optional<TensorQuant> quant = integer_quant(x)) {
    if (!quant->per_tensor()) refuse_input(*this, node, kPerChannelMoved);
    set_quant(stored, *quant);
  }
  lower_tile(nxgraph, name, x_name, shape, repeats, stored, x.at("format"), model_names());
}

void ProtographLoader::import_Erf(const onnx::NodeProto& node) {
  using namespace ops_lowered_detail;
  const NodeAttributes& x = float_input(*this, node);
  const std::string& name = output_name(node);
  lower_erf(nxgraph, name, input_name(node, kLoweredData), x.output_shape(), x.at("format"),
            model_names());
  if (const Value* full = x.find("base_shape")) nxgraph.node(name).set("base_shape", *full);
}

void ProtographLoader::import_Gelu(const onnx::NodeProto& node) {
  using namespace ops_lowered_detail;
  const NodeAttributes& x = float_input(*this, node);
  const std::string& name = output_name(node);
  const std::string approximate = string_attribute(node, "approximate", "none");
  if (approximate != "none" && approximate != "tanh")
    raise_value_error(node_label(node) + ": approximate '" + approximate +
                          "' is neither none nor tanh",
                      name);
  lower_gelu(nxgraph, name, input_name(node, kLoweredData), x.output_shape(),
             approximate == "tanh", x.at("format"), model_names());
  if (const Value* full = x.find("base_shape")) nxgraph.node(name).set("base_shape", *full);
}

}  // namespace bryndal
