// Passes that make fully connected layers: matrix products become linear or
// dense layers with a bias, batch normalisations and activations that follow
// them fold in, and output-major weights are stored input-major.
//
// Rules the folds share with the convolution folds (every test runs before
// the first change):
// - The folded node must be the layer's only consumer, and the layer no
//   model output (can_fold_into): its own value changes.
// - Only float weights and biases are rewritten or taken over; stored
//   integers would need requantising.
// - A layer reads its weight B as one matrix and adds one bias value per
//   output channel, so only two-dimensional weights and biases of exactly
//   one value per channel are accepted.


#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "passes_support.h"

namespace bryndal {
namespace dense_folds {

using passes::constant_value;
using passes::is_op;
using passes::is_quantised;
using passes::named_operand;
using passes::single_consumer;

bool is_fully_connected(const NodeAttributes& record) {
  return is_op(record, ops::kDense) || is_op(record, ops::kLinear);
}

// A transpose flag as a matrix product records it; an absent flag is the
// plain product.
bool flag_set(const NodeAttributes& record, std::string_view key) {
  const Value* value = record.find(key);
  if (!value || std::holds_alternative<None>(*value)) return false;
  if (const auto* b = std::get_if<bool>(value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(value)) return *i != 0;
  return true;  // an unreadable flag is not taken for false
}

bool has_rank2_shape(const ModelGraph& graph, const std::string& node) {
  const Value* shape = graph.node(node).find("output_shape");
  const auto* ints = shape ? std::get_if<Ints>(shape) : nullptr;
  return ints && ints->size() == 2;
}

std::int64_t output_channels(const std::string& name, const NodeAttributes& layer) {
  const Ints& shape = layer.output_shape();
  if (shape.empty())
    raise_value_error("fully connected layer '" + name + "' has an empty output_shape", name);
  return shape.back();
}

// A constant that holds plain (not quantised) values of that element type.
bool is_plain_constant(const BryndalOptimizer& driver, const std::string& name, DType type) {
  const NodeAttributes& record = driver.qz_nx_graph.node(name);
  const auto it = driver.tensor_dict.find(name);
  return is_op(record, ops::kConstant) && it != driver.tensor_dict.end() &&
         it->second.dtype() == type && !is_quantised(record, type);
}

bool is_float_constant(const BryndalOptimizer& driver, const std::string& name) {
  const auto it = driver.tensor_dict.find(name);
  return it != driver.tensor_dict.end() && is_floating(it->second.dtype()) &&
         is_plain_constant(driver, name, it->second.dtype());
}

// `channels` values, or one value when `single_allowed`, laid out [n] or
// [1, ..., 1, n]: a vector that applies channel by channel.
std::optional<Tensor> channel_vector(const Tensor& value, std::int64_t channels,
                                     bool single_allowed) {
  if (value.size() != channels && !(single_allowed && value.size() == 1)) return std::nullopt;
  const Shape& shape = value.shape();
  for (std::size_t i = 0; i + 1 < shape.size(); ++i)
    if (shape[i] != 1) return std::nullopt;
  return value.reshape({value.size()});
}

// Input scale x weight scale of a quantised layer, the scale its int32 bias
// is stored at; one entry stands for every channel. Nothing when either
// operand records no scale.
std::optional<Tensor> accumulator_scale(const ModelGraph& graph, const NodeAttributes& layer) {
  const auto a = named_operand(layer, "A");
  const auto b = named_operand(layer, "B");
  if (!a || !b || !graph.has_node(*a) || !graph.has_node(*b)) return std::nullopt;
  const NodeAttributes& input = graph.node(*a);
  const NodeAttributes& weights = graph.node(*b);
  if (!input.has_value("quant_scale") || !weights.has_value("quant_scale")) return std::nullopt;
  return multiply(input.tensor("quant_scale").astype(DType::float32),
                  weights.tensor("quant_scale").astype(DType::float32))
      .reshape({-1});
}

bool is_int8_or_uint8(DType type) { return type == DType::int8 || type == DType::uint8; }

// A bias of zeros for a layer of that element type: int32 zeros at the
// accumulator scale for a quantised layer (zeros mean zero at any scale, so
// a layer whose operands record no scale gets one without), zeros of its own
// type otherwise. Its name is held in tensor_dict from the scan on, so that
// no later generated name takes it.
struct ZeroBias {
  std::string name;
  std::string layer;
  std::int64_t channels = 0;
  DType type = DType::float32;
  std::optional<Tensor> scale;
};

ZeroBias plan_zero_bias(BryndalOptimizer& driver, const std::string& base,
                        const std::string& layer_name, NodeAttributes& layer, DType type) {
  ZeroBias bias{free_node_name(driver, base), layer_name, output_channels(layer_name, layer), type,
                std::nullopt};
  if (is_int8_or_uint8(type)) bias.scale = accumulator_scale(driver.qz_nx_graph, layer);
  layer.set("bias", NodeRef{bias.name});
  driver.tensor_dict.insert_or_assign(
      bias.name, Tensor::zeros(is_int8_or_uint8(type) ? DType::int32 : type, {bias.channels}));
  return bias;
}

void add_zero_bias(BryndalOptimizer& driver, const ZeroBias& bias, NodeAttributes record) {
  if (bias.scale)
    QuantParams{*bias.scale, Tensor::zeros(DType::int32, {bias.scale->size()}), 0}.write(record);
  driver.qz_nx_graph.add_node(bias.name, record);
  driver.qz_nx_graph.add_edge(bias.name, bias.layer);
}

// --- matrix product to layer ---------------------------------------------------

// What follows a matrix product that has become a layer.
struct ProductMatch {
  std::string consumer;
  std::optional<std::string> addend;  // the constant of an add that consumes it
};

std::optional<ProductMatch> match_product(const BryndalOptimizer& driver, const std::string& name,
                                          const NodeAttributes& product) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!is_op(product, ops::kMatmul) || flag_set(product, "transposeA")) return std::nullopt;
  const auto consumer = single_consumer(graph, name);
  if (!consumer) return std::nullopt;
  // A layer multiplies by one matrix; a batched product stays a matmul.
  const auto weights = named_operand(product, "B");
  if (!weights || !graph.has_node(*weights) || !has_rank2_shape(graph, *weights))
    return std::nullopt;
  ProductMatch match{*consumer, std::nullopt};
  const NodeAttributes& add = graph.node(*consumer);
  if (!is_op(add, ops::kAdd)) return match;
  const auto x = named_operand(add, "x");
  const auto y = named_operand(add, "y");
  std::string candidate;
  if (x == name) {
    candidate = y.value_or("");
  } else if (y == name) {
    candidate = x.value_or("");
  } else {
    raise_value_error("Node " + name + " does not exist as an input to the add node " + *consumer,
                      *consumer);
  }
  if (graph.has_node(candidate) && is_op(graph.node(candidate), ops::kConstant))
    match.addend = candidate;
  return match;
}

// Whether the add of `addend` to the float32 layer `name` can become the
// layer's bias: one float32 value per output channel, an add that keeps the
// layer's shape, and a layer whose output nothing else reads.
bool addend_is_bias(const BryndalOptimizer& driver, const std::string& name,
                    const NodeAttributes& layer, const std::string& add,
                    const std::string& addend) {
  if (!passes::is_float32_node(layer) || !is_plain_constant(driver, addend, DType::float32))
    return false;
  const NodeAttributes& sum = driver.qz_nx_graph.node(add);
  if (!sum.has_value("output_shape") || sum.output_shape() != layer.output_shape()) return false;
  const std::int64_t channels = output_channels(name, layer);
  return channel_vector(constant_value(driver, addend), channels, false).has_value() &&
         can_fold_into(driver, add, name);
}

// --- batch normalisation behind a matrix product -----------------------------

struct ProductNormMatch {
  std::string first_reshape;
  std::string norm;
  std::string second_reshape;
  std::string weights;
  std::vector<std::string> constants;  // mean, variance, scale, offset, epsilon
};

bool reads(const NodeAttributes& record, std::string_view key, const std::string& producer) {
  return named_operand(record, key) == producer;
}

// matmul P -> reshape R1 -> batch_normalization N -> reshape R2, each the
// only consumer of the one before, N normalising the columns of P's float
// weight, and R2 restoring P's shape: R2 then computes P + bias.
std::optional<ProductNormMatch> match_product_norm(const BryndalOptimizer& driver,
                                                   const std::string& name,
                                                   const NodeAttributes& product) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!is_op(product, ops::kMatmul) || flag_set(product, "transposeB")) return std::nullopt;
  const auto r1 = single_consumer(graph, name);
  if (!r1 || !is_op(graph.node(*r1), ops::kReshape)) return std::nullopt;
  const auto norm = single_consumer(graph, *r1);
  if (!norm || !is_op(graph.node(*norm), ops::kBatchNormalization)) return std::nullopt;
  const auto r2 = single_consumer(graph, *norm);
  if (!r2 || !is_op(graph.node(*r2), ops::kReshape)) return std::nullopt;
  const NodeAttributes& first = graph.node(*r1);
  const NodeAttributes& n = graph.node(*norm);
  const NodeAttributes& second = graph.node(*r2);
  if (!reads(first, "input", name) || !reads(n, "input", *r1) || !reads(second, "input", *norm))
    return std::nullopt;
  const auto weights = named_operand(product, "B");
  if (!weights || !graph.has_node(*weights) || graph.out_degree(*weights) != 1 ||
      is_model_output(driver, *weights) || !is_float_constant(driver, *weights))
    return std::nullopt;
  // P's value changes, and R1 and N disappear: none may be a model output.
  if (is_model_output(driver, name) || is_model_output(driver, *r1) ||
      is_model_output(driver, *norm))
    return std::nullopt;
  const Tensor& w = constant_value(driver, *weights);
  if (w.rank() != 2) return std::nullopt;
  const std::int64_t channels = w.shape()[1];
  // The normalisation's channels are the last axis of R1's output; they are
  // P's columns when both end in the same length.
  const Ints& p_shape = product.output_shape();
  if (p_shape.empty() || p_shape.back() != channels || !first.has_value("output_shape") ||
      first.output_shape().empty() || first.output_shape().back() != channels ||
      !second.has_value("output_shape") || second.output_shape() != p_shape)
    return std::nullopt;
  ProductNormMatch match{*r1, *norm, *r2, *weights, {}};
  for (const char* key : {"mean", "variance", "scale", "offset", "epsilon"}) {
    const auto constant = named_operand(n, key);
    if (!constant || !graph.has_node(*constant) || !is_float_constant(driver, *constant))
      return std::nullopt;
    const bool is_epsilon = std::string_view(key) == "epsilon";
    if (!channel_vector(constant_value(driver, *constant), channels, is_epsilon))
      return std::nullopt;
    match.constants.push_back(*constant);
  }
  return match;
}

}  // namespace dense_folds

bool BryndalOptimizer::matmul_batchnorm_folding_optimization() {
  using dense_folds::channel_vector;
  struct PendingBias {
    std::string name;
    Ints shape;
    std::string sum;
  };
  std::vector<PendingBias> pending;
  std::vector<std::string> released;
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    const auto fold = dense_folds::match_product_norm(*this, name, *record);
    if (!fold) continue;
    const Tensor& w = tensor_dict.at(fold->weights);
    const std::int64_t channels = w.shape()[1];
    const DType type = w.dtype();
    const auto vector = [&](std::size_t i, bool single) {
      return channel_vector(tensor_dict.at(fold->constants[i]), channels, single)->astype(type);
    };
    const Tensor mean = vector(0, false);
    const Tensor variance = vector(1, false);
    const Tensor scale = vector(2, false);
    const Tensor offset = vector(3, false);
    const Tensor epsilon = vector(4, true);
    // In this order, as the conv fold computes it: std, factor, then
    // offset - scale x (mean / std). Column j of W is scaled by factor[j].
    const Tensor deviation = add(variance, epsilon).sqrt();
    const Tensor factor = divide(scale, deviation);
    Tensor bias = subtract(offset, multiply(scale, divide(mean, deviation)));
    tensor_dict.insert_or_assign(fold->weights, multiply(w, factor.reshape({1, channels})));

    const std::string bias_name = free_node_name(*this, name + "_bias");
    pending.push_back({bias_name, Ints(bias.shape()), fold->second_reshape});
    tensor_dict.insert_or_assign(bias_name, std::move(bias));

    // The second reshape restores P's shape, so it becomes P + bias under
    // its own name: its consumers and a model output there stay as they are.
    NodeAttributes& sum = qz_nx_graph.node(fold->second_reshape);
    std::vector<std::string> dropped;
    for (const auto& [key, value] : sum)
      if (key == "shape" && std::holds_alternative<NodeRef>(value))
        dropped.push_back(std::get<NodeRef>(value).name);
    sum.set("op", std::string(ops::kAdd));
    sum.erase("input");
    sum.erase("shape");
    sum.set("x", NodeRef{name});
    sum.set("y", NodeRef{bias_name});
    qz_nx_graph.add_edge(name, fold->second_reshape);
    for (const std::string& operand : dropped) edits.drop_operand(operand, fold->second_reshape);

    edits.remove_node(fold->first_reshape);
    edits.remove_node(fold->norm);
    released.insert(released.end(), fold->constants.begin(), fold->constants.end());
  }
  for (const PendingBias& bias : pending) {
    qz_nx_graph.add_node(bias.name, {{"op", std::string(ops::kConstant)},
                                     {"shape", bias.shape},
                                     {"output_shape", bias.shape}});
    qz_nx_graph.add_edge(bias.name, bias.sum);
  }
  const bool changed = edits.apply();
  // The statistics go with their last reader; one shared with another node
  // stays for it.
  for (const std::string& constant : released)
    if (qz_nx_graph.has_node(constant) && qz_nx_graph.out_degree(constant) == 0 &&
        !is_model_output(*this, constant))
      qz_nx_graph.remove_node(constant);
  return changed;
}

bool BryndalOptimizer::matmul_add_optimization() {
  using dense_folds::ZeroBias;
  std::vector<ZeroBias> pending;
  bool changed = false;
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    const auto match = dense_folds::match_product(*this, name, *record);
    if (!match) continue;
    const bool take_addend =
        match->addend &&
        dense_folds::addend_is_bias(*this, name, *record, match->consumer, *match->addend);
    record->set("op", std::string(dense_folds::flag_set(*record, "transposeB") ? ops::kLinear
                                                                               : ops::kDense));
    changed = true;
    if (!match->addend) continue;
    if (take_addend) {
      // The constant itself becomes the bias; it stays for any other reader.
      record->set("bias", NodeRef{*match->addend});
      qz_nx_graph.add_edge(*match->addend, name);
      edits.fold(match->consumer, name, {});
      continue;
    }
    // A quantised layer keeps its add, which works on its stored output; the
    // layer gets an int32 bias of zeros at its accumulator scale.
    if (!record->has_value("datatype") || !dense_folds::is_int8_or_uint8(record->datatype()))
      continue;
    pending.push_back(dense_folds::plan_zero_bias(*this, name + "_bd_quant_dense_bias", name,
                                                  *record, record->datatype()));
  }
  edits.apply();
  for (const ZeroBias& bias : pending)
    dense_folds::add_zero_bias(*this, bias,
                               {{"op", std::string(ops::kConstant)},
                                {"datatype", DType::int32},
                                {"format", std::string("none")},
                                {"output_shape", Ints{bias.channels}}});
  return changed;
}

bool BryndalOptimizer::matmul_add_zero_bias() {
  using dense_folds::ZeroBias;
  std::vector<ZeroBias> pending;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!dense_folds::is_fully_connected(*record)) continue;
    const Value* bias = record->find("bias");
    if (bias && (std::holds_alternative<NodeRef>(*bias) || std::holds_alternative<std::string>(*bias)))
      continue;
    // IR layers record no datatype; their weights are float32.
    const DType type = record->has_value("datatype") ? record->datatype() : DType::float32;
    pending.push_back(dense_folds::plan_zero_bias(*this, name + "_zero_bias", name, *record, type));
  }
  for (const ZeroBias& bias : pending)
    dense_folds::add_zero_bias(*this, bias,
                               {{"op", std::string(ops::kConstant)},
                                {"shape", Ints{bias.channels}},
                                {"output_shape", Ints{bias.channels}},
                                {"datatype", bias.type}});
  return !pending.empty();
}

bool BryndalOptimizer::matmul_activation_folding_optimization() {
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!dense_folds::is_fully_connected(*record)) continue;
    const auto activation = passes::single_consumer(qz_nx_graph, name);
    if (!activation || !passes::has_no_fused_activation(*record)) continue;
    absorb_activation(*this, edits, *activation, name);
  }
  return edits.apply();
}

bool BryndalOptimizer::linear_to_dense_optimization() {
  bool changed = false;
  // The layers that stay linear, said in one warning: an unrolled recurrent
  // layer makes one per step.
  std::size_t kept = 0;
  std::string first_kept;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!passes::is_op(*record, ops::kLinear)) continue;
    const auto weights = passes::named_operand(*record, "B");
    const bool own_constant = weights && qz_nx_graph.has_node(*weights) &&
                              passes::is_op(qz_nx_graph.node(*weights), ops::kConstant) &&
                              qz_nx_graph.out_degree(*weights) <= 1 &&
                              !is_model_output(*this, *weights) &&
                              tensor_dict.count(*weights) && tensor_dict.at(*weights).rank() == 2;
    if (!own_constant) {
      if (kept++ == 0) first_kept = name;
      continue;
    }
    NodeAttributes& w = qz_nx_graph.node(*weights);
    tensor_dict.insert_or_assign(*weights, tensor_dict.at(*weights).transpose({1, 0}));
    Ints shape = w.output_shape();
    if (shape.size() == 2) std::swap(shape[0], shape[1]);
    w.set("output_shape", shape);
    // Per-channel scales follow their axis: the output channels were rows
    // and are now columns.
    if (const Value* axis = w.find("quant_axis")) {
      if (const auto* a = std::get_if<std::int64_t>(axis); a && *a >= -2 && *a <= 1)
        w.set("quant_axis", std::int64_t{1 - (*a < 0 ? *a + 2 : *a)});
    }
    record->set("op", std::string(ops::kDense));
    changed = true;
  }
  if (kept > 0)
    print_warning("Currently unable to modify linear to dense for filters that are shared or "
                  "are not constants." +
                  (kept == 1 ? std::string()
                             : " (" + std::to_string(kept) + " linear layers, the first '" +
                                   first_kept + "')"));
  return changed;
}

}  // namespace bryndal
