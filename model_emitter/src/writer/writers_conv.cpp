// Writers of the window layers: conv2d, deconv2d and pool2d. Each builds its
// name, shape and parameter tensors first and its inputs after, because a
// flatbuffer object cannot be built while another one is open; the creation
// order is part of the file's bytes.

#include "bryndal/error.h"
#include "bryndal/layer_types.h"
#include "bryndal/model_emitter.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

// A geometry list with one entry per output dimension is written as it is;
// a list of the two spatial entries, height and width, becomes [1, h, w, 1].
Ints spatial_list(const std::string& name, const NodeAttributes& node, std::string_view key) {
  const Ints& values = node.ints(key);
  if (values.size() == emitter::required_output_shape(name, node).size()) return values;
  if (values.size() < 2) {
    raise_value_error("node '" + name + "' has " + std::string(key) + " " +
                          shape_to_string(values) + "; it needs at least the height and width",
                      name);
  }
  return {1, values[0], values[1], 1};
}

// The average-pooling writer wraps any list of another length in a 1 on
// each side.
Ints wrapped_list(const std::string& name, const NodeAttributes& node, std::string_view key) {
  const Ints& values = node.ints(key);
  if (values.size() == emitter::required_output_shape(name, node).size()) return values;
  Ints wrapped{1};
  wrapped.insert(wrapped.end(), values.begin(), values.end());
  wrapped.push_back(1);
  return wrapped;
}

ParamValue activation_of(const NodeAttributes& node) {
  const Value* activation = node.find("activation");
  return activation ? ParamValue(*activation) : ParamValue(ops::kNoActivation);
}

// `groups` goes to the file as a one-element list: an integer as int16, a
// real number as float32.
ParamValue groups_of(const std::string& name, const NodeAttributes& node) {
  const Value& groups = node.at("groups");
  if (const auto* whole = std::get_if<std::int64_t>(&groups)) return ParamValue::List{*whole};
  if (const auto* flag = std::get_if<bool>(&groups)) return ParamValue::List{*flag};
  if (const auto* real = std::get_if<double>(&groups)) return ParamValue::List{*real};
  raise_value_error("Sequence has inconsistent or unsupported data: groups of node '" + name +
                        "' holds " + describe(groups),
                    name);
}

bool has_padding(const NodeAttributes& node) { return node.has("head") && node.has("tail"); }

// Padding goes last in the params, tail before head, and only when the node
// has both lists.
void append_padding(BetterBuilder& builder, const NodeAttributes& node,
                    std::vector<TensorOffset>& params) {
  if (!has_padding(node)) return;
  const auto head = BryndalExporter::export_tensor(builder, "head", node.ints("head"));
  const auto tail = BryndalExporter::export_tensor(builder, "tail", node.ints("tail"));
  params.insert(params.end(), {tail, head});
}

// [input, filter, bias], or [input, filter] for a node without a bias. The
// two required operands are looked up first.
IndexVectorOffset filtered_inputs(BetterBuilder& builder, const LayersMap& layers,
                                  const std::string& name, const NodeAttributes& node) {
  std::vector<std::uint32_t> indices =
      BryndalExporter::operand_indices(layers, name, node, {"input", "filter"});
  if (const auto bias = BryndalExporter::optional_operand_index(layers, name, node, "bias"))
    indices.push_back(*bias);
  return BryndalExporter::index_vector(builder, indices);
}

LayerOffset export_pool(BetterBuilder& builder, const LayersMap& layers, const std::string& name,
                        NodeAttributes& node, const AltName& alt_name, vynx::Op type,
                        const char* pooling, bool widen_lists) {
  const auto layer_name = BryndalExporter::layer_name(builder, name, alt_name);
  const auto layer_shape = BryndalExporter::layer_shape(builder, name, node);
  const auto ksize = BryndalExporter::export_tensor(
      builder, "ksize", widen_lists ? wrapped_list(name, node, "size") : node.ints("size"));
  const auto strides = BryndalExporter::export_tensor(
      builder, "strides", widen_lists ? wrapped_list(name, node, "stride") : node.ints("stride"));
  const auto pool_type = BryndalExporter::export_tensor(builder, "pooling", std::nullopt, pooling);
  std::vector<TensorOffset> params{pool_type, strides, ksize};
  append_padding(builder, node, params);
  const auto layer_params = BryndalExporter::layer_params(builder, params);
  // The input is looked up only now, after the parameters.
  const auto layer_inputs = BryndalExporter::layer_inputs(builder, layers, name, node, {"input"});
  return BryndalExporter::generate_layer(builder, node, type, layer_name, layer_shape,
                                         layer_inputs, layer_params);
}

}  // namespace

LayerOffset BryndalExporter::export_conv(BetterBuilder& builder, ModelDriver&,
                                         const LayersMap& layers, const std::string& name,
                                         NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  const auto dilations = export_tensor(builder, "dilations", spatial_list(name, node, "dilation"));
  const auto strides = export_tensor(builder, "strides", spatial_list(name, node, "stride"));
  const auto groups = export_tensor(builder, "groups", std::nullopt, groups_of(name, node));
  const auto activation = export_tensor(builder, "activation", std::nullopt, activation_of(node));
  std::vector<TensorOffset> params{activation, groups, dilations, strides};
  append_padding(builder, node, params);
  const auto params_offset = layer_params(builder, params);
  const auto inputs = filtered_inputs(builder, layers, name, node);
  return generate_layer(builder, node, layer_type(ops::kConv), name_offset, shape, inputs,
                        params_offset);
}

LayerOffset BryndalExporter::export_transpose_conv(BetterBuilder& builder, ModelDriver&,
                                                   const LayersMap& layers,
                                                   const std::string& name, NodeAttributes& node,
                                                   const AltName& alt_name) {
  // The deconv2d layer has no dilations and no groups parameter.
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  const auto strides = export_tensor(builder, "strides", spatial_list(name, node, "stride"));
  const auto activation = export_tensor(builder, "activation", std::nullopt, activation_of(node));
  std::vector<TensorOffset> params{activation, strides};
  append_padding(builder, node, params);
  const auto params_offset = layer_params(builder, params);
  const auto inputs = filtered_inputs(builder, layers, name, node);
  return generate_layer(builder, node, layer_type(ops::kTransposeConv), name_offset, shape, inputs,
                        params_offset);
}

LayerOffset BryndalExporter::export_avg_pool(BetterBuilder& builder, ModelDriver&,
                                             const LayersMap& layers, const std::string& name,
                                             NodeAttributes& node, const AltName& alt_name) {
  return export_pool(builder, layers, name, node, alt_name, layer_type(ops::kAvgPool), ops::kAveragePooling,
                     true);
}

LayerOffset BryndalExporter::export_max_pool(BetterBuilder& builder, ModelDriver&,
                                             const LayersMap& layers, const std::string& name,
                                             NodeAttributes& node, const AltName& alt_name) {
  // Unlike average pooling, the lists are written exactly as the node holds
  // them.
  return export_pool(builder, layers, name, node, alt_name, layer_type(ops::kMaxPool), ops::kMaximumPooling,
                     false);
}

}  // namespace bryndal
