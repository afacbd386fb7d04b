// Folds into convolutions: a multiplication by a per-channel constant, an
// addition of a constant, a batch normalisation and an activation that
// directly follow a conv become part of its filter, bias or fused
// activation.
//
// Rules the folds share (every test runs before the first change):
// - The folded node must be the conv's only consumer, and the conv no model
//   output (can_fold_into).
// - A conv with a fused activation other than linear takes no affine fold:
//   relu(y) x k is not relu(y x k) for k < 0, relu6 not for any k but 1,
//   and relu(y) + k is never relu(y + k).
// - Filters and biases are rewritten only when they feed the conv alone
//   and hold floating-point values; arithmetic stays in the filter's and
//   the bias's own element type, so float32 stays float32.

#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "passes_support.h"

namespace bryndal {
namespace conv_folds {

using passes::constant_value;
using passes::has_no_fused_activation;
using passes::is_op;
using passes::is_quantised;
using passes::named_operand;
using passes::single_consumer;

// The filter and bias of a float conv that feed it alone, with the channel
// count of its output.
struct OwnConstants {
  std::string filter;
  std::string bias;
  std::int64_t channels = 0;
  std::int64_t groups = 1;
};

bool feeds_alone(const ModelGraph& graph, const std::string& constant) {
  return graph.has_node(constant) && graph.out_degree(constant) == 1;
}

bool is_float_value(const BryndalOptimizer& driver, const std::string& constant) {
  const auto it = driver.tensor_dict.find(constant);
  return it != driver.tensor_dict.end() && is_floating(it->second.dtype()) &&
         !is_quantised(driver.qz_nx_graph.node(constant), it->second.dtype());
}

// Output channels lie on axis 3 of an ordinary filter [H, W, I, O] and on
// axis 2 of a grouped one [H, W, O, I/groups].
std::int64_t channel_axis(std::int64_t groups) { return groups == 1 ? 3 : 2; }

// The filter and bias the fold may rewrite, or nothing: the bias, and the
// filter when `with_filter`, must feed the conv alone (a constant shared
// with another conv would change that conv too), be float constants, and
// hold one value per output channel.
std::optional<OwnConstants> own_float_constants(const BryndalOptimizer& driver,
                                                const NodeAttributes& conv, bool with_filter) {
  const ModelGraph& graph = driver.qz_nx_graph;
  const auto filter = named_operand(conv, "filter");
  const auto bias = named_operand(conv, "bias");
  if (!filter || !bias || !feeds_alone(graph, *bias) || !is_float_value(driver, *bias)) return {};
  if (with_filter && (!feeds_alone(graph, *filter) || !is_float_value(driver, *filter))) return {};
  OwnConstants own{*filter, *bias, conv.output_shape().at(3), conv.integer("groups")};
  if (with_filter) {
    const Tensor& weights = driver.tensor_dict.at(*filter);
    if (weights.rank() != 4 || weights.shape()[channel_axis(own.groups)] != own.channels) return {};
  }
  if (driver.tensor_dict.at(*bias).size() != own.channels) return {};
  return own;
}

// Every weight of output channel o times factor[o]; along the channel axis,
// which keeps the fold exact for every group size.
Tensor scale_output_channels(const Tensor& filter, const Tensor& factor, std::int64_t groups) {
  const std::int64_t channels = factor.size();
  const Shape along = groups == 1 ? Shape{channels} : Shape{channels, 1};
  return multiply(filter, factor.astype(filter.dtype()).reshape(along));
}

// A per-channel or single value, as a vector of the bias's type that
// broadcasts against it: [C], [1], a scalar, or [1, ..., 1, C].
std::optional<Tensor> per_channel(const Tensor& value, std::int64_t channels, DType type) {
  if (value.size() != channels && value.size() != 1) return std::nullopt;
  const Shape& shape = value.shape();
  for (std::size_t i = 0; i + 1 < shape.size(); ++i)
    if (shape[i] != 1) return std::nullopt;
  return value.astype(type).reshape({value.size()});
}

// Whether the node is a constant holding plain floating-point values.
bool is_float_constant(const BryndalOptimizer& driver, const std::string& name) {
  return is_op(driver.qz_nx_graph.node(name), ops::kConstant) && is_float_value(driver, name);
}

struct ChannelFold {
  std::string absorbed;
  std::string constant;
  OwnConstants own;
};

std::optional<ChannelFold> match_conv_mul(const BryndalOptimizer& driver, const std::string& name,
                                          const NodeAttributes& conv) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!is_op(conv, ops::kConv) || !passes::is_float32_node(conv)) return std::nullopt;
  const auto mul = single_consumer(graph, name);
  if (!mul) return std::nullopt;
  const auto filter = named_operand(conv, "filter");
  if (!filter || !feeds_alone(graph, *filter)) return std::nullopt;
  const NodeAttributes& m = graph.node(*mul);
  if (!is_op(m, ops::kMul)) return std::nullopt;
  const std::string& multiplier = m.ref("x") == name ? m.ref("y") : m.ref("x");
  if (!is_op(graph.node(multiplier), ops::kConstant)) return std::nullopt;
  // Built for a vector of C values; other shapes stay.
  const std::int64_t channels = conv.output_shape().at(3);
  const Tensor& k = constant_value(driver, multiplier);
  if (k.rank() != 1 || k.shape()[0] != channels) return std::nullopt;
  if (!is_float_constant(driver, multiplier) || !has_no_fused_activation(conv) ||
      !can_fold_into(driver, *mul, name))
    return std::nullopt;
  const auto own = own_float_constants(driver, conv, true);
  if (!own) return std::nullopt;
  return ChannelFold{*mul, multiplier, *own};
}

std::optional<ChannelFold> match_conv_add(const BryndalOptimizer& driver, const std::string& name,
                                          const NodeAttributes& conv) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!is_op(conv, ops::kConv)) return std::nullopt;
  const auto add = single_consumer(graph, name);
  if (!add) return std::nullopt;
  const auto bias = named_operand(conv, "bias");
  if (!bias || !feeds_alone(graph, *bias) || !passes::is_float32_node(conv)) return std::nullopt;
  const NodeAttributes& a = graph.node(*add);
  if (!is_op(a, ops::kAdd)) return std::nullopt;
  std::string addend;
  if (a.ref("x") == name) {
    addend = a.ref("y");
  } else if (a.ref("y") == name) {
    addend = a.ref("x");
  } else {
    raise_value_error("Node " + name + " does not exist as an input to the add node " + *add, *add);
  }
  if (!is_op(graph.node(addend), ops::kConstant)) return std::nullopt;
  if (!is_float_constant(driver, addend) || !has_no_fused_activation(conv) ||
      !can_fold_into(driver, *add, name))
    return std::nullopt;
  const auto own = own_float_constants(driver, conv, false);
  if (!own) return std::nullopt;
  // An addend that varies over positions is no bias.
  if (!per_channel(constant_value(driver, addend), own->channels, DType::float32))
    return std::nullopt;
  return ChannelFold{*add, addend, *own};
}

struct BatchNormFold {
  std::string norm;
  std::vector<std::string> constants;  // mean, variance, scale, offset, epsilon
  OwnConstants own;
};

std::optional<BatchNormFold> match_conv_batchnorm(const BryndalOptimizer& driver,
                                                  const std::string& name,
                                                  const NodeAttributes& conv) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!is_op(conv, ops::kConv)) return std::nullopt;
  const auto norm = single_consumer(graph, name);
  if (!norm) return std::nullopt;
  const Ints& shape = conv.output_shape();
  if (shape.at(1) != shape.at(2)) return std::nullopt;
  const auto filter = named_operand(conv, "filter");
  if (!filter || !feeds_alone(graph, *filter)) return std::nullopt;
  const NodeAttributes& b = graph.node(*norm);
  if (!is_op(b, ops::kBatchNormalization)) return std::nullopt;
  const auto bias = named_operand(conv, "bias");
  if (!bias || !feeds_alone(graph, *bias)) return std::nullopt;
  // Integer filters would need requantising, which this fold does not do.
  const auto own = own_float_constants(driver, conv, true);
  if (!own || !has_no_fused_activation(conv) || !can_fold_into(driver, *norm, name))
    return std::nullopt;
  BatchNormFold fold{*norm, {}, *own};
  for (const char* key : {"mean", "variance", "scale", "offset", "epsilon"}) {
    const std::string& constant = b.ref(key);
    if (!is_float_value(driver, constant)) return std::nullopt;
    const std::int64_t size = constant_value(driver, constant).size();
    if (size != (std::string_view(key) == "epsilon" ? 1 : own->channels)) return std::nullopt;
    fold.constants.push_back(constant);
  }
  return fold;
}

}  // namespace conv_folds

bool BryndalOptimizer::conv_mul_fold_optimization() {
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    const auto fold = conv_folds::match_conv_mul(*this, name, *record);
    if (!fold) continue;
    const Tensor& k = tensor_dict.at(fold->constant);
    const Tensor& filter = tensor_dict.at(fold->own.filter);
    const Tensor& bias = tensor_dict.at(fold->own.bias);
    // (conv(x) + b) x k = conv_k(x) + b x k: the bias is scaled too.
    Tensor scaled_bias = multiply(bias, k.astype(bias.dtype()).reshape(bias.shape()));
    Tensor scaled_filter = conv_folds::scale_output_channels(filter, k, fold->own.groups);
    tensor_dict.insert_or_assign(fold->own.filter, std::move(scaled_filter));
    tensor_dict.insert_or_assign(fold->own.bias, std::move(scaled_bias));
    edits.fold(fold->absorbed, name, {fold->constant});
  }
  return edits.apply();
}

bool BryndalOptimizer::conv_add_bias_optimization() {
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    const auto fold = conv_folds::match_conv_add(*this, name, *record);
    if (!fold) continue;
    const Tensor& bias = tensor_dict.at(fold->own.bias);
    const Tensor addend = *conv_folds::per_channel(tensor_dict.at(fold->constant),
                                                   fold->own.channels, bias.dtype());
    // The bias keeps its shape and element type whatever the addend's.
    tensor_dict.insert_or_assign(fold->own.bias, add(bias, addend).reshape(bias.shape()));
    edits.fold(fold->absorbed, name, {fold->constant});
  }
  return edits.apply();
}

bool BryndalOptimizer::conv_batchnorm_folding_optimization() {
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    const auto fold = conv_folds::match_conv_batchnorm(*this, name, *record);
    if (!fold) continue;
    const Tensor& mean = tensor_dict.at(fold->constants[0]);
    const Tensor& variance = tensor_dict.at(fold->constants[1]);
    const Tensor& scale = tensor_dict.at(fold->constants[2]);
    const Tensor& offset = tensor_dict.at(fold->constants[3]);
    const Tensor epsilon = tensor_dict.at(fold->constants[4]).reshape({1});
    // In this order, so that float32 constants give the float reference's
    // results: std, factor, then offset - scale x (mean / std). The conv's
    // own bias is normalised with its output: (conv(x) + b - mean) x factor
    // + offset gives the new bias b x factor + delta.
    const Tensor deviation = add(variance, epsilon).sqrt();
    const Tensor factor = divide(scale, deviation);
    const Tensor delta = subtract(offset, multiply(scale, divide(mean, deviation)));
    const Tensor& filter = tensor_dict.at(fold->own.filter);
    const Tensor& bias = tensor_dict.at(fold->own.bias);
    const Shape& channels = bias.shape();
    Tensor new_bias = add(multiply(bias, factor.astype(bias.dtype()).reshape(channels)),
                          delta.astype(bias.dtype()).reshape(channels));
    Tensor new_filter = conv_folds::scale_output_channels(filter, factor, fold->own.groups);
    tensor_dict.insert_or_assign(fold->own.filter, std::move(new_filter));
    tensor_dict.insert_or_assign(fold->own.bias, std::move(new_bias));
    edits.fold(fold->norm, name, fold->constants);
  }
  return edits.apply();
}

bool BryndalOptimizer::conv_activation_folding_optimization() {
  using passes::is_op;
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!is_op(*record, ops::kConv)) continue;
    const auto activation = passes::single_consumer(qz_nx_graph, name);
    if (!activation || !passes::has_no_fused_activation(*record)) continue;
    const std::string& op = qz_nx_graph.node(*activation).op();
    const bool quantised_type =
        record->has_value("datatype") &&
        (record->datatype() == DType::int8 || record->datatype() == DType::uint8);
    // The runtime has no quantised tanh or sigmoid inside a convolution.
    if (quantised_type && (op == ops::kTanh || op == ops::kSigmoid)) continue;
    absorb_activation(*this, edits, *activation, name);
  }
  return edits.apply();
}

}  // namespace bryndal
