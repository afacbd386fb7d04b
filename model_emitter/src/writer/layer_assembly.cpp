// generate_layer and the writer skeleton that every writer built on it shares.

#include <cmath>
#include <limits>

#include "bryndal/element_types.h"
#include "bryndal/error.h"
#include "bryndal/model_emitter.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

// Returns a reference into the node's own value, so it must not outlive the node. A scalar has
// rank 0 and is refused: a single scale has to be given with shape [1].
const Tensor& one_dimensional(const NodeAttributes& node, std::string_view key) {
  const Value& value = node.at(key);
  const Tensor* tensor = std::get_if<Tensor>(&value);
  if (!tensor || tensor->rank() != 1 || tensor->dtype() == DType::string ||
      is_complex(tensor->dtype()))
    raise_value_error(std::string(key) + " must be a one-dimensional numeric tensor, not " +
                      describe(value), std::string(key));
  return *tensor;
}

// Finds the position of the producer's layer, which a consumer stores as its input. The lookup
// succeeds only for names already in the map, so producers have to be written before their
// readers. The error's subject is the producer, not the node that reads it.
std::uint32_t producer_index(const LayersMap& layers, const std::string& name,
                             std::string_view key, const std::string& producer) {
  auto it = layers.find(producer);
  if (it == layers.end())
    raise_lookup_error("node '" + name + "' reads '" + producer + "' through '" +
                           std::string(key) +
                           "', which has no layer: " + std::string(emitter::kProducerWithoutLayer),
                       producer);
  return it->second;
}

}  // namespace

namespace emitter {

QuantVectors quant_vectors(BetterBuilder& builder, const NodeAttributes& node) {
  QuantVectors out;
  // Scale and zero point count only as a pair; with one of them missing, the node is treated as
  // unquantised and nothing is written.
  if (!node.has("quant_scale") || !node.has("zero_point")) return out;

  std::vector<float> scales;
  for (double scale : one_dimensional(node, "quant_scale").as_doubles()) {
    // A scale such as 0.1 is merely rounded to the nearest float, whereas 1e39 lies beyond the
    // float32 maximum of about 3.4e38 and raises.
    const auto narrow = static_cast<float>(scale);
    // A finite scale that overflows float32 would reach the file as infinity.
    if (std::isfinite(scale) && !std::isfinite(narrow))
      raise_value_error("quant_scale " + std::to_string(scale) + " does not fit in float32",
                        "quant_scale");
    scales.push_back(narrow);
  }
  std::vector<std::int32_t> zeros;
  for (double zero : one_dimensional(node, "zero_point").as_doubles()) {
    // Converting a double outside the int32 range is undefined behaviour, so these tests must
    // precede the cast. Both int32 limits are exact as doubles, so the comparison is exact too;
    // 3.5 fails the trunc test.
    if (!std::isfinite(zero) || zero != std::trunc(zero) ||
        zero < std::numeric_limits<std::int32_t>::min() ||
        zero > std::numeric_limits<std::int32_t>::max())
      raise_value_error("zero_point " + std::to_string(zero) + " is not an int32 whole number",
                        "zero_point");
    zeros.push_back(static_cast<std::int32_t>(zero));
  }

  // Both lists are fully checked by now, so nothing of the node's can fail while a vector is open.
  // The vectors are built one after the other, because the builder allows only one open at a time.
  builder.StartVector(scales.size(), sizeof(float));
  for (auto it = scales.rbegin(); it != scales.rend(); ++it) builder.PushElement(*it);
  out.scale = flatbuffers::Offset<flatbuffers::Vector<float>>(builder.EndVector(scales.size()));
  builder.StartVector(zeros.size(), sizeof(std::int32_t));
  for (auto it = zeros.rbegin(); it != zeros.rend(); ++it) builder.PushElement(*it);
  out.zero = ShapeOffset(builder.EndVector(zeros.size()));
  out.present = true;
  return out;
}

}  // namespace emitter

// The caller passes name, shape, inputs and params as finished objects; this adds what the node
// itself holds. A null inputs or params offset leaves that field out of the layer.
LayerOffset BryndalExporter::generate_layer(BetterBuilder& builder, const NodeAttributes& node,
                                            vynx::Op op, StringOffset name, ShapeOffset shape,
                                            IndexVectorOffset inputs, ParamsOffset params) {
  // The scale and zero vectors are separate objects in the buffer and cannot be started once the
  // table is open.
  const emitter::QuantVectors quant = emitter::quant_vectors(builder, node);
  // Read every node-derived scalar before the table opens, so that a bad
  // value fails with the builder between tables.
  std::optional<std::uint32_t> block;
  if (node.has("block")) block = emitter::checked_uint32(node.integer("block"), "block", "block");
  std::optional<vynx::Datatype> datatype;
  // A type without a file datatype raises here. A node without a datatype leaves the field out,
  // which summarise_model_file reads as float32.
  if (node.has("datatype")) datatype = dtype_flag(node.datatype(), "datatype");
  std::optional<std::int32_t> axis;
  if (node.has("quant_axis"))
    axis = emitter::checked_int32(node.integer("quant_axis"), "quant_axis", "quant_axis");

  vynx::LayerBuilder table(builder);
  table.add_type(op);
  table.add_name(name);
  table.add_shape(shape);
  if (!inputs.IsNull()) table.add_inputs(inputs);
  if (!params.IsNull()) table.add_params(params);
  if (block) table.add_block(*block);
  if (datatype) table.add_datatype(*datatype);
  if (quant.present) {
    table.add_scale(quant.scale);
    table.add_zero(quant.zero);
  }
  if (axis) table.add_axis(*axis);
  return table.Finish();
}

// An unset or empty alternative name falls back to the node's name. Only the written string
// changes: operands are still looked up by the node names their references hold.
StringOffset BryndalExporter::layer_name(BetterBuilder& builder, const std::string& name,
                                         const AltName& alt_name) {
  return builder.CreateString(alt_name && !alt_name->empty() ? *alt_name : name);
}

ShapeOffset BryndalExporter::layer_shape(BetterBuilder& builder, const std::string& name,
                                         const NodeAttributes& node) {
  return emitter::int32_vector(builder, emitter::required_output_shape(name, node),
                               "output_shape entry", name);
}

// Indices follow the order of the keys, and a list of references is spread out in place: a first
// key at layer 4 and a second holding layers 1 and 7 give 4, 1, 7. An empty list adds nothing, so
// positions after it move up.
std::vector<std::uint32_t> BryndalExporter::operand_indices(
    const LayersMap& layers, const std::string& name, const NodeAttributes& node,
    std::initializer_list<std::string_view> operand_keys) {
  std::vector<std::uint32_t> indices;
  for (std::string_view key : operand_keys) {
    const Value* value = node.find(key);
    if (!value)
      raise_lookup_error("node '" + name + "' has no operand '" + std::string(key) + "'", name);
    if (const auto* ref = std::get_if<NodeRef>(value)) {
      indices.push_back(producer_index(layers, name, key, ref->name));
    } else if (const auto* refs = std::get_if<NodeRefs>(value)) {
      for (const auto& each : *refs) indices.push_back(producer_index(layers, name, key, each.name));
    } else {
      raise_value_error("operand '" + std::string(key) + "' of node '" + name +
                            "' holds " + describe(*value) + ", not a node reference",
                        name);
    }
  }
  return indices;
}

// An operand without a value gives nullopt, but one that holds something other than a reference
// still raises. The key must hold at least one reference, of which the first is used.
std::optional<std::uint32_t> BryndalExporter::optional_operand_index(const LayersMap& layers,
                                                                     const std::string& name,
                                                                     const NodeAttributes& node,
                                                                     std::string_view operand_key) {
  if (!node.has_value(operand_key)) return std::nullopt;
  return operand_indices(layers, name, node, {operand_key}).front();
}

// An empty list still gives a vector of length zero, whose offset is not null, so generate_layer
// writes the field; only a null offset omits it.
IndexVectorOffset BryndalExporter::index_vector(BetterBuilder& builder,
                                                const std::vector<std::uint32_t>& indices) {
  builder.StartVector(indices.size(), sizeof(std::uint32_t));
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) builder.PushElement(*it);
  return IndexVectorOffset(builder.EndVector(indices.size()));
}

IndexVectorOffset BryndalExporter::layer_inputs(BetterBuilder& builder, const LayersMap& layers,
                                                const std::string& name, const NodeAttributes& node,
                                                std::initializer_list<std::string_view> operand_keys) {
  // The operands are resolved before index_vector opens its vector, so a missing producer raises
  // while the builder is between objects.
  return index_vector(builder, operand_indices(layers, name, node, operand_keys));
}

ParamsOffset BryndalExporter::layer_params(BetterBuilder& builder,
                                           const std::vector<TensorOffset>& params) {
  builder.StartVector(params.size(), sizeof(flatbuffers::uoffset_t));
  // The tensors must be finished beforehand. PushElement turns each typed offset into a distance
  // from the slot where it is stored, so pushing the raw numbers instead would give references
  // that point elsewhere.
  for (auto it = params.rbegin(); it != params.rend(); ++it) builder.PushElement(*it);
  return ParamsOffset(builder.EndVector(params.size()));
}

}  // namespace bryndal
