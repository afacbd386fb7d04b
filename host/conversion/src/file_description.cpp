/*
 * Sums up a model file's bytes as figures, then turns those figures into indented text lines. The
 * first step gathers the file's own summary, the layouts of its inputs and outputs and the memory
 * figures; the second only formats what it is handed. Layouts travel beside the tensors in lists
 * matched by index, and the optional memory figures that are present decide which memory line is
 * printed.
 */
#include "bryndal/file_description.h"

#include <cstdio>

#include "bryndal/attributes.h"
#include "bryndal/error.h"

namespace bryndal::host {
namespace {

// One decimal in units of 1024 bytes: 1536 gives "1.5 KiB". Even the largest 64-bit count fits in
// the 32 characters.
std::string kib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  return text;
}

// Six significant digits, so a scale of 1/255 reads 0.00392157.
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
std::string layout(const ModelGraph& graph, const std::string& node) {
  // Each lookup may come back null: a node missing from the graph, or a tag that is not a string,
  // ends as NHWC too.
  const NodeAttributes* record = graph.has_node(node) ? &graph.node(node) : nullptr;
  const Value* tag = record ? record->find("format") : nullptr;
  const std::string* text = tag ? std::get_if<std::string>(tag) : nullptr;
  if (!text || *text == "nhwc") return "NHWC";
  if (*text == "nchw") return "NCHW";
  return "the model's order";
}

std::string quantisation(const ModelFileTensor& tensor) {
  // A float layer may carry the scale of the value it dequantised: only
  // stored integers are fed or read by it.
  if (tensor.scale.empty() || tensor.datatype.starts_with("float")) return "";
  // One scale serves the whole tensor; a missing zero point is shown as 0.
  if (tensor.scale.size() == 1)
    return ", scale " + number(tensor.scale[0]) + ", zero point " +
           std::to_string(tensor.zero_point.empty() ? 0 : tensor.zero_point[0]);
  // Several scales are counted, not listed; without a recorded axis, 0 is shown.
  return ", " + std::to_string(tensor.scale.size()) + " scales along axis " +
         std::to_string(tensor.quant_axis.value_or(0));
}

// Gives one entry per tensor, empty where there is no graph or the shape is not four-dimensional,
// so that add_tensor_lines can index both lists alike. A tensor is looked up under the node name
// at its index, or under its own name once nodes runs out.
std::vector<std::string> layouts(const std::vector<ModelFileTensor>& tensors,
                                 const ModelGraph* graph, const std::vector<std::string>& nodes) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < tensors.size(); ++i)
    all.push_back(graph && tensors[i].shape.size() == 4
                      ? layout(*graph, i < nodes.size() ? nodes[i] : tensors[i].name)
                      : "");
  return all;
}

void add_tensor_lines(std::vector<std::string>& lines, const char* label,
                      const std::vector<ModelFileTensor>& tensors,
                      const std::vector<std::string>& layouts) {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const ModelFileTensor& tensor = tensors[i];
    const std::string& layout = layouts[i];
    std::string order;
    // The two known layouts stand bare, as in "[1, 8, 8, 3] NHWC"; any other is a phrase and goes
    // in parentheses.
    if (layout == "NHWC" || layout == "NCHW") order = " " + layout;
    else if (!layout.empty()) order = " (" + layout + ")";
    lines.push_back(printable("  " + std::string(label) + " '" + tensor.name + "': " +
                              extents(tensor.shape) + order + " " + tensor.datatype +
                              quantisation(tensor)));
  }
}

}  // namespace

FileDescription describe_model_file(std::span<const std::uint8_t> file, const ModelGraph* graph,
                                    const std::vector<std::string>& inputs,
                                    const std::vector<std::string>& outputs,
                                    const std::optional<PlanFigures>& plan) {
  FileDescription description;
  description.file = summarise_model_file(file);
  const ModelFileSummary& summary = description.file;
  description.input_layouts = layouts(summary.inputs, graph, inputs);
  description.output_layouts = layouts(summary.outputs, graph, outputs);
  const std::uint64_t block = kBlockSize;
  if (plan) {
    // Widened before the multiplication, so that the product is formed in 64 bits.
    description.activation_bytes = static_cast<std::uint64_t>(plan->block_count) * block;
    description.lower_bound_bytes = static_cast<std::uint64_t>(plan->min_blocks) * block;
    description.unshared_bytes = static_cast<std::uint64_t>(plan->max_blocks) * block;
  } else if (summary.block_count) {
    // Without a plan, the file's own block count gives the total alone; no bounds are set here, so
    // description_lines takes its shorter memory line.
    description.activation_bytes = *summary.block_count * summary.block_size.value_or(block);
  }
  return description;
}

std::vector<std::string> description_lines(const FileDescription& description) {
  std::vector<std::string> lines;
  const ModelFileSummary& file = description.file;
  add_tensor_lines(lines, "input ", file.inputs, description.input_layouts);
  add_tensor_lines(lines, "output", file.outputs, description.output_layouts);
  std::string kinds;
  for (const auto& [kind, count] : file.layers_by_kind)
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
  lines.push_back("  layers: " + std::to_string(file.layer_count) + " (" + kinds + ")");
  lines.push_back("  weights: " + kib(file.weight_bytes));
  if (!description.activation_bytes) {
    lines.push_back("  activation memory: not planned (--no-mem-map)");
  } else if (description.lower_bound_bytes && description.unshared_bytes) {
    lines.push_back("  activation memory: " + kib(*description.activation_bytes) +
                    " in blocks of 1 KiB (lower bound " + kib(*description.lower_bound_bytes) +
                    "; " + kib(*description.unshared_bytes) + " if no buffer were reused)");
  } else {
    lines.push_back("  activation memory: " + kib(*description.activation_bytes) +
                    " in blocks of 1 KiB");
  }
  return lines;
}

}  // namespace bryndal::host
