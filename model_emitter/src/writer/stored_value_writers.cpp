// Writers of the layers that carry no inputs: graph inputs, constants and
// variables.

#include <cstdint>
#include <limits>

#include "bryndal/element_types.h"
#include "bryndal/error.h"
#include "bryndal/layer_types.h"
#include "bryndal/model_emitter.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

bool fits_int32(const Tensor& values) {
  for (const std::int64_t value : values.values<std::int64_t>())
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
      return false;
  return true;
}

}  // namespace

LayerOffset BryndalExporter::export_external(BetterBuilder& builder, ModelDriver&,
                                             const LayersMap&, const std::string& name,
                                             NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // The runtime reads an input's dimensions from this parameter; they repeat
  // Layer.shape in a vector of their own.
  const auto shape_param = export_tensor(builder, "shape", node.output_shape());
  const auto params = layer_params(builder, {shape_param});
  return generate_layer(builder, node, layer_type(ops::kExternal), name_offset, shape, 0, params);
}

// A constant layer is written here rather than through generate_layer: its
// datatype comes from the stored value, it never carries a block or inputs,
// and it alone carries a panel size.
LayerOffset BryndalExporter::export_constant(BetterBuilder& builder, ModelDriver& graph,
                                             const LayersMap&, const std::string& name,
                                             NodeAttributes& node, const AltName& alt_name) {
  // A constant can be a model output; it bears its alternative name like
  // every other output layer.
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);

  // The file stores no float64 and no int64. The narrowed copy replaces the
  // entry, so every later reader of tensor_dict, during the export and after
  // it, sees the values that the file holds.
  Tensor& stored = emitter::stored_value(graph, name);
  if (stored.dtype() == DType::float64) stored = stored.astype(DType::float32);
  // int64 narrows only when every value stays as it is (the biases of 16-bit
  // activation models); any other int64 constant is refused by the tensor
  // writer.
  if (stored.dtype() == DType::int64 && fits_int32(stored)) stored = stored.astype(DType::int32);

  const DType type = stored.dtype();
  TensorOffset data;
  if (options_.release_constants && user_ops_.empty()) {
    // Only this writer reads a constant's stored value: once the file holds
    // it, the entry goes, and its memory with it while it is copied in.
    auto entry = graph.tensor_dict.find(name);
    Tensor given_up = std::move(entry->second);
    graph.tensor_dict.erase(entry);
    data = emitter::export_released_tensor(builder, "data", std::move(given_up));
  } else {
    data = export_tensor(builder, "data", std::nullopt, stored);
  }
  const auto params = layer_params(builder, {data});
  const emitter::QuantVectors quant = emitter::quant_vectors(builder, node);
  const vynx::Datatype datatype = dtype_flag(type, name);
  std::optional<std::int32_t> panel;
  if (node.has("panel") && node.integer("panel") != 0)
    panel = emitter::checked_int32(node.integer("panel"), "panel", name);
  std::optional<std::int32_t> axis;
  if (node.has("quant_axis"))
    axis = emitter::checked_int32(node.integer("quant_axis"), "quant_axis", name);

  vynx::LayerBuilder table(builder);
  table.add_type(layer_type(ops::kConstant));
  table.add_name(name_offset);
  table.add_shape(shape);
  table.add_datatype(datatype);
  table.add_params(params);
  if (panel) table.add_panel_size(*panel);
  if (quant.present) {
    table.add_scale(quant.scale);
    table.add_zero(quant.zero);
  }
  if (axis) table.add_axis(*axis);
  return table.Finish();
}

LayerOffset BryndalExporter::export_variable(BetterBuilder& builder, ModelDriver& graph,
                                             const LayersMap&, const std::string& name,
                                             NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // Stored values are kept under the node's own name, whatever the layer bears.
  const auto data = export_tensor(builder, "data", std::nullopt, emitter::stored_value(graph, name));
  const auto params = layer_params(builder, {data});
  return generate_layer(builder, node, layer_type(ops::kVariable), name_offset, shape, 0, params);
}

}  // namespace bryndal
