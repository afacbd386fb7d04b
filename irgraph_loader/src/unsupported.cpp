// The fallback for IR operations without a handler. The node is logged in
// detail, and replaced by a pass-through reshape of its first input so that
// the graph stays connected and the import reaches every other node. Each
// such node is also named in a warning on standard output and counted; since
// the model would compute something else, the run then refuses the import.

#include <spdlog/spdlog.h>

#include <algorithm>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::node_label;

namespace {

constexpr std::string_view kGraphVariableMessage =
    "Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or "
    "convert variables to constants";

// "['a', 'b:1']"
std::string inputs_text(const ir::NodeDef& dnn_node) {
  std::string text = "[";
  for (int i = 0; i < dnn_node.input_size(); ++i)
    text += (i ? ", '" : "'") + dnn_node.input(i) + "'";
  return text + "]";
}

// One "key: value" line per attribute, keys in sorted order so that the log
// reads the same on every run (the map's own order is unspecified).
std::string attributes_text(const ir::NodeDef& dnn_node) {
  std::vector<std::string> keys;
  for (const auto& entry : dnn_node.attr()) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  std::string text;
  for (const auto& key : keys)
    text += (text.empty() ? "" : "\n") + key + ": " + dnn_node.attr().at(key).ShortDebugString();
  return text;
}

}  // namespace

void IrgraphLoader::import_unknown(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  // The first record makes the log file; its path is in the second.
  log_path = log_->path();
  spdlog::info("Unsupported operation: " + dnn_node.op());
  spdlog::info("Generating log for unsupported node: " + node_name + ". Log is located at " +
               log_path);
  spdlog::warn("Attempting to add unsupported node to graph");
  spdlog::info("Node name: " + node_name);
  spdlog::info("Operation type: " + dnn_node.op());
  spdlog::info("Input(s): " + inputs_text(dnn_node));
  spdlog::info("Attributes: \n" + attributes_text(dnn_node) + "\n");

  if (dnn_node.op() == "VariableV2") {
    // A graph variable means an untrained graph: the import ends, but with
    // an error the host can handle, never by ending the host process.
    print_line(std::string(kGraphVariableMessage));
    throw Error(ErrorKind::value,
                std::string(kGraphVariableMessage) + " (" + node_label(node_name) + ")", node_name);
  }

  if (std::find(unsupported_nodes.begin(), unsupported_nodes.end(), node_name) ==
      unsupported_nodes.end()) {
    unsupported_nodes.push_back(node_name);
    print_warning(node_label(node_name) + ": operation '" + dnn_node.op() +
                  "' is not supported; it is passed through as a reshape of its first input");
  }

  if (dnn_node.input_size() > 0) {
    const NodeAttributes& node_input = get_node_from_graph(dnn_node, 0);
    const Ints output_shape = node_input.has("output_shape") ? node_input.output_shape() : Ints{};
    const std::string input_name = gen_name(dnn_node.input(0));
    add_node_reading(nxgraph, node_name,
                     NodeAttributes{{"op", std::string(ops::kReshape)},
                                    {"input", NodeRef{input_name}},
                                    {"shape", output_shape},
                                    {"output_shape", output_shape}},
                     {input_name});
  } else {
    nxgraph.add_node(node_name, NodeAttributes{{"shape", Ints{1}},
                                               {"output_shape", Ints{1}},
                                               {"op", std::string(ops::kReshape)}});
  }
}

}  // namespace bryndal
