#include "bryndal/rt.h"

#include <sstream>

namespace bryndal::rt {
namespace {

std::string shape_message(const ModelGraph& graph, const std::string& node_name) {
  std::ostringstream out;
  out << "Shape propagation failed at node '" << node_name << "'";
  if (!graph.has_node(node_name)) return out.str();
  const auto producers = graph.predecessors(node_name);
  if (producers.empty()) return out.str();
  out << "; inputs:";
  for (const auto& producer : producers) {
    out << ' ' << producer;
    const auto& record = graph.node(producer);
    if (record.has("output_shape")) out << ' ' << describe(record.at("output_shape"));
  }
  return out.str();
}

}  // namespace

std::string version() { return BRYNDAL_RT_VERSION; }

ShapePropagationError::ShapePropagationError(const ModelGraph& graph, const std::string& node_name)
    : Error(ErrorKind::value, shape_message(graph, node_name), node_name) {}

}  // namespace bryndal::rt
