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

// A reshape shares its producer's buffer, and a concat and a pad copy their
// inputs' bytes: after the producers turned uint8, an int8 label on them
// would read those bytes 128 off. Such a node takes the uint8 form too, a
// reshape exactly its producer's quantisation, a pad its fill moved with
// its zero point.
bool follow_uint8_producers(ModelGraph& graph, std::set<std::string>& changed) {
  bool any = false;
  for (const std::string& name : topological_sort(graph)) {
    NodeAttributes& record = graph.node(name);
    if (record.has("activation") || !is_int8_with_zero_point(record)) continue;
    if (record.op() == ops::kReshape) {
      const std::string& producer = record.ref("input");
      if (changed.count(producer) == 0) continue;
      const NodeAttributes& source = graph.node(producer);
      record.set("datatype", DType::uint8);
      record.set("zero_point", source.tensor("zero_point"));
      if (source.has("quant_scale")) record.set("quant_scale", source.at("quant_scale"));
    } else if (record.op() == ops::kConcat) {
      const NodeRefs& values = record.refs("values");
      const bool all_uint8 = !values.empty() && std::all_of(values.begin(), values.end(),
                                                            [&](const NodeRef& value) {
                                                              return changed.count(value.name);
                                                            });
      if (!all_uint8) continue;
      record.set("datatype", DType::uint8);
      record.set("zero_point", moved_zero_point(record.tensor("zero_point"), DType::uint8));
    } else if (record.op() == ops::kPad) {
      const auto input = record.optional_ref("input");
      if (!input || changed.count(*input) == 0) continue;
      const std::optional<std::int64_t> fill = moved_fill(record);
      if (!fill) continue;
      record.set("datatype", DType::uint8);
      record.set("zero_point", moved_zero_point(record.tensor("zero_point"), DType::uint8));
      record.set("value", *fill);
    } else {
      continue;
    }
    changed.insert(name);
    any = true;
  }
  return any;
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
  return true;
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
