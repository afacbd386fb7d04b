// Convolutions and pools over one spatial dimension, computed by the layers
// of two. The input [N, C, L] is read as [N, C, 1, L], the filter and every
// window attribute gain that unit axis (a window of 1, stride 1, dilation 1
// and no padding, which leaves it as it is), and the result [N, C', 1, L'] is
// read back as [N, C', L']: each output element is the one the operator
// defines over the one dimension.

#include <algorithm>

#include "quant_support.h"
#include "shape_ops.h"
#include "window.h"

namespace bryndal::protograph {
namespace {

constexpr std::size_t kWindowInput = 0;
// The unit axis goes in front of the spatial one, as the height.
constexpr std::int64_t kUnitAxis = 2;

Ints with_unit_axis(const Ints& shape) {
  Ints widened = shape;
  widened.insert(widened.begin() + kUnitAxis, 1);
  return widened;
}

// The attributes with one entry per spatial dimension, and the entry of the
// unit axis in each.
struct PerDimension {
  const char* name;
  std::int64_t unit;
};
constexpr PerDimension kPerDimension[] = {
    {"kernel_shape", 1}, {"strides", 1}, {"dilations", 1}, {"output_padding", 0}};

void set_ints(onnx::AttributeProto& attribute, const Ints& values) {
  attribute.clear_ints();
  for (const std::int64_t value : values) attribute.add_ints(value);
}

// The attribute as the two-dimensional node takes it. Pads list the starts,
// then the ends; ConvTranspose's output_shape gives the spatial size last.
void widen_attribute(onnx::AttributeProto& attribute, const std::string& where) {
  const std::string& name = attribute.name();
  const Ints given(attribute.ints().begin(), attribute.ints().end());
  const auto require_at_most = [&](std::size_t count) {
    if (given.size() <= count) return;
    raise_value_error(where + ": attribute '" + name + "' has " + std::to_string(given.size()) +
                          " values, but the input has one spatial dimension",
                      where);
  };
  if (name == "pads") {
    require_at_most(2);
    if (given.empty()) return;
    const std::int64_t end = given.size() > 1 ? given[1] : 0;
    set_ints(attribute, {0, given[0], 0, end});
  } else if (name == "output_shape") {
    if (given.empty())
      raise_value_error(where + ": output_shape needs one spatial size", where);
    set_ints(attribute, {1, given.back()});
  } else {
    const auto* listed = std::find_if(std::begin(kPerDimension), std::end(kPerDimension),
                                      [&](const PerDimension& d) { return name == d.name; });
    if (listed == std::end(kPerDimension)) return;
    require_at_most(1);
    if (!given.empty()) set_ints(attribute, {listed->unit, given[0]});
  }
}

// The node over the input read as [N, C, 1, L], and the filter at `filter`
// read as [M, C, 1, K]; nothing when the input is not of three dimensions.
std::optional<onnx::NodeProto> two_dimensional_form(ProtographLoader& loader,
                                                    const onnx::NodeProto& node,
                                                    std::optional<std::size_t> filter) {
  const NodeAttributes& x = loader.operand(node, kWindowInput);
  const Ints x_shape = x.output_shape();
  if (x_shape.size() != 3) return std::nullopt;
  const std::string where = loader.node_label(node);
  refuse_pads_beside_valid(node, where);
  onnx::NodeProto wide = node;
  for (auto& attribute : *wide.mutable_attribute()) widen_attribute(attribute, where);

  if (filter) {
    const std::string& w_name = loader.input_name(node, *filter);
    const NodeAttributes& w = loader.operand(node, *filter);
    const Ints w_shape = w.output_shape();
    if (w_shape.size() != 3)
      raise_value_error(where + ": the filter '" + w_name + "' has shape " +
                            shape_to_string(w_shape) +
                            ", but the data input has one spatial dimension",
                        loader.output_name(node));
    if (!w.has("np_tensor") || held_quant(w) || !is_floating(w.datatype()))
      raise_value_error(where + ": the data input has shape " + shape_to_string(x_shape) +
                            " and the filter '" + w_name +
                            "' is not a float constant of the model; only inputs with two "
                            "spatial dimensions (N, C, H, W) are supported with such a filter",
                        loader.output_name(node));
  }

  const auto moved = [](std::int64_t axis) -> std::optional<std::int64_t> {
    return axis < kUnitAxis ? axis : axis + 1;
  };
  const std::string input =
      loader.free_node_name(loader.output_name(node) + "_input_unit_axis_bd");
  add_reshape_node(loader, input, loader.input_name(node, kWindowInput), x,
                   with_unit_axis(x_shape), moved);
  wide.set_input(static_cast<int>(kWindowInput), input);
  if (filter) {
    // The filter gains the unit axis as a constant of this node's own.
    const std::string& w_name = loader.input_name(node, *filter);
    const NodeAttributes& w = loader.operand(node, *filter);
    const std::string wide_filter = loader.free_node_name(w_name + "_unit_axis_bd");
    add_reshape_node(loader, wide_filter, w_name, w, with_unit_axis(w.output_shape()), moved);
    settle_as_constant(loader.nxgraph, wide_filter);
    wide.set_input(static_cast<int>(*filter), wide_filter);
  }
  return wide;
}

// The node the two-dimensional handler made under the node's name is renamed,
// and a reshape to [N, C', L'] takes the name.
void read_back_one_dimension(ProtographLoader& loader, const onnx::NodeProto& node) {
  const std::string& name = loader.output_name(node);
  const std::string wide_name = loader.free_node_name(name + "_unit_axis_bd");
  loader.nxgraph.rename_node(name, wide_name);
  const NodeAttributes& wide = loader.nxgraph.node(wide_name);
  Ints shape = wide.output_shape();
  shape.erase(shape.begin() + kUnitAxis);
  // The unit axis holds one scale, which is the whole tensor's.
  add_reshape_node(loader, name, wide_name, wide, shape,
                   [](std::int64_t axis) -> std::optional<std::int64_t> {
                     if (axis == kUnitAxis) return 0;
                     return axis < kUnitAxis ? axis : axis - 1;
                   });
}

}  // namespace

bool import_over_unit_axis(ProtographLoader& loader, const onnx::NodeProto& node,
                           std::optional<std::size_t> filter, WindowHandler handler) {
  const std::optional<onnx::NodeProto> wide = two_dimensional_form(loader, node, filter);
  if (!wide) return false;
  (loader.*handler)(*wide);
  read_back_one_dimension(loader, node);
  return true;
}

}  // namespace bryndal::protograph
