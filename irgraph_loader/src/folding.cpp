// Constant shape folding, and the Shape and Fill handlers that use it.
//
// An evaluator computes the value of one record from the records already in
// the graph; a record that names another node hands that node's record to
// the evaluator of its op. Evaluation writes nothing and imports nothing.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::node_label;
using irgraph::op_of;

namespace {

// A fill larger than this is refused rather than allocated.
constexpr std::int64_t kMaxFillElements = std::int64_t{1} << 28;
// Axis numbers from this one on are not cut by the slice evaluator.
constexpr std::int64_t kSliceAxisLimit = 5;

// The node named under key: a reference, or plain text as a plug-in may
// store it.
const std::string& named_node(const NodeAttributes& record, std::string_view key) {
  const Value& value = record.at(key);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return record.ref(key);
}

// A stored value as a Tensor: the Tensor itself, or a list of integers as a
// one-dimensional int64 Tensor.
Tensor as_tensor(const Value& value, std::string_view what) {
  if (const auto* tensor = std::get_if<Tensor>(&value)) return *tensor;
  if (const auto* ints = std::get_if<Ints>(&value))
    return Tensor::from_vector<std::int64_t>(*ints, {static_cast<std::int64_t>(ints->size())});
  raise_value_error(std::string(what) + " holds " + describe(value) + ", not a value");
}

// Slice bounds as integers; a fraction truncates toward zero.
std::vector<std::int64_t> bounds(const NodeAttributes& record, std::string_view key) {
  const Value& value = record.at(key);
  if (const auto* ints = std::get_if<Ints>(&value)) return *ints;
  return as_tensor(value, key).as_int64s();
}

// Removes from `candidates` every node that feeds a node outside the set
// (other than `consumer`), repeating until none is left: a node still read
// elsewhere keeps its producers too.
std::set<std::string> removable_nodes(const ModelGraph& graph,
                                      const std::vector<std::string>& candidates,
                                      const std::string& consumer) {
  std::set<std::string> kept(candidates.begin(), candidates.end());
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = kept.begin(); it != kept.end();) {
      const auto successors = graph.successors(*it);
      const bool read_elsewhere =
          std::any_of(successors.begin(), successors.end(),
                      [&](const auto& s) { return s != consumer && !kept.contains(s); });
      if (read_elsewhere) {
        it = kept.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  return kept;
}

}  // namespace

const IrgraphLoader::EvaluatorTable& IrgraphLoader::evaluators() {
  using L = IrgraphLoader;
  static const EvaluatorTable table("get_value_",
                                    {
                                        {"get_value_constant", &L::get_value_constant},
                                        {"get_value_reshape", &L::get_value_reshape},
                                        {"get_value_shape_of", &L::get_value_shape_of},
                                        {"get_value_slice", &L::get_value_slice},
                                        {"get_value_stack", &L::get_value_stack},
                                        {"get_value_sub", &L::get_value_sub},
                                    });
  return table;
}

Tensor IrgraphLoader::value_of(const NodeAttributes& record) {
  return evaluators().call(*this, record.op(), record);
}

Tensor IrgraphLoader::value_of_node(const std::string& node_name) {
  if (const auto cycle = irgraph::cycle_in(evaluating_, node_name))
    raise_value_error(
        "constant shape folding: node '" + node_name + "' depends on its own value: " + *cycle,
        node_name);
  if (evaluating_.size() >= kMaxEvaluationDepth)
    raise_value_error("constant shape folding: the chain of values reaching node '" + node_name +
                          "' is longer than " + std::to_string(kMaxEvaluationDepth),
                      node_name);
  const irgraph::ChainEntry entry(evaluating_, node_name);
  return value_of(get_node_by_name(node_name));
}

Tensor IrgraphLoader::get_value_constant(const NodeAttributes& dnn_node) {
  return as_tensor(dnn_node.at("np_tensor"), "np_tensor");
}

Tensor IrgraphLoader::get_value_shape_of(const NodeAttributes& dnn_node) {
  return as_tensor(dnn_node.at("output_shape"), "output_shape");
}

Tensor IrgraphLoader::get_value_reshape(const NodeAttributes& dnn_node) {
  const std::string& input = named_node(dnn_node, "input");
  Tensor value = value_of_node(input);
  // The value takes the shape the reshape gives, so that a later sub or
  // stack broadcasts the shapes the graph computes.
  if (!dnn_node.has("output_shape")) return value;
  const Ints& target = dnn_node.output_shape();
  if (shape_size(target) != value.size())
    raise_value_error("constant shape folding: the value of '" + input + "', of shape " +
                          shape_to_string(value.shape()) + ", cannot take the reshape's shape " +
                          shape_to_string(target),
                      input);
  return value.reshape(target);
}

Tensor IrgraphLoader::get_value_sub(const NodeAttributes& dnn_node) {
  const Tensor x = value_of_node(named_node(dnn_node, "x"));
  const Tensor y = value_of_node(named_node(dnn_node, "y"));
  return subtract(x, y);
}

Tensor IrgraphLoader::get_value_stack(const NodeAttributes& dnn_node) {
  const Value& listed = dnn_node.at("_values");
  const auto* entries = std::get_if<RecordList>(&listed);
  if (!entries) raise_value_error("stack: _values holds " + describe(listed) + ", not records");
  std::vector<Tensor> parts;
  for (const NodeAttributes& entry : entries->items) {
    if (entry.has("input"))
      parts.push_back(value_of_node(named_node(entry, "input")));
    else
      parts.push_back(as_tensor(entry.at("np_tensor"), "np_tensor"));
  }
  const std::int64_t axis = dnn_node.integer("axis");
  if (parts.empty()) raise_value_error("stack: _values is empty");
  for (const Tensor& part : parts)
    if (part.shape() != parts.front().shape())
      raise_value_error("stack: values of shapes " + shape_to_string(parts.front().shape()) +
                        " and " + shape_to_string(part.shape()) + " cannot be stacked");
  for (Tensor& part : parts) part = part.expand_dims(axis);
  const std::int64_t result_rank = parts.front().rank();
  return Tensor::concatenate(parts, axis < 0 ? axis + result_rank : axis);
}

Tensor IrgraphLoader::get_value_slice(const NodeAttributes& dnn_node) {
  const Tensor init_val = value_of_node(named_node(dnn_node, "input"));
  const Ints& axes = dnn_node.ints("axes");
  const auto begin = bounds(dnn_node, "begin");
  const auto end = bounds(dnn_node, "end");
  // Every listed axis is cut, whatever its place in the list; an axis listed
  // twice takes its first bounds. Negative entries name no axis.
  std::vector<SliceSpec> specs(static_cast<std::size_t>(init_val.rank()));
  std::set<std::int64_t> cut;
  for (std::size_t p = 0; p < axes.size(); ++p) {
    const std::int64_t axis = axes[p];
    if (axis < 0 || !cut.insert(axis).second) continue;
    if (axis >= kSliceAxisLimit) raise_value_error("Axes goes too high, currently not handled");
    if (axis >= init_val.rank())
      raise_value_error("slice: axis " + std::to_string(axis) + " is beyond a value of shape " +
                        shape_to_string(init_val.shape()));
    if (p >= begin.size() || p >= end.size())
      raise_lookup_error("slice: begin or end has no entry for axis " + std::to_string(axis));
    specs[static_cast<std::size_t>(axis)] = SliceSpec{begin[p], end[p], 1};
  }
  return init_val.slice(specs);
}

void IrgraphLoader::import_Shape(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const Ints extents = get_node_from_graph(dnn_node, 0).output_shape();
  // An int32 Tensor rather than a bare list, so that the value and the
  // `dtype` the record names agree.
  std::vector<std::int32_t> values;
  for (const std::int64_t extent : extents) {
    if (extent > std::numeric_limits<std::int32_t>::max())
      raise_value_error(node_label(node_name) + ": extent " + std::to_string(extent) +
                            " does not fit an int32 shape",
                        node_name);
    values.push_back(static_cast<std::int32_t>(extent));
  }
  const Ints count{static_cast<std::int64_t>(extents.size())};
  nxgraph.add_node(node_name,
                   NodeAttributes{{"op", std::string(ops::kConstant)},
                                  {"np_tensor", Tensor::from_vector<std::int32_t>(values, count)},
                                  {"shape", count},
                                  {"output_shape", count},
                                  {"dtype", DType::int32}});
}

void IrgraphLoader::import_Fill(const ir::NodeDef& dnn_node) {
  const std::string node_name = gen_name(dnn_node.name());
  const NodeAttributes& node_dims = get_node_from_graph(dnn_node, 0);
  const std::string dims_name = gen_name(dnn_node.input(0));
  const NodeAttributes& node_value = get_node_from_graph(dnn_node, 1);
  const std::string value_name = gen_name(dnn_node.input(1));

  if (node_value.has("output_shape")) {
    const Ints& shape = node_value.output_shape();
    if (!(shape.empty() || shape == Ints{1}))
      throw Error(ErrorKind::assertion,
                  "Fill value must be a scalar (" + node_label(node_name) + ")", node_name);
  }
  if (node_dims.has("output_shape")) {
    const Ints& shape = node_dims.output_shape();
    if (!(shape.size() == 1 || (shape.size() == 2 && (shape[0] == 1 || shape[1] == 1))))
      throw Error(ErrorKind::assertion, "Fill dims must be 1D (" + node_label(node_name) + ")",
                  node_name);
  }

  const Value& listed = node_dims.at("_values");
  const auto* entries = std::get_if<RecordList>(&listed);
  if (!entries)
    raise_value_error(node_label(node_name) + ": the dims' _values holds " + describe(listed));
  Ints output_shape;
  for (const NodeAttributes& entry : entries->items) {
    const Tensor extent = value_of(entry);
    if (extent.size() == 0)
      raise_value_error(node_label(node_name) + ": a dimension of the fill has no value",
                        node_name);
    const double size = std::trunc(extent.item_double(0));
    if (!(size >= 0) || size > static_cast<double>(kMaxFillElements))
      raise_value_error(
          node_label(node_name) + ": a fill cannot have the extent " + std::to_string(size),
          node_name);
    output_shape.push_back(static_cast<std::int64_t>(size));
  }
  const Tensor stored = as_tensor(node_value.at("np_tensor"), "np_tensor");
  if (stored.size() == 0)
    raise_value_error(node_label(node_name) + ": the fill value is empty", node_name);
  const double fill_value = stored.item_double(0);
  if (shape_size(output_shape) > kMaxFillElements)
    raise_value_error(node_label(node_name) + ": a fill of shape " + shape_to_string(output_shape) +
                          " is larger than the importer makes",
                      node_name);
  Tensor filled = Tensor::full(DType::float32, output_shape, fill_value);

  // The walk collects both inputs and their ancestors, each once, depth
  // first; of those only nodes that no other node reads go.
  std::vector<std::string> nodes_to_remove;
  for (const std::string& start : {dims_name, value_name}) {
    if (!nxgraph.has_node(start) ||
        std::find(nodes_to_remove.begin(), nodes_to_remove.end(), start) != nodes_to_remove.end())
      continue;
    nodes_to_remove.push_back(start);
    std::vector<std::string> pending{start};
    while (!pending.empty()) {
      const std::string current = pending.back();
      pending.pop_back();
      const auto producers = nxgraph.predecessors(current);
      for (auto it = producers.rbegin(); it != producers.rend(); ++it) {
        if (std::find(nodes_to_remove.begin(), nodes_to_remove.end(), *it) != nodes_to_remove.end())
          continue;
        nodes_to_remove.push_back(*it);
        pending.push_back(*it);
      }
    }
  }
  const std::set<std::string> removable = removable_nodes(nxgraph, nodes_to_remove, node_name);
  std::vector<std::string> removed;
  for (const auto& name : nodes_to_remove)
    if (removable.contains(name)) removed.push_back(name);
  nxgraph.remove_nodes_from(removed);

  // The Tensor is float32, and so is the `dtype` that describes it.
  nxgraph.add_node(node_name, NodeAttributes{{"op", std::string(ops::kConstant)},
                                             {"output_shape", output_shape},
                                             {"shape", output_shape},
                                             {"dtype", DType::float32},
                                             {"np_tensor", filled}});
}

}  // namespace bryndal
