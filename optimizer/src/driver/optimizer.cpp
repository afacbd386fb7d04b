#include "bryndal/optimizer.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "bryndal/error.h"
#include "bryndal/graph_edit.h"

namespace bryndal {
namespace {

const std::vector<std::int64_t> kDefaultShape = {1, 224, 224, 3};
const std::vector<std::string> kDefaultSkipOptimizations = {"conv_mul4"};

// A record's `np_tensor` as a Tensor. Import code normally stores a Tensor;
// plain numbers and integer lists become tensors as an array library would
// make them.
Tensor tensor_from_value(Value value, const std::string& node) {
  if (auto* tensor = std::get_if<Tensor>(&value)) return std::move(*tensor);
  if (auto* flag = std::get_if<bool>(&value)) return Tensor::scalar<bool>(*flag);
  if (auto* integer = std::get_if<std::int64_t>(&value))
    return Tensor::scalar<std::int64_t>(*integer);
  if (auto* number = std::get_if<double>(&value)) return Tensor::scalar<double>(*number);
  if (auto* text = std::get_if<std::string>(&value)) return Tensor::from_strings({*text}, {});
  if (auto* ints = std::get_if<Ints>(&value)) {
    const auto count = static_cast<std::int64_t>(ints->size());
    return Tensor::from_vector<std::int64_t>(std::move(*ints), {count});
  }
  raise_value_error(
      "node '" + node + "': np_tensor holds " + describe(value) + ", which is not array data",
      node);
}

// A damaged file, or one whose every operator is unsupported, can import as
// an empty graph; written out, it would be a model file that computes
// nothing, so it is refused here, naming the file. (A graph that lost its
// outputs is the exporter's to refuse: tests and hosts inspect such drivers.)
void require_imported_nodes(const ModelGraph& graph, const ModelInput& model) {
  if (graph.node_count() > 0) return;
  const std::string* path = std::get_if<std::string>(&model);
  raise_value_error((path ? "'" + *path + "'" : std::string("model bytes")) +
                        ": the imported model has no nodes; nothing was converted",
                    path ? *path : std::string());
}

}  // namespace

const std::vector<std::string>& default_skip_optimizations() { return kDefaultSkipOptimizations; }

OutsideSettings outside_settings(const OptimizerOptions& options) {
  return OutsideSettings{options.python_executable, options.allow_model_code,
                         options.default_shape, options.tensorflow_processes};
}

BryndalOptimizer::BryndalOptimizer(ModelInput filename, OptimizerOptions options, DriverSetup setup)
    : importers_(std::move(setup.importers)),
      passes_(std::move(setup.passes)),
      outside_(std::move(setup.outside)),
      context_(options.context) {
  const ConversionScope scope(context_);
  set_import_options(options);
  if (outside_.settings) *outside_.settings = outside_settings(options);
  if (options.created_files) {
    created_files_ = options.created_files;
  } else {
    own_created_files_ = std::make_unique<CreatedFiles>();
    created_files_ = own_created_files_.get();
  }
  // What the archive extraction makes stays only when the model imports.
  const CreatedFiles::Mark before_extraction = created_files_->mark();
  try {
    construct(filename, options);
  } catch (...) {
    created_files_->remove_since(before_extraction);
    throw;
  }
}

void BryndalOptimizer::construct(const ModelInput& filename, const OptimizerOptions& options) {
  ModelInput model = clean_filename(filename);
  // The importers name the model so in their messages; the exporter names it
  // the same way.
  if (const auto* path = std::get_if<std::string>(&model))
    source_label = "'" + *path + "'";
  else
    source_label = "model bytes";
  // Only a path or model bytes can reach here, so the one kind to refuse is
  // an empty byte handle. Bytes never need a graph-definition framework.
  if (const auto* bytes = std::get_if<ModelBytes>(&model); bytes && !*bytes)
    raise_value_error(
        "filename parameter must be a string, GraphDef, or TFLite flatbuffer: null byte buffer");
  if (const auto* graph = std::get_if<GraphDefinition>(&model); graph && !graph->serialized)
    raise_value_error(
        "filename parameter must be a string, GraphDef, or TFLite flatbuffer: null graph "
        "definition");

  get_importer(model, options);
  const auto* path = std::get_if<std::string>(&model);
  std::error_code not_found;
  if (!importer && path && std::filesystem::is_directory(*path, not_found))
    raise_value_error(
        "the directory holds no model the converter reads: no saved_model.pb (a SavedModel) "
        "and no IR graph (a .pb or .json graph with its .npy weights)",
        *path);
  if (!importer)
    raise_value_error(
        "Incorrect model format or file not found (If using SavedModel, please specify directory)",
        std::holds_alternative<std::string>(model) ? std::get<std::string>(model) : std::string());

  take_import(importer->run());
  require_imported_nodes(qz_nx_graph, model);
  set_options(options);
}

BryndalOptimizer::BryndalOptimizer(ImportResult imported, TensorDict tensors,
                                   OptimizerOptions options, DriverSetup setup)
    : importers_(std::move(setup.importers)),
      passes_(std::move(setup.passes)),
      outside_(std::move(setup.outside)),
      context_(options.context) {
  set_import_options(options);
  take_import(std::move(imported));
  for (auto& [name, tensor] : tensors) tensor_dict.insert_or_assign(name, std::move(tensor));
  set_options(options);
}

// The options an importer reads while it runs.
void BryndalOptimizer::set_import_options(const OptimizerOptions& options) {
  in_format = "nhwc";
  default_shape = options.default_shape ? *options.default_shape : kDefaultShape;
  quantize = options.quantize;
  input_type = options.input_type;
  output_type = options.output_type;
  onnx_input_format = options.onnx_input_format;
}

void BryndalOptimizer::take_import(ImportResult imported) {
  qz_nx_graph = std::move(imported.graph);
  orig_inputs = std::move(imported.inputs);
  orig_outputs = std::move(imported.outputs);
  labels.clear();
  tensor_dict.clear();
  populate_tensors();
}

void BryndalOptimizer::set_options(const OptimizerOptions& options) {
  optimized = false;
  skip_optimizations =
      options.skip_optimizations ? *options.skip_optimizations : kDefaultSkipOptimizations;
  panel_shuffle = options.panel_shuffle;
  relabeled_names.clear();
  quant_tensor = options.quant_tensor;
  force_quant_tensor = options.force_quant_tensor;
  quant_channel = options.quant_channel;
  activation_datatype = options.activation_datatype;
  transpose_conv_filter_datatype = options.transpose_conv_filter_datatype;
}

void BryndalOptimizer::populate_tensors() {
  for (auto& [name, record] : qz_nx_graph.nodes()) {
    Value* held = record->find("np_tensor");
    if (!held) continue;
    tensor_dict.insert_or_assign(name, tensor_from_value(std::move(*held), name));
    record->erase("np_tensor");
  }
}

void BryndalOptimizer::optimize() {
  if (optimized) return;
  const ConversionScope scope(context_);
  optimize_network();
  optimized = true;
}

void BryndalOptimizer::rewire_out_edges(const std::string& previous_node,
                                        const std::string& new_node) {
  bryndal::rewire_out_edges(qz_nx_graph, previous_node, new_node);
}

}  // namespace bryndal
