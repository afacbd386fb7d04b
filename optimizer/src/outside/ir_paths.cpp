// The PyTorch, MMdnn, MXNet and Caffe paths: each obtains the path prefix of
// an IR graph file and IR weights file and leaves an IR loader on it.

#include <filesystem>
#include <system_error>
#include <variant>

#include "bryndal/error.h"
#include "bryndal/irgraph_loader.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "outside_support.h"

namespace bryndal {
namespace fs = std::filesystem;
namespace outside_ir_paths_cpp {

// Picks the IR plugins out of user_ops. The any_cast matches the exact type, so an entry holding
// anything else, even a shared_ptr to a non-const IrPlugin, is skipped without an error.
std::unique_ptr<Importer> make_ir_importer(const std::string& graph_prefix,
                                           const std::vector<std::int64_t>& default_shape,
                                           const std::vector<std::any>& user_ops) {
  IrPluginList plugins;
  for (const std::any& plugin : user_ops)
    if (const auto* ir_plugin = std::any_cast<std::shared_ptr<const IrPlugin>>(&plugin))
      plugins.push_back(*ir_plugin);
  // The IR importer's module (with protobuf) is opened only for IR models.
  const auto make = importer_entry<decltype(bryndal_irgraph_importer)>(
      "irgraph_loader", "bryndal_irgraph_importer", ImportRoute::mmdnn, graph_prefix);
  return make(graph_prefix, default_shape, plugins);
}

// The error_code overload makes a missing or unreachable path read as false instead of throwing.
bool is_regular_file(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

constexpr std::string_view kTorchMissing =
    "torch module not found, please install PyTorch 0.4 by running pip install torch===0.4.0 "
    "torchvision===0.2.1 -f https://download.pytorch.org/whl/torch_stable.html if that does not "
    "work consult PyTorch's instructions: https://pytorch.org/get-started/locally/";
constexpr std::string_view kMxnetMissing =
    "mxnet module not found, please install mxnet by using 'pip install mxnet'";
constexpr std::string_view kCaffeMissing =
    "caffe module not found, please install caffe. Consult "
    "https://caffe.berkeleyvision.org/installation.html for help.";
// For a torch that was found with the wrong version; kTorchMissing covers one that was not found
// at all.
constexpr std::string_view kTorchVersion =
    "MMdnn only supports PyTorch 0.4.0. Please downgrade pytorch to version 0.4.0 and "
    "torchvision to 0.2.1";
constexpr std::string_view kNoWeights = "Warning! No weights were found. Converting without weights.";

// Loads the framework only to prove it is there; returns its version text.
std::string load_framework(const OutsideComponents& outside, const std::string& module,
                           std::string_view missing, const std::string& model) {
  // The probe itself may be absent from the component set, which is a different failure from a
  // probe that runs and does not find the module.
  FrameworkProbe& probe = outside::require(outside.frameworks, "a way to load " + module,
                                           module, model, "install it and try again");
  const FrameworkProbe::Loaded loaded = probe.load(module);
  if (!loaded.found) throw Error(ErrorKind::unsupported, std::string(missing), model);
  return loaded.version;
}

// A converter's pair of files, which must be exactly two.
std::pair<std::string, std::string> file_pair(std::vector<std::string> files,
                                              std::string_view function, const std::string& model) {
  // Callers unpack the result by position, so a list of any other length is refused here before an
  // element is read. The files are held by value, which lets both names be moved out.
  if (files.size() != 2)
    raise_value_error(std::string(function) + " of " + model + " gave " +
                          std::to_string(files.size()) + " files where two were expected",
                      model);
  return {std::move(files[0]), std::move(files[1])};
}

// Registry entries for the routes whose import path is a driver method:
// the method leaves its importer on the driver, and the entry hands it on.
template <auto Method>
ImporterFactory ir_path_entry() {
  // Method is a template argument, so the lambda captures nothing and one template serves each of
  // the four IR routes. The model must hold a string: std::get throws std::bad_variant_access for
  // any other alternative.
  return [](const ModelInput& model, const OptimizerOptions& options, BryndalOptimizer& driver) {
    (driver.*Method)(std::get<std::string>(model), options.user_ops);
    // Moved out, so ownership passes to the caller of the entry and the driver does not keep the
    // importer.
    return std::move(driver.importer);
  };
}

}  // namespace outside_ir_paths_cpp

namespace oip = outside_ir_paths_cpp;

// The framework and its version are checked before any directory is made or conversion started, so
// an unsuitable installation fails early.
void BryndalOptimizer::import_pytorch_model(const std::string& filename,
                                            const std::vector<std::any>& user_ops) {
  // The version is compared as plain text, so "0.4.1" is refused, and so is "0.4.0" with any
  // suffix.
  const std::string version = oip::load_framework(outside_, "torch", oip::kTorchMissing, filename);
  // An exact pin: the converter reads the model format of that release only.
  if (version != "0.4.0") throw Error(ErrorKind::assertion, std::string(oip::kTorchVersion), filename);
  IrUtilities& utils = outside::require(outside_.ir_utilities, "the IR utilities", "PyTorch",
                                        filename, "convert the model to MMdnn IR first");
  // Must be declared before the importer is built and stay in scope until then, because prefix
  // points into this directory and its destructor deletes the files.
  outside::PrivateTempDirectory output;
  const std::string prefix = utils.convert_to_mmdnn(default_shape, "pytorch", filename, "", output.path());
  // The loader reads both files as it is built, so the directory can go.
  importer = oip::make_ir_importer(prefix, default_shape, user_ops);
}

void BryndalOptimizer::import_mxnet_model(const std::string& filename,
                                          const std::vector<std::any>& user_ops) {
  // The returned version is ignored: unlike PyTorch, MXNet only has to be present.
  oip::load_framework(outside_, "mxnet", oip::kMxnetMissing, filename);
  IrUtilities& utils = outside::require(outside_.ir_utilities, "the IR utilities", "MXNet",
                                        filename, "convert the model to MMdnn IR first");
  // get_mxnet_model gives the parameters first and the network second, the reverse of what
  // convert_to_mmdnn takes. For filename "model" with checkpoints 0009 and 0010, the built-in
  // utilities give ./model-0010.params and model-symbol.json.
  const auto [params_file, json_file] =
      oip::file_pair(utils.get_mxnet_model(filename), "get_mxnet_model", filename);
  // Created only after the input files are known, so a model without a parameter file fails before
  // a directory exists.
  outside::PrivateTempDirectory output;
  // The network file goes first, as for every framework.
  const std::string prefix =
      utils.convert_to_mmdnn(default_shape, "mxnet", json_file, params_file, output.path());
  importer = oip::make_ir_importer(prefix, default_shape, user_ops);
}

void BryndalOptimizer::import_caffe_model(const std::string& filename,
                                          const std::vector<std::any>& user_ops) {
  // As with MXNet, any version will do.
  oip::load_framework(outside_, "caffe", oip::kCaffeMissing, filename);
  IrUtilities& utils = outside::require(outside_.ir_utilities, "the IR utilities", "Caffe",
                                        filename, "convert the model to MMdnn IR first");
  // Here the network description already comes first, so the pair goes to the converter in the
  // order it was returned. The built-in utilities only append the two extensions and do not check
  // that the files exist.
  const auto [proto_file, caffe_model_file] =
      oip::file_pair(utils.get_caffe_model(filename), "get_caffe_model", filename);
  outside::PrivateTempDirectory output;
  const std::string prefix =
      utils.convert_to_mmdnn(default_shape, "caffe", proto_file, caffe_model_file, output.path());
  // The importer is assigned as the last step, so a failed conversion leaves whatever the driver
  // held before.
  importer = oip::make_ir_importer(prefix, default_shape, user_ops);
}

// The model is already in IR form, so this path loads no framework, converts nothing and needs no
// temporary directory; the loader works on the user's own files.
void BryndalOptimizer::import_mmdnn_model(const std::string& filename,
                                          const std::vector<std::any>& user_ops) {
  IrUtilities& utils = outside::require(outside_.ir_utilities, "the IR utilities", "MMdnn IR",
                                        filename, "give the path prefix of its .pb and .npy files");
  // The rest of the method uses this prefix, not filename, and adds the .pb and .npy endings to
  // it.
  const std::string prefix = utils.get_mmdnn_model(filename);
  // The format test also accepts a JSON graph beside the weights, which the
  // IR loader does not read.
  if (!oip::is_regular_file(prefix + ".pb"))
    throw Error(ErrorKind::unsupported,
                "Cannot convert " + prefix + ": MMdnn IR import of a JSON graph is not available "
                    "in this version (it reads the graph file " + prefix + ".pb)",
                prefix);
  // Missing weights bring only a warning, while a missing graph is an error. The graph is tested
  // first, so the warning is not printed for a model that is about to be refused.
  if (!oip::is_regular_file(prefix + ".npy")) print_line(oip::kNoWeights);
  importer = oip::make_ir_importer(prefix, default_shape, user_ops);
}

// Ties each import route to a factory that calls a driver method and returns the importer left
// behind. The four IR routes share ir_path_entry because their methods have the same two
// parameters; the TensorFlow family takes more options and gets a lambda for each.
void add_outside_import_paths(ImporterRegistry& registry) {
  registry.set(ImportRoute::pytorch, oip::ir_path_entry<&BryndalOptimizer::import_pytorch_model>());
  registry.set(ImportRoute::mmdnn, oip::ir_path_entry<&BryndalOptimizer::import_mmdnn_model>());
  registry.set(ImportRoute::mxnet, oip::ir_path_entry<&BryndalOptimizer::import_mxnet_model>());
  registry.set(ImportRoute::caffe, oip::ir_path_entry<&BryndalOptimizer::import_caffe_model>());
  // These lambdas keep the same contract as ir_path_entry: the model must hold a string, and the
  // importer is moved off the driver once the method returns.
  registry.set(ImportRoute::keras, [](const ModelInput& model, const OptimizerOptions& o,
                                      BryndalOptimizer& driver) {
    driver.import_keras_model(std::get<std::string>(model), o.quantize, o.subgraph_names,
                              o.samples, o.num_samples, o.model_input_type, o.quant_norm);
    return std::move(driver.importer);
  });
  // Passes the same options as the Keras route, in the same order; only the driver method differs.
  registry.set(ImportRoute::saved_model, [](const ModelInput& model, const OptimizerOptions& o,
                                            BryndalOptimizer& driver) {
    driver.import_saved_model(std::get<std::string>(model), o.quantize, o.subgraph_names,
                              o.samples, o.num_samples, o.model_input_type, o.quant_norm);
    return std::move(driver.importer);
  });
  // The only one of the three TensorFlow family routes that also hands user_ops on; the Keras and
  // saved model entries do not pass them.
  registry.set(ImportRoute::tf_1_x, [](const ModelInput& model, const OptimizerOptions& o,
                                       BryndalOptimizer& driver) {
    driver.import_tf_1_x_model(std::get<std::string>(model), o.quantize, o.subgraph_names,
                               o.samples, o.num_samples, o.model_input_type, o.quant_norm,
                               o.user_ops);
    return std::move(driver.importer);
  });
}

}  // namespace bryndal
