// Convolution and transposed convolution: one NCHW node each, with the
// window lists of both spatial dimensions and an optional bias (one spatial
// dimension is read as two, window_1d.cpp).

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "window.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kConvInput = 0;
constexpr std::size_t kConvFilter = 1;
constexpr std::size_t kConvBias = 2;

// What both convolutions read of their producers and attributes, all before
// the graph changes.
struct ConvOperands {
  std::string where;
  std::string input;
  std::string filter;
  Ints input_shape;
  DType datatype;
  Ints filter_shape;
  Window window;
  Ints extents;
};

ConvOperands read_conv_operands(const ProtographLoader& loader, const onnx::NodeProto& node) {
  ConvOperands c;
  c.where = loader.node_label(node);
  c.input = loader.input_name(node, kConvInput);
  c.filter = loader.input_name(node, kConvFilter);
  c.input_shape = loader.operand(node, kConvInput).output_shape();
  c.datatype = loader.operand(node, kConvInput).datatype();
  c.filter_shape = loader.operand(node, kConvFilter).output_shape();
  require_two_spatial_dims(c.input_shape, "data input", c.where);
  require_two_spatial_dims(c.filter_shape, "filter", c.where);
  c.window = read_window(node, c.where);
  c.extents = dilated_extents({c.filter_shape[2], c.filter_shape[3]}, c.window.dilation, c.where);
  return c;
}

NodeAttributes window_record(const char* op, const ConvOperands& c, const Ints& shape) {
  const Window& window = c.window;
  return {{"op", text(op)},
          {"input", NodeRef{c.input}},
          {"filter", NodeRef{c.filter}},
          {"dilation", window.dilation},
          {"stride", window.stride},
          {"head", window.head},
          {"tail", window.tail},
          {"groups", window.groups},
          {"datatype", c.datatype},
          {"format", text("nchw")},
          {"output_shape", shape}};
}

// The bias, when the third input is given, holds one value per output
// channel.
void check_bias_length(const ProtographLoader& loader, const onnx::NodeProto& node,
                       std::int64_t outputs, const std::string& where) {
  if (!loader.has_input(node, kConvBias)) return;
  refuse_shape_problem(bias_length_problem(outputs, loader.operand(node, kConvBias).output_shape()),
                       where, loader.output_name(node));
}

// Adds the node with its edges, data input first, then filter, then the bias
// when the third input is given (an empty name is an omitted bias).
void add_window_node(ProtographLoader& loader, const onnx::NodeProto& node,
                     const NodeAttributes& record) {
  const std::string& name = loader.output_name(node);
  const bool has_bias = loader.has_input(node, kConvBias);
  if (has_bias) loader.operand(node, kConvBias);
  add_node_reading(loader.nxgraph, name, record,
                   {loader.input_name(node, kConvInput), loader.input_name(node, kConvFilter)});
  if (has_bias) add_operand(loader.nxgraph, name, "bias", loader.input_name(node, kConvBias));
}

// The ONNX output_shape attribute lists the spatial sizes; some exporters
// write the whole shape, whose last two entries are the same.
std::optional<Ints> spatial_output_shape(const onnx::NodeProto& node, const std::string& where) {
  std::optional<Ints> given = ints_attribute(node, "output_shape");
  if (!given) return std::nullopt;
  if (given->size() < 2)
    raise_value_error(where + ": output_shape needs two spatial sizes", where);
  return Ints(given->end() - 2, given->end());
}

}  // namespace

void ProtographLoader::import_Conv(const onnx::NodeProto& node) {
  if (import_over_unit_axis(*this, node, kConvFilter, &ProtographLoader::import_Conv)) return;
  ConvOperands c = read_conv_operands(*this, node);
  refuse_shape_problem(conv_channels_problem(c.input_shape[1], c.filter_shape[1], c.window.groups,
                                             c.filter_shape[0]),
                       c.where, output_name(node));
  check_bias_length(*this, node, c.filter_shape[0], c.where);
  apply_same_padding(c.window, c.input_shape, c.extents, c.where);
  Ints shape{c.input_shape[0], c.filter_shape[0], 0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t in = c.input_shape[2 + i];
    shape[2 + i] = window_output_size(in, padded_extent(in, c.window, i, c.where), c.extents[i],
                                      c.window.stride[i], false, c.where);
  }
  add_window_node(*this, node, window_record(ops::kConv, c, shape));
}

void ProtographLoader::import_ConvTranspose(const onnx::NodeProto& node) {
  if (import_over_unit_axis(*this, node, kConvFilter, &ProtographLoader::import_ConvTranspose))
    return;
  ConvOperands c = read_conv_operands(*this, node);
  Ints output_padding{0, 0};
  if (const auto* attribute = find_attribute(node, "output_padding")) {
    if (attribute->ints_size() > 2)
      raise_value_error(c.where + ": output_padding has more than two values", c.where);
    for (int p = 0; p < attribute->ints_size(); ++p) output_padding[p] = attribute->ints(p);
  }
  const std::optional<Ints> wanted = spatial_output_shape(node, c.where);
  const bool same = c.window.auto_pad == "SAME_UPPER" || c.window.auto_pad == "SAME_LOWER";

  const SizeSite site{c.where, c.where};
  Ints shape{c.input_shape[0],
             checked_product(c.filter_shape[1], c.window.groups, "the output channel count", site),
             0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t in = c.input_shape[2 + i];
    if (in <= 0) {
      shape[2 + i] = -1;
      continue;
    }
    // stride x (in - 1) + output_padding + extent, the full output.
    std::int64_t full = checked_product(c.window.stride[i], in - 1, "the output size", site);
    full = checked_sum(full, output_padding[i], "the output size", site);
    full = checked_sum(full, c.extents[i], "the output size", site);
    if (wanted || same) {
      // The padding that gives the requested size (in x stride for the SAME
      // modes), split with the odd unit at the end for SAME_UPPER.
      const std::int64_t out =
          wanted ? (*wanted)[i] : checked_product(in, c.window.stride[i], "the output size", site);
      const std::int64_t total = checked_difference(full, out, "the padding", site);
      if (total < 0) {
        raise_value_error(c.where + ": an output size of " + std::to_string(out) +
                              " needs negative padding, which cannot be written",
                          c.where);
      }
      const bool upper = c.window.auto_pad == "SAME_UPPER";
      c.window.head[i] = upper ? total / 2 : total - total / 2;
      c.window.tail[i] = upper ? total - total / 2 : total / 2;
    }
    // The node's size rule has no output padding of its own: the extra
    // elements at the end are taken off the end padding.
    c.window.tail[i] =
        checked_difference(c.window.tail[i], output_padding[i], "the end padding", site);
    if (c.window.tail[i] < 0) {
      raise_value_error(c.where + ": output_padding " + std::to_string(output_padding[i]) +
                            " exceeds the end padding, which cannot be written",
                        c.where);
    }
    std::int64_t length = checked_difference(full, output_padding[i], "the output size", site);
    length = checked_difference(length, c.window.head[i], "the output size", site);
    shape[2 + i] = checked_difference(length, c.window.tail[i], "the output size", site);
    if (shape[2 + i] < 1)
      raise_value_error(c.where + ": the padding leaves no output", c.where);
  }
  refuse_shape_problem(
      transposed_conv_channels_problem(c.input_shape[1], c.filter_shape[0], c.window.groups),
      c.where, output_name(node));
  check_bias_length(*this, node, shape[1], c.where);
  add_window_node(*this, node, window_record(ops::kTransposeConv, c, shape));
}

}  // namespace bryndal
