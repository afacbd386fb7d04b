// Output discovery: the IR nodes that no IR node reads and that the graph
// holds, in file order; identities at outputs collapse onto their sources.

#include <algorithm>
#include <set>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::node_label;
using irgraph::op_of;

namespace {

constexpr std::string_view kDetectionNode = "TFLite_Detection_PostProcess";
constexpr std::string_view kDetectionOutput = "ssd_post_process_corner_concat";

bool remove_first(std::vector<std::string>& names, const std::string& name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return false;
  names.erase(found);
  return true;
}

// Every reference to `old_name` in a value, nested records included.
void rename_references(Value& value, const std::string& old_name, const std::string& new_name) {
  if (auto* ref = std::get_if<NodeRef>(&value)) {
    if (ref->name == old_name) ref->name = new_name;
  } else if (auto* refs = std::get_if<NodeRefs>(&value)) {
    for (NodeRef& each : *refs)
      if (each.name == old_name) each.name = new_name;
  } else if (auto* records = std::get_if<RecordList>(&value)) {
    for (NodeAttributes& record : records->items)
      for (auto& entry : record) rename_references(entry.second, old_name, new_name);
  }
}

}  // namespace

void IrgraphLoader::rename_output(const std::string& old_name, const std::string& new_name) {
  if (old_name == new_name) return;
  if (nxgraph.has_node(new_name))
    raise_value_error("output '" + old_name + "' cannot take the name '" + new_name +
                          "': another node of the graph has it",
                      new_name);
  nxgraph.rename_node(old_name, new_name);
  // Operands and the input list follow the rename, so nothing names the
  // node under its former name.
  for (auto& [name, record] : nxgraph.nodes())
    for (auto& entry : *record) rename_references(entry.second, old_name, new_name);
  std::replace(input_nodes.begin(), input_nodes.end(), old_name, new_name);
}

std::vector<std::string> IrgraphLoader::get_output_nodes() {
  std::vector<std::string> output_nodes_prelim;
  for (const ir::NodeDef& dnn_node : graph->node()) output_nodes_prelim.push_back(dnn_node.name());

  // A candidate goes when any reference consumes it: by its resolved name,
  // by the IR node it names (a part node "split:1" belongs to split), or as
  // written. Taking the references as a set keeps the rule independent of
  // file order: removing one candidate per reference in turn would leave an
  // identity that a later-listed consumer reads through as an output.
  std::set<std::string> consumed;
  for (const ir::NodeDef& dnn_node : graph->node()) {
    for (const std::string& input_val : dnn_node.input()) {
      consumed.insert(gen_name(input_val));
      consumed.insert(gen_name(input_val.substr(0, input_val.find(':'))));
      consumed.insert(input_val);
    }
  }
  std::erase_if(output_nodes_prelim,
                [&](const std::string& name) { return consumed.contains(name); });

  std::vector<std::string> candidates = output_nodes_prelim;
  for (const std::string& candidate : output_nodes_prelim) {
    if (!nxgraph.has_node(candidate)) remove_first(candidates, candidate);
    if (candidate == kDetectionNode) {
      const ir::NodeDef& last = graph->node(graph->node_size() - 1);
      if (last.input_size() < 2)
        raise_value_error(node_label(last.name()) +
                              ": the detection outputs are read from its "
                              "second input, but it has " +
                              std::to_string(last.input_size()),
                          last.name());
      // Resolved like any reference, so that "boxes:0" names the node boxes.
      candidates = {gen_name(last.input(1)), std::string(kDetectionOutput)};
    }
  }

  std::vector<std::string> output_list;
  for (const std::string& name : candidates) {
    if (!nxgraph.has_node(name))
      raise_value_error("output '" + name + "' is not a node of the imported graph", name);
    const NodeAttributes& record = nxgraph.node(name);
    if (op_of(record) == ops::kIdn) {
      const std::string idn_input = record.ref("x");
      nxgraph.remove_node(name);
      rename_output(idn_input, name);
    }
    // The output list uses names without "/", and so does the graph, since
    // the exporter finds outputs by node name.
    std::string plain = name;
    std::replace(plain.begin(), plain.end(), '/', '_');
    rename_output(name, plain);
    output_list.push_back(plain);
  }
  return output_list;
}

}  // namespace bryndal
