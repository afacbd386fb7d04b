// The in-memory, Keras, SavedModel and model-hub, and frozen-graph paths:
// outside converters turn the model into TensorFlow Lite bytes, which go to
// the TFLite loader in memory, or an outside importer reads the graph.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <variant>

#include "bryndal/error.h"
#include "bryndal/flatgraph_loader.h"
#include "bryndal/optimizer.h"
#include "bryndal/option_names.h"
#include "bryndal/output_lines.h"
#include "bryndal/unsupported_operators.h"
#include "outside_support.h"

namespace bryndal {
namespace fs = std::filesystem;
namespace outside_tflite_paths_cpp {

// `converted_from` names the file TensorFlow converted the bytes from, in
// the loader's messages; empty for bytes the caller gave.
std::unique_ptr<Importer> tflite_bytes_importer(ModelBytes bytes,
                                                const SubgraphNames& subgraph_names,
                                                const std::string& converted_from = {}) {
  return std::make_unique<LoaderImporter<FlatgraphLoader>>(std::make_unique<FlatgraphLoader>(
      std::move(bytes), "none", 1, subgraph_names, outside::converted_bytes_label(converted_from)));
}

// The Keras layer TensorFlow's converter made an operator of: the last
// part of the operator's name ("functional/re_lu/Greater") that names a
// layer of the model, else none.
const std::pair<std::string, std::string>* keras_layer_of(
    const std::string& node, const std::vector<std::pair<std::string, std::string>>& layers) {
  const std::pair<std::string, std::string>* found = nullptr;
  std::size_t start = 0;
  while (start <= node.size()) {
    const std::size_t end = std::min(node.find('/', start), node.size());
    const std::string part = node.substr(start, end - start);
    for (const auto& layer : layers)
      if (layer.first == part) found = &layer;
    start = end + 1;
  }
  return found;
}

// An importer of the bytes TensorFlow's converter made of a Keras model,
// whose refusal of operators names the Keras layers they were made of, and
// suggests what can help: the operators are the layer's, so only another
// layer converts in its place.
class KerasLayerImporter final : public Importer {
 public:
  KerasLayerImporter(std::unique_ptr<Importer> importer, std::string label,
                     std::vector<std::pair<std::string, std::string>> layers)
      : importer_(std::move(importer)), label_(std::move(label)), layers_(std::move(layers)) {}

  ImportResult run() override {
    try {
      return importer_->run();
    } catch (const UnsupportedOperatorsError& refused) {
      const std::optional<std::string> line = in_layers(refused.types());
      if (!line) throw;
      throw UnsupportedOperatorsError(*line, refused.types());
    }
  }

 private:
  std::optional<std::string> in_layers(const std::vector<UnsupportedOperatorType>& types) const {
    // Each layer with the operators made of it, in the order first met.
    std::vector<std::pair<const std::pair<std::string, std::string>*, std::string>> by_layer;
    for (const UnsupportedOperatorType& type : types) {
      const auto* layer = keras_layer_of(type.first_node, layers_);
      if (!layer) return std::nullopt;
      const std::string what = type.type + (type.reason.empty() ? "" : " (" + type.reason + ")");
      auto entry = std::find_if(by_layer.begin(), by_layer.end(),
                                [&](const auto& each) { return each.first == layer; });
      if (entry == by_layer.end()) {
        by_layer.emplace_back(layer, what);
      } else {
        entry->second += " and " + what;
      }
    }
    std::string line = label_ + ": ";
    for (std::size_t i = 0; i < by_layer.size(); ++i) {
      const auto& [layer, operators] = by_layer[i];
      line += (i == 0 ? "" : "; ") + std::string("layer '") + layer->first + "' (" +
              layer->second + ") becomes TensorFlow Lite's " + operators;
    }
    const bool one = types.size() == 1;
    return line + (one ? ", which has" : ", which have") +
           " no converter here; build the model with layers that convert in " +
           (by_layer.size() == 1 ? "its" : "their") + " place (" +
           option_named(Option::list_operators) + " lists what converts)";
  }

  std::unique_ptr<Importer> importer_;
  std::string label_;
  std::vector<std::pair<std::string, std::string>> layers_;
};

// The path prefix of the IR model a graph file belongs to: a .pb file with
// weights of its stem beside it is more likely an IR graph than a frozen
// TensorFlow graph, and an IR model is named by the prefix the files share.
std::optional<std::string> ir_model_prefix(const std::string& filename) {
  fs::path prefix(filename);
  if (prefix.extension() != ".pb") return std::nullopt;
  prefix.replace_extension();
  std::error_code error;
  if (!fs::is_regular_file(prefix.string() + ".npy", error)) return std::nullopt;
  return prefix.string();
}

// TensorFlow's int8 or uint8 for "int8" or "uint8"; nothing for any other
// type name, so the converter keeps its own setting.
std::optional<DType> inference_type(const std::string& name) {
  if (name == "int8") return DType::int8;
  if (name == "uint8") return DType::uint8;
  return std::nullopt;
}

void set_inference_types(TfliteConverter& converter, const std::string& input_type,
                         const std::string& output_type) {
  if (const auto type = inference_type(input_type)) converter.set_inference_input_type(*type);
  if (const auto type = inference_type(output_type)) converter.set_inference_output_type(*type);
}

// Converts, and after a failure changes one setting and converts once more.
// The first failure is dropped unreported: a converter that has no other
// mode to switch to raises it again from the retry, so its cause is not lost.
template <class ChangeSetting>
ModelBytes convert_with_one_retry(TfliteConverter& converter, ChangeSetting change_setting) {
  try {
    return converter.convert();
  } catch (const std::exception&) {
  }
  change_setting();
  return converter.convert();
}

bool is_regular_file(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Protocol buffers parse no message of 2 GiB or more.
constexpr std::uint64_t kMaxGraphBytes = (std::uint64_t{1} << 31) - 1;

// A graph file's bytes, what it is and its size checked before any is read.
ModelBytes read_graph_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw Error(ErrorKind::io, path + ": " + std::strerror(errno), path);
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0;
  const auto refuse = [&](const std::string& why) {
    ::close(fd);
    throw Error(ErrorKind::value, path + ": " + why, path);
  };
  if (!known) refuse(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) refuse("is a directory, not a graph file");
  if (!S_ISREG(info.st_mode))
    refuse("is no regular file (a device, FIFO or socket), so it is not read");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxGraphBytes)
    refuse("has " + std::to_string(info.st_size) + " bytes, more than the " +
           std::to_string(kMaxGraphBytes) + " a graph definition can have");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(done);
  return make_model_bytes(std::move(bytes));
}

std::unique_ptr<CalibrationDataset> make_dataset(const OutsideComponents& outside,
                                                 std::string_view format,
                                                 const std::string& filename,
                                                 const std::optional<std::any>& samples,
                                                 const std::vector<std::int64_t>& default_shape,
                                                 const std::string& quant_norm,
                                                 std::int64_t num_samples, DType model_input_type) {
  CalibrationDatasetFactory& factory = outside::require(
      outside.dataset, "the calibration dataset", format, filename, outside::kTfliteAdvice);
  return factory.make(samples, default_shape, quant_norm, num_samples, model_input_type);
}

// The single-input rewrite: known dimensions overwrite the driver's shape,
// which first grows with ones to the input's rank and is never shortened.
void settle_single_input_shape(std::vector<std::int64_t>& default_shape, const InputDims& dims) {
  if (default_shape.size() < dims.size()) default_shape.resize(dims.size(), 1);
  for (std::size_t i = 0; i < dims.size(); ++i)
    if (dims[i] && *dims[i] != -1) default_shape[i] = *dims[i];
}

// One shape per input of a multi-input model, of the input's own rank: batch
// 1, then its other dimensions as they are (open ones stay open), so that a
// four-dimensional input gives [1, d1, d2, d3]. Inputs of any rank convert;
// only quantising such a model is refused, later.
std::vector<InputDims> multi_input_shapes(const std::vector<InputDims>& inputs) {
  std::vector<InputDims> shapes;
  for (const InputDims& input : inputs) {
    InputDims shape = input;
    if (!shape.empty()) shape.front() = 1;
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

}  // namespace outside_tflite_paths_cpp

namespace otp = outside_tflite_paths_cpp;

void BryndalOptimizer::import_binary_model(const ModelInput& filename,
                                           const SubgraphNames& subgraph_names,
                                           const std::vector<std::any>& user_ops) {
  if (const auto* graph = std::get_if<GraphDefinition>(&filename)) {
    TensorflowImporterFactory& graph_importer =
        outside::require(outside_.tensorflow_importer, "TensorFlow's graph importer",
                         "in-memory graph definition", "graph definition", outside::kTfliteAdvice);
    importer =
        graph_importer.make(graph->serialized, default_shape, user_ops, subgraph_names, "");
    return;
  }
  // Flatbuffer bytes need no outside framework, so none is loaded for them.
  if (const auto* bytes = std::get_if<ModelBytes>(&filename))
    importer = otp::tflite_bytes_importer(*bytes, subgraph_names);
}

void BryndalOptimizer::import_keras_model(const std::string& filename, bool quantize,
                                          const SubgraphNames& subgraph_names,
                                          const std::optional<std::any>& samples,
                                          std::int64_t num_samples, DType model_input_type,
                                          const std::string& quant_norm) {
  constexpr std::string_view kFormat = "Keras";
  TensorflowFramework& tensorflow = outside::require(outside_.tensorflow, "TensorFlow", kFormat,
                                                     filename, outside::kTfliteAdvice);
  ModelHubPackage& hub = outside::require(outside_.model_hub, "the TensorFlow model hub package",
                                          kFormat, filename, outside::kTfliteAdvice);
  TfliteConverterFactories& factories =
      outside::require(outside_.converter_factories, "TensorFlow's TFLite converter", kFormat,
                       filename, outside::kTfliteAdvice);

  // Read as a number, "2." is 2 and "10" is 10.
  const std::string version = tensorflow.version().substr(0, 2);
  std::unique_ptr<TfliteConverter> converter;
  if (std::strtod(version.c_str(), nullptr) >= 2.0) {
    const std::any model = factories.keras_models_load_model(
        filename, false, {{"KerasLayer", hub.keras_layer_class()}});
    converter = factories.tflite_converter_from_keras_model(model);
  } else {
    converter = factories.tflite_converter_from_keras_model_file(filename);
  }

  const TensorflowFramework::KerasInputs inputs = tensorflow.keras_model_inputs(filename);
  const bool multi_input = inputs.is_sequence;
  if (multi_input) {
    input_shapes = otp::multi_input_shapes(inputs.shapes);
  } else if (!inputs.shapes.empty()) {
    otp::settle_single_input_shape(default_shape, inputs.shapes.front());
  }

  if (quantize) {
    if (multi_input) raise_value_error(std::string(kMultiInputQuantisationRefusal), filename);
    const std::unique_ptr<CalibrationDataset> dataset =
        otp::make_dataset(outside_, kFormat, filename, samples, default_shape, quant_norm,
                          num_samples, model_input_type);
    std::any generator = dataset->generator();
    converter->set_optimizations({std::string(kOptimizeDefault), std::string(kSelectTfOps)});
    converter->set_representative_dataset(std::move(generator));
    otp::set_inference_types(*converter, input_type, output_type);
  }

  TfliteConverter& active = *converter;
  const ModelBytes bytes =
      quantize ? otp::convert_with_one_retry(active,
                                             [&] { active.set_experimental_new_quantizer(false); })
               : otp::convert_with_one_retry(active,
                                             [&] { active.set_experimental_new_converter(false); });
  importer = std::make_unique<otp::KerasLayerImporter>(
      otp::tflite_bytes_importer(bytes, subgraph_names, filename),
      outside::converted_bytes_label(filename), inputs.layers);
}

void BryndalOptimizer::import_saved_model(const std::string& filename, bool quantize,
                                          const SubgraphNames& subgraph_names,
                                          const std::optional<std::any>& samples,
                                          std::int64_t num_samples, DType model_input_type,
                                          const std::string& quant_norm) {
  // The prefix test comes first: a model-hub address is no local path.
  const bool hub_model = filename.starts_with(kModelHubPrefix) ||
                         otp::is_regular_file(filename + "/tfhub_module.pb");
  const std::string_view format = hub_model ? "model hub" : "TensorFlow SavedModel";

  SavedModelKeywords keywords{.quantize = quantize,
                              .model_input_type = model_input_type,
                              .input_type = input_type,
                              .output_type = output_type,
                              .dataset_gen = std::nullopt};
  std::unique_ptr<CalibrationDataset> dataset;
  if (quantize) {
    dataset = otp::make_dataset(outside_, format, filename, samples, default_shape, quant_norm,
                                num_samples, model_input_type);
    keywords.dataset_gen = dataset->generator();
  }
  SavedModelConversion& conversion =
      outside::require(outside_.saved_model_conversion, "TensorFlow's SavedModel converter",
                       format, filename, outside::kTfliteAdvice);

  ModelBytes bytes;
  if (hub_model) {
    bytes = conversion.graph_def_from_tfhub_model(default_shape, filename, keywords);
  } else {
    bool several_functions = false;
    try {
      bytes = conversion.graph_def_from_saved_model(default_shape, filename, keywords);
    } catch (const Error& error) {
      if (error.kind() != ErrorKind::value || error.message() != kConcreteFunctionRefusal) throw;
      several_functions = true;
    }
    // The model-hub conversion takes every function; the keywords stay the
    // caller's, the input type included.
    if (several_functions) {
      print_line(filename +
                 " holds more than one concrete function; converting it as a model-hub model");
      bytes = conversion.graph_def_from_tfhub_model(default_shape, filename, keywords);
    }
  }
  importer = otp::tflite_bytes_importer(bytes, subgraph_names, filename);
}

void BryndalOptimizer::import_tf_1_x_model(const std::string& filename, bool quantize,
                                           const SubgraphNames& subgraph_names,
                                           const std::optional<std::any>& samples,
                                           std::int64_t num_samples, DType model_input_type,
                                           const std::string& quant_norm,
                                           const std::vector<std::any>& user_ops) {
  constexpr std::string_view kFormat = "frozen TensorFlow 1.x graph";
  if (const std::optional<std::string> prefix = otp::ir_model_prefix(filename))
    raise_value_error("Cannot convert " + filename + ": it has MMdnn IR weights beside it (" +
                          *prefix + ".npy), so it is taken for the graph of an IR model; name "
                          "the model as " + *prefix,
                      filename);
  if (!quantize) {
    TensorflowImporterFactory& graph_importer =
        outside::require(outside_.tensorflow_importer, "TensorFlow's graph importer", kFormat,
                         filename, outside::kTfliteAdvice);
    importer = graph_importer.make(otp::read_graph_file(filename), default_shape, user_ops,
                                   subgraph_names, filename);
    return;
  }

  // The ends not named are the graph's own, as the plain branch takes them:
  // its placeholders and the nodes nothing reads.
  TensorflowFramework& tensorflow = outside::require(outside_.tensorflow, "TensorFlow", kFormat,
                                                     filename, outside::kTfliteAdvice);
  std::vector<std::string> input_names = subgraph_names.size() > 0 ? subgraph_names[0]
                                                                   : std::vector<std::string>{};
  std::vector<std::string> output_names = subgraph_names.size() > 1 ? subgraph_names[1]
                                                                    : std::vector<std::string>{};
  if (input_names.empty() || output_names.empty()) {
    TensorflowFramework::GraphEnds ends = tensorflow.frozen_graph_ends(filename);
    if (input_names.empty()) input_names = std::move(ends.inputs);
    if (output_names.empty()) output_names = std::move(ends.outputs);
  }
  if (input_names.empty() || output_names.empty())
    raise_value_error(
        "ERROR: To convert TensorFlow 1.x graphs to TFLite, please provide the input and output "
        "names: the graph has no " + std::string(input_names.empty() ? "placeholder" : "node") +
            " to take for its " + (input_names.empty() ? "input" : "output") + "; name them with " +
            option_named(Option::subgraph_inputs) + " and " +
            option_named(Option::subgraph_outputs),
        filename);
  TfliteConverterFactories& factories =
      outside::require(outside_.converter_factories, "TensorFlow's TFLite converter", kFormat,
                       filename, outside::kTfliteAdvice);
  // Only the first input gets the driver's shape.
  const std::unique_ptr<TfliteConverter> converter = factories.tflite_converter_from_frozen_graph(
      filename, input_names, output_names, {{input_names.front(), default_shape}});
  converter->set_optimizations({std::string(kOptimizeDefault)});
  const std::unique_ptr<CalibrationDataset> dataset = otp::make_dataset(
      outside_, kFormat, filename, samples, default_shape, quant_norm, num_samples,
      model_input_type);
  converter->set_representative_dataset(dataset->generator());
  converter->set_experimental_new_converter(true);
  otp::set_inference_types(*converter, input_type, output_type);

  TfliteConverter& active = *converter;
  const ModelBytes bytes =
      otp::convert_with_one_retry(active, [&] { active.set_experimental_new_converter(false); });
  // The cut is the converter's, as in the plain branch: it started the
  // model at the inputs and ended it at the outputs, whatever form their
  // names were given in ("x" or "x:0").
  importer = otp::tflite_bytes_importer(bytes, SubgraphNames{}, filename);
}

}  // namespace bryndal
