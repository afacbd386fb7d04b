// Layout and reduction layer writers: concat, pad, reshape, resize, slice,
// transpose (written as a shuffle) and the five reductions. Every parameter
// that is a list of integers travels in its Tensor's shape field; single
// integers are one int16 element.

#include <algorithm>
#include <cmath>

#include "bryndal/error.h"
#include "bryndal/layer_types.h"
#include "bryndal/model_emitter.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

const Value& required(const std::string& name, const NodeAttributes& node, std::string_view key) {
  if (const Value* value = node.find(key)) return *value;
  raise_lookup_error("node '" + name + "' has no '" + std::string(key) + "'", name);
}

[[noreturn]] void refuse_kind(const std::string& name, std::string_view key, const Value& value,
                              const std::string& expected) {
  // Appended piece by piece: g++ 12 at -O3 warns, wrongly, of an overlapping
  // copy in the chain of additions that starts from a literal.
  std::string message = "'";
  message.append(key).append("' of node '").append(name).append("' holds ");
  message.append(describe(value)).append(", not ").append(expected);
  raise_value_error(message, name);
}

// What a truth test of the value answers: false, zero, empty and none are
// false, anything else true.
bool counts_as_true(const std::string& name, std::string_view key, const Value& value) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, None>)
          return false;
        else if constexpr (std::is_same_v<T, bool>)
          return v;
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
          return v != 0;
        else if constexpr (std::is_same_v<T, Tensor>) {
          // Several elements have no one truth value.
          if (v.size() > 1) refuse_kind(name, key, value, "a single truth value");
          return v.size() == 1 && v.item_double(0) != 0;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Ints> ||
                             std::is_same_v<T, NodeRefs> || std::is_same_v<T, Bytes>)
          return !v.empty();
        else if constexpr (std::is_same_v<T, RecordList>)
          return !v.items.empty();
        else
          return true;
      },
      value);
}

// An integer as it stands, a boolean as 0 or 1, a real number truncated
// toward zero.
std::int64_t integer_conversion(const std::string& name, std::string_view key, const Value& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? 1 : 0;
  double real = 0;
  if (const auto* number = std::get_if<double>(&value)) {
    real = *number;
  } else if (const auto* tensor = std::get_if<Tensor>(&value); tensor && tensor->size() == 1 &&
                                                               !is_complex(tensor->dtype()) &&
                                                               tensor->dtype() != DType::string) {
    if (!is_floating(tensor->dtype())) return tensor->as_int64s().front();
    real = tensor->item_double(0);
  } else {
    refuse_kind(name, key, value, "a number");
  }
  // 2^63 is the first double past int64.
  if (!std::isfinite(real) || std::trunc(real) >= 9223372036854775808.0 ||
      std::trunc(real) < -9223372036854775808.0)
    refuse_kind(name, key, value, "an integer");
  return static_cast<std::int64_t>(std::trunc(real));
}

// An ordered collection of integers: a list, or a one-dimensional integer
// array. It is copied, so the node's own value is left as it is.
Ints integer_list(const std::string& name, std::string_view key, const Value& value) {
  if (const auto* list = std::get_if<Ints>(&value)) return *list;
  if (const auto* tensor = std::get_if<Tensor>(&value);
      tensor && tensor->rank() == 1 && is_integer(tensor->dtype()))
    return tensor->as_int64s();
  refuse_kind(name, key, value, "a list of integers");
}

// A shape-carried parameter: the list stands in the Tensor's shape.
TensorOffset list_param(BetterBuilder& builder, const std::string& param, const Ints& values) {
  return BryndalExporter::export_tensor(builder, param, values);
}

// The five reductions differ only in their layer type. The node's axes are
// sorted in place, so the graph after the export holds the order the file
// does.
LayerOffset write_reduction(BetterBuilder& builder, const LayersMap& layers,
                            const std::string& name, NodeAttributes& node, const AltName& alt_name,
                            vynx::Op type) {
  const auto name_offset = BryndalExporter::layer_name(builder, name, alt_name);
  const auto shape = BryndalExporter::layer_shape(builder, name, node);
  required(name, node, "axes");
  auto* axes = std::get_if<Ints>(node.find("axes"));
  if (!axes) refuse_kind(name, "axes", node.at("axes"), "a list of integers");
  std::stable_sort(axes->begin(), axes->end());
  const auto axes_param = list_param(builder, "axes", *axes);
  // The reduced dimensions never stay in a reduce layer's output; a kept
  // form is a reshape after it.
  const auto keep_dims =
      BryndalExporter::export_tensor(builder, "keep_dims", std::nullopt, std::int64_t{0});
  const auto params = BryndalExporter::layer_params(builder, {keep_dims, axes_param});
  const auto inputs = BryndalExporter::layer_inputs(builder, layers, name, node, {"input"});
  return BryndalExporter::generate_layer(builder, node, type, name_offset, shape, inputs, params);
}

}  // namespace

LayerOffset BryndalExporter::export_concat(BetterBuilder& builder, ModelDriver&,
                                           const LayersMap& layers, const std::string& name,
                                           NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // The join axis; Layer.axis is the quantisation axis and has nothing to do
  // with it.
  const std::int64_t axis = integer_conversion(name, "axis", required(name, node, "axis"));
  const auto axis_param = export_tensor(builder, "axis", std::nullopt, axis);
  const auto params = layer_params(builder, {axis_param});
  const auto inputs = layer_inputs(builder, layers, name, node, {"values"});
  return generate_layer(builder, node, layer_type(ops::kConcat), name_offset, shape, inputs,
                        params);
}

LayerOffset BryndalExporter::export_pad(BetterBuilder& builder, ModelDriver&,
                                        const LayersMap& layers, const std::string& name,
                                        NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  const auto head =
      list_param(builder, "head", integer_list(name, "head", required(name, node, "head")));
  const auto tail =
      list_param(builder, "tail", integer_list(name, "tail", required(name, node, "tail")));
  const auto value = export_tensor(builder, "value", std::nullopt, required(name, node, "value"));
  std::vector<TensorOffset> pad_params{head, tail, value};
  // Only the key's presence counts. No importer or pass sets it; a node
  // carries it only when a caller or plug-in put it there.
  if (node.has("fusible")) pad_params.push_back(list_param(builder, "fusible", {}));
  const auto params = layer_params(builder, pad_params);
  const auto inputs = layer_inputs(builder, layers, name, node, {"input"});
  return generate_layer(builder, node, layer_type(ops::kPad), name_offset, shape, inputs, params);
}

LayerOffset BryndalExporter::export_reshape(BetterBuilder& builder, ModelDriver&,
                                            const LayersMap& layers, const std::string& name,
                                            NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // The runtime reads the target from the parameter; it repeats Layer.shape.
  const auto shape_param = list_param(builder, "shape", node.output_shape());
  const auto params = layer_params(builder, {shape_param});
  const auto inputs = layer_inputs(builder, layers, name, node, {"input"});
  return generate_layer(builder, node, layer_type(ops::kReshape), name_offset, shape, inputs,
                        params);
}

LayerOffset BryndalExporter::export_resize(BetterBuilder& builder, ModelDriver&,
                                           const LayersMap& layers, const std::string& name,
                                           NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // Unlike the other writers, the inputs vector comes before the parameters.
  const auto inputs = layer_inputs(builder, layers, name, node, {"input"});
  const auto mode = export_tensor(builder, "mode", std::nullopt,
                                  integer_conversion(name, "mode", required(name, node, "mode")));
  const auto flag = [&](std::string_view key) {
    return export_tensor(
        builder, std::string(key), std::nullopt,
        std::int64_t{counts_as_true(name, key, required(name, node, key)) ? 1 : 0});
  };
  const auto align_corners = flag("align_corners");
  const auto half_pixel_centers = flag("half_pixel_centers");
  const auto params = layer_params(builder, {mode, align_corners, half_pixel_centers});
  return generate_layer(builder, node, layer_type(ops::kResize), name_offset, shape, inputs,
                        params);
}

LayerOffset BryndalExporter::export_slice(BetterBuilder& builder, ModelDriver&,
                                          const LayersMap& layers, const std::string& name,
                                          NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  const Ints axes = integer_list(name, "axes", required(name, node, "axes"));
  const auto axes_param = list_param(builder, "axes", axes);
  const auto head =
      list_param(builder, "head", integer_list(name, "begin", required(name, node, "begin")));
  const auto tail =
      list_param(builder, "tail", integer_list(name, "end", required(name, node, "end")));
  TensorOffset strides;
  if (const Value* given = node.find("strides")) {
    // A present key is used whatever it holds; none gives a Tensor with its
    // name only.
    strides = std::holds_alternative<None>(*given)
                  ? export_tensor(builder, "strides")
                  : list_param(builder, "strides", integer_list(name, "strides", *given));
  } else {
    strides = list_param(builder, "strides", Ints(axes.size(), 1));
  }
  const auto params = layer_params(builder, {axes_param, head, tail, strides});
  const auto inputs = layer_inputs(builder, layers, name, node, {"input"});
  return generate_layer(builder, node, layer_type(ops::kSlice), name_offset, shape, inputs, params);
}

LayerOffset BryndalExporter::export_transpose(BetterBuilder& builder, ModelDriver&,
                                              const LayersMap& layers, const std::string& name,
                                              NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // The permutation in the node's own order; a shuffle layer moves output
  // axis i from input axis axes[i]. An entry counted from the end (-1 for
  // the last axis) is written as the axis it names, which is all a layer
  // can read.
  Ints permutation = integer_list(name, "axes", required(name, node, "axes"));
  const auto rank = static_cast<std::int64_t>(permutation.size());
  for (std::int64_t& axis : permutation)
    if (axis < 0 && axis >= -rank) axis += rank;
  const auto axes = list_param(builder, "axes", permutation);
  const auto params = layer_params(builder, {axes});
  const auto inputs = layer_inputs(builder, layers, name, node, {"input"});
  return generate_layer(builder, node, layer_type(ops::kTranspose), name_offset, shape, inputs,
                        params);
}

LayerOffset BryndalExporter::export_max_reduce(BetterBuilder& builder, ModelDriver&,
                                               const LayersMap& layers, const std::string& name,
                                               NodeAttributes& node, const AltName& alt_name) {
  return write_reduction(builder, layers, name, node, alt_name, layer_type(ops::kMaxReduce));
}

LayerOffset BryndalExporter::export_mean_reduce(BetterBuilder& builder, ModelDriver&,
                                                const LayersMap& layers, const std::string& name,
                                                NodeAttributes& node, const AltName& alt_name) {
  return write_reduction(builder, layers, name, node, alt_name, layer_type(ops::kMeanReduce));
}

LayerOffset BryndalExporter::export_min_reduce(BetterBuilder& builder, ModelDriver&,
                                               const LayersMap& layers, const std::string& name,
                                               NodeAttributes& node, const AltName& alt_name) {
  return write_reduction(builder, layers, name, node, alt_name, layer_type(ops::kMinReduce));
}

LayerOffset BryndalExporter::export_prod_reduce(BetterBuilder& builder, ModelDriver&,
                                                const LayersMap& layers, const std::string& name,
                                                NodeAttributes& node, const AltName& alt_name) {
  return write_reduction(builder, layers, name, node, alt_name, layer_type(ops::kProdReduce));
}

LayerOffset BryndalExporter::export_sum_reduce(BetterBuilder& builder, ModelDriver&,
                                               const LayersMap& layers, const std::string& name,
                                               NodeAttributes& node, const AltName& alt_name) {
  return write_reduction(builder, layers, name, node, alt_name, layer_type(ops::kSumReduce));
}

}  // namespace bryndal
