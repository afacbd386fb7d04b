// The package's compiled layer: the driver, the exporter, the one-call
// conversion and the output writing of the libraries, with Python's types
// in and out. Values arrive checked for their Python types and in the
// command line's forms; the library checks them as it checks the command
// line's. Library work runs off the interpreter lock.

#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bryndal/created_files.h"
#include "bryndal/file_description.h"
#include "bryndal/host_conversion.h"
#include "bryndal/host_options.h"
#include "bryndal/large_buffer.h"
#include "bryndal/model_check.h"
#include "bryndal/host_verify.h"
#include "bryndal/option_names.h"
#include "bryndal/output_file.h"
#include "bryndal/output_lines.h"
#include "bryndal/same_file.h"
#include "bryndal/shared_library.h"
#include "buffer_bytes.h"
#include "described.h"
#include "python_streams.h"
#include "refusals.h"
#include "signal_cleanup.h"
#include "stoppable.h"

namespace py = pybind11;

namespace bryndal::python {
namespace {

// What one driver or one conversion prints to and is stopped by; it
// outlives every call that uses it.
struct Session {
  explicit Session(bool quiet) : quiet(quiet), output(quiet) {}
  bool quiet;
  PythonStdout output;
  std::atomic<bool> stop{false};
  host::ConversionStage stage;
  ConversionContext context() { return {&output, &stop}; }
};

// A path as the operating system's bytes: a str as os.fsencode encodes it
// (the surrogate escapes of a name that is no UTF-8 become its bytes again),
// bytes as they are.
std::string path_bytes(const py::handle& path) {
  if (PyBytes_Check(path.ptr())) return py::cast<std::string>(path);
  const py::object encoded =
      py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded) throw py::error_already_set();
  return py::cast<std::string>(encoded);
}

std::optional<std::string> optional_path(const py::dict& options, const char* key) {
  if (!options.contains(key) || options[key].is_none()) return std::nullopt;
  return path_bytes(options[key]);
}

std::string text_of(const py::dict& options, const char* key) {
  return py::cast<std::string>(options[key]);
}

template <typename T>
std::optional<T> optional_of(const py::dict& options, const char* key) {
  if (!options.contains(key) || options[key].is_none()) return std::nullopt;
  return py::cast<T>(options[key]);
}

// The TensorFlow processes every conversion of this Python process shares:
// TensorFlow starts at the first conversion that needs it and serves the
// next ones; a process idle for five minutes ends, and at exit their input
// closes and they end with it.
// A fork() of this process (multiprocessing's workers) has a set of its
// own, made by its first conversion: the parent's processes answer the
// parent, and a child that wrote to them would read the parent's answers.
// Called with the interpreter lock held, which orders the calls.
std::shared_ptr<TensorflowProcesses> shared_tensorflow_processes() {
  static std::shared_ptr<TensorflowProcesses> processes;
  static pid_t made_by = -1;
  if (!processes || made_by != ::getpid()) {
    // The parent's set goes untouched, never destroyed: its lock and the
    // condition its thread waits on would wait for a thread that is not here.
    if (processes) static_cast<void>(new std::shared_ptr<TensorflowProcesses>(std::move(processes)));
    processes = std::make_shared<TensorflowProcesses>(300.0);
    made_by = ::getpid();
  }
  return processes;
}

// The driver's options from the package's values: shapes as the command
// line's text, every list of a fixed vocabulary checked as the command line
// checks it.
OptimizerOptions driver_options(const py::dict& given) {
  OptimizerOptions options;
  // The list as the command line joins a repeated option: "+KEY" adds to
  // the default keys, and an empty list skips nothing.
  if (auto keys = optional_of<std::vector<std::string>>(given, "skip_optimizations")) {
    std::string joined;
    for (const std::string& key : *keys) joined += (joined.empty() ? "" : "\n") + key;
    options.skip_optimizations = host::parse_skip_keys("--skip-optimizations", joined);
  }
  if (auto target = optional_of<std::string>(given, "panel_shuffle"))
    options.panel_shuffle = host::parse_panel_target("--panel-shuffle", *target);
  if (auto shape = optional_of<std::string>(given, "default_shape"))
    options.default_shape = host::parse_shape("--default-shape", *shape);
  const std::pair<const char*, std::string*> texts[] = {
      {"input_type", &options.input_type},
      {"output_type", &options.output_type},
      {"activation_datatype", &options.activation_datatype},
      {"transpose_conv_filter_datatype", &options.transpose_conv_filter_datatype},
      {"onnx_input_format", &options.onnx_input_format},
  };
  for (const auto& [key, field] : texts) {
    std::string option = std::string("--") + key;
    std::replace(option.begin(), option.end(), '_', '-');
    *field = text_of(given, key);
    host::refuse_unlisted_value(option, *field);
  }
  const std::string input_type = text_of(given, "model_input_type");
  host::refuse_unlisted_value("--model-input-type", input_type);
  options.model_input_type = *dtype_from_name(input_type);
  options.subgraph_names = py::cast<SubgraphNames>(given["subgraph_names"]);
  options.quantize = py::cast<bool>(given["quantize"]);
  if (auto samples = optional_path(given, "samples"))
    options.samples = host::parse_samples("--samples", *samples);
  options.num_samples = host::parse_count("--num-samples", text_of(given, "num_samples"));
  options.quant_norm = text_of(given, "quant_norm");
  host::refuse_unlisted_value("--quant-norm", options.quant_norm);
  options.allow_model_code = py::cast<bool>(given["allow_model_code"]);
  options.python_executable = text_of(given, "python_executable");
  options.tensorflow_processes = shared_tensorflow_processes();
  options.quant_tensor = py::cast<bool>(given["quant_tensor"]);
  options.quant_channel = py::cast<bool>(given["quant_channel"]);
  options.force_quant_tensor = py::cast<bool>(given["force_quant_tensor"]);
  return options;
}

// The options given that only some models read, as the command line names
// them: those whose values are not the ones that ask for nothing.
std::vector<std::string> format_options_given(const py::dict& given) {
  const OptimizerOptions idle;
  std::vector<std::string> named;
  if (optional_of<std::string>(given, "default_shape")) named.emplace_back("--default-shape");
  if (text_of(given, "onnx_input_format") != idle.onnx_input_format)
    named.emplace_back("--onnx-input-format");
  if (text_of(given, "model_input_type") != dtype_name(idle.model_input_type))
    named.emplace_back("--model-input-type");
  if (py::cast<bool>(given["quantize"])) named.emplace_back("--quantize");
  if (optional_path(given, "samples")) named.emplace_back("--samples");
  if (given.contains("verify") && py::cast<bool>(given["verify"])) named.emplace_back("--verify");
  return named;
}

// The exporter's options; `ext_constants` holds (name, .npy bytes) pairs.
ExporterOptions export_options(const py::dict& given) {
  ExporterOptions options;
  options.mem_map = py::cast<bool>(given["mem_map"]);
  options.opt_map = py::cast<bool>(given["opt_map"]);
  options.save_map = optional_path(given, "save_map");
  options.save_layers = py::cast<std::vector<std::string>>(given["save_layers"]);
  options.copy_layers = host::parse_copy_layers(
      "--copy-layers", py::cast<std::vector<std::string>>(given["copy_layers"]));
  options.svm = optional_path(given, "svm");
  if (auto constants =
          optional_of<std::vector<std::pair<std::string, py::bytes>>>(given, "ext_constants")) {
    ExternalConstants read;
    for (const auto& [name, npy] : *constants) {
      const std::string bytes = npy;
      host::add_ext_constant(
          "--ext-constant", name + "=array", name, "array",
          [&] {
            const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
            return host::read_npy_bytes({data, bytes.size()});
          },
          read);
    }
    options.ext_constants = std::move(read);
  }
  options.labels = optional_of<std::vector<std::string>>(given, "labels");
  options.input_names = py::cast<std::vector<std::string>>(given["input_names"]);
  options.output_names = py::cast<std::vector<std::string>>(given["output_names"]);
  options.normalization = text_of(given, "normalization");
  host::refuse_unusable_export_paths(options);
  return options;
}

// The file's bytes as a bryndal_convert.ModelFile (bytes that describe()
// reads), copied straight from the exporter's store: through a bytes object
// first, a model's file of tens of megabytes would be held three times at
// once. Made as the type's own allocation makes an instance (the GC header,
// one item more for the sentinel and the attribute dictionary's slot at the
// end), but without zeroing the bytes that the copy writes anyway, and with
// the pages of a large file made present (in huge pages) a piece at a time
// before the copy: the C library maps a block of that size afresh each time,
// and its zeroing and the copy faulted once per 4 KB.
py::object model_file(FileBytes bytes) {
  const py::object type = py::module_::import("bryndal_convert").attr("ModelFile");
  auto* kind = reinterpret_cast<PyTypeObject*>(type.ptr());
  const auto size = static_cast<Py_ssize_t>(bytes.size());
  if (!PyType_IS_GC(kind) || kind->tp_alloc != PyType_GenericAlloc)
    throw std::logic_error("bryndal_convert.ModelFile is not made as a bytes subclass is");
  PyVarObject* made = PyObject_GC_NewVar(PyVarObject, kind, size + 1);
  if (!made) throw py::error_already_set();
  Py_SET_SIZE(made, size);
  auto* object = reinterpret_cast<PyBytesObject*>(made);
  char* first = object->ob_sval;
  // Everything but the file's bytes is zero, as the type's allocation leaves it.
  char* const header = reinterpret_cast<char*>(made) + sizeof(PyVarObject);
  std::memset(header, 0, static_cast<std::size_t>(first - header));
  const std::size_t whole = _PyObject_VAR_SIZE(kind, size + 1);
  std::memset(first + size, 0, whole - (static_cast<std::size_t>(first - header) +
                                        sizeof(PyVarObject) + bytes.size()));
  // Not hashed yet; the field is deprecated for readers, not for the type's
  // own constructor, which sets it the same way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  object->ob_shash = -1;
#pragma GCC diagnostic pop
  // Copied in pieces; the store's pages go back as each is copied when the
  // store is the caller's alone, so that the file is not held twice at once.
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  const bool release = bytes.sole_holder();
  advise_huge_pages(first, bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t piece = std::min(kPiece, bytes.size() - at);
    make_pages_present(first + at, piece);
    std::memcpy(first + at, bytes.data() + at, piece);
    if (release) release_pages(bytes.data() + at, piece);
  }
  PyObject_GC_Track(made);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(made));
}

py::tuple written(FileBytes&& bytes, const host::FileDescription& description) {
  py::object file = model_file(std::move(bytes));
  return py::make_tuple(std::move(file), description_data(description));
}

// A model as the package hands it over: a path, model bytes, or a
// serialised graph definition.
struct Model {
  ModelInput input;
  std::string label;  // how a refusal names it
  std::string name;   // the default name stored in the file
};

// The model, once its options have been checked against its format as the
// command line checks them.
Model model_of(const py::object& given, bool graph_definition, const py::dict& options) {
  Model model;
  if (py::isinstance<py::str>(given)) {
    const std::string path = path_bytes(given);
    if (const auto missing = host::missing_model(path))
      throw Refusal{missing->error_number == ENOENT ? "missing" : "io",
                    host::failure_line(path, missing->reason), {},
                    {path, missing->error_number}};
    model = {path, path, host::default_model_name(path)};
  } else {
    const BufferBytes buffer(given);
    // The importers read a vector of their own; its pages come in one call,
    // not one fault per 4 KB of the copy.
    std::vector<std::uint8_t> copy;
    copy.reserve(buffer.bytes().size());
    prepare_block_for_writing(copy.data(), copy.capacity());
    copy.assign(buffer.bytes().begin(), buffer.bytes().end());
    ModelBytes bytes = make_model_bytes(std::move(copy));
    if (graph_definition)
      model = {GraphDefinition{std::move(bytes)}, "graph definition", "model"};
    else
      model = {std::move(bytes), "model bytes", "model"};
  }
  if (const std::optional<host::OptionError> unused =
          host::option_unused_by_model(model.input, model.label, format_options_given(options)))
    throw *unused;
  return model;
}

// The package's name of an option the library's lines give by the command
// line's: "--save-map" is "save_map".
std::string package_option(std::string text) {
  if (!text.starts_with("--")) return text;
  text.erase(0, 2);
  const std::size_t end = std::min(text.find(' '), text.size());
  std::replace(text.begin(), text.begin() + static_cast<long>(end), '-', '_');
  return text;
}

// An output asked for (the picture, the check's report) over a file the
// conversion reads, or over the other output, is refused before anything
// is made, in the command line's words with the package's options; so is
// a picture or a report that cannot be written.
void refuse_outputs_over_inputs(const std::string& model, const OptimizerOptions& options,
                                const ExporterOptions& export_options,
                                const std::optional<std::string>& report = {}) {
  if (export_options.save_map && export_options.mem_map)
    if (const std::optional<host::OptionError> problem = host::output_problem(
            memory_map_target(*export_options.save_map), host::kMapCannotBeWritten))
      throw Refusal{"io", host::failure_line(problem->option, problem->message)};
  if (report)
    if (const std::optional<host::OptionError> problem = host::output_problem(*report))
      throw Refusal{"io", host::failure_line(problem->option, problem->message)};
  const auto same = host::output_over_input(model, "", options, export_options, {}, report);
  if (!same) return;
  throw Refusal{"value", host::failure_line(same->path, package_option(same->option) + " " +
                                                            same->path + " and " +
                                                            package_option(same->other) +
                                                            " are the same file; nothing is "
                                                            "written")};
}

// The model's path, for the files a conversion reads; empty for bytes.
std::string model_path(const Model& model) {
  const auto* path = std::get_if<std::string>(&model.input);
  return path ? *path : std::string();
}

// What a call made on disk goes when the call fails, and also when a
// signal ends the process meanwhile.
struct CallFiles {
  CreatedFiles files;
  SignalCleanup on_signal{files};
};

ModelInput read_model(Model& model) {
  if (const auto* path = std::get_if<std::string>(&model.input)) return host::model_input(*path);
  return std::move(model.input);
}

class Driver {
 public:
  Driver(const py::object& model, bool graph_definition, const py::dict& options, bool quiet)
      : session_(std::make_unique<Session>(quiet)) {
    // The options are refused before the model, as the command line refuses them.
    OptimizerOptions settings =
        refusing("", session_->stage, [&] { return driver_options(options); });
    Model given =
        refusing("", session_->stage, [&] { return model_of(model, graph_definition, options); });
    label_ = given.label;
    name_ = given.name;
    path_ = model_path(given);
    samples_.samples = settings.samples;
    settings.context = session_->context();
    refusing(label_, session_->stage, [&] {
      run_stoppable(session_->stop, [&] {
        driver_ = std::make_unique<BryndalOptimizer>(read_model(given), std::move(settings));
      });
    });
  }

  void optimize() {
    const auto held = lock();
    refusing(label_, session_->stage,
             [&] { run_stoppable(session_->stop, [&] { driver_->optimize(); }); });
  }

  void print_network(bool print_constants, bool print_tensors) {
    // Quiet, the printout would show nothing: no line is waited for either.
    if (session_->quiet) return;
    const auto held = lock();
    PythonStdin input;
    refusing(label_, session_->stage, [&] {
      run_stoppable(session_->stop,
                    [&] { driver_->print_network(print_constants, print_tensors, input); });
    });
  }

  // One thread at a time works on the driver's graph: a second caller
  // (another exporter's run, optimize) waits until the first is done.
  std::unique_lock<std::timed_mutex> lock() { return lock_stoppable(mutex_); }

  BryndalOptimizer& driver() { return *driver_; }
  Session& session() { return *session_; }
  const std::string& label() const { return label_; }
  const std::string& default_name() const { return name_; }
  const std::string& path() const { return path_; }
  // The options whose files the conversion reads.
  const OptimizerOptions& reading() const { return samples_; }

 private:
  std::unique_ptr<Session> session_;
  std::timed_mutex mutex_;
  std::unique_ptr<BryndalOptimizer> driver_;
  std::string label_;
  std::string name_;
  std::string path_;
  OptimizerOptions samples_;
};

class Exporter {
 public:
  Exporter(Driver& driver, const std::string& name, const py::dict& options) : driver_(driver) {
    ExporterOptions settings = refusing(driver.label(), driver.session().stage, [&] {
      ExporterOptions checked = export_options(options);
      refuse_outputs_over_inputs(driver.path(), driver.reading(), checked);
      return checked;
    });
    const auto held = driver.lock();
    settings.context = driver.session().context();
    settings.created_files = &created_;
    exporter_ = std::make_unique<BryndalExporter>(driver.driver(), name, std::move(settings));
  }

  // The file's bytes and its description.
  // An interrupt once the picture is in place is held in `after`.
  py::tuple run(AfterReturn& after) {
    const auto held = driver_.lock();
    FileBytes bytes;
    host::FileDescription description;
    refusing(driver_.label(), driver_.session().stage, [&] {
      const SignalCleanup on_signal(created_);
      try {
        run_stoppable(driver_.session().stop, [&] {
          bytes = exporter_->run();
          const BryndalOptimizer& driver = driver_.driver();
          description = host::describe_model_file(bytes.span(), &driver.qz_nx_graph,
                                                  driver.orig_inputs, driver.orig_outputs,
                                                  exporter_->plan_figures());
        }, &after);
      } catch (...) {
        created_.remove_all();
        throw;
      }
    });
    created_.keep_all();
    py::tuple answer = written(std::move(bytes), description);
    after.made(answer);
    return answer;
  }

 private:
  Driver& driver_;
  CreatedFiles created_;  // the picture's files, while run() writes them
  std::unique_ptr<BryndalExporter> exporter_;
};

// The check's options from the package's values: {"samples", "inputs",
// "report"}; `count_option` names the count as the line names it (convert()'s
// verify_samples, verify()'s own samples, whose Python form --samples is).
host::VerifyOptions verify_options(const py::dict& given,
                                   const std::string& count_option = "--verify-samples") {
  host::VerifyOptions options;
  options.samples = host::parse_verify_samples(count_option, text_of(given, "samples"));
  options.inputs = optional_path(given, "inputs");
  options.inputs_name = optional_of<std::string>(given, "inputs_name");
  options.report = optional_path(given, "report");
  return options;
}

// The whole conversion in one call, as the command line makes it: the
// file's bytes and its description. With `verify` (the check's options)
// the answer is (that, the report's JSON, the refusal's line or None).
// An interrupt once the files are in place is held in `after`.
py::tuple convert(const py::object& model, bool graph_definition,
                  const std::optional<std::string>& name, const py::dict& options,
                  const py::dict& exporting, bool quiet, const std::optional<py::dict>& verify,
                  AfterReturn& after) {
  Session session(quiet);
  // The options are refused before the model, as the command line refuses them.
  OptimizerOptions settings = refusing("", session.stage, [&] { return driver_options(options); });
  ExporterOptions export_settings =
      refusing("", session.stage, [&] { return export_options(exporting); });
  Model given =
      refusing("", session.stage, [&] { return model_of(model, graph_definition, options); });
  std::optional<host::VerifyOptions> checking =
      verify ? std::optional(refusing("", session.stage, [&] { return verify_options(*verify); }))
             : std::nullopt;
  // Images the calibration reads are the check's inputs as well.
  if (checking && settings.quantize) checking->image_normalisation = settings.quant_norm;
  const std::optional<std::string> report_path = checking ? checking->report : std::nullopt;
  refusing("", session.stage, [&] {
    refuse_outputs_over_inputs(model_path(given), settings, export_settings, report_path);
  });
  CallFiles created;
  settings.context = session.context();
  export_settings.context = session.context();
  settings.created_files = &created.files;
  export_settings.created_files = &created.files;
  // Nothing reads a constant's value after the export.
  export_settings.release_constants = true;
  FileBytes bytes;
  std::optional<host::VerifyReport> report;
  host::FileDescription description;
  refusing(given.label, session.stage, [&] {
    try {
      run_stoppable(session.stop, [&] {
        const ModelInput input = read_model(given);
        // The picture is kept undrawn: it goes in place after the verdict.
        host::Conversion conversion =
            host::convert(input, name ? *name : given.name, settings, export_settings, true,
                          &session.stage, checking ? &*checking : nullptr);
        const BryndalOptimizer& driver = *conversion.driver;
        description = host::describe_model_file(conversion.bytes.span(), &driver.qz_nx_graph,
                                                driver.orig_inputs, driver.orig_outputs,
                                                conversion.plan);
        if (checking)
          report = host::verify_conversion(conversion, input, *checking, session.context());
        if (report && report->checked() && !report->ok) {
          // A file its check refuses is no file: what the conversion made
          // goes, and the report that says why is written alone.
          created.files.remove_all();
          if (report_path) host::write_verify_report(*report_path, *report, &created.files);
        } else {
          // The picture and the report go in place together, or neither
          // does, as the command line puts them with the model file.
          const ConversionScope scope(session.context());
          const std::optional<host::ReportBytes> report_bytes =
              report && report_path ? std::optional(host::ReportBytes(*report_path, *report))
                                    : std::nullopt;
          const std::optional<OutputRequest> report_output =
              report_bytes ? std::optional(report_bytes->output()) : std::nullopt;
          if (conversion.map_picture || report_output)
            session.stage.now = "writing the memory-map picture and the check's report";
          const std::vector<std::string> warnings = host::write_map_and_report(
              conversion.map_picture, &created.files, report_output ? &*report_output : nullptr);
          if (report) host::print_verdict(*report, session.context());
          // A check that did not run is said also when quiet, on sys.stderr
          // as the command line's -q says it: a quiet conversion that says
          // nothing has passed its check.
          if (report && session.quiet && !report->checked()) {
            PythonStdout said(false, "stderr");
            said << printable(host::verify_line(*report)) << '\n' << std::flush;
          }
          for (const std::string& warning : warnings) print_warning(warning);
          if (conversion.map_picture) print_line("Saved");
        }
        bytes = std::move(conversion.bytes);
      }, &after);
    } catch (...) {
      created.files.remove_all();
      throw;
    }
  });
  py::tuple made = written(std::move(bytes), description);
  created.files.keep_all();
  py::tuple answer = made;
  if (report && report->checked() && !report->ok)
    answer = py::make_tuple(made, host::verify_report_json(*report),
                            py::str(host::failure_line(given.label,
                                                       host::verify_refusal(*report))));
  else if (report)
    answer = py::make_tuple(made, host::verify_report_json(*report), py::none());
  after.made(answer);
  return answer;
}

// The check of bytes already made against `model`: the report's JSON and
// the refusal's line, or None.
py::tuple verify(const py::object& data, const py::object& model, bool graph_definition,
                 const py::dict& options, const std::string& python, bool quiet) {
  Session session(quiet);
  const host::VerifyOptions checking =
      refusing("", session.stage, [&] { return verify_options(options, "--samples"); });
  // The source is read as it is: no option of a format applies to it.
  const py::dict as_it_is(py::arg("default_shape") = py::none(),
                          py::arg("onnx_input_format") = OptimizerOptions{}.onnx_input_format,
                          py::arg("model_input_type") = "float32", py::arg("quantize") = false,
                          py::arg("samples") = py::none());
  Model given =
      refusing("", session.stage, [&] { return model_of(model, graph_definition, as_it_is); });
  const BufferBytes buffer(data);
  const std::span<const std::uint8_t> bytes = buffer.bytes();
  host::VerifyReport report;
  // Taken while the interpreter lock is held, which orders the calls.
  const std::shared_ptr<TensorflowProcesses> processes = shared_tensorflow_processes();
  refusing(given.label, session.stage, [&] {
    run_stoppable(session.stop, [&] {
      const ModelInput input = read_model(given);
      const ConversionScope scope(session.context());
      // The Python process of the last check serves the next one warm.
      report = host::verify_model_file(input, bytes, checking,
                                       *host::builtin_source_runtime(python, processes));
      print_line(host::verify_line(report));
    });
  });
  py::object refusal = py::none();
  if (report.checked() && !report.ok)
    refusal = py::str(host::failure_line(given.label, host::verify_refusal(report)));
  return py::make_tuple(host::verify_report_json(report), refusal);
}

// The written file computed by the evaluator of model files on real values
// given in the order of its inputs: each output's real values, in its shape.
// For the package's tests only.
std::vector<py::array_t<double>> compute_file(
    const py::object& data,
    const std::vector<py::array_t<float, py::array::c_style | py::array::forcecast>>& inputs) {
  namespace mc = model_check;
  const BufferBytes buffer(data);
  const std::span<const std::uint8_t> bytes = buffer.bytes();
  const mc::ModelFile file = mc::ModelFile::from_bytes({bytes.begin(), bytes.end()});
  if (inputs.size() != file.inputs().size())
    throw py::value_error("the file has " + std::to_string(file.inputs().size()) +
                          " inputs; " + std::to_string(inputs.size()) + " are given");
  std::map<std::string, mc::TensorValues> given;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::span<const float> reals(inputs[i].data(), std::size_t(inputs[i].size()));
    given.emplace(file.inputs()[i].name, mc::values_for(file.inputs()[i], reals));
  }
  std::vector<mc::TensorValues> results;
  {
    py::gil_scoped_release unlocked;
    results = file.compute(given);
  }
  std::vector<py::array_t<double>> outputs;
  for (const mc::FileTensor& output : file.outputs()) {
    const std::vector<double> reals = results[output.layer].real_values();
    py::array_t<double> array(std::vector<py::ssize_t>(output.shape.begin(), output.shape.end()));
    if (std::size_t(array.size()) != reals.size())
      throw py::value_error("output '" + output.name + "' holds " + std::to_string(reals.size()) +
                            " values for its shape");
    std::copy(reals.begin(), reals.end(), array.mutable_data());
    outputs.push_back(std::move(array));
  }
  return outputs;
}

// The model file written as the command line writes it: a temporary file
// beside the target, flushed and renamed over it. Stopped by Ctrl-C, also
// while a pipe or device takes nothing.
void save(const py::object& data, const py::object& path_given, bool quiet,
          AfterReturn& after) {
  const std::string path = path_bytes(path_given);
  const BufferBytes buffer(data);
  const std::span<const std::uint8_t> bytes = buffer.bytes();
  Session session(quiet);
  const host::ConversionStage stage;
  refusing(path, stage, [&] {
    // An immutable or append-only file, or an append-only folder, is said
    // so, as -o says it: the write's own failure names no attribute.
    if (const std::string why = refused_by_attributes(path); !why.empty())
      throw Error(ErrorKind::io, "cannot be written: " + why, path);
    CallFiles created;
    std::vector<std::string> warnings;
    try {
      run_stoppable(session.stop, [&] {
        const ConversionScope scope(session.context());
        warnings = host::write_model_file(path, bytes, std::nullopt, &created.files);
      }, &after);
    } catch (...) {
      created.files.remove_all();
      throw;
    }
    created.files.keep_all();
    {
      const ConversionScope scope(session.context());
      py::gil_scoped_release unlocked;
      for (const std::string& warning : warnings) print_warning(warning);
    }
    after.made(py::none());
  });
}

// Files the package makes itself (the samples array's), removed by an
// ending signal while the object is open.
class RemovedOnSignal {
 public:
  explicit RemovedOnSignal(const std::vector<std::pair<py::object, bool>>& paths) {
    for (const auto& [path, directory] : paths) {
      const std::string bytes = path_bytes(path);
      created_.files.add(bytes, directory);
    }
  }
  // The package removes them itself: the record forgets them.
  void close() { created_.files.keep_all(); }

 private:
  CallFiles created_;
};

// The checks of the command line's option values, for the package's own.
void check_choice(const std::string& option, const std::string& value) {
  refusing("", host::ConversionStage{}, [&] { host::refuse_unlisted_value(option, value); });
}

// The options given that only the check reads, named by their keywords,
// refused without verify as the command line refuses them.
void refuse_unverified(bool verify, const std::vector<std::string>& keywords) {
  std::vector<std::string> given;
  for (const OptionName& name : option_names())
    if (std::find(keywords.begin(), keywords.end(), name.keyword) != keywords.end())
      given.emplace_back(name.flag);
  refusing("", host::ConversionStage{}, [&] {
    if (const auto refused = host::option_without_verify(verify, given)) throw *refused;
  });
}

std::string unavailable_line(const std::string& option) {
  for (const host::Unavailable& each : host::unavailable_options())
    if (each.option == option)
      return host::bounded_line(
          in_python_forms(host::failure_line(option, host::unavailable_message(each))));
  throw py::key_error(option);
}

}  // namespace
}  // namespace bryndal::python

PYBIND11_MODULE(_native, module) {
  using namespace bryndal::python;
  module.doc() = "The compiled layer of bryndal_convert; use the package, not this module.";
  register_refusals();
  // The ONNX and IR importers bring Debian's protobuf; a Python process may
  // hold TensorFlow's as well (imported before or after this package).
  // Bound to themselves, the importers never take one library's symbols
  // for the other's. Python keeps the C library's allocator, so nothing is
  // freed by another allocator than the one that made it. They open with
  // the first model of their format: a TensorFlow Lite conversion holds
  // neither, nor protobuf.
  bryndal::SharedLibrary::bind_modules_to_themselves();
  py::class_<Driver>(module, "Driver")
      .def(py::init<const py::object&, bool, const py::dict&, bool>())
      .def("optimize", &Driver::optimize)
      .def("print_network", &Driver::print_network)
      .def_property_readonly("orig_inputs",
                             [](Driver& d) {
                               const auto held = d.lock();
                               return d.driver().orig_inputs;
                             })
      .def_property_readonly("orig_outputs",
                             [](Driver& d) {
                               const auto held = d.lock();
                               return d.driver().orig_outputs;
                             })
      .def_property_readonly("default_name", &Driver::default_name);
  py::class_<Exporter>(module, "Exporter")
      .def(py::init<Driver&, const std::string&, const py::dict&>(), py::keep_alive<1, 2>())
      .def("run", &Exporter::run);
  module.def("convert", &convert);
  module.def("save", &save);
  module.def("verify", &verify);
  module.def("_compute_file", &compute_file, py::arg("data"), py::arg("inputs"),
             "The outputs' real values of a written file computed on float arrays given in the "
             "order of its inputs (for the package's tests).");
  py::class_<AfterReturn>(module, "AfterReturn")
      .def(py::init<>())
      .def_property_readonly("in_place", &AfterReturn::in_place)
      .def_property_readonly("answer", &AfterReturn::answer)
      .def("hold", &AfterReturn::hold);
  py::class_<RemovedOnSignal>(module, "RemovedOnSignal")
      .def(py::init<const std::vector<std::pair<py::object, bool>>&>())
      .def("close", &RemovedOnSignal::close);
  module.def("check_choice", &check_choice);
  module.def("unavailable_line", &unavailable_line);
  module.def("refuse_unverified", &refuse_unverified);
  module.def("skip_keys_help", &bryndal::host::skip_keys_help);
  add_description_functions(module);
  module.attr("version") = BRYNDAL_VERSION;
}
