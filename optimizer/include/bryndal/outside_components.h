#pragma once
#pragma GCC visibility push(default)

// The outside components that the Keras, SavedModel, model-hub, frozen-graph,
// PyTorch, MXNet, Caffe and MMdnn paths hand a model to. None of them is part
// of this system: each sits behind one small interface, and a path looks its
// component up where it first needs it, so a conversion that takes none of
// these paths needs none of them. A component this build lacks is an empty
// pointer, and the path that reaches it fails with an error saying what is
// missing and what to do instead.

#include <any>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/dtype.h"
#include "bryndal/importer_choice.h"
#include "bryndal/source_runtime.h"
#include "bryndal/model_input.h"

namespace bryndal {

// One input dimension as a loaded model reports it: unknown is no value.
using InputDims = std::vector<std::optional<std::int64_t>>;

// The converter settings' values for `optimizations`.
inline constexpr std::string_view kOptimizeDefault = "Optimize.DEFAULT";
inline constexpr std::string_view kSelectTfOps = "OpsSet.SELECT_TF_OPS";

// A TensorFlow Lite converter object. Settings written before convert()
// take effect in that call; a converter stays usable after a failed
// conversion, so a path may change one setting and convert again.
class TfliteConverter {
 public:
  virtual ~TfliteConverter() = default;
  virtual void set_optimizations(std::vector<std::string> values) = 0;
  virtual void set_representative_dataset(std::any generator) = 0;
  virtual void set_inference_input_type(DType type) = 0;
  virtual void set_inference_output_type(DType type) = 0;
  virtual void set_experimental_new_converter(bool enabled) = 0;
  virtual void set_experimental_new_quantizer(bool enabled) = 0;
  // The bytes of a TensorFlow Lite flatbuffer model.
  virtual ModelBytes convert() = 0;
};

// TensorFlow itself: its version and its own Keras loader.
class TensorflowFramework {
 public:
  virtual ~TensorflowFramework() = default;
  virtual std::string version() const = 0;
  // keras.models.load_model(path).input: one shape per model input, and
  // whether `input` was a sequence rather than a single tensor.
  struct KerasInputs {
    bool is_sequence = false;
    std::vector<InputDims> shapes;
    // Every layer of the model, nested ones too: its name and its class, as
    // Keras names them.
    std::vector<std::pair<std::string, std::string>> layers;
  };
  virtual KerasInputs keras_model_inputs(const std::string& path) = 0;
  // A frozen graph file's placeholders and the nodes nothing reads, in
  // graph order: the ends its conversion takes when none are named.
  struct GraphEnds {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  virtual GraphEnds frozen_graph_ends(const std::string& path) = 0;
};

// The model-hub package, needed for its Keras layer class.
class ModelHubPackage {
 public:
  virtual ~ModelHubPackage() = default;
  virtual std::any keras_layer_class() const = 0;
};

// The converter factories of the conversion utilities' TensorFlow module.
class TfliteConverterFactories {
 public:
  virtual ~TfliteConverterFactories() = default;
  virtual std::any keras_models_load_model(const std::string& path, bool compile,
                                           const std::map<std::string, std::any>& custom_objects) = 0;
  virtual std::unique_ptr<TfliteConverter> tflite_converter_from_keras_model(
      const std::any& model) = 0;
  virtual std::unique_ptr<TfliteConverter> tflite_converter_from_keras_model_file(
      const std::string& path) = 0;
  virtual std::unique_ptr<TfliteConverter> tflite_converter_from_frozen_graph(
      const std::string& path, const std::vector<std::string>& input_names,
      const std::vector<std::string>& output_names,
      const std::map<std::string, std::vector<std::int64_t>>& input_shapes) = 0;
};

// The keywords of the two SavedModel conversion functions.
struct SavedModelKeywords {
  bool quantize = false;
  std::optional<DType> model_input_type;  // no value: the function's own default
  std::string input_type;
  std::string output_type;
  std::optional<std::any> dataset_gen;
};

// SavedModel and model-hub conversion to TensorFlow Lite bytes. A SavedModel
// with more than one concrete function is refused with a value error whose
// whole message is kConcreteFunctionRefusal.
class SavedModelConversion {
 public:
  virtual ~SavedModelConversion() = default;
  virtual ModelBytes graph_def_from_tfhub_model(const std::vector<std::int64_t>& default_shape,
                                                const std::string& filename,
                                                const SavedModelKeywords& keywords) = 0;
  virtual ModelBytes graph_def_from_saved_model(const std::vector<std::int64_t>& default_shape,
                                                const std::string& filename,
                                                const SavedModelKeywords& keywords) = 0;
};

// The refusal of quantising a model of several inputs: each calibration
// sample is one input's.
inline constexpr std::string_view kMultiInputQuantisationRefusal =
    "Currently unable to quantize multi-input models. Please contact Tarsel support.";

inline constexpr std::string_view kConcreteFunctionRefusal =
    "This converter can only convert a single ConcreteFunction. Converting multiple functions is "
    "under development.";

// The calibration dataset whose generator feeds quantised conversion.
class CalibrationDataset {
 public:
  virtual ~CalibrationDataset() = default;
  virtual std::any generator() = 0;
};

class CalibrationDatasetFactory {
 public:
  virtual ~CalibrationDatasetFactory() = default;
  virtual std::unique_ptr<CalibrationDataset> make(const std::optional<std::any>& samples,
                                                   const std::vector<std::int64_t>& default_shape,
                                                   const std::string& quant_norm,
                                                   std::int64_t num_samples,
                                                   DType model_input_type) = 0;
};

// The outside importer of TensorFlow graph definitions. It is handed the
// serialised graph definition and parses it itself; `converted_from` names
// the file the graph was read from in its messages (empty: bytes given).
class TensorflowImporterFactory {
 public:
  virtual ~TensorflowImporterFactory() = default;
  virtual std::unique_ptr<Importer> make(ModelBytes graph_def,
                                         const std::vector<std::int64_t>& default_shape,
                                         const std::vector<std::any>& user_ops,
                                         const SubgraphNames& subgraph_names,
                                         const std::string& converted_from) = 0;
};

// The IR utilities: locating the files of a model, and the MMdnn converter.
class IrUtilities {
 public:
  virtual ~IrUtilities() = default;
  // Writes the model as an IR graph file and IR weights file inside
  // `output_directory` and returns their common path prefix.
  virtual std::string convert_to_mmdnn(const std::vector<std::int64_t>& default_shape,
                                       const std::string& framework,
                                       const std::string& network_file,
                                       const std::string& weights_file,
                                       const std::string& output_directory) = 0;
  virtual std::string get_mmdnn_model(const std::string& filename) = 0;
  // (parameter file, JSON network file)
  virtual std::vector<std::string> get_mxnet_model(const std::string& filename) = 0;
  // (network description, trained weights)
  virtual std::vector<std::string> get_caffe_model(const std::string& filename) = 0;
};

// Whether a framework can be loaded. Absent is found = false; any other
// failure while loading is raised as it came.
class FrameworkProbe {
 public:
  virtual ~FrameworkProbe() = default;
  struct Loaded {
    bool found = false;
    std::string version;
  };
  virtual Loaded load(const std::string& module) = 0;
};

namespace outside {
class PythonSession;
}

// TensorFlow's Python processes kept from one conversion to the next. A host
// that converts many models in one process (the Python package) keeps one
// set and gives it to every conversion, so that TensorFlow starts once: a
// conversion takes an idle process with its interpreter, or starts one, and
// gives it back when it ends. A process left idle for `idle_seconds` ends
// on its own, and a thread of the set reaps it within a second; the next
// conversion starts another. A process belongs to the process that started
// it: a fork() of that one never takes it (see PythonSession), and in a
// fork()'s copy of the set each conversion starts a process of its own;
// a host that forks makes a set for each process (the package keys its own
// by the process id).
class TensorflowProcesses {
 public:
  explicit TensorflowProcesses(double idle_seconds);
  ~TensorflowProcesses();
  TensorflowProcesses(const TensorflowProcesses&) = delete;
  TensorflowProcesses& operator=(const TensorflowProcesses&) = delete;

  std::unique_ptr<outside::PythonSession> take(const std::string& interpreter);
  void give_back(std::unique_ptr<outside::PythonSession> session);

 private:
  // Reaps the idle processes that ended, until the set goes.
  void reap();

  // Whether this is a fork()'s copy of its parent's set: its processes,
  // thread and lock are the parent's, and nothing of it is touched here.
  bool copied_by_fork() const;

  double idle_seconds_;
  int made_by_;  // the process id of the process that made the set
  std::mutex mutex_;
  // Held apart, so that a fork's copy can leave it as it is: the condition
  // a thread waited on in the parent cannot be destroyed without it.
  std::unique_ptr<std::condition_variable> changed_ = std::make_unique<std::condition_variable>();
  bool ending_ = false;
  std::vector<std::unique_ptr<outside::PythonSession>> idle_;
  std::unique_ptr<std::thread> reaper_;
};

// What a conversion's options say to the components that run TensorFlow.
// The driver writes them from its options before any path runs.
struct OutsideSettings {
  // The Python interpreter TensorFlow is imported in; empty: the one
  // BRYNDAL_CONVERT_PYTHON names, else a python3 beside the running
  // program, else python3 on PATH.
  std::string python_executable;
  // Keras models are loaded in Keras's safe mode, which refuses the Python
  // code a model may carry (a Lambda layer); true loads it and so runs it.
  bool allow_model_code = false;
  // The user's --default-shape; none: not given, and open extents take
  // [1, 224, 224, 3].
  std::optional<std::vector<std::int64_t>> default_shape;
  // The processes to take TensorFlow's from; none: each conversion starts
  // its own and ends it.
  std::shared_ptr<TensorflowProcesses> processes;
};

// Every outside component a conversion may reach. Tests fill in fakes.
struct OutsideComponents {
  std::shared_ptr<TensorflowFramework> tensorflow;
  std::shared_ptr<ModelHubPackage> model_hub;
  std::shared_ptr<TfliteConverterFactories> converter_factories;
  std::shared_ptr<SavedModelConversion> saved_model_conversion;
  std::shared_ptr<CalibrationDatasetFactory> dataset;
  std::shared_ptr<TensorflowImporterFactory> tensorflow_importer;
  std::shared_ptr<IrUtilities> ir_utilities;
  std::shared_ptr<FrameworkProbe> frameworks;
  // Shared with the TensorFlow components; none when they are fakes.
  std::shared_ptr<OutsideSettings> settings;
  // The source model's runtimes for the file check, in the TensorFlow
  // components' Python process.
  std::shared_ptr<SourceRuntime> source_runtime;

  // What this build has: the IR utilities that locate model files (their
  // converter refuses), a probe that asks the system's python3, and the
  // TensorFlow components, which run TensorFlow in a Python process of
  // their own that the first conversion needing it starts.
  static OutsideComponents builtin();
};

// The IR utilities of this build: real file location, and a converter that
// refuses with the message that names the converter to use instead.
std::shared_ptr<IrUtilities> builtin_ir_utilities();

// Registers the outside-framework import paths for their routes.
void add_outside_import_paths(ImporterRegistry& registry);

}  // namespace bryndal

#pragma GCC visibility pop
