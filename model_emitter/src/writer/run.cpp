// The export run: the fixed order of its steps and the dispatch of every node
// to its writer.

#include <algorithm>
#include <sstream>
#include <string_view>

#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
#include "bryndal/graph.h"
#include "bryndal/graph_shape_check.h"
#include "bryndal/operation_names.h"
#include "emitter_internal.h"
#include "memory_plan_internal.h"
#include "run_state.h"

namespace bryndal {
namespace {

// What the file will hold at least: the stored values of the nodes, which
// are copied as they are, the caller's constants, written as float32, and a
// few hundred bytes of tables per node.
std::size_t expected_file_size(const ModelDriver& driver, const ExporterOptions& options) {
  const ModelGraph& graph = driver.qz_nx_graph;
  std::size_t bytes = (std::size_t{64} << 10) + 512 * graph.node_count();
  for (const auto& [name, value] : driver.tensor_dict)
    if (graph.has_node(name)) bytes += value.nbytes();
  if (options.ext_constants)
    for (const auto& [name, value] : *options.ext_constants)
      bytes += 512 + static_cast<std::size_t>(value.size()) * sizeof(float);
  return bytes;
}

// Writers that fail on a key or a tensor say which one; the node is added here
// so that the message names what was being written.
Error with_node(const Error& error, const std::string& name) {
  const std::string what = error.message();
  if (what.find("'" + name + "'") != std::string::npos) return error;
  return Error(error.kind(), what + " (writing node '" + name + "')", name);
}

// A bound of a clip node as text: its one value, or what it is instead.
std::string bound_text(const ModelDriver& driver, const NodeAttributes& clip, const char* key) {
  const Value* ref = clip.find(key);
  if (!ref || !std::holds_alternative<NodeRef>(*ref)) return "an open bound";
  const std::string& bound = std::get<NodeRef>(*ref).name;
  const Tensor* value = nullptr;
  if (const auto it = driver.tensor_dict.find(bound); it != driver.tensor_dict.end())
    value = &it->second;
  if (!value) return "a value computed at run time";
  if (value->size() != 1) return std::to_string(value->size()) + " values";
  std::ostringstream text;
  text << value->item_double(0);
  return text.str();
}

// Why a cast or clip node cannot be written: no layer computes either, and
// its readers and outputs would have no producer in the file.
std::string without_layer_reason(const ModelDriver& driver, const std::string& name,
                                 const NodeAttributes& node) {
  const std::string op = node.op();
  if (op == ops::kClip) {
    const std::string low = bound_text(driver, node, "min");
    const std::string high = bound_text(driver, node, "max");
    const std::string clip = "Clip node '" + name + "': a clip to [" + low + ", " + high +
                             "] cannot be written: ";
    // No layer could take a bound that is no number: Clip(0, 6) is beside
    // the point.
    for (const auto& [bound, which] : {std::pair{low, "lower"}, std::pair{high, "upper"}})
      if (bound == "nan" || bound == "-nan")
        return clip + "its " + which + " bound is NaN, which is no value to clamp to";
    return clip + "clip has no layer, and only Clip(0, 6) becomes relu6";
  }
  const ModelGraph& graph = driver.qz_nx_graph;
  const Value* x = node.find("x");
  std::string from = "an unknown type";
  if (x && std::holds_alternative<NodeRef>(*x)) {
    const std::string& source = std::get<NodeRef>(*x).name;
    if (graph.has_node(source) && graph.node(source).has("datatype"))
      from = std::string(dtype_name(graph.node(source).datatype()));
  }
  const std::string to =
      node.has("datatype") ? std::string(dtype_name(node.datatype())) : "an unknown type";
  return "Cast node '" + name + "': a cast of values computed at run time from " + from +
         " to " + to + " cannot be written: cast has no layer";
}

// A node with an extent of 0 makes no values, and the file has no layer of
// no values; the planner would refuse it, and without a plan it is refused
// here too. A constant counts as a model output only: a layer that reads an
// empty constant is checked itself.
void refuse_empty_extents(const ModelDriver& driver, const std::vector<std::string>& order) {
  const ModelGraph& graph = driver.qz_nx_graph;
  for (const std::string& name : order) {
    const NodeAttributes& node = graph.node(name);
    const Value* shape_value = node.find("output_shape");
    const Ints* shape = shape_value ? std::get_if<Ints>(shape_value) : nullptr;
    if (!shape) continue;
    const bool output = std::find(driver.orig_outputs.begin(), driver.orig_outputs.end(), name) !=
                        driver.orig_outputs.end();
    if (node.has("op") && node.op() == ops::kConstant && !output) continue;
    for (std::size_t axis = 0; axis < shape->size(); ++axis) {
      const std::int64_t extent = (*shape)[axis];
      if (extent == 0 || extent < -1)
        raise_value_error(planner::bad_extent_text(name, *shape, axis), name);
    }
  }
}

// A constant of an element type the file has no data for (a folded
// comparison's truth values, float16, complex, text) would fail in the
// tensor writer in its own terms; it is refused here, before anything is
// planned, saying what the file can hold.
void refuse_unstorable_constants(const ModelDriver& driver, const std::vector<std::string>& order) {
  const ModelGraph& graph = driver.qz_nx_graph;
  for (const std::string& name : order) {
    const NodeAttributes& node = graph.node(name);
    if (!node.has("op") || node.op() != ops::kConstant) continue;
    const auto value = driver.tensor_dict.find(name);
    if (value == driver.tensor_dict.end() || find_type_flag(value->second.dtype())) continue;
    const bool output = std::find(driver.orig_outputs.begin(), driver.orig_outputs.end(), name) !=
                        driver.orig_outputs.end();
    const std::string type(dtype_name(value->second.dtype()));
    raise_value_error((output ? "model output '" + name + "' is a constant of " + type
                              : "constant '" + name + "' holds " + type) +
                          " values, which the model file cannot store (it stores int8, uint8, "
                          "int16, int32 and float32 data)",
                      name);
  }
}

}  // namespace

// Nodes without a writer are skipped with a warning. A cast or a clip that a
// written layer reads, or that is a model output, would leave the file without
// its producer, so the conversion stops at it before anything is planned or
// written. A plug-in writer for either is used like any other.
void BryndalExporter::refuse_needed_nodes_without_writer(const std::vector<std::string>& order) {
  const ModelGraph& graph = graph_.qz_nx_graph;
  for (const std::string& name : order) {
    const NodeAttributes& node = graph.node(name);
    if (!node.has("op")) continue;
    const std::string op = node.op();
    if (op != ops::kCast && op != ops::kClip) continue;
    const bool needed = graph.out_degree(name) != 0 ||
                        std::find(graph_.orig_outputs.begin(), graph_.orig_outputs.end(), name) !=
                            graph_.orig_outputs.end();
    if (!needed || find_writer(op)) continue;
    const std::string label = graph_.source_label.empty() ? "" : graph_.source_label + ": ";
    throw Error(ErrorKind::unsupported, label + without_layer_reason(graph_, name, node), name);
  }
}

// A file without layers or outputs would load and compute nothing; the host
// writes no file when this fails. Nodes are counted before planning, layers
// (and outputs) after writing, so that a writer's own error comes first.
void BryndalExporter::require_layers_and_outputs(std::size_t count, const char* what) const {
  if (count == 0)
    raise_value_error("model '" + name_ + "' has no " + what + " to write; no model file is made",
                      name_);
  if (std::string_view(what) == "layers" && graph_.orig_outputs.empty())
    raise_value_error("model '" + name_ + "' has no outputs; no model file is made", name_);
}

FileBytes BryndalExporter::run(std::optional<PendingMemoryMap>* map_picture) {
  const ConversionScope scope(options_.context);
  plan_figures_.reset();
  graph_.optimize();
  // The last step that adds nodes or edges: everything after it sees the
  // graph that is written.
  if (!options_.copy_layers.empty()) add_copy();
  validate_model();
  // The importers refuse models whose shapes disagree, so a layer that does
  // not fit its operands now was broken by a pass: nothing is written. A
  // plug-in's op means what the plug-in makes of it.
  check_layer_shapes(graph_.qz_nx_graph,
                     [this](std::string_view op) { return !written_by_plugin(std::string(op)); });
  RunState state(expected_file_size(graph_, options_),
                 !(options_.release_constants && user_ops_.empty()));
  if (options_.svm) {
    state.svm_head = emitter::read_svm_head(*options_.svm);
    // Refused before anything is planned or written: the head needs one
    // output to read and names of its own.
    emitter::svm_input_node(graph_);
    emitter::require_svm_features(graph_, *state.svm_head);
    emitter::require_free_svm_names(
        [&](const std::string& name) { return graph_.qz_nx_graph.has_node(name); });
  }
  // One order for planning and writing: the planner's steps are the layers
  // as the runtime meets them in the file.
  const std::vector<std::string> order = topological_sort(graph_.qz_nx_graph);
  require_layers_and_outputs(order.size(), "nodes");
  refuse_needed_nodes_without_writer(order);
  refuse_empty_extents(graph_, order);
  refuse_unstorable_constants(graph_, order);
  state.layers.reserve(order.size());
  state.layers_map.reserve(order.size());
  if (options_.mem_map) {
    // The head's layers are not planned: none of them carries a block, and
    // the block count is the network's.
    PendingMemoryMap picture;
    PlanFigures figures;
    state.block_count = emitter::checked_uint32(
        memory_map(graph_.qz_nx_graph, order, kBlockSize, options_.opt_map, options_.save_map,
                   options_.save_layers, &picture, &figures),
        "block count", name_);
    plan_figures_ = figures;
    if (options_.save_map) {
      picture.created = options_.created_files;
      state.map_picture = std::move(picture);
    }
  }
  apply_alternative_names(state);
  write_external_constants(state);
  write_graph_layers(state, order);
  require_layers_and_outputs(state.layers.size(), "layers");
  if (options_.svm) write_svm_layers(state);
  FileBytes bytes = finish_model(state);
  // Drawn last, so that a conversion that fails leaves no picture behind.
  if (map_picture)
    *map_picture = std::move(state.map_picture);
  else if (state.map_picture)
    state.map_picture->save();
  return bytes;
}

// The order is Kahn's with every source node first: graph inputs and
// constants, and so every copy target, come before any node that has
// producers, which puts each copy node after both of its operands.
void BryndalExporter::write_graph_layers(RunState& state, const std::vector<std::string>& order) {
  ModelGraph& graph = graph_.qz_nx_graph;
  for (const std::string& name : order) {
    check_stopped();
    NodeAttributes& node = graph.node(name);
    if (!node.has("op")) raise_lookup_error("node '" + name + "' has no op", name);
    const std::string op = node.op();
    LayerWriter writer = find_writer(op);
    if (!writer) {
      print_warning("unsupported op " + op);
      continue;
    }
    AltName alt_name;
    if (auto it = state.rename_map.find(name); it != state.rename_map.end())
      alt_name = it->second;
    LayerOffset layer;
    try {
      layer = writer(state.builder, graph_, state.layers_map, name, node, alt_name);
    } catch (const Error& error) {
      // A writer names the operand it found without a layer; the reason
      // then names that operand's operation.
      const std::string& operand = error.subject();
      std::string message = error.message();
      const std::size_t unknown = message.find(emitter::kProducerWithoutLayer);
      if (error.kind() == ErrorKind::lookup && unknown != std::string::npos &&
          graph.has_node(operand) && !state.layers_map.count(operand))
        throw Error(ErrorKind::lookup,
                    message.replace(unknown, emitter::kProducerWithoutLayer.size(),
                                    emitter::unwritten_reason(graph_, operand,
                                                              [this](const std::string& kind) {
                                                                return bool(find_writer(kind));
                                                              })),
                    operand);
      throw with_node(error, name);
    }
    // A null offset in the layer vector would point the reader at the
    // buffer's start: a corrupt file rather than an error.
    if (layer.IsNull())
      raise_value_error("the writer of node '" + name + "' (op " + op + ") returned no layer", name);
    state.append(name, layer);
  }
}

// The head goes through export_svm, which writes the head this run read
// rather than reading the directory again. The model's input and
// output lists stay those of the graph.
void BryndalExporter::write_svm_layers(RunState& state) {
  // Alternative names are borne only once the model table is written, so
  // they are checked here besides the written layers.
  emitter::require_free_svm_names(
      [&](const std::string& name) { return state.layer_name_taken(name); });
  struct Reading {
    const emitter::SvmHead*& head;
    ~Reading() { head = nullptr; }
  } reading{run_svm_head_};
  run_svm_head_ = state.svm_head ? &*state.svm_head : nullptr;
  export_svm(state.builder, graph_, state.layers_map, state.layers, *options_.svm);
}

}  // namespace bryndal
