// Activations that several layers compute, as the shared lowerings:
// HardSigmoid, HardSwish, Softplus and Softsign.

#include <set>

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
  const Ints shape = full_shape(x);
  lower(nxgraph, name, x_name, shape, x.at("format"), model_names());
  if (shape.size() <= 4) return;
  // Each step of a five-dimensional value is held in four, as every
  // element-wise node is: the steps are the nodes between x and the result.
  std::vector<std::string> pending{name};
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string step = pending.back();
    pending.pop_back();
    if (step == x_name || !seen.insert(step).second) continue;
    apply_rank_limit(step);
    for (const std::string& operand : nxgraph.predecessors(step)) pending.push_back(operand);
  }
}

}  // namespace bryndal
