// Copy layers: a model writes the output of one node, the source, into the
// state of another, the target, which becomes a zero-initialised variable.

#include <algorithm>
#include <utility>

#include "bryndal/byte_moving_layers.h"
#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/layer_types.h"
#include "bryndal/model_emitter.h"
#include "bryndal/operation_names.h"
#include "bryndal/tensor.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

// A pair that cannot be copied ends the conversion: a caller who asked for
// the copy must not get a file without it.
[[noreturn]] void refuse_copy(const std::pair<std::string, std::string>& pair,
                              const std::string& name, const char* reason,
                              const std::string& detail) {
  raise_value_error("Unable to add copy for " + name + ", " + reason + " (the copy of '" +
                        pair.first + "' into '" + pair.second + "'): " + detail,
                    name);
}

const std::string& op_of(const ModelGraph& graph, const std::string& name) {
  const NodeAttributes& node = graph.node(name);
  if (!node.has("op")) raise_lookup_error("node '" + name + "' has no op", name);
  return node.op();
}

// Whether a copy of `source` (or of its requantised form) into `target` is
// in the graph already: a pair given twice, or an exporter run again.
bool copy_made(const ModelGraph& graph, const std::string& source, const std::string& target) {
  for (const auto& [name, node] : graph.nodes()) {
    if (!node->has("op") || node->op() != ops::kCopy || node->ref("target") != target) continue;
    const std::string& input = node->ref("input");
    if (input == source) return true;
    const std::vector<std::string> before = graph.predecessors(input);
    if (before.size() == 1 && before.front() == source && graph.node(input).has("op") &&
        graph.node(input).op() == ops::kQuant)
      return true;
  }
  return false;
}

}  // namespace

// The name "bd_<source>_copy" when it is free. A second copy from the same
// source, or a model node that happens to bear that name, must not have its
// record overwritten, so a taken name gets the first free numbered one.
std::string BryndalExporter::free_copy_name(const std::string& source) const {
  const std::string base = "bd_" + source + "_copy";
  std::string candidate = base;
  for (std::size_t n = 1; graph_.qz_nx_graph.has_node(candidate); ++n)
    candidate = base + "_" + std::to_string(n);
  return candidate;
}

void BryndalExporter::add_copy() {
  ModelGraph& graph = graph_.qz_nx_graph;
  constexpr const char* kNamesALayer = "each of the pair must name a layer of the converted model";
  for (const auto& pair : options_.copy_layers) {
    const auto& [source, target] = pair;
    // Every check comes before the first change, so a refused pair leaves
    // the graph, tensor_dict and save_layers as they were.
    if (!graph.has_node(source))
      refuse_copy(pair, source, "it does not exist in the graph", kNamesALayer);
    if (!graph.has_node(target))
      refuse_copy(pair, target, "it does not exist in the graph", kNamesALayer);
    const std::string& target_op = op_of(graph, target);
    if (target_op == ops::kVariable && copy_made(graph, source, target)) continue;
    if (target_op != ops::kConstant && target_op != ops::kExternal)
      refuse_copy(pair, target, "target is not a constant or external",
                  "the target must be a graph input or a constant, which the copy makes a "
                  "variable");
    const Ints shape = emitter::required_output_shape(source, graph.node(source));
    const Ints target_shape = emitter::required_output_shape(target, graph.node(target));
    if (shape != target_shape)
      refuse_copy(pair, source, "shape mistmatch",
                  "the source is " + shape_to_string(shape) + " and the target " +
                      shape_to_string(target_shape) + ", and a copy needs a target of the "
                      "source's shape");

    NodeAttributes& target_node = graph.node(target);
    target_node.set("op", std::string(ops::kVariable));
    // The zeros take the target's own element type: the layer declares that
    // type, and data of another type would be misread by the runtime.
    const DType type = target_node.has_value("datatype") ? target_node.datatype() : DType::float32;
    graph_.tensor_dict.insert_or_assign(target, Tensor::zeros(type, shape));
    auto& saved = options_.save_layers;
    if (std::find(saved.begin(), saved.end(), target) == saved.end()) saved.push_back(target);

    // The copy moves bytes into the target's buffer, which its readers read
    // in the target's form: a source quantised otherwise is requantised
    // into that form first, so the target holds the source's real values.
    std::string copied = source;
    const NodeAttributes& from = graph.node(source);
    if (quantised_integer(from) && quantised_integer(target_node) &&
        !stored_alike(from, target_node)) {
      const Value copied_shape = shape;
      copied = add_made_node(graph_, source + "_bd_requant",
                             requantising_quant(source, target_node, &copied_shape), {source});
    }

    const std::string copy_name = free_copy_name(source);
    graph.add_node(copy_name, NodeAttributes{{"op", std::string(ops::kCopy)},
                                             {"input", NodeRef{copied}},
                                             {"target", NodeRef{target}},
                                             {"output_shape", shape}});
    graph.add_edge(copied, copy_name);
  }
}

// Written directly rather than through generate_layer: a copy has no
// datatype, quantisation or parameters of its own.
LayerOffset BryndalExporter::export_copy(BetterBuilder& builder, ModelDriver&,
                                         const LayersMap& layers, const std::string& name,
                                         NodeAttributes& node, const AltName& alt_name) {
  const auto name_offset = layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  const std::uint32_t source = operand_indices(layers, name, node, {"input"}).front();
  const std::uint32_t target = operand_indices(layers, name, node, {"target"}).front();
  // The runtime reads the destination first.
  const auto inputs = index_vector(builder, {target, source});
  return emitter::plain_layer(builder, layer_type(ops::kCopy), name_offset, shape, inputs, name,
                              node);
}

}  // namespace bryndal
