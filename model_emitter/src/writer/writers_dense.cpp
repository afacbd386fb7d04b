// Writers of the matrix layers (dense, linear, matmul) and of the layers
// whose every operand is a layer of its own (batchnorm, gru). Names and
// vectors are finished before any table opens.

#include "bryndal/error.h"
#include "bryndal/layer_types.h"
#include "bryndal/model_emitter.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

// dense and linear differ only in how the runtime reads B (input-major or
// output-major), which the layer type alone tells it.
LayerOffset export_fully_connected(BetterBuilder& builder, const LayersMap& layers,
                                   const std::string& name, NodeAttributes& node,
                                   const AltName& alt_name, vynx::Op type) {
  const auto layer_name = BryndalExporter::layer_name(builder, name, alt_name);
  const auto layer_shape = BryndalExporter::layer_shape(builder, name, node);
  const Value* activation_value = node.find("activation");
  const auto activation = BryndalExporter::export_tensor(
      builder, "activation", std::nullopt,
      activation_value ? ParamValue(*activation_value) : ParamValue(ops::kNoActivation));
  const auto layer_params = BryndalExporter::layer_params(builder, {activation});
  // The bias is required: the optimiser gives every bias-less node a zero one.
  const auto layer_inputs =
      BryndalExporter::layer_inputs(builder, layers, name, node, {"A", "B", "bias"});
  return BryndalExporter::generate_layer(builder, node, type, layer_name, layer_shape, layer_inputs,
                                         layer_params);
}

}  // namespace

LayerOffset BryndalExporter::export_dense(BetterBuilder& builder, ModelDriver&,
                                          const LayersMap& layers, const std::string& name,
                                          NodeAttributes& node, const AltName& alt_name) {
  return export_fully_connected(builder, layers, name, node, alt_name, layer_type(ops::kDense));
}

LayerOffset BryndalExporter::export_linear(BetterBuilder& builder, ModelDriver&,
                                           const LayersMap& layers, const std::string& name,
                                           NodeAttributes& node, const AltName& alt_name) {
  return export_fully_connected(builder, layers, name, node, alt_name, layer_type(ops::kLinear));
}

LayerOffset BryndalExporter::export_matmul(BetterBuilder& builder, ModelDriver&,
                                           const LayersMap& layers, const std::string& name,
                                           NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // Both flags are read before any operand; a flag that is false has no
  // parameter at all.
  const bool transpose_a = node.boolean("transposeA");
  const bool transpose_b = node.boolean("transposeB");
  std::vector<TensorOffset> params;
  std::optional<TensorOffset> a_param;
  if (transpose_a) a_param = export_tensor(builder, "transpose_a", std::nullopt, "true");
  if (transpose_b) params.push_back(export_tensor(builder, "transpose_b", std::nullopt, "true"));
  if (a_param) params.push_back(*a_param);
  // With neither flag the vector is still written, empty.
  const auto params_offset = layer_params(builder, params);
  const auto inputs = layer_inputs(builder, layers, name, node, {"A", "B"});
  return generate_layer(builder, node, layer_type(ops::kMatmul), name_offset, shape, inputs,
                        params_offset);
}

LayerOffset BryndalExporter::export_batch_normalization(BetterBuilder& builder, ModelDriver&,
                                                        const LayersMap& layers,
                                                        const std::string& name,
                                                        NodeAttributes& node,
                                                        const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  const auto inputs = layer_inputs(builder, layers, name, node,
                                   {"input", "mean", "variance", "offset", "scale", "epsilon"});
  // No parameters: the statistics and epsilon are constant layers of their
  // own, named by the inputs.
  return generate_layer(builder, node, layer_type(ops::kBatchNormalization), name_offset, shape,
                        inputs);
}

// The gru layer is written without generate_layer: it carries no datatype
// and no quantisation, whatever the node holds.
LayerOffset BryndalExporter::export_cudnn_gru(BetterBuilder& builder, ModelDriver&,
                                              const LayersMap& layers, const std::string& name,
                                              NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  const auto inputs = layer_inputs(builder, layers, name, node,
                                   {"input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"});
  return emitter::plain_layer(builder, layer_type(ops::kCudnnGru), name_offset, shape, inputs, name,
                              node);
}

}  // namespace bryndal
