// Activations that several layers compute, as the shared lowerings:
// HardSigmoid, HardSwish, Softplus and Softsign.

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {
// Named, not anonymous: the module is built as one unit of several sources.
namespace ops_hard_activation_detail {

using namespace protograph;

constexpr std::size_t kActivationInput = 0;

}  // namespace ops_hard_activation_detail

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

// The shared lowerings: log(1 + e^x) as relu(x) + log(1 + e^-|x|), which
// cannot overflow, and x / (1 + |x|).
void ProtographLoader::import_Softplus(const onnx::NodeProto& node) {
  import_lowered_activation(node, lower_softplus);
}

void ProtographLoader::import_Softsign(const onnx::NodeProto& node) {
  import_lowered_activation(node, lower_softsign);
}

void ProtographLoader::import_lowered_activation(const onnx::NodeProto& node,
                                                 LoweredActivation lower) {
  using namespace ops_hard_activation_detail;
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kActivationInput);
  const NodeAttributes& x = operand(node, kActivationInput);
  require_float32(*this, node, x);
  lower(nxgraph, name, x_name, full_shape(x), x.at("format"), model_names());
  hold_lowered_steps(name, x_name, x);
}

void ProtographLoader::hold_lowered_steps(const std::string& name, const std::string& x_name,
                                          const NodeAttributes& like) {
  using namespace ops_hard_activation_detail;
  const DType type = like.datatype();
  const bool five = full_shape(like).size() > 4;
  if (type == DType::float32 && !five) return;
  for (const std::string& step : lowering_steps(nxgraph, name, x_name)) {
    nxgraph.node(step).set("datatype", type);
    // Held in four dimensions, as every element-wise node of a
    // five-dimensional value is.
    if (five) apply_rank_limit(step);
  }
}

}  // namespace bryndal
