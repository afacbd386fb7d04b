/*
 * Picks the importer for a model and builds it. The input is mapped to a route by its kind, its
 * path's ending or the files found at the path; the route's factory is then looked up in a
 * registry and called, and the finished importer is stored in the driver. The ONNX and IR code is
 * reached through entry points looked up by name in separate modules, while the TensorFlow Lite
 * loader is called directly. A route without a factory, or an entry point that cannot be found,
 * ends in the same kind of "unsupported" error.
 */
#include "bryndal/option_names.h"
#include "bryndal/importer_choice.h"

#include <filesystem>
#include <system_error>
#include <variant>

#include "bryndal/error.h"
#include "bryndal/flatgraph_loader.h"
#include "bryndal/optimizer.h"
#include "bryndal/irgraph_loader.h"
#include "bryndal/protograph_loader.h"
#include "bryndal/shared_library.h"
#include "bryndal/vyn_utils.h"

namespace bryndal {
namespace fs = std::filesystem;
namespace {

struct RouteFormat {
  ImportRoute route;
  std::string_view format;
};

// Routes are matched by value, so the order of the rows carries no meaning. A route without a row
// is reported as "unknown" in messages.
constexpr RouteFormat kRouteFormats[] = {
    {ImportRoute::binary, "in-memory model"},
    {ImportRoute::keras, "Keras"},
    {ImportRoute::saved_model, "TensorFlow SavedModel and model hub"},
    {ImportRoute::vyn, "VYN model file"},
    {ImportRoute::tf_1_x, "frozen TensorFlow 1.x graph"},
    {ImportRoute::tflite, "TensorFlow Lite"},
    {ImportRoute::onnx, "ONNX"},
    {ImportRoute::pytorch, "PyTorch"},
    {ImportRoute::nnef, "NNEF"},
    {ImportRoute::mmdnn, "MMdnn IR"},
    {ImportRoute::mxnet, "MXNet"},
    {ImportRoute::caffe, "Caffe"},
};

// The three files that together mark a Keras SavedModel directory; all must
// be there, and the test stops at the first that is missing.
constexpr std::string_view kKerasFiles[] = {"fingerprint.pb", "keras_metadata.pb",
                                            "saved_model.pb"};

// The error_code overload keeps the test from throwing: a path that cannot be examined, or that is
// a plain file, counts as not having the files.
bool has_keras_files(const std::string& path) {
  for (std::string_view name : kKerasFiles) {
    std::error_code error;
    if (!fs::exists(fs::path(path) / name, error)) return false;
  }
  return true;
}

// The unnamed driver parameter is not used, but it keeps the signature the registry's factories
// share.
std::unique_ptr<Importer> make_flatgraph_loader(const ModelInput& model,
                                                const OptimizerOptions& options,
                                                BryndalOptimizer&) {
  // Only the subgraph cut is the driver's to give; layout tag and batch keep
  // the loader's own defaults.
  return std::make_unique<LoaderImporter<FlatgraphLoader>>(
      std::make_unique<FlatgraphLoader>(model, "none", 1, options.subgraph_names));
}

std::string model_label(const ModelInput& model) {
  const auto* path = std::get_if<std::string>(&model);
  return path ? *path : "model bytes";
}

// Model "a.pth" on the PyTorch route with an empty `why` gives "Cannot convert a.pth: PyTorch
// import is not available in this version"; a non-empty `why` is added in parentheses.
[[noreturn]] void refuse_route(ImportRoute route, const std::string& label,
                               const std::string& why) {
  throw Error(ErrorKind::unsupported,
              "Cannot convert " + label + ": " + std::string(format_name(route)) +
                  " import is not available in this version" + (why.empty() ? "" : " (" + why + ")"),
              label);
}

// Reads the driver's default_shape at the time of the call, so it must be set before the importer
// is chosen.
std::unique_ptr<Importer> make_protograph_loader(const ModelInput& model,
                                                 const OptimizerOptions& options,
                                                 BryndalOptimizer& driver) {
  const auto make = importer_entry<decltype(bryndal_protograph_importer)>(
      "protograph_loader", "bryndal_protograph_importer", ImportRoute::onnx, model_label(model));
  // The batch keeps the loader's default of 1.
  return make(model, options.onnx_input_format, 1, driver.default_shape, options.subgraph_names,
              options.model_input_type);
}

// Bytes in memory carry no file name: an ONNX model is told apart from a
// TensorFlow Lite one by its content.
std::unique_ptr<Importer> make_binary_loader(const ModelInput& model,
                                             const OptimizerOptions& options,
                                             BryndalOptimizer& driver) {
  // A graph definition is imported by the driver itself, which leaves the result in its own
  // `importer`. It is moved out here so that this factory returns ownership like the others, and
  // get_importer puts it back.
  if (std::holds_alternative<GraphDefinition>(model)) {
    driver.import_binary_model(model, options.subgraph_names, options.user_ops);
    return std::move(driver.importer);
  }
  const auto* bytes = std::get_if<ModelBytes>(&model);
  // The pointer is tested before it is dereferenced for the content probe. Null bytes skip the
  // probe and go to the TensorFlow Lite loader, as does content that does not look like ONNX.
  if (bytes && *bytes &&
      importer_entry<decltype(bryndal_protograph_looks_like_onnx)>(
          "protograph_loader", "bryndal_protograph_looks_like_onnx", ImportRoute::binary,
          model_label(model))(**bytes))
    return make_protograph_loader(model, options, driver);
  return make_flatgraph_loader(model, options, driver);
}

}  // namespace

std::string_view format_name(ImportRoute route) {
  for (const RouteFormat& entry : kRouteFormats)
    if (entry.route == route) return entry.format;
  return "unknown";
}

// Never returns null: a failed lookup throws, with the library's own error text as the reason.
void* importer_entry_address(std::string_view module, const char* entry, ImportRoute route,
                             const std::string& label) {
  SharedLibrary library = SharedLibrary::module(module);
  void* address = library.address(entry);
  if (!address) refuse_route(route, label, library.error());
  return address;
}

// No model is involved here, so the option's name stands in as the label in a refusal. Routes
// without a case give an empty list, not an error.
OperatorList supported_operators(ImportRoute route) {
  const std::string label = option_named(Option::list_operators);
  switch (route) {
    case ImportRoute::tflite: return FlatgraphLoader::supported_operators();
    case ImportRoute::onnx:
      return importer_entry<decltype(bryndal_protograph_operators)>(
          "protograph_loader", "bryndal_protograph_operators", route, label)();
    case ImportRoute::mmdnn:
      return importer_entry<decltype(bryndal_irgraph_operators)>(
          "irgraph_loader", "bryndal_irgraph_operators", route, label)();
    default: return {};
  }
}

// The first match wins, so the order matters: a directory with all three Keras files also holds
// saved_model.pb and must be tested for Keras before SavedModel. With one of the three missing, it
// falls through to the later tests. No value means that nothing matched.
std::optional<ImportRoute> choose_import_route(const ModelInput& model) {
  const auto* path = std::get_if<std::string>(&model);
  if (!path) return ImportRoute::binary;
  const std::string& text = *path;
  // Endings compare exactly, case included, and say nothing about whether
  // the file exists: a missing file fails in its importer, with its name.
  if (text.ends_with(".h5") || text.ends_with(".hdf5") || text.ends_with(".keras") ||
      has_keras_files(text))
    return ImportRoute::keras;
  if (vyn_utils::saved_model_exists(text) || text.starts_with(kModelHubPrefix))
    return ImportRoute::saved_model;
  if (text.ends_with(".vyn")) return ImportRoute::vyn;
  if (text.ends_with(".pb")) return ImportRoute::tf_1_x;
  if (text.ends_with(".tflite")) return ImportRoute::tflite;
  if (text.ends_with(".onnx")) return ImportRoute::onnx;
  if (text.ends_with(".pth")) return ImportRoute::pytorch;
  if (vyn_utils::nnef_model_exists(text)) return ImportRoute::nnef;
  if (vyn_utils::mmdnn_model_exists(text)) return ImportRoute::mmdnn;
  if (vyn_utils::mxnet_model_exists(text)) return ImportRoute::mxnet;
  if (vyn_utils::caffe_model_exists(text)) return ImportRoute::caffe;
  return std::nullopt;
}

ImporterRegistry ImporterRegistry::builtin() {
  ImporterRegistry registry;
  registry.set(ImportRoute::binary, make_binary_loader);
  registry.set(ImportRoute::tflite, make_flatgraph_loader);
  registry.set(ImportRoute::onnx, make_protograph_loader);
  add_outside_import_paths(registry);
  return registry;
}

// Setting a route again replaces its factory.
void ImporterRegistry::set(ImportRoute route, ImporterFactory factory) {
  factories_.insert_or_assign(route, std::move(factory));
}

void ImporterRegistry::erase(ImportRoute route) { factories_.erase(route); }

// An empty factory counts as none, so callers may call whatever a non-null result points to. The
// pointer refers into the registry and must not be used after the route is erased.
const ImporterFactory* ImporterRegistry::find(ImportRoute route) const {
  auto it = factories_.find(route);
  return it == factories_.end() || !it->second ? nullptr : &it->second;
}

// An unrecognised path returns without an error and leaves `importer` as it was, so the caller has
// to handle that case. A recognised route without a factory throws.
void BryndalOptimizer::get_importer(const ModelInput& filename, const OptimizerOptions& options) {
  const std::optional<ImportRoute> route = choose_import_route(filename);
  if (!route) return;
  const std::string label = model_label(filename);
  const ImporterFactory* factory = importers_.find(*route);
  if (!factory) refuse_route(*route, label, {});
  // Assigned only once the importer is built, so a failing importer leaves
  // no half-chosen one behind.
  std::unique_ptr<Importer> chosen = (*factory)(filename, options, *this);
  importer = std::move(chosen);
}

}  // namespace bryndal
