// Input references and on-demand import.
//
// An IR input reference is a node name, optionally followed by ":" and an
// output index, or by "/read" (the read view of a stored value), or preceded
// by "^" (a control dependency). Handlers resolve input i by first taking
// the producer's record with get_node_from_graph, which imports the producer
// when the graph does not hold it yet, and then its name with gen_name; in
// that order both name the same node.

#include <algorithm>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::node_label;
using irgraph::op_of;

namespace {

// The reference cut at its first ":"; `part` receives ":k" when the index k
// is 1 or more, the form under which splitting handlers store their further
// outputs.
std::string cut_output_index(const std::string& reference, std::string& part) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string::npos) return reference;
  const std::string index = reference.substr(colon + 1);
  const bool decimal =
      !index.empty() && index.size() <= 9 &&
      std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (decimal && std::stol(index) >= 1) part = ":" + std::to_string(std::stol(index));
  return reference.substr(0, colon);
}

void drop_control_mark(std::string& name) {
  if (name.starts_with('^')) name.erase(std::remove(name.begin(), name.end(), '^'), name.end());
}

}  // namespace

std::string IrgraphLoader::gen_name(const std::string& name) const {
  std::string result = name;
  if (const auto alias = node_alias.find(result); alias != node_alias.end()) result = alias->second;
  std::string part;
  result = cut_output_index(result, part);
  if (result.ends_with(node_name_read)) result.resize(result.size() - node_name_read.size());
  drop_control_mark(result);
  // Output k of a splitting node reaches its own part node, not part 0.
  if (!part.empty() && nxgraph.has_node(result + part)) result += part;
  if (nxgraph.has_node(result)) {
    const NodeAttributes& record = nxgraph.node(result);
    if (op_of(record) == ops::kIdn) result = record.ref("x");
  }
  return result;
}

NodeAttributes& IrgraphLoader::get_node_by_name(std::string node_name) {
  if (node_name.ends_with(node_name_read))
    node_name.resize(node_name.size() - node_name_read.size());
  if (const auto alias = node_alias.find(node_name); alias != node_alias.end())
    node_name = alias->second;
  if (!nxgraph.has_node(node_name))
    throw Error(ErrorKind::assertion, "Graph doesn't contain required node: " + node_name,
                node_name);
  return nxgraph.node(node_name);
}

const std::string& IrgraphLoader::get_dnn_node_input(const ir::NodeDef& dnn_node, std::size_t idx) {
  if (idx >= static_cast<std::size_t>(dnn_node.input_size()))
    throw Error(
        ErrorKind::assertion,
        "Bad index for accessing dnn node " + dnn_node.name() + " op input " + std::to_string(idx),
        dnn_node.name());
  return dnn_node.input(static_cast<int>(idx));
}

NodeAttributes& IrgraphLoader::get_node_from_graph(const ir::NodeDef& dnn_node, std::size_t idx) {
  const std::string& reference = get_dnn_node_input(dnn_node, idx);
  std::string part;
  std::string base = cut_output_index(reference, part);
  if (base.ends_with(node_name_read)) base.resize(base.size() - node_name_read.size());
  // A control reference names its node like a data reference does; the
  // record lookup drops the mark as gen_name does, so the two agree.
  drop_control_mark(base);

  std::string lookup = base;
  if (const auto alias = node_alias.find(lookup); alias != node_alias.end()) lookup = alias->second;
  if (!nxgraph.has_node(lookup)) import_on_demand(base);
  NodeAttributes* record = &get_node_by_name(base);
  if (!part.empty() && nxgraph.has_node(lookup + part)) record = &nxgraph.node(lookup + part);
  if (op_of(*record) == ops::kIdn) record = &get_node_by_name(record->ref("x"));
  return *record;
}

void IrgraphLoader::import_on_demand(const std::string& base_name) {
  // A name is one node's: the run refuses a graph that repeats one.
  const ir::NodeDef* producer = nullptr;
  for (const ir::NodeDef& candidate : graph->node()) {
    if (candidate.name() == base_name) {
      producer = &candidate;
      break;
    }
  }
  if (!producer) return;

  if (const auto cycle = irgraph::cycle_in(importing_, base_name))
    throw Error(ErrorKind::value,
                node_label(base_name) + " is part of a reference cycle: " + *cycle, base_name);
  if (importing_.size() >= kMaxOnDemandDepth)
    throw Error(ErrorKind::value,
                node_label(base_name) + ": more than " + std::to_string(kMaxOnDemandDepth) +
                    " producers in a row are listed after their consumers; the import stops "
                    "here rather than nest deeper",
                base_name);

  // Plug-in handlers are not asked here: the loop of create_nodes gives
  // them their turn when it reaches the node.
  const irgraph::ChainEntry entry(importing_, base_name);
  handlers().call(*this, producer->op(), *producer);
}

}  // namespace bryndal
