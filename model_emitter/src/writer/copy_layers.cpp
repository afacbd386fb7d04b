// Copy layers: a model writes the output of one node, the source, into the
// state of another, the target, which becomes a zero-initialised variable.

#include <algorithm>

#include "bryndal/byte_moving_layers.h"
#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/layer_types.h"
#include "bryndal/model_emitter.h"
#include "bryndal/operation_names.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

std::string copy_refusal(const std::string& name, const char* reason) {
  return "Unable to add copy for " + name + ", " + reason;
}

const std::string& op_of(const ModelGraph& graph, const std::string& name) {
  const NodeAttributes& node = graph.node(name);
  if (!node.has("op")) raise_lookup_error("node '" + name + "' has no op", name);
  return node.op();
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
  for (const auto& [source, target] : options_.copy_layers) {
    // Every check comes before the first change, so a refused pair leaves
    // the graph, tensor_dict and save_layers as they were.
    if (!graph.has_node(source)) {
      print_line(copy_refusal(source, "it does not exist in the graph"));
      continue;
    }
    if (!graph.has_node(target)) {
      print_line(copy_refusal(target, "it does not exist in the graph"));
      continue;
    }
    const std::string& target_op = op_of(graph, target);
    if (target_op != ops::kConstant && target_op != ops::kExternal) {
      print_line(copy_refusal(target, "target is not a constant or external"));
      continue;
    }
    const Ints shape = emitter::required_output_shape(source, graph.node(source));
    if (shape != emitter::required_output_shape(target, graph.node(target))) {
      print_line(copy_refusal(source, "shape mistmatch"));
      continue;
    }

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
