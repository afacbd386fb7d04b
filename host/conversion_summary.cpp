#include "conversion_summary.h"

#include <cstdio>
#include <map>

#include "bryndal/attributes.h"
#include "bryndal/error.h"
#include "bryndal/model_file_summary.h"

namespace bryndal::host {
namespace {

std::string kib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  return text;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string extents(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// A four-dimensional value's order as the file holds it: what the importer
// tagged it with; an untagged one is in the runtime's own order.
std::string layout(const ModelGraph& graph, const std::string& node, std::size_t rank) {
  if (rank != 4) return "";
  const NodeAttributes* record = graph.has_node(node) ? &graph.node(node) : nullptr;
  const Value* tag = record ? record->find("format") : nullptr;
  const std::string* text = tag ? std::get_if<std::string>(tag) : nullptr;
  if (!text) return " NHWC";
  if (*text == "nhwc") return " NHWC";
  if (*text == "nchw") return " NCHW";
  return " (the model's order)";
}

std::string quantisation(const ModelFileTensor& tensor) {
  // A float layer may carry the scale of the value it dequantised: only
  // stored integers are fed or read by it.
  if (tensor.scale.empty() || tensor.datatype.starts_with("float")) return "";
  if (tensor.scale.size() == 1)
    return ", scale " + number(tensor.scale[0]) + ", zero point " +
           std::to_string(tensor.zero_point.empty() ? 0 : tensor.zero_point[0]);
  return ", " + std::to_string(tensor.scale.size()) + " scales along axis " +
         std::to_string(tensor.quant_axis.value_or(0));
}

void print_tensors(std::ostream& out, const char* label, const std::vector<ModelFileTensor>& tensors,
                   const ModelGraph& graph, const std::vector<std::string>& nodes) {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const ModelFileTensor& tensor = tensors[i];
    const std::string node = i < nodes.size() ? nodes[i] : tensor.name;
    out << printable("  " + std::string(label) + " '" + tensor.name + "': " +
                     extents(tensor.shape) + layout(graph, node, tensor.shape.size()) + " " +
                     tensor.datatype + quantisation(tensor))
        << '\n';
  }
}

}  // namespace

std::string shortened(const std::string& text, std::size_t width) {
  if (text.size() <= width || width < 5) return text;
  const std::size_t kept = width - 3;
  return text.substr(0, kept - kept / 2) + "..." + text.substr(text.size() - kept / 2);
}

void print_conversion_summary(std::ostream& out, const std::string& path_label,
                              std::span<const std::uint8_t> file, const ModelGraph& graph,
                              const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs,
                              const std::optional<PlanFigures>& plan) {
  const ModelFileSummary summary = summarise_model_file(file);
  out << "Wrote " << printable(path_label) << " (" << summary.file_bytes << " bytes)\n";
  print_tensors(out, "input ", summary.inputs, graph, inputs);
  print_tensors(out, "output", summary.outputs, graph, outputs);
  std::string kinds;
  for (const auto& [kind, count] : summary.layers_by_kind)
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
  out << "  layers: " << summary.layer_count << " (" << kinds << ")\n";
  out << "  weights: " << kib(summary.weight_bytes) << '\n';
  if (plan) {
    const std::uint64_t block = kBlockSize;
    out << "  activation memory: " << kib(static_cast<std::uint64_t>(plan->block_count) * block)
        << " in blocks of 1 KiB (lower bound " << kib(static_cast<std::uint64_t>(plan->min_blocks) * block)
        << "; " << kib(static_cast<std::uint64_t>(plan->max_blocks) * block) << " if no buffer were reused)\n";
  } else {
    out << "  activation memory: not planned (--no-mem-map)\n";
  }
}

void print_graph_nodes(std::ostream& out, const ModelGraph& graph) {
  constexpr std::size_t kNameWidth = 48;
  std::vector<std::string> layers;
  std::vector<std::string> constants;
  std::uint64_t constant_count = 0;
  for (const auto& name : topological_sort(graph)) {
    const NodeAttributes& node = graph.node(name);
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
  out << "Graph: " << graph.node_count() << " nodes (" << layers.size() << " layers, "
      << constant_count << " constants)\n";
  for (const std::string& line : layers) out << line << '\n';
  for (const std::string& line : constants) out << line << '\n';
}

}  // namespace bryndal::host
