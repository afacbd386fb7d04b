// The import pipeline: the stages in their fixed order, the cleaning steps
// this build has, and the batch setting.

#include <algorithm>
#include <set>

#include "bryndal/import_trim.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {
namespace {

using protograph::op_of;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void replace_first_unknown(Ints& values, std::int64_t batch) {
  const auto found = std::find(values.begin(), values.end(), -1);
  if (found != values.end()) *found = batch;
}

// Scalars keep rank 0 while the handlers fold shape arithmetic with them (a
// Gather by a scalar drops the axis, an Unsqueeze of one makes a vector).
// What is left of them afterwards is a constant operand or a quantisation
// parameter, which the passes and the layer writers take as one-element
// vectors; against any operand of rank one or more, [1] broadcasts exactly
// as a scalar does. Against values of rank 0 it does not: a constant read
// only by nodes of rank 0 keeps rank 0, so that they do.
void widen_scalar_values(ModelGraph& graph) {
  const auto read_only_at_rank_zero = [&](const std::string& name) {
    const std::vector<std::string> readers = graph.successors(name);
    return !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const auto& r) {
      const Value* shape = graph.node(r).find("output_shape");
      const auto* extents = shape ? std::get_if<Ints>(shape) : nullptr;
      return extents && extents->empty();
    });
  };
  for (auto& [name, record] : graph.nodes()) {
    for (const char* key : {"np_tensor", "quant_scale", "zero_point"}) {
      Value* held = record->find(key);
      const Tensor* tensor = held ? std::get_if<Tensor>(held) : nullptr;
      if (!tensor || tensor->rank() != 0) continue;
      if (std::string_view(key) == "np_tensor" && read_only_at_rank_zero(name)) continue;
      record->set(key, tensor->reshape(Shape{1}));
      if (std::string_view(key) == "np_tensor" && record->output_shape().empty())
        record->set("output_shape", Ints{1});
    }
  }
}

}  // namespace

ImportResult ProtographLoader::run() {
  // The graph leaves the loader with the result, so a second run would start
  // from a half-empty loader.
  if (ran_) raise_value_error("this ProtographLoader has already run; a loader imports once");
  ran_ = true;
  for (const auto& output : onnx_graph().output()) output_names.push_back(output.name());
  generate_import_graph();
  import_inputs();
  import_constants();
  refuse_unsupported_operators();
  import_nodes();
  onnx_nodes = onnx_graph().input_size() + onnx_graph().initializer_size() +
               onnx_graph().node_size();
  print_line("ONNX model has " + std::to_string(onnx_nodes) + " nodes");
  orig_nodes = static_cast<std::int64_t>(nxgraph.node_count());
  print_line("Imported model has " + std::to_string(orig_nodes) + " nodes");
  check_outputs_have_nodes();
  refuse_channels_first_nhwc_inputs();
  widen_scalar_values(nxgraph);
  const std::string growth = clean_graph();
  opt_nodes = static_cast<std::int64_t>(nxgraph.node_count());
  print_line("Cleaned model has " + std::to_string(opt_nodes) + " nodes");
  if (!growth.empty()) print_line(growth);
  set_batch();
  return ImportResult{std::move(nxgraph), input_names, output_names};
}

void ProtographLoader::check_outputs_have_nodes() const {
  for (const auto& name : output_names) {
    if (nxgraph.has_node(name)) continue;
    std::string reason = "no node of the model makes it";
    for (const auto& node : onnx_graph().node()) {
      if (std::find(node.output().begin(), node.output().end(), name) == node.output().end())
        continue;
      reason = handlers().contains(node.op_type())
                   ? "its " + node.op_type() + " node made no node for it"
                   : "its producer, a " + node.op_type() + " node, is not supported";
      break;
    }
    throw Error(ErrorKind::value,
                source_label_ + ": model output '" + name + "' was not imported: " + reason,
                name);
  }
}

void ProtographLoader::find_subgraph_inputs() {
  const bool inputs_found = all_are_nodes(nxgraph, trim_input_names);
  if (!inputs_found)
    print_warning("Cannot find all provided subgraph input                names in the "
                  "graph, using model defaults.");
  const bool outputs_found = all_are_nodes(nxgraph, trim_output_names);
  if (!outputs_found)
    print_warning("Cannot find all provided subgraph output                names in the "
                  "graph, using model defaults.");
  if (!inputs_found) return;
  if (!trim_input_names.empty()) input_names = trim_input_names;
  static const std::set<std::string, std::less<>> kInputKeys{
      "op", "datatype", "format", "output_shape", "quant_scale", "zero_point", "quant_axis"};
  // A graph input that is also an initialiser holds the weight's value:
  // it stays a constant and is no model input.
  std::vector<std::string> inputs;
  for (const auto& name : input_names)
    if (!nxgraph.node(name).has("np_tensor")) inputs.push_back(name);
  input_names = inputs;
  for (const auto& name : input_names) {
    NodeAttributes& record = nxgraph.node(name);
    if (op_of(record) == ops::kExternal) continue;
    record.set("op", std::string(ops::kExternal));
    for (const auto& key : record.keys())
      if (!kInputKeys.count(key)) record.erase(key);
    nxgraph.remove_edges_from(nxgraph.in_edges(name));
  }
}

void ProtographLoader::prune_graph() {
  prune_to_outputs(nxgraph, output_names);
  // An input that no output depends on has no node left to name.
  std::vector<std::string> kept;
  for (const auto& name : input_names)
    if (nxgraph.has_node(name) && !contains(kept, name)) kept.push_back(name);
  input_names = std::move(kept);
}

void ProtographLoader::set_batch() {
  for (auto& [name, record] : nxgraph.nodes()) {
    Value& shape = record->at("output_shape");
    replace_first_unknown(std::get<Ints>(shape), batch);
    for (const char* key : {"begin", "end"}) {
      if (Value* bounds = record->find(key)) {
        if (auto* values = std::get_if<Ints>(bounds)) replace_first_unknown(*values, batch);
      }
    }
  }
}

}  // namespace bryndal
