/*
 * Builds the text of a shape propagation error from the graph: the failed node's name, its
 * producers with the output shapes they record, then the reason. The node's name also goes to the
 * base error by itself.
 */
#include "bryndal/rt.h"

#include <sstream>

namespace bryndal::rt {
namespace {

std::string shape_message(const ModelGraph& graph, const std::string& node_name,
                          const std::string& reason) {
  std::ostringstream out;
  out << "Shape propagation failed at node '" << node_name << "'";
  // A name the graph does not hold still gets a message, just without the inputs part.
  const auto producers =
      graph.has_node(node_name) ? graph.predecessors(node_name) : std::vector<std::string>{};
  if (!producers.empty()) out << "; inputs:";
  for (const auto& producer : producers) {
    out << ' ' << producer;
    const auto& record = graph.node(producer);
    if (record.has("output_shape")) out << ' ' << describe(record.at("output_shape"));
  }
  if (!reason.empty()) out << ": " << reason;
  return out.str();
}

}  // namespace

std::string version() { return BRYNDAL_RT_VERSION; }

ShapePropagationError::ShapePropagationError(const ModelGraph& graph, const std::string& node_name,
                                             const std::string& reason)
    : Error(ErrorKind::value, shape_message(graph, node_name, reason), node_name) {}

}  // namespace bryndal::rt
