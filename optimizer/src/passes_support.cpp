/*
 * Answers what a rewrite needs to know before it edits a graph: whether a record is quantised,
 * what a constant holds, and whether a node has a single reader. Nothing here changes the graph.
 * Tests that do not match return false or nullopt, while a constant node without an entry in
 * tensor_dict raises a lookup error.
 */
#include "passes_support.h"

#include <variant>

#include "bryndal/error.h"

namespace bryndal::passes {

bool is_quantised(const NodeAttributes& record, DType stored) {
  if (!is_integer(stored)) return false;
  const Value* scale = record.find("quant_scale");
  if (!scale) return false;
  // An empty scale tensor means no quantisation, like the explicit None below.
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

// The reference points into tensor_dict, so it must not outlive that entry.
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
  if (!is_op(record, "constant") || record.output_shape() != Ints{1}) return std::nullopt;
  const Tensor& value = constant_value(driver, name);
  // A quantised integer is refused because its stored number means a real value only together with
  // its scale.
  if (value.size() == 0 || is_quantised(record, value.dtype())) return std::nullopt;
  return value.item_double(0);
}

bool feeds_only(const ModelGraph& graph, const std::string& producer,
                const std::string& consumer) {
  const auto consumer_of = single_consumer(graph, producer);
  return consumer_of && *consumer_of == consumer;
}

std::optional<std::string> single_consumer(const ModelGraph& graph, const std::string& node) {
  // Exactly one out edge also makes front() below valid.
  if (graph.out_degree(node) != 1) return std::nullopt;
  return graph.out_edges(node).front().second;
}

}  // namespace bryndal::passes
