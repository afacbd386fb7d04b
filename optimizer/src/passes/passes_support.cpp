/*
 * Answers yes-or-no and look-up questions about node records and constants, reading the graph and
 * tensor_dict without changing either. Record values are variants, so each test first checks which
 * type is held, and an unexpected type gives a negative answer instead of an exception. The scalar
 * look-up builds on the others: it takes the tensor through constant_value and rejects stored
 * integers through is_quantised.
 */
#include "passes_support.h"

#include <variant>

#include "bryndal/error.h"
#include "bryndal/operation_names.h"

namespace bryndal::passes {

bool is_quantised(const NodeAttributes& record, DType stored) {
  if (!is_integer(stored)) return false;
  const Value* scale = record.find("quant_scale");
  if (!scale) return false;
  // An empty scale tensor counts as no scale, so an int8 record with one is treated as plain
  // integers.
  if (const auto* tensor = std::get_if<Tensor>(scale)) return tensor->size() > 0;
  if (std::holds_alternative<None>(*scale)) return false;
  // A plain number or list from an importer that has not made it a Tensor.
  return true;
}

bool is_quantised(const NodeAttributes& record) {
  const Value* type = record.find("datatype");
  const auto* dtype = type ? std::get_if<DType>(type) : nullptr;
  return dtype && is_quantised(record, *dtype);
}

// The result refers into tensor_dict, so it must not be used after that entry is erased.
const Tensor& constant_value(const ModelDriver& driver, const std::string& name) {
  const auto it = driver.tensor_dict.find(name);
  if (it == driver.tensor_dict.end())
    raise_lookup_error("constant '" + name + "' has no value in tensor_dict", name);
  return it->second;
}

std::optional<double> scalar_constant(const ModelDriver& driver, const std::string& name) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!graph.has_node(name)) return std::nullopt;
  const NodeAttributes& record = graph.node(name);
  // The shape must be exactly [1]; a constant of shape [1, 1] gives nothing, though it also holds
  // one element.
  if (!is_op(record, ops::kConstant) || record.output_shape() != Ints{1}) return std::nullopt;
  const Tensor& value = constant_value(driver, name);
  // The tensor's own element type decides here, not the node's datatype. The size test must
  // precede the read of element 0.
  if (value.size() == 0 || is_quantised(record, value.dtype())) return std::nullopt;
  return value.item_double(0);
}

bool feeds_only(const ModelGraph& graph, const std::string& producer,
                const std::string& consumer) {
  const auto consumer_of = single_consumer(graph, producer);
  return consumer_of && *consumer_of == consumer;
}

std::optional<std::string> named_operand(const NodeAttributes& record, std::string_view key) {
  const Value* value = record.find(key);
  const auto* ref = value ? std::get_if<NodeRef>(value) : nullptr;
  if (!ref) return std::nullopt;
  return ref->name;
}

bool is_float32_node(const NodeAttributes& record) {
  const Value* type = record.find("datatype");
  if (!type || std::holds_alternative<None>(*type)) return true;
  const auto* dtype = std::get_if<DType>(type);
  return dtype && *dtype == DType::float32;
}

bool has_no_fused_activation(const NodeAttributes& record) {
  const Value* activation = record.find("activation");
  if (!activation || std::holds_alternative<None>(*activation)) return true;
  // A value that is neither None nor text counts as an activation, which keeps callers from
  // folding past it.
  const auto* text = std::get_if<std::string>(activation);
  return text && *text == ops::kNoActivation;
}

std::string record_text(const NodeAttributes& record) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : record) {
    text += (first ? "" : ", ") + key + ": " + describe(value);
    first = false;
  }
  return text + "}";
}

}  // namespace bryndal::passes
