/*
 * Writes a finished conversion as text to the caller's stream. One function has the file's bytes
 * described with the help of the graph; the other walks the graph itself and prints its nodes.
 * They share no state and can be called in either order.
 */
#include "conversion_summary.h"

#include "bryndal/attributes.h"
#include "bryndal/error.h"
#include "bryndal/file_description.h"

namespace bryndal::host {

std::string shortened(const std::string& text, std::size_t width) {
  // A width below 5 cuts nothing, so such a text comes back longer than asked.
  if (text.size() <= width || width < 5) return text;
  const std::size_t kept = width - 3;
  // The front gets the odd character: width 10 keeps 7, the first 4 and the last 3, which with the
  // dots makes 10.
  return text.substr(0, kept - kept / 2) + "..." + text.substr(text.size() - kept / 2);
}

void print_conversion_summary(std::ostream& out, const std::string& path_label,
                              std::span<const std::uint8_t> file, const ModelGraph& graph,
                              const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs,
                              const std::optional<PlanFigures>& plan) {
  const FileDescription description = describe_model_file(file, &graph, inputs, outputs, plan);
  out << "Wrote " << printable(path_label) << " (" << description.file.file_bytes << " bytes)\n";
  for (const std::string& line : description_lines(description)) out << line << '\n';
}

void print_graph_nodes(std::ostream& out, const ModelGraph& graph) {
  constexpr std::size_t kNameWidth = 48;
  std::vector<std::string> layers;
  std::vector<std::string> constants;
  std::uint64_t constant_count = 0;
  for (const auto& name : topological_sort(graph)) {
    const NodeAttributes& node = graph.node(name);
    // A node without an op prints as "?" and counts as a layer.
    const std::string op = node.has("op") ? describe(node.at("op")) : "?";
    std::string line = "  " + shortened(name, kNameWidth) + ": " + op;
    if (node.has("output_shape")) line += ' ' + describe(node.at("output_shape"));
    if (node.has("datatype")) line += ' ' + describe(node.at("datatype"));
    if (op == "constant") {
      constants.push_back(printable(line));
      ++constant_count;
    } else {
      layers.push_back(printable(line));
    }
  }
  // The totals come first, so the lines are held until the walk has ended.
  out << "Graph: " << graph.node_count() << " nodes (" << layers.size() << " layers, "
      << constant_count << " constants)\n";
  for (const std::string& line : layers) out << line << '\n';
  for (const std::string& line : constants) out << line << '\n';
}

}  // namespace bryndal::host
