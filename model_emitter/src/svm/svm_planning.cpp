// The SVM head in the activation-memory plan. Its layers are written after
// the graph's, so the planner sees them as the last layers of the graph: the
// kernel keeps the network's output live until it has read it, and the
// head's own buffers are placed like any others.

#include "bryndal/error.h"
#include "svm_head.h"

namespace bryndal::emitter {
namespace {

// What each computing layer reads: the layer before it (the network's output
// for the kernel) as its `input`, the one operand with a buffer, and two
// constants, which have none and are joined by edges only.
struct SvmOperands {
  const char* input;
  const char* first_constant;
  const char* second_constant;
};
constexpr SvmOperands kSvmOperands[] = {
    {nullptr, "svm_sv", "svm_nsv"}, {"svm_kernel", "svm_alpha", "svm_rho"},
    {"svm_decision", "svm_a", "svm_b"}};

}  // namespace

SvmPlanningNodes::SvmPlanningNodes(ModelDriver& driver, SvmHead* head)
    : graph_(driver.qz_nx_graph), head_(head) {
  if (!head_) return;
  const std::string& network_output = svm_input_node(driver);
  require_free_svm_names([&](const std::string& name) { return graph_.has_node(name); });
  try {
    for (const auto& [name, values] : head_->constants) {
      graph_.add_node(name, {{"op", std::string("constant")},
                             {"output_shape", values.shape()},
                             {"datatype", DType::float32}});
      added_.push_back(name);
    }
    for (std::size_t i = 0; i < head_->computing.size(); ++i) {
      const auto& [name, record] = head_->computing[i];
      const std::string input = kSvmOperands[i].input ? kSvmOperands[i].input : network_output;
      NodeAttributes node = record;
      node.set("input", NodeRef{input});
      graph_.add_node(name, node);
      added_.push_back(name);
      graph_.add_edge(input, name);
      graph_.add_edge(kSvmOperands[i].first_constant, name);
      graph_.add_edge(kSvmOperands[i].second_constant, name);
    }
  } catch (...) {
    graph_.remove_nodes_from(added_);
    throw;
  }
}

SvmPlanningNodes::~SvmPlanningNodes() { graph_.remove_nodes_from(added_); }

std::vector<std::string> SvmPlanningNodes::planning_order(
    const std::vector<std::string>& order) const {
  std::vector<std::string> planned = order;
  planned.insert(planned.end(), added_.begin(), added_.end());
  return planned;
}

void SvmPlanningNodes::take_blocks() {
  if (!head_) return;
  for (auto& [name, record] : head_->computing)
    if (const Value* block = graph_.node(name).find("block")) record.set("block", *block);
}

}  // namespace bryndal::emitter
