// Element-wise operators that one layer, or a short chain of the layers
// every writer has, computes: Abs, Neg, Sqrt, Reciprocal, Sin and Cos, the
// ELU family, PRelu, Sum and Mean of any number of inputs, and Dropout as
// inference runs it.

#include <algorithm>
#include <optional>

#include "bryndal/operation_names.h"
#include "loader_support.h"
#include "quant_support.h"

namespace bryndal {
// Named, not anonymous: the module is built as one unit of several sources.
namespace ops_activation_detail {

using namespace protograph;

constexpr std::size_t kOperatorInput = 0;
constexpr std::size_t kPreluSlope = 1;
constexpr std::size_t kDropoutRatio = 1;
constexpr std::size_t kDropoutTrainingMode = 2;
constexpr int kDropoutMask = 1;

// Before operator set 7 a slope of one value per channel applied along
// axis 1, not against the last axis as broadcasting pairs it.
constexpr std::int64_t kPreluBroadcastOpset = 7;

// Selu's defaults as the operator states them (float32 values).
constexpr float kSeluAlpha = 1.67326319217681884765625f;
constexpr float kSeluGamma = 1.05070102214813232421875f;

// A function of an integer constant that folds is computed on its
// integers, as ONNX computes it.
void import_float_unary(ProtographLoader& loader, const onnx::NodeProto& node,
                        const std::string& op) {
  if (!folded_function(loader.operand(node, kOperatorInput), node.op_type()))
    refuse_integer_input(loader, node, kOperatorInput);
  loader.import_unary(node, op);
}

// A step of a lowering: `op` of `x` (and `y`), with the layout, type and
// full shape of `like`, under the four-dimension limit like the node it
// stands for.
void add_step(ProtographLoader& loader, const std::string& name, const char* op,
              const std::string& x, const std::optional<std::string>& y,
              const NodeAttributes& like) {
  NodeAttributes record{{"op", text(op)}, {"x", NodeRef{x}}};
  if (y) record.set("y", NodeRef{*y});
  record.set("datatype", like.datatype());
  record.set("format", like.at("format"));
  record.set("output_shape", full_shape(like));
  std::vector<std::string> operands{x};
  if (y) operands.push_back(*y);
  add_node_reading(loader.nxgraph, name, record, operands);
  loader.apply_rank_limit(name);
}

// relu(x) + alpha * elu(min(x, 0)), times gamma when one is given: the elu
// layer computes alpha 1, and min(x, 0) = -relu(-x) is exact, so the chain
// keeps x above 0 (+inf too, where elu(x) - relu(x) would be inf - inf) and
// alpha * (exp(x) - 1) below.
void import_elu_chain(ProtographLoader& loader, const onnx::NodeProto& node, float alpha,
                      std::optional<float> gamma) {
  refuse_integer_input(loader, node, kOperatorInput);
  const std::string& name = loader.output_name(node);
  const std::string& x = loader.input_name(node, kOperatorInput);
  // A copy: the steps added below may move the producer's record.
  const NodeAttributes like = loader.operand(node, kOperatorInput);
  std::vector<std::string> planned;
  const auto plan = [&](const char* suffix) {
    planned.push_back(loader.free_node_name(name + suffix, planned));
    return planned.back();
  };
  const std::string relu = plan("_bd_relu");
  const std::string negated = plan("_bd_neg");
  const std::string negated_relu = plan("_bd_neg_relu");
  const std::string below = plan("_bd_below_zero");
  const std::string elu = plan("_bd_elu");
  const std::string alpha_name = plan("_bd_alpha");
  const std::string scaled = plan("_bd_scaled");
  const std::string sum = gamma ? plan("_bd_unscaled") : name;
  const std::string gamma_name = gamma ? plan("_bd_gamma") : std::string();

  const Ints rank_of_x = rank_zero_like(full_shape(like));
  loader.nxgraph.add_node(alpha_name, one_value_constant(alpha, DType::float32, rank_of_x));
  add_step(loader, relu, ops::kRelu, x, std::nullopt, like);
  add_step(loader, negated, ops::kNeg, x, std::nullopt, like);
  add_step(loader, negated_relu, ops::kRelu, negated, std::nullopt, like);
  add_step(loader, below, ops::kNeg, negated_relu, std::nullopt, like);
  add_step(loader, elu, ops::kElu, below, std::nullopt, like);
  add_step(loader, scaled, ops::kMul, elu, alpha_name, like);
  add_step(loader, sum, ops::kAdd, relu, scaled, like);
  if (!gamma) return;
  loader.nxgraph.add_node(gamma_name, one_value_constant(*gamma, DType::float32, rank_of_x));
  add_step(loader, name, ops::kMul, sum, gamma_name, like);
}

// The add_n layer sums its inputs broadcast against each other; a Mean is
// that sum times 1 / n. One input is the input itself.
void import_sum(ProtographLoader& loader, const onnx::NodeProto& node, bool mean) {
  if (node.input_size() == 1) return loader.import_Identity(node);
  const std::string& name = loader.output_name(node);
  NodeRefs values;
  std::vector<std::string> producers;
  for (int k = 0; k < node.input_size(); ++k) {
    const auto position = static_cast<std::size_t>(k);
    refuse_integer_input(loader, node, position);
    values.push_back(NodeRef{loader.input_name(node, position)});
    producers.push_back(loader.input_name(node, position));
  }
  const Ints shape = broadcast_of_inputs(loader, node);
  // The layout of an input of the sum's own shape.
  Value format = text("none");
  for (std::size_t k = 0; k < producers.size(); ++k) {
    if (full_shape(loader.operand(node, k)) != shape) continue;
    format = loader.operand(node, k).at("format");
    break;
  }
  const DType datatype = loader.operand(node, 0).datatype();
  std::vector<std::string> planned;
  const std::string sum = mean ? loader.free_node_name(name + "_bd_sum") : name;
  if (mean) planned.push_back(sum);
  add_node_reading(loader.nxgraph, sum,
                   {{"op", text(ops::kAddN)},
                    {"values", values},
                    {"datatype", datatype},
                    {"format", format},
                    {"output_shape", shape}},
                   producers);
  loader.apply_rank_limit(sum);
  if (!mean) return;
  const std::string share = loader.free_node_name(name + "_bd_one_over_n", planned);
  const float one_over_n = 1.0f / static_cast<float>(node.input_size());
  loader.nxgraph.add_node(share,
                          one_value_constant(one_over_n, DType::float32, rank_zero_like(shape)));
  const NodeAttributes summed = loader.nxgraph.node(sum);
  add_step(loader, name, ops::kMul, sum, share, summed);
}

}  // namespace ops_activation_detail

void ProtographLoader::import_Abs(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  import_float_unary(*this, node, ops::kAbs);
}
void ProtographLoader::import_Neg(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  import_float_unary(*this, node, ops::kNeg);
}
void ProtographLoader::import_Sqrt(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  import_float_unary(*this, node, ops::kSqrt);
}
void ProtographLoader::import_Sin(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  import_float_unary(*this, node, ops::kSin);
}
void ProtographLoader::import_Cos(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  import_float_unary(*this, node, ops::kCos);
}

// 1 / x as a division: the rsqrt layer would need the square of x, and its
// epsilon bounds its input from below, which a reciprocal of negative
// values must not be.
void ProtographLoader::import_Reciprocal(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  refuse_integer_input(*this, node, kOperatorInput);
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kOperatorInput);
  const NodeAttributes like = operand(node, kOperatorInput);
  const std::optional<Tensor> folded = folded_function(like, node.op_type());
  const std::string one = free_node_name(name + "_bd_one");
  nxgraph.add_node(one,
                   one_value_constant(1.0f, DType::float32, rank_zero_like(full_shape(like))));
  add_step(*this, name, ops::kDiv, one, x_name, like);
  if (folded) {
    NodeAttributes& made = nxgraph.node(name);
    made.set("np_tensor", folded->reshape(made.output_shape()));
  }
}

void ProtographLoader::import_Elu(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  const float alpha = float_attribute(node, "alpha", 1.0f);
  if (alpha == 1.0f) return import_float_unary(*this, node, ops::kElu);
  import_elu_chain(*this, node, alpha, std::nullopt);
}

void ProtographLoader::import_Selu(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  import_elu_chain(*this, node, float_attribute(node, "alpha", kSeluAlpha),
                   float_attribute(node, "gamma", kSeluGamma));
}

// The layer multiplies the negative values by the slope broadcast against
// them, so a slope of any shape that broadcasts to the input's converts;
// one of more dimensions than the input as stored would pair its extents
// with others.
void ProtographLoader::import_PRelu(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  refuse_integer_input(*this, node, kOperatorInput);
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kOperatorInput);
  // A copy: the slopes may gain a node below.
  const NodeAttributes x = operand(node, kOperatorInput);
  const Ints x_shape = full_shape(x);
  std::string slope_name = input_name(node, kPreluSlope);
  if (const NodeAttributes& given = operand(node, kPreluSlope);
      opset_version() < kPreluBroadcastOpset && x_shape.size() > 2 &&
      given.output_shape().size() == 1 && given.output_shape()[0] > 1 &&
      given.output_shape()[0] == x_shape[1]) {
    // The slopes reshaped to [C, 1, ...], which broadcasts on axis 1.
    Ints on_channels(x_shape.size() - 1, 1);
    on_channels[0] = x_shape[1];
    NodeAttributes reshaped{{"op", text(ops::kReshape)},
                            {"input", NodeRef{slope_name}},
                            {"datatype", given.datatype()},
                            {"format", text("none")},
                            {"output_shape", on_channels}};
    if (const Value* held = given.find("np_tensor"))
      reshaped.set("np_tensor", std::get<Tensor>(*held).reshape(Shape(on_channels)));
    slope_name =
        add_made_node(nxgraph, name + "_bd_channel_slopes", reshaped, {slope_name}, model_names());
  }
  const NodeAttributes& slope = nxgraph.node(slope_name);
  const Ints& slope_shape = full_shape(slope);
  std::optional<Ints> made;
  try {
    made = calc_binary_shape(x_shape, slope_shape);
  } catch (const Error&) {
  }
  if (!made || *made != x_shape || slope.output_shape().size() > x.output_shape().size())
    raise_value_error(node_label(node) + ": the slope '" + slope_name + "' of shape " +
                          shape_to_string(slope_shape) + " does not broadcast to the input " +
                          shape_to_string(x_shape),
                      name);
  NodeAttributes record{{"op", text(ops::kPrelu)},
                        {"x", NodeRef{x_name}},
                        {"scales", NodeRef{slope_name}},
                        {"datatype", x.datatype()},
                        {"format", x.at("format")},
                        {"output_shape", x.output_shape()}};
  keep_full_shape(x, record);
  add_node_reading(nxgraph, name, record, {x_name, slope_name});
}


void ProtographLoader::import_Sum(const onnx::NodeProto& node) {
  ops_activation_detail::import_sum(*this, node, false);
}
void ProtographLoader::import_Mean(const onnx::NodeProto& node) {
  ops_activation_detail::import_sum(*this, node, true);
}

// Inference passes the data through: the ratio plays no part. The mask is
// not computed, so a model that needs it is refused, and so is a node that
// asks for training mode, whose output is random.
void ProtographLoader::import_Dropout(const onnx::NodeProto& node) {
  using namespace ops_activation_detail;
  const std::string& name = output_name(node);
  const std::string mask = node.output_size() > kDropoutMask ? node.output(kDropoutMask) : "";
  const bool mask_needed =
      !mask.empty() && import_nxgraph.has_node(mask) &&
      (!import_nxgraph.successors(mask).empty() ||
       std::find(output_names.begin(), output_names.end(), mask) != output_names.end());
  if (mask_needed)
    raise_value_error(node_label(node) + ": its mask '" + node.output(kDropoutMask) +
                          "' is read or is a model output; a Dropout converts for inference, "
                          "which makes no mask",
                      node.output(kDropoutMask));
  // Training with a ratio of 0 drops nothing either.
  const bool drops_nothing = has_input(node, kDropoutRatio)
                                 ? holds_only(operand(node, kDropoutRatio), 0.0)
                                 : float_attribute(node, "ratio", 0.5f) == 0.0f;
  if (has_input(node, kDropoutTrainingMode) && !drops_nothing) {
    const Value* held = operand(node, kDropoutTrainingMode).find("np_tensor");
    if (!held)
      raise_value_error(node_label(node) + ": its training_mode is computed at run time; a "
                                           "Dropout converts for inference only",
                        name);
    if (!holds_only(operand(node, kDropoutTrainingMode), 0.0))
      raise_value_error(node_label(node) + ": training_mode Dropout is not supported", name);
  }
  import_Identity(node);
}

}  // namespace bryndal
