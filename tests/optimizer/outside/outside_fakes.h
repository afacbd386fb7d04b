/*
 * Stands in for the converters, probes and importers that a driver calls, so import paths can be
 * tested without the real frameworks. A test sets versions, file lists and outcomes in one Fakes
 * object, passes its components() to a driver, runs an import path and compares the log. The fakes
 * that log or answer from settings refer to that object instead of copying it, so it must outlive
 * the driver, and a change to it shows from the next call on. Conversions take their results in
 * turn from queues through play(), while the IR converter copies real fixture files that the
 * loader then reads.
 */
#pragma once

// Fakes of the outside components. Every call is written to one log as a
// line of text, so a test states the expected calls, their arguments and
// their order as a list.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/optimizer.h"
#include "bryndal/outside_components.h"
#include "kit/driver_fixtures.h"
#include "kit/error_capture.h"

namespace bryndal::outside_test {

namespace fs = std::filesystem;

inline std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  // The separator goes before every element but the first, so {1, 96, 96, 1} becomes "[1, 96, 96,
  // 1]" and an empty shape becomes "[]".
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// A dimension without a value is written as "?", so the default Keras shape below reads "[?, 128,
// 128, 3]".
inline std::string dims_text(const InputDims& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i)
    text += (i ? ", " : "") + (dims[i] ? std::to_string(*dims[i]) : std::string("?"));
  return text + "]";
}

// Names are written without quotes, so a name that itself contains a comma and a space looks like
// two in the log.
inline std::string names_text(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return text + "]";
}

// An opaque outside value as the fakes make them: a text inside std::any.
inline std::string any_text(const std::any& value) {
  // The pointer form of any_cast gives null on another type instead of throwing. The match is
  // exact: a plain string literal put into std::any is held as const char* and comes out as "?",
  // so callers wrap texts in std::string.
  if (const auto* text = std::any_cast<std::string>(&value)) return *text;
  return "?";
}

inline ModelBytes file_bytes(const std::string& path) {
  // Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
  // cannot be opened gives empty bytes here, not an error.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  return make_model_bytes(std::move(bytes));
}

// A real model, so what a fake conversion returns by default can go on through the TensorFlow Lite
// loader.
inline ModelBytes tflite_fixture() {
  return file_bytes(std::string(BRYNDAL_TEST_DATA) + "/simple_add_model.tflite");
}

// What a conversion call does: give bytes, or fail with a message. A
// failure `value:` + text is the project's value error with that text.
using Outcome = std::variant<ModelBytes, std::string>;

// Each call uses up one outcome, and an empty queue means success with the fixture. With
// {"value:bad shape", bytes} the first call raises a value error "bad shape", the second returns
// the bytes and the third returns the fixture.
inline ModelBytes play(std::deque<Outcome>& outcomes) {
  if (outcomes.empty()) return tflite_fixture();
  Outcome next = std::move(outcomes.front());
  // The entry is removed before anything is thrown, so a retry after a failure meets the next
  // outcome and not the same one again.
  outcomes.pop_front();
  if (auto* bytes = std::get_if<ModelBytes>(&next)) return *bytes;
  const std::string& text = std::get<std::string>(next);
  // The six characters of "value:" are cut off, so the error carries just the text behind them.
  // Any other text becomes a std::runtime_error, which stands for a failure from outside the
  // project.
  if (text.starts_with("value:")) raise_value_error(text.substr(6));
  throw std::runtime_error(text);
}

struct Fakes;

class FakeConverter final : public TfliteConverter {
 public:
  // It takes the log and the queue themselves because Fakes is only declared at this point and its
  // members cannot be reached yet.
  FakeConverter(std::vector<std::string>& log, std::deque<Outcome>& outcomes)
      : log_(log), outcomes_(outcomes) {}
  void set_optimizations(std::vector<std::string> values) override {
    // The setters only record: what they are given has no influence on convert(). A test therefore
    // checks settings, and that they come before the conversion, by the order of the log lines.
    log_.push_back("set optimizations " + names_text(values));
  }
  void set_representative_dataset(std::any generator) override {
    log_.push_back("set representative_dataset " + any_text(generator));
  }
  void set_inference_input_type(DType type) override {
    log_.push_back("set inference_input_type " + std::string(dtype_name(type)));
  }
  void set_inference_output_type(DType type) override {
    log_.push_back("set inference_output_type " + std::string(dtype_name(type)));
  }
  void set_experimental_new_converter(bool enabled) override {
    log_.push_back(std::string("set experimental_new_converter ") + (enabled ? "true" : "false"));
  }
  void set_experimental_new_quantizer(bool enabled) override {
    log_.push_back(std::string("set experimental_new_quantizer ") + (enabled ? "true" : "false"));
  }
  ModelBytes convert() override {
    // Logged before the outcome is played, so an attempt that fails still leaves its line.
    log_.push_back("convert");
    return play(outcomes_);
  }

 private:
  std::vector<std::string>& log_;
  std::deque<Outcome>& outcomes_;
};

class FakeImporter final : public Importer {
 public:
  // The smallest result with both ends: a single external node x that is input and output, with no
  // operators and no constants.
  ImportResult run() override {
    ImportResult result;
    result.graph.add_node("x", NodeAttributes{{"op", std::string("external")}});
    result.inputs = {"x"};
    result.outputs = {"x"};
    return result;
  }
};

// The state all fakes share: the log and what each call is to do.
struct Fakes {
  std::vector<std::string> log;
  std::string tf_version = "2.11.0";
  // The first dimension is left open, as Keras does for a batch of any size, so code that needs a
  // full shape has to fill it in.
  TensorflowFramework::KerasInputs keras_inputs{false, {{std::nullopt, 128, 128, 3}}, {}};
  TensorflowFramework::GraphEnds graph_ends{{"x"}, {"y"}};
  // Direct conversions, saved models and hub models have separate queues, so a test can fail one
  // route and let its fallback succeed.
  std::deque<Outcome> convert_outcomes;
  std::deque<Outcome> saved_model_outcomes;
  std::deque<Outcome> hub_outcomes;
  std::map<std::string, FrameworkProbe::Loaded> frameworks;  // absent: not found
  std::string probe_failure;                                 // non-empty: load raises it
  // The weights come first here, while caffe_files puts the network first; the import paths must
  // even this out before they call the converter.
  std::vector<std::string> mxnet_files{"mx/net-0003.params", "mx/net-symbol.json"};
  std::vector<std::string> caffe_files{"c/net.prototxt", "c/net.caffemodel"};
  // A base name in the test data directory without an ending; the fake converter adds .pb and .npy
  // to it.
  std::string ir_fixture = "tiny_ir";  // the IR the fake converter writes
  bool write_ir_weights = true;
  // Set before any file is copied, so a test can look for the directory even when the conversion
  // has thrown.
  std::string last_output_directory;

  // Only declared here, because its body creates the fakes, and those in turn need the complete
  // Fakes.
  OutsideComponents components();
};

class FakeTensorflow final : public TensorflowFramework {
 public:
  explicit FakeTensorflow(Fakes& fakes) : fakes_(fakes) {}
  // Asking for the version leaves no log line, so expected logs do not depend on how often it is
  // read.
  std::string version() const override { return fakes_.tf_version; }
  KerasInputs keras_model_inputs(const std::string& path) override {
    fakes_.log.push_back("keras.models.load_model " + path);
    return fakes_.keras_inputs;
  }
  GraphEnds frozen_graph_ends(const std::string& path) override {
    fakes_.log.push_back("graph ends " + path);
    return fakes_.graph_ends;
  }

 private:
  Fakes& fakes_;
};

class FakeHub final : public ModelHubPackage {
 public:
  // A text in place of the class, so that any_text can show it when it is passed among the custom
  // objects of a model load.
  std::any keras_layer_class() const override { return std::string("hub.KerasLayer"); }
};

class FakeFactories final : public TfliteConverterFactories {
 public:
  explicit FakeFactories(Fakes& fakes) : fakes_(fakes) {}
  std::any keras_models_load_model(const std::string& path, bool compile,
                                   const std::map<std::string, std::any>& objects) override {
    std::string entry = "keras_models_load_model " + path + (compile ? " true" : " false");
    // std::map iterates in order of its keys, so the line is the same whatever order the objects
    // were added in.
    for (const auto& [name, value] : objects) entry += " " + name + "=" + any_text(value);
    fakes_.log.push_back(entry);
    // This text comes back in the line "tflite_converter_from_keras_model keras model" if the
    // caller hands on the loaded model; any other std::any content would show as "?" or as its own
    // text.
    return std::string("keras model");
  }
  std::unique_ptr<TfliteConverter> tflite_converter_from_keras_model(const std::any& model) override {
    fakes_.log.push_back("tflite_converter_from_keras_model " + any_text(model));
    return converter();
  }
  std::unique_ptr<TfliteConverter> tflite_converter_from_keras_model_file(
      const std::string& path) override {
    fakes_.log.push_back("tflite_converter_from_keras_model_file " + path);
    return converter();
  }
  std::unique_ptr<TfliteConverter> tflite_converter_from_frozen_graph(
      const std::string& path, const std::vector<std::string>& inputs,
      const std::vector<std::string>& outputs,
      const std::map<std::string, std::vector<std::int64_t>>& shapes) override {
    std::string entry = "tflite_converter_from_frozen_graph " + path + " " + names_text(inputs) +
                        " " + names_text(outputs);
    for (const auto& [name, shape] : shapes) entry += " " + name + "=" + shape_text(shape);
    fakes_.log.push_back(entry);
    return converter();
  }

 private:
  // Every call makes a new converter, but all of them draw on the same queue: if the first one
  // fails, a second one made for a retry gets the next outcome.
  std::unique_ptr<TfliteConverter> converter() {
    return std::make_unique<FakeConverter>(fakes_.log, fakes_.convert_outcomes);
  }
  Fakes& fakes_;
};

class FakeSavedModel final : public SavedModelConversion {
 public:
  explicit FakeSavedModel(Fakes& fakes) : fakes_(fakes) {}
  ModelBytes graph_def_from_tfhub_model(const std::vector<std::int64_t>& shape,
                                        const std::string& filename,
                                        const SavedModelKeywords& keywords) override {
    fakes_.log.push_back("graph_def_from_tfhub_model " + describe(shape, filename, keywords));
    return play(fakes_.hub_outcomes);
  }
  ModelBytes graph_def_from_saved_model(const std::vector<std::int64_t>& shape,
                                        const std::string& filename,
                                        const SavedModelKeywords& keywords) override {
    fakes_.log.push_back("graph_def_from_saved_model " + describe(shape, filename, keywords));
    return play(fakes_.saved_model_outcomes);
  }

 private:
  static std::string describe(const std::vector<std::int64_t>& shape, const std::string& filename,
                              const SavedModelKeywords& k) {
    // The conditional parts are in parentheses because + binds tighter than ?:. Optional settings
    // that are absent show as "default" and "none", so a test can tell an unset value from a given
    // one.
    return shape_text(shape) + " " + filename + " quantize=" + (k.quantize ? "1" : "0") +
           " model_input_type=" +
           (k.model_input_type ? std::string(dtype_name(*k.model_input_type)) : "default") +
           " input_type=" + k.input_type + " output_type=" + k.output_type +
           " dataset_gen=" + (k.dataset_gen ? any_text(*k.dataset_gen) : "none");
  }
  Fakes& fakes_;
};

class FakeDataset final : public CalibrationDataset {
 public:
  explicit FakeDataset(Fakes& fakes) : fakes_(fakes) {}
  std::any generator() override {
    fakes_.log.push_back("generator");
    // The text is a marker: where a log line shows "calibration generator", the value came from
    // this call and not straight from the caller's samples.
    return std::string("calibration generator");
  }

 private:
  Fakes& fakes_;
};

class FakeDatasetFactory final : public CalibrationDatasetFactory {
 public:
  explicit FakeDatasetFactory(Fakes& fakes) : fakes_(fakes) {}
  std::unique_ptr<CalibrationDataset> make(const std::optional<std::any>& samples,
                                           const std::vector<std::int64_t>& shape,
                                           const std::string& quant_norm, std::int64_t num_samples,
                                           DType model_input_type) override {
    // Absent samples are written as "none", while samples that hold something other than a
    // std::string show as "?".
    fakes_.log.push_back("Dataset " + (samples ? any_text(*samples) : "none") + " " +
                         shape_text(shape) + " " + quant_norm + " " +
                         std::to_string(num_samples) + " " +
                         std::string(dtype_name(model_input_type)));
    return std::make_unique<FakeDataset>(fakes_);
  }

 private:
  Fakes& fakes_;
};

class FakeTensorflowImporter final : public TensorflowImporterFactory {
 public:
  explicit FakeTensorflowImporter(Fakes& fakes) : fakes_(fakes) {}
  std::unique_ptr<Importer> make(ModelBytes graph_def, const std::vector<std::int64_t>& shape,
                                 const std::vector<std::any>& user_ops,
                                 const SubgraphNames& names, const std::string&) override {
    // The graph's bytes go into the line as text, so a test that reaches this point should queue a
    // short readable outcome. The pointer is dereferenced, so it must not be null. Of user_ops and
    // names only the counts are logged, and the last argument is left out.
    std::string entry = "TensorflowImporter " +
                        std::string(graph_def->begin(), graph_def->end()) + " " +
                        shape_text(shape) + " user_ops=" + std::to_string(user_ops.size()) +
                        " subgraph_names=" + std::to_string(names.size());
    fakes_.log.push_back(entry);
    return std::make_unique<FakeImporter>();
  }

 private:
  Fakes& fakes_;
};

// Locates like the builtin utilities' fakes; converts by copying an IR
// fixture into the directory it is given.
class FakeIrUtilities final : public IrUtilities {
 public:
  explicit FakeIrUtilities(Fakes& fakes) : fakes_(fakes) {}
  std::string convert_to_mmdnn(const std::vector<std::int64_t>& shape, const std::string& framework,
                               const std::string& network, const std::string& weights,
                               const std::string& output_directory) override {
    // The output directory is kept out of the line because it is private to one conversion and a
    // fixed expected log could not name it; it is stored in last_output_directory instead.
    fakes_.log.push_back("convert_to_mmdnn " + shape_text(shape) + " " + framework + " " +
                         network + " '" + weights + "'");
    fakes_.last_output_directory = output_directory;
    const std::string data = std::string(BRYNDAL_TEST_DATA) + "/" + fakes_.ir_fixture;
    const std::string prefix = output_directory + "/model";
    // copy_file throws when the source is missing or the target already exists, so the directory
    // must be there and hold no model.pb yet.
    fs::copy_file(data + ".pb", prefix + ".pb");
    // Without this copy the loader meets a graph that has no weights file.
    if (fakes_.write_ir_weights) fs::copy_file(data + ".npy", prefix + ".npy");
    // The prefix is returned without an ending, since the graph and the weights share it.
    return prefix;
  }
  std::string get_mmdnn_model(const std::string& filename) override {
    fakes_.log.push_back("get_mmdnn_model " + filename);
    // The name goes back unchanged, so the loader looks for files exactly where the test put them.
    return filename;
  }
  std::vector<std::string> get_mxnet_model(const std::string& filename) override {
    fakes_.log.push_back("get_mxnet_model " + filename);
    return fakes_.mxnet_files;
  }
  std::vector<std::string> get_caffe_model(const std::string& filename) override {
    fakes_.log.push_back("get_caffe_model " + filename);
    return fakes_.caffe_files;
  }

 private:
  Fakes& fakes_;
};

class FakeProbe final : public FrameworkProbe {
 public:
  explicit FakeProbe(Fakes& fakes) : fakes_(fakes) {}
  Loaded load(const std::string& module) override {
    fakes_.log.push_back("load " + module);
    // Checked before the map, so a set probe_failure wins even for a framework listed as present.
    // The load is already logged by then.
    if (!fakes_.probe_failure.empty())
      throw Error(ErrorKind::unsupported, fakes_.probe_failure, module);
    const auto it = fakes_.frameworks.find(module);
    // A module that is not in the map gives a default Loaded, which the import paths treat as not
    // installed.
    return it == fakes_.frameworks.end() ? Loaded{} : it->second;
  }

 private:
  Fakes& fakes_;
};

// Every call builds a new set of components around the same object, so two drivers made from one
// Fakes write to one log. The components hold plain references and do not keep it alive, so it
// must stay where it is while they are in use.
inline OutsideComponents Fakes::components() {
  OutsideComponents c;
  c.tensorflow = std::make_shared<FakeTensorflow>(*this);
  c.model_hub = std::make_shared<FakeHub>();
  c.converter_factories = std::make_shared<FakeFactories>(*this);
  c.saved_model_conversion = std::make_shared<FakeSavedModel>(*this);
  c.dataset = std::make_shared<FakeDatasetFactory>(*this);
  c.tensorflow_importer = std::make_shared<FakeTensorflowImporter>(*this);
  c.ir_utilities = std::make_shared<FakeIrUtilities>(*this);
  c.frameworks = std::make_shared<FakeProbe>(*this);
  return c;
}

inline OptimizerOptions io_types(std::string input_type, std::string output_type) {
  OptimizerOptions options;
  options.input_type = std::move(input_type);
  options.output_type = std::move(output_type);
  return options;
}

// A driver that has imported nothing yet, for calling one path directly.
inline std::unique_ptr<BryndalOptimizer> idle_driver(OutsideComponents components,
                                                     OptimizerOptions options = {}) {
  // The driver is built from an empty import result, so no model is read; the fakes in the setup
  // are used once a test calls an import path itself.
  DriverSetup setup;
  setup.outside = std::move(components);
  return std::make_unique<BryndalOptimizer>(ImportResult{}, TensorDict{}, std::move(options),
                                            std::move(setup));
}

using testkit::error_of;

// A fresh directory, removed with everything in it at the end of the test.
using TempDir = driver_test::ScratchDir;

}  // namespace bryndal::outside_test
