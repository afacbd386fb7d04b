// Activations that several layers compute: HardSigmoid and HardSwish as
// the shared lowerings, Softplus and Softsign from element-wise layers.

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {
// Named, not anonymous: the module is built as one unit of several sources.
namespace ops_hard_activation_detail {

using namespace protograph;

constexpr std::size_t kActivationInput = 0;

}  // namespace ops_hard_activation_detail

// A constant 1 of float32 for a lowering of the node `name`; returns its
// name.
std::string ProtographLoader::add_lowering_one(const std::string& name) {
  using namespace ops_hard_activation_detail;
  const std::string one = free_node_name(name + "_bd_1");
  nxgraph.add_node(one, one_value_constant(1.0f, DType::float32));
  return one;
}

void ProtographLoader::import_HardSigmoid(const onnx::NodeProto& node) {
  using namespace ops_hard_activation_detail;
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kActivationInput);
  const NodeAttributes& x = operand(node, kActivationInput);
  require_float32(*this, node, x);
  const double alpha = float_attribute(node, "alpha", 0.2f);
  const double beta = float_attribute(node, "beta", 0.5f);
  // The constants are [1], which gives a value of rank 0 that dimension.
  const Ints shape = x.output_shape().empty() ? Ints{1} : x.output_shape();
  lower_hard_sigmoid(nxgraph, name, x_name, alpha, beta, shape, x.at("format"), model_names());
  keep_full_shape(x, nxgraph.node(name));
}

// x * max(0, min(1, x / 6 + 1 / 2)), the hard swish the TFLite-named
// custom operator computes too.
void ProtographLoader::import_HardSwish(const onnx::NodeProto& node) {
  using namespace ops_hard_activation_detail;
  require_float32(*this, node, operand(node, kActivationInput));
  import_TFL_HARD_SWISH(node);
}

void ProtographLoader::import_Softplus(const onnx::NodeProto& node) {
  using namespace ops_hard_activation_detail;
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kActivationInput);
  require_float32(*this, node, operand(node, kActivationInput));
  // log(1 + exp(x)) = relu(x) + log(1 + exp(-|x|)): the exponential is at
  // most 1, so it cannot overflow, and for large x the result is x itself
  // rather than the logarithm of an infinity.
  const auto step = [&](const char* suffix, const char* op, const std::string& a,
                        const std::string& b = "") {
    return add_lowering_step(free_node_name(name + suffix), op, a, b);
  };
  const std::string magnitude = step("_bd_abs", ops::kAbs, x_name);
  const std::string negated = step("_bd_neg", ops::kNeg, magnitude);
  const std::string exponential = step("_bd_exp", ops::kExp, negated);
  const std::string one = add_lowering_one(name);
  const std::string plus_one = step("_bd_plus_1", ops::kAdd, exponential, one);
  const std::string logarithm = step("_bd_log", ops::kLog, plus_one);
  const std::string positive = step("_bd_relu", ops::kRelu, x_name);
  add_lowering_step(name, ops::kAdd, positive, logarithm);
}

void ProtographLoader::import_Softsign(const onnx::NodeProto& node) {
  using namespace ops_hard_activation_detail;
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kActivationInput);
  require_float32(*this, node, operand(node, kActivationInput));
  // x / (1 + |x|).
  const std::string magnitude = add_lowering_step(free_node_name(name + "_bd_abs"), ops::kAbs,
                                                  x_name);
  const std::string one = add_lowering_one(name);
  const std::string plus_one =
      add_lowering_step(free_node_name(name + "_bd_plus_1"), ops::kAdd, magnitude, one);
  add_lowering_step(name, ops::kDiv, x_name, plus_one);
}

}  // namespace bryndal
