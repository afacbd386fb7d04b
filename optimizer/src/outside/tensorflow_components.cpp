// The TensorFlow components of this build: each is a description of what
// TensorFlow is to do (a Keras model handle is its path and load settings, a
// converter its source and settings, a calibration generator the dataset it
// reads), and the work is done in the Python process of python_session.h
// when a result is needed.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "bryndal/option_names.h"
#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
#include "bryndal/flatgraph_loader.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "bryndal/process_limits.h"
#include "outside_support.h"
#include "python_session.h"
#include "source_runtime_session.h"
#include "tensorflow_components.h"

namespace bryndal {
namespace fs = std::filesystem;
namespace tensorflow_components_cpp {

using nlohmann::json;
using outside::hex_of;

// The retry of a conversion in a converter mode this TensorFlow lacks.
struct NoOtherConverterMode {};

// A Keras model as keras_models_load_model hands it on.
struct KerasModelHandle {
  std::string path;
  std::vector<std::string> custom_objects;
};

// The marker of the model-hub layer class: the Python side adds the class
// when that package is installed.
struct ModelHubLayerClass {};

// A calibration generator: the description of the samples it yields.
struct CalibrationSet {
  json description;
};

// Prints a stage the Python process reports: a line as it starts; a
// stage that counts (calibration) draws a bar on a terminal, redrawn in place.
class StagePrinter {
 public:
  void show(const json& progress) {
    if (!progress.is_object()) return;
    // A field of another type is none: a stage line is no answer to fail.
    const auto field = [&](const char* key, auto fallback) {
      const auto found = progress.find(key);
      try {
        return found == progress.end() ? fallback : found->template get<decltype(fallback)>();
      } catch (const json::exception&) {
        return fallback;
      }
    };
    const std::string stage = field("stage", std::string());
    if (!progress.contains("total")) {
      print_line(stage);
      return;
    }
    const long done = field("done", 0L);
    const long total = field("total", 0L);
    std::ostream& out = conversion_output();
    if (&out != &std::cout || !::isatty(STDOUT_FILENO)) {
      if (done == 0) print_line(stage);
      return;
    }
    constexpr long kWidth = 30;
    const long filled = total > 0 ? std::clamp(done * kWidth / total, 0L, kWidth) : kWidth;
    out << '\r' << stage << " [" << std::string(static_cast<std::size_t>(filled), '#')
        << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "] " << done << '/'
        << total << (done >= total ? "\n" : "") << std::flush;
  }
};

class TensorflowBackend {
 public:
  explicit TensorflowBackend(std::shared_ptr<OutsideSettings> settings)
      : settings_(std::move(settings)) {}
  ~TensorflowBackend() {
    // A process left in the middle of a request (the conversion was
    // stopped) ends with this one.
    if (session_ && processes_ && session_->between_requests())
      processes_->give_back(std::move(session_));
  }
  TensorflowBackend(const TensorflowBackend&) = delete;
  TensorflowBackend& operator=(const TensorflowBackend&) = delete;

  bool allow_model_code() const { return settings_->allow_model_code; }
  // TensorFlow's converter made a model in this conversion: what a check
  // finds of it in the process is this conversion's, not one before it.
  bool converted() const { return converted_; }
  const std::optional<std::vector<std::int64_t>>& default_shape() const {
    return settings_->default_shape;
  }

  // `loads_tensorflow`: the request is one of TensorFlow's converter (the
  // check's are not: an ONNX source loads no TensorFlow).
  // `place`: where the bytes after the answer's header go (else `data`);
  // `runtime`: what the request runs in the process, which its lines name.
  json ask(const json& request, std::string_view format, const std::string& model,
           const ModelBytes& payload = nullptr, ModelBytes* data = nullptr,
           bool loads_tensorflow = true, const outside::DataPlacer& place = {},
           std::string_view runtime = "TensorFlow") {
    if (!session_) {
      const std::string interpreter = outside::python_interpreter(settings_->python_executable);
      processes_ = settings_->processes;
      session_ = processes_ ? processes_->take(interpreter)
                            : std::make_unique<outside::PythonSession>(interpreter);
    }
    // TensorFlow's start takes seconds before the process says anything:
    // said once, as the process that loads it starts.
    if (loads_tensorflow && !said_starting_ && session_->ended()) {
      print_line("Starting TensorFlow (a few seconds the first time) ...");
      said_starting_ = true;
    }
    if (request.value("op", "") == "convert") converted_ = true;
    const std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace);
    outside::PythonReply reply = session_->request(
        line, payload, model, [this](const json& progress) { stages_.show(progress); }, place,
        runtime);
    json& header = reply.header;
    const auto [ok, kind, message] = outside::read_answer(
        interpreter(),
        [&] {
          return std::tuple{header.value("ok", false), header.value("kind", std::string()),
                            header.value("message", std::string())};
        },
        runtime);
    if (ok) {
      if (data) *data = std::move(reply.data);
      return header;
    }
    raise(kind, message, format, model, runtime);
  }

  // What `read` makes of an answer: see outside::read_answer.
  template <class Read>
  auto read(const Read& read) const -> decltype(read()) {
    return outside::read_answer(interpreter(), read);
  }

  std::string interpreter() const {
    return session_ ? session_->interpreter()
                    : outside::python_interpreter(settings_->python_executable);
  }

 private:
  [[noreturn]] void raise(const std::string& kind, const std::string& message,
                          std::string_view format, const std::string& model,
                          std::string_view runtime) const {
    const std::string& python = session_->interpreter();
    // The process could not start a thread of its own, and has ended.
    if (kind == "threads")
      throw WantingResources(ErrorKind::io,
                             (model.empty() ? "" : model + ": ") + std::string(runtime) +
                                 "'s Python process (" + python + ") cannot start a thread" +
                                 thread_limit_words() + ": " + message,
                             model);
    // Only the Keras path asks before it names its model, and the host
    // names the model at the start of the line.
    const std::string converting = model.empty() ? "" : "Cannot convert " + model + ": ";
    // A caller that names its own Python (the package, sys.executable)
    // reads no BRYNDAL_CONVERT_PYTHON: another Python is its caller's.
    const std::string elsewhere = settings_->python_executable.empty()
                                      ? "name a Python that has it with BRYNDAL_CONVERT_PYTHON"
                                      : "convert from a Python that has it";
    if (kind == "missing_tensorflow")
      throw Error(ErrorKind::unsupported,
                  converting + std::string(format) +
                      " import needs TensorFlow, which " + python + " cannot import (" + message +
                      "); install it with " + outside::shell_word(python) + " -m pip install " +
                      std::string(outside::kTensorflowRequirement) + ", or " + elsewhere,
                  model);
    if (kind == "model_code")
      throw Error(ErrorKind::value,
                  model + ": " + message +
                      " Keras's safe mode refuses the Python code a model holds, which loading "
                      "would run; allow model code (" + option_named(Option::allow_model_code) +
                      ") only for a model you trust",
                  model);
    if (kind == "no_other_converter") throw NoOtherConverterMode{};
    if (kind == "multi_input")
      throw Error(ErrorKind::value, std::string(kMultiInputQuantisationRefusal), model);
    if (kind == "memory")
      throw WantingResources(ErrorKind::unsupported, model.empty() ? message : model + ": " + message,
                             model);
    // The SavedModel path recognises one refusal by its whole text.
    const bool whole = message == kConcreteFunctionRefusal;
    throw Error(kind == "value" ? ErrorKind::value : ErrorKind::unsupported,
                whole || model.empty() ? message : model + ": " + message, model);
  }

  std::shared_ptr<OutsideSettings> settings_;
  std::shared_ptr<TensorflowProcesses> processes_;
  std::unique_ptr<outside::PythonSession> session_;
  StagePrinter stages_;
  bool converted_ = false;
  bool said_starting_ = false;
};

json calibration_of(const std::any& generator) {
  const auto* set = std::any_cast<CalibrationSet>(&generator);
  if (!set)
    raise_value_error("the calibration generator is none of this converter's datasets");
  return set->description;
}

std::string tensorflow_type(DType type) { return std::string(dtype_name(type)); }

class PythonTfliteConverter final : public TfliteConverter {
 public:
  PythonTfliteConverter(std::shared_ptr<TensorflowBackend> backend, json source,
                        std::string_view format, std::string model)
      : backend_(std::move(backend)),
        source_(std::move(source)),
        format_(format),
        model_(std::move(model)) {}

  void set_optimizations(std::vector<std::string> values) override {
    settings_["optimizations"] = std::move(values);
  }
  void set_representative_dataset(std::any generator) override {
    settings_["representative_dataset"] = calibration_of(generator);
  }
  void set_inference_input_type(DType type) override {
    settings_["inference_input_type"] = tensorflow_type(type);
  }
  void set_inference_output_type(DType type) override {
    settings_["inference_output_type"] = tensorflow_type(type);
  }
  void set_experimental_new_converter(bool enabled) override {
    settings_["experimental_new_converter"] = enabled;
  }
  void set_experimental_new_quantizer(bool enabled) override {
    settings_["experimental_new_quantizer"] = enabled;
  }

  ModelBytes convert() override {
    ModelBytes bytes;
    try {
      backend_->ask({{"op", "convert"}, {"source", source_}, {"settings", settings_}}, format_,
                    model_, nullptr, &bytes);
    } catch (const NoOtherConverterMode&) {
      // The mode a retry would switch to is gone: the model's own failure
      // is the answer.
      if (first_failure_) throw *first_failure_;
      throw Error(ErrorKind::unsupported,
                  model_ + ": this TensorFlow has no converter mode but the new one", model_);
    } catch (const Error& failure) {
      if (!first_failure_) first_failure_ = failure;
      throw;
    }
    return bytes;
  }

 private:
  std::shared_ptr<TensorflowBackend> backend_;
  json source_;
  json settings_ = json::object();
  std::string_view format_;
  std::string model_;
  std::optional<Error> first_failure_;
};

class PythonTensorflow final : public TensorflowFramework {
 public:
  explicit PythonTensorflow(std::shared_ptr<TensorflowBackend> backend)
      : backend_(std::move(backend)) {}

  std::string version() const override {
    const json answer = backend_->ask({{"op", "version"}}, "Keras", "");
    return backend_->read([&] { return answer.value("version", std::string()); });
  }

  KerasInputs keras_model_inputs(const std::string& path) override {
    json source = {{"path_hex", hex_of(path)},
                   {"custom_objects", {"KerasLayer"}},
                   {"allow_model_code", backend_->allow_model_code()}};
    if (backend_->default_shape()) source["default_shape"] = *backend_->default_shape();
    const json answer =
        backend_->ask({{"op", "keras_inputs"}, {"source", source}}, "Keras", path);
    return backend_->read([&] {
      // The choices made for the user: open extents filled.
      for (const json& note : answer.value("notes", json::array()))
        if (note.is_string()) print_line(note.get<std::string>());
      KerasInputs inputs;
      inputs.is_sequence = answer.value("is_sequence", false);
      for (const json& shape : answer.at("shapes")) {
        InputDims dims;
        for (const json& extent : shape.get<std::vector<json>>())
          dims.push_back(extent.is_null()
                             ? std::nullopt
                             : std::optional<std::int64_t>(extent.get<std::int64_t>()));
        inputs.shapes.push_back(std::move(dims));
      }
      for (const json& layer : answer.value("layers", json::array()))
        inputs.layers.emplace_back(layer.at(0).get<std::string>(), layer.at(1).get<std::string>());
      return inputs;
    });
  }

  GraphEnds frozen_graph_ends(const std::string& path) override {
    const json answer = backend_->ask({{"op", "graph_ends"}, {"file_hex", hex_of(path)}},
                                      "frozen TensorFlow 1.x graph", path);
    return backend_->read([&] {
      return GraphEnds{answer.at("inputs").get<std::vector<std::string>>(),
                       answer.at("outputs").get<std::vector<std::string>>()};
    });
  }

 private:
  std::shared_ptr<TensorflowBackend> backend_;
};

class PythonModelHub final : public ModelHubPackage {
 public:
  std::any keras_layer_class() const override { return ModelHubLayerClass{}; }
};

class PythonConverterFactories final : public TfliteConverterFactories {
 public:
  explicit PythonConverterFactories(std::shared_ptr<TensorflowBackend> backend)
      : backend_(std::move(backend)) {}

  std::any keras_models_load_model(const std::string& path, bool,
                                   const std::map<std::string, std::any>& custom_objects) override {
    KerasModelHandle handle{path, {}};
    for (const auto& [name, value] : custom_objects)
      if (std::any_cast<ModelHubLayerClass>(&value)) handle.custom_objects.push_back(name);
    return handle;
  }

  std::unique_ptr<TfliteConverter> tflite_converter_from_keras_model(
      const std::any& model) override {
    const auto* handle = std::any_cast<KerasModelHandle>(&model);
    if (!handle) raise_value_error("the Keras model is none that this converter loaded");
    return keras_converter(handle->path, handle->custom_objects);
  }

  std::unique_ptr<TfliteConverter> tflite_converter_from_keras_model_file(
      const std::string& path) override {
    return keras_converter(path, {});
  }

  std::unique_ptr<TfliteConverter> tflite_converter_from_frozen_graph(
      const std::string& path, const std::vector<std::string>& input_names,
      const std::vector<std::string>& output_names,
      const std::map<std::string, std::vector<std::int64_t>>& input_shapes) override {
    json shapes = json::object();
    for (const auto& [name, shape] : input_shapes) shapes[name] = shape;
    return std::make_unique<PythonTfliteConverter>(
        backend_,
        json{{"kind", "graph_def"},
             {"file_hex", hex_of(path)},
             {"inputs", input_names},
             {"outputs", output_names},
             {"input_shapes", shapes},
             {"default_shape", json::array()}},
        "frozen TensorFlow 1.x graph", path);
  }

 private:
  std::unique_ptr<TfliteConverter> keras_converter(const std::string& path,
                                                   const std::vector<std::string>& custom_objects) {
    json source{{"kind", "keras"},
                {"path_hex", hex_of(path)},
                {"custom_objects", custom_objects},
                {"allow_model_code", backend_->allow_model_code()}};
    // The same source as keras_model_inputs names, so that the model it
    // loaded is the one converted.
    if (backend_->default_shape()) source["default_shape"] = *backend_->default_shape();
    return std::make_unique<PythonTfliteConverter>(backend_, std::move(source), "Keras", path);
  }

  std::shared_ptr<TensorflowBackend> backend_;
};

class PythonSavedModelConversion final : public SavedModelConversion {
 public:
  explicit PythonSavedModelConversion(std::shared_ptr<TensorflowBackend> backend)
      : backend_(std::move(backend)) {}

  ModelBytes graph_def_from_tfhub_model(const std::vector<std::int64_t>& default_shape,
                                        const std::string& filename,
                                        const SavedModelKeywords& keywords) override {
    // A handle that names a site is fetched from the network, which a
    // conversion never uses: a downloaded model converts from its directory.
    if (filename.find("://") != std::string::npos)
      throw Error(ErrorKind::unsupported,
                  "Cannot convert " + filename +
                      ": a model-hub handle that names a site needs the network to fetch the "
                      "model, and the converter does not use the network; download the model "
                      "and convert its directory",
                  filename);
    return convert(default_shape, filename, keywords, "model hub");
  }

  ModelBytes graph_def_from_saved_model(const std::vector<std::int64_t>& default_shape,
                                        const std::string& filename,
                                        const SavedModelKeywords& keywords) override {
    return convert(default_shape, filename, keywords, "TensorFlow SavedModel");
  }

 private:
  ModelBytes convert(const std::vector<std::int64_t>&, const std::string& filename,
                     const SavedModelKeywords& keywords, std::string_view format) {
    PythonTfliteConverter converter(backend_,
                                    json{{"kind", "saved_model"}, {"path_hex", hex_of(filename)}},
                                    format, filename);
    if (keywords.quantize) {
      converter.set_optimizations({std::string(kOptimizeDefault)});
      if (keywords.dataset_gen) converter.set_representative_dataset(*keywords.dataset_gen);
      for (const auto& [name, set] :
           {std::pair{keywords.input_type, &TfliteConverter::set_inference_input_type},
            std::pair{keywords.output_type, &TfliteConverter::set_inference_output_type}})
        if (name == "int8" || name == "uint8") (converter.*set)(*dtype_from_name(name));
    }
    return converter.convert();
  }

  std::shared_ptr<TensorflowBackend> backend_;
};

class PythonCalibrationDataset final : public CalibrationDataset {
 public:
  explicit PythonCalibrationDataset(json description) : description_(std::move(description)) {}
  std::any generator() override { return CalibrationSet{description_}; }

 private:
  json description_;
};

std::optional<std::string> samples_path(const std::any& samples) {
  if (const auto* text = std::any_cast<std::string>(&samples)) return *text;
  if (const auto* path = std::any_cast<fs::path>(&samples)) return path->string();
  if (const auto* text = std::any_cast<const char*>(&samples)) return std::string(*text);
  return std::nullopt;
}

class PythonDatasetFactory final : public CalibrationDatasetFactory {
 public:
  std::unique_ptr<CalibrationDataset> make(const std::optional<std::any>& samples,
                                           const std::vector<std::int64_t>& default_shape,
                                           const std::string& quant_norm,
                                           std::int64_t num_samples,
                                           DType model_input_type) override {
    // Refused before TensorFlow starts: a quantised conversion without
    // calibration inputs would scale every layer on guesses.
    const std::optional<std::string> path = samples ? samples_path(*samples) : std::nullopt;
    if (!path || path->empty())
      raise_value_error(
          "quantised conversion needs calibration samples: name a .npy file of model inputs, a "
          "directory of .npy files or a directory of PNG or JPEG images (" +
          option_named(Option::samples) + ")");
    std::error_code error;
    if (!fs::exists(*path, error))
      raise_value_error("calibration samples " + *path + ": no such file or directory", *path);
    if (quant_norm != "unsigned" && quant_norm != "signed" && quant_norm != "none")
      raise_value_error("quant_norm '" + quant_norm + "' is none of unsigned, signed and none");
    if (num_samples <= 0)
      raise_value_error("num_samples " + std::to_string(num_samples) + " is not positive");
    return std::make_unique<PythonCalibrationDataset>(
        json{{"samples_hex", hex_of(*path)},
             {"default_shape", default_shape},
             {"quant_norm", quant_norm},
             {"num_samples", num_samples},
             {"model_input_type", std::string(dtype_name(model_input_type))}});
  }
};

// A graph definition converted by TensorFlow's converter of frozen graphs,
// then read as the TensorFlow Lite model it became.
class GraphDefinitionImporter final : public Importer {
 public:
  GraphDefinitionImporter(std::shared_ptr<TensorflowBackend> backend, ModelBytes graph_def,
                          std::vector<std::int64_t> default_shape, SubgraphNames subgraph_names,
                          std::string converted_from)
      : backend_(std::move(backend)),
        graph_def_(std::move(graph_def)),
        default_shape_(std::move(default_shape)),
        subgraph_names_(std::move(subgraph_names)),
        bytes_label_(outside::converted_bytes_label(converted_from)) {}

  ImportResult run() override {
    // The cut is the converter's: it starts the graph at the inputs and
    // ends it at the outputs named, so the loader cuts nothing more.
    const std::vector<std::string> none;
    const auto& inputs = subgraph_names_.size() > 0 ? subgraph_names_[0] : none;
    const auto& outputs = subgraph_names_.size() > 1 ? subgraph_names_[1] : none;
    ModelBytes bytes;
    backend_->ask({{"op", "convert"},
                   {"payload", graph_def_ ? graph_def_->size() : 0},
                   {"source",
                    {{"kind", "graph_def"},
                     {"inputs", inputs},
                     {"outputs", outputs},
                     {"input_shapes", json::object()},
                     {"default_shape", default_shape_}}},
                   {"settings", json::object()}},
                  "TensorFlow graph", "", graph_def_, &bytes);
    return FlatgraphLoader(bytes, "none", 1, SubgraphNames{}, bytes_label_).run();
  }

 private:
  std::shared_ptr<TensorflowBackend> backend_;
  ModelBytes graph_def_;
  std::vector<std::int64_t> default_shape_;
  SubgraphNames subgraph_names_;
  std::string bytes_label_;
};

class PythonGraphImporterFactory final : public TensorflowImporterFactory {
 public:
  explicit PythonGraphImporterFactory(std::shared_ptr<TensorflowBackend> backend)
      : backend_(std::move(backend)) {}

  std::unique_ptr<Importer> make(ModelBytes graph_def,
                                 const std::vector<std::int64_t>& default_shape,
                                 const std::vector<std::any>& user_ops,
                                 const SubgraphNames& subgraph_names,
                                 const std::string& converted_from) override {
    // TensorFlow's converter takes no plug-ins: a plug-in given would be
    // left out unseen.
    if (!user_ops.empty())
      throw Error(ErrorKind::unsupported,
                  "plug-in operators are not taken by TensorFlow's converter of graph "
                  "definitions; convert the graph without them");
    return std::make_unique<GraphDefinitionImporter>(backend_, std::move(graph_def),
                                                     default_shape, subgraph_names, converted_from);
  }

 private:
  std::shared_ptr<TensorflowBackend> backend_;
};

}  // namespace tensorflow_components_cpp

namespace tcc = tensorflow_components_cpp;

void add_tensorflow_components(OutsideComponents& components) {
  components.settings = std::make_shared<OutsideSettings>();
  auto backend = std::make_shared<tcc::TensorflowBackend>(components.settings);
  components.tensorflow = std::make_shared<tcc::PythonTensorflow>(backend);
  components.model_hub = std::make_shared<tcc::PythonModelHub>();
  components.converter_factories = std::make_shared<tcc::PythonConverterFactories>(backend);
  components.saved_model_conversion = std::make_shared<tcc::PythonSavedModelConversion>(backend);
  components.dataset = std::make_shared<tcc::PythonDatasetFactory>();
  components.tensorflow_importer = std::make_shared<tcc::PythonGraphImporterFactory>(backend);
  components.source_runtime = outside::python_source_runtime(
      [backend](const nlohmann::json& request, const ModelBytes& payload,
                const outside::DataPlacer& place, std::string_view runtime) {
        nlohmann::json line = request;
        line["converted_here"] = backend->converted();
        return backend->ask(line, "the check against the source", "", payload, nullptr, false,
                            place, runtime);
      },
      [backend] { return backend->interpreter(); });
}

}  // namespace bryndal
