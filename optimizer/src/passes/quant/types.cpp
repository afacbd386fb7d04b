// Element-type changes inside the network: uint8 activations, uint8
// transposed-convolution filters, int32 zero points for the writers, and the
// alternative-input names that follow the fusion renames.

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bryndal/byte_moving_layers.h"
#include "bryndal/graph_edit.h"
#include "bryndal/graph_rewire.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "passes_quant_support.h"

namespace bryndal {
namespace quant_types {

using quant_passes::datatype_of;
using quant_passes::moved_zero_point;

bool is_int8_with_zero_point(const NodeAttributes& record) {
  const std::optional<DType> type = datatype_of(record);
  const Value* zero_point = record.find("zero_point");
  return type == DType::int8 && zero_point && std::holds_alternative<Tensor>(*zero_point);
}

void make_uint8(NodeAttributes& record) {
  record.set("datatype", DType::uint8);
  record.set("data_format", std::string("UINT8"));
  record.set("zero_point", moved_zero_point(record.tensor("zero_point"), DType::uint8));
}

// A pad's fill is a stored value: it moves by the same 128 as the zero
// point, so that it stands for the same real value. Nothing when the fill is
// not a whole number in the int8 range.
std::optional<std::int64_t> moved_fill(const NodeAttributes& pad) {
  const Value* value = pad.find("value");
  if (!value) return std::nullopt;
  double stored = 0;
  if (const auto* whole = std::get_if<std::int64_t>(value))
    stored = static_cast<double>(*whole);
  else if (const auto* real = std::get_if<double>(value))
    stored = *real;
  else
    return std::nullopt;
  if (stored != std::trunc(stored) || stored < -128 || stored > 127) return std::nullopt;
  return static_cast<std::int64_t>(stored) + 128;
}

// The uint8 form of a byte-moving layer reached by uint8 producers: its zero
// point moves by 128 as its producers' did, and a pad's fill moves with it.
// A layer stored like its producers before stays so; one stored otherwise
// is requantised later, in either type. False, and nothing changed, when
// the layer has no int8 quantisation to move, applies an activation of its
// own, or is a pad whose fill has no uint8 form.
bool take_uint8_form(NodeAttributes& record) {
  if (record.has("activation") || !is_int8_with_zero_point(record)) return false;
  if (record.op() == ops::kPad) {
    const std::optional<std::int64_t> fill = moved_fill(record);
    if (!fill) return false;
    record.set("value", *fill);
  }
  record.set("datatype", DType::uint8);
  record.set("zero_point", moved_zero_point(record.tensor("zero_point"), DType::uint8));
  return true;
}

// Byte-moving layers copy their inputs' bytes (bryndal/byte_moving_layers.h):
// once their producers turned uint8, such a layer takes the uint8 form too
// where it can. Inputs still stored otherwise (a concat of a uint8 and an
// int8 producer, a pad whose fill kept it int8) are requantised later by
// requantise_byte_moving_inputs.
bool follow_uint8_producers(ModelGraph& graph, std::set<std::string>& changed) {
  bool any = false;
  for (const std::string& name : topological_sort(graph)) {
    NodeAttributes& record = graph.node(name);
    if (!moves_bytes(record.op())) continue;
    const std::vector<std::string> inputs = byte_moving_inputs(record);
    const bool reached = std::any_of(inputs.begin(), inputs.end(), [&](const std::string& input) {
      return changed.count(input) != 0;
    });
    if (!reached) continue;
    if (changed.count(name) == 0 && take_uint8_form(record)) {
      changed.insert(name);
      any = true;
    }
  }
  return any;
}

// A dequant reads its input's stored values under its input's zero point:
// the dequant of a node that turned uint8 states the moved zero point too,
// so that the tensor keeps one quantisation. Its own type stays float32.
void follow_uint8_inputs(ModelGraph& graph, const std::set<std::string>& changed) {
  for (const std::string& name : changed)
    for (const std::string& reader : graph.successors(name)) {
      NodeAttributes& record = graph.node(reader);
      const std::string* op = record.find_op();
      if (!op || *op != ops::kDequant || record.optional_ref("x") != name) continue;
      record.set("zero_point", graph.node(name).at("zero_point"));
    }
}

}  // namespace quant_types

bool BryndalOptimizer::force_activations_to_uint8() {
  using namespace quant_types;
  std::set<std::string> changed;
  for (auto& [name, record] : qz_nx_graph.nodes()) {
    // A node without a zero point has no quantisation to move; its bytes
    // would not mean the same in uint8.
    if (!record->has("activation") || !is_int8_with_zero_point(*record)) continue;
    make_uint8(*record);
    changed.insert(name);
  }
  if (changed.empty()) return false;
  follow_uint8_producers(qz_nx_graph, changed);
  follow_uint8_inputs(qz_nx_graph, changed);
  return true;
}

namespace quant_types {

// The inputs of `name`, a byte-moving layer, that a `quant` can bring into
// its form: quantised integers stored otherwise than the layer, each once.
std::vector<std::string> inputs_to_requantise(const ModelGraph& graph, const std::string& name) {
  const NodeAttributes& layer = graph.node(name);
  std::vector<std::string> found;
  if (!quantised_integer(layer)) return found;
  for (const std::string& input : byte_moving_inputs(layer)) {
    const NodeAttributes& source = graph.node(input);
    if (quantised_integer(source) && !stored_alike(source, layer) &&
        std::find(found.begin(), found.end(), input) == found.end())
      found.push_back(input);
  }
  return found;
}

}  // namespace quant_types

// A byte-moving layer copies its inputs' bytes, so each input must be stored
// as the layer stores its output. Where they differ (a concat whose inputs
// have scales of their own, as a quantised ONNX concatenation has, or a
// concat of a uint8 and an int8 producer under uint8 activations), the input
// is requantised into the layer's form by a `quant` in front of the layer:
// the layer then holds the real values its inputs hold, as the model means.
bool BryndalOptimizer::requantise_byte_moving_inputs() {
  using namespace quant_types;
  // Gathered first: the quant nodes join the graph as the walk goes. The
  // layers' forms do not depend on each other, so any order will do.
  std::vector<std::string> layers;
  for (const auto& [name, record] : qz_nx_graph.nodes())
    if (moves_bytes(record->op())) layers.push_back(name);
  bool any = false;
  for (const std::string& name : layers) {
    const std::vector<std::string> inputs = inputs_to_requantise(qz_nx_graph, name);
    if (inputs.empty()) continue;
    for (const std::string& input : inputs) {
      NodeAttributes record = requantising_quant(input, qz_nx_graph.node(name),
                                                 qz_nx_graph.node(input).find("output_shape"));
      const std::string quant = add_made_node(*this, input + "_bd_requant", std::move(record), {input});
      move_consumers(qz_nx_graph, {name}, input, quant);
    }
    any = true;
  }
  return any;
}

namespace quant_types {

// int8 zero points widen to int16 so that +128 fits; wider ones keep their
// type.
Tensor raised_filter_zero_point(const Tensor& zero_point) {
  std::vector<std::int64_t> raised = zero_point.as_int64s();
  for (std::int64_t& each : raised) each += 128;
  const DType type = dtype_size(zero_point.dtype()) < 2 ? DType::int16 : zero_point.dtype();
  return Tensor::from_vector<std::int64_t>(std::move(raised), zero_point.shape()).astype(type);
}

bool read_only_by_transpose_convs(const ModelGraph& graph, const std::string& filter) {
  for (const std::string& consumer : graph.successors(filter))
    if (graph.node(consumer).op() != ops::kTransposeConv) return false;
  return true;
}

}  // namespace quant_types

bool BryndalOptimizer::adjust_transpose_conv_filter_datatype() {
  using namespace quant_types;
  if (transpose_conv_filter_datatype != "uint8") {
    print_line("Cannot adjust transpose convolution filter to " + transpose_conv_filter_datatype +
               " currently.");
    return false;
  }
  std::vector<std::string> modified;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (record->op() != ops::kTransposeConv) continue;
    const std::string& filter = record->ref("filter");
    if (std::find(modified.begin(), modified.end(), filter) != modified.end()) continue;
    NodeAttributes& weights = qz_nx_graph.node(filter);
    if (weights.op() != ops::kConstant || datatype_of(weights) != DType::int8) continue;
    // A filter that an ordinary conv reads too stays int8 for it.
    if (!read_only_by_transpose_convs(qz_nx_graph, filter)) continue;
    const auto stored = tensor_dict.find(filter);
    const Value* zero_point = weights.find("zero_point");
    if (stored == tensor_dict.end() || !zero_point || !std::holds_alternative<Tensor>(*zero_point))
      continue;

    std::vector<std::int64_t> raised = stored->second.as_int64s();
    for (std::int64_t& each : raised) each += 128;
    stored->second =
        Tensor::from_vector<std::int64_t>(std::move(raised), stored->second.shape())
            .astype(DType::uint8);
    weights.set("datatype", DType::uint8);
    weights.set("zero_point", raised_filter_zero_point(std::get<Tensor>(*zero_point)));
    modified.push_back(filter);
  }
  return !modified.empty();
}

bool BryndalOptimizer::clean_zero_point() {
  using namespace quant_types;
  bool changed = false;
  for (auto& [name, record] : qz_nx_graph.nodes()) {
    Value* zero_point = record->find("zero_point");
    if (!zero_point) continue;
    if (auto* tensor = std::get_if<Tensor>(zero_point)) {
      if (tensor->dtype() == DType::int32) continue;
      *zero_point = tensor->astype(DType::int32);
      changed = true;
    } else if (const auto* number = std::get_if<std::int64_t>(zero_point)) {
      *zero_point = Tensor::from_vector<std::int32_t>({static_cast<std::int32_t>(*number)}, {1});
      changed = true;
    }
  }
  return changed;
}

bool BryndalOptimizer::update_alt_inputs() {
  using namespace quant_types;
  // Later entries for a name win, as later assignments would.
  std::map<std::string, std::string> renamed;
  for (const auto& [from, to] : relabeled_names) renamed[from] = to;

  bool changed = false;
  for (auto& [name, record] : qz_nx_graph.nodes()) {
    const Value* value = record->find("alt_input");
    const auto* start = value ? std::get_if<std::string>(value) : nullptr;
    if (!start) continue;
    // The walk stops at a live node, and a name seen twice ends it: a
    // record with a cycle must not hang the conversion.
    std::string current = *start;
    std::set<std::string> seen{current};
    while (!qz_nx_graph.has_node(current)) {
      const auto next = renamed.find(current);
      if (next == renamed.end() || !seen.insert(next->second).second) break;
      current = next->second;
    }
    // Only a name that a node bears is written; otherwise the name stays.
    if (current == *start || !qz_nx_graph.has_node(current)) continue;
    record->set("alt_input", current);
    changed = true;
  }
  return changed;
}

}  // namespace bryndal
