#pragma once
#pragma GCC visibility push(default)

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bryndal/graph.h"
#include "bryndal/importer.h"
#include "bryndal/model_input.h"
#include "bryndal/operator_support.h"

namespace bryndal {

class BryndalOptimizer;
struct OptimizerOptions;

// The importer rules in the order they are tried; the first that matches a
// model decides how it is read.
enum class ImportRoute {
  binary,       // model bytes in memory
  keras,        // .h5 / .hdf5 / .keras file, or a directory with the three Keras files
  saved_model,  // SavedModel directory or model-hub handle
  vyn,          // .vyn
  tf_1_x,       // .pb frozen graph
  tflite,       // .tflite
  onnx,         // .onnx
  pytorch,      // .pth
  nnef,
  mmdnn,
  mxnet,
  caffe,
};

// The format a route reads, as messages name it ("ONNX", "Keras").
std::string_view format_name(ImportRoute route);

// Every model-hub handle begins with this text.
inline constexpr std::string_view kModelHubPrefix = "https://tfhub.dev/";

// The route of the first rule that matches, or nothing. Nothing here reads
// model content: the answer rests on the kind of input, on how a path ends
// or begins, on the files a directory holds and on the format tests.
std::optional<ImportRoute> choose_import_route(const ModelInput& model);

// What the importer of a route converts (tflite, onnx and mmdnn routes),
// opening its module as a conversion would; another route has no list.
OperatorList supported_operators(ImportRoute route);

// The function `entry` of the importer module `module` ("protograph_loader"),
// opened when the first model that needs it is converted rather than at
// start-up. A module that cannot be opened or lacks the entry fails as a
// route without an importer does, for `label`, with the loader's reason.
void* importer_entry_address(std::string_view module, const char* entry, ImportRoute route,
                             const std::string& label);
template <class Function>
Function* importer_entry(std::string_view module, const char* entry, ImportRoute route,
                         const std::string& label) {
  return reinterpret_cast<Function*>(importer_entry_address(module, entry, route, label));
}

// Builds the importer of one route for a prepared model. An import path may
// replace the driver's `default_shape` while it runs.
using ImporterFactory = std::function<std::unique_ptr<Importer>(
    const ModelInput& model, const OptimizerOptions& options, BryndalOptimizer& driver)>;

// Which importer serves each route. A route without a factory fails with an
// error naming its format as not available, so a format whose importer is not
// part of this build is refused clearly instead of being misread.
class ImporterRegistry {
 public:
  // The importers this build has.
  static ImporterRegistry builtin();

  void set(ImportRoute route, ImporterFactory factory);
  void erase(ImportRoute route);
  // Null when the route has no importer.
  const ImporterFactory* find(ImportRoute route) const;

 private:
  std::map<ImportRoute, ImporterFactory> factories_;
};

}  // namespace bryndal

#pragma GCC visibility pop
