// bryndal-convert: converts a trained model into a BryndalRT model file.
//
// The host constructs the conversion driver with the model and the import
// options, hands it to the exporter with the export options, and writes the
// returned bytes. Option names are the constructor arguments' names in kebab
// case.
#include <CLI/CLI.hpp>
#include <cxxabi.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bryndal/created_files.h"
#include "bryndal/dtype.h"
#include "bryndal/error.h"
#include "bryndal/host_conversion.h"
#include "bryndal/host_options.h"
#include "bryndal/host_verify.h"
#include "bryndal/memory_map_picture.h"
#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_file.h"
#include "bryndal/output_lines.h"
#include "conversion_summary.h"
#include "host_version.h"
#include "operator_list.h"
#include "request_checks.h"
#include "bryndal/same_file.h"

namespace {

int fail(const std::string& file, const std::string& message) {
  // Made whole before any of it is written: a lack of memory while making
  // it leaves no half line before the host's last one.
  const std::string printed =
      bryndal::host::failure_line(file, message, bryndal::host::kHostLead) + '\n';
  std::cerr << printed;
  return 1;
}

using bryndal::host::kStandardInput;

// What the conversion has made on disk: the temporary model file, an
// extracted archive, the memory-map picture. A failure removes it, and so
// does a signal, whose handler can reach nothing but a global.
bryndal::CreatedFiles created_files;

// Every signal that would end the process takes away what the conversion
// made, then ends the process as the signal would have (with a core file
// where that is the signal's default).
void remove_created_files_and_die(int signal_number) {
  bryndal::stop_making_files();
  created_files.remove_all_from_signal_handler();
  bryndal::end_as_signal_would(signal_number);
}

void handle_signals() {
  struct sigaction action {};
  action.sa_handler = remove_created_files_and_die;
  // One handler at a time: the others wait until the first has ended the
  // process.
  action.sa_mask = bryndal::ending_signals();
  for (int handled = 1; handled < NSIG; ++handled) {
    if (!sigismember(&action.sa_mask, handled)) continue;
    struct sigaction before {};
    // A signal ignored when the host started (nohup) stays ignored, and one
    // that a tool running the host has taken (a sanitizer, a profiler)
    // stays that tool's. SIGINT is the exception: a shell without job
    // control starts every background job with it ignored, and a user who
    // sends it to the host means it (the check's and TensorFlow's Python
    // would take it all the same).
    if (sigaction(handled, nullptr, &before) != 0 || (before.sa_flags & SA_SIGINFO) != 0 ||
        (before.sa_handler != SIG_DFL && !(handled == SIGINT && before.sa_handler == SIG_IGN)))
      continue;
    sigaction(handled, &action, nullptr);
  }
  // A closed standard output, or a limit on the size of a file, is then a
  // failed write, reported in one line.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// The usage line names each kind of model the host takes.
class HostFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string name) const override {
    return "Usage: " + name +
           " (MODEL.tflite | MODEL.onnx | IR_PREFIX | IR_DIRECTORY | MODEL.h5 | MODEL.keras | "
           "SAVED_MODEL_DIRECTORY | GRAPH.pb | -) [-o OUTPUT.vynx] [OPTIONS]\n";
  }
};

// What the command line asks for: the model, the file to write and the
// options of the driver and the exporter.
struct Request {
  std::string model;
  std::string output;
  std::string name;
  bryndal::OptimizerOptions options;
  bryndal::ExporterOptions export_options;
  bool summary = false;
  bool quiet = false;
  bool verbose = false;
  std::vector<std::string> constant_files;  // those of --ext-constant
  bool verify = false;
  bryndal::host::VerifyOptions verify_options;
};

constexpr const char* kEmptyPath = "an empty path names no file";
// The exit status of a conversion interrupted by Ctrl-C: 128 and SIGINT's
// number, as a shell reports a command that SIGINT ended.
constexpr int kInterruptedStatus = 128 + SIGINT;

// The parser takes every argument that starts with '-' for an option, even
// one that names a file ("-m.tflite"): the first such argument that is no
// option of `app` but names a file, for the line of a refused command line.
std::optional<std::string> file_taken_for_option(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") break;
    if (argument.size() < 2 || argument[0] != '-') continue;
    if (app.get_option_no_throw(argument.substr(0, argument.find('='))) != nullptr) continue;
    struct stat info {};
    if (::stat(argument.c_str(), &info) == 0) return argument;
  }
  return std::nullopt;
}

// Step one: the command line as a request. Returns the exit code when the
// host has nothing more to do (help printed, or one line for a bad option or
// a missing model), no value when it goes on to convert.
std::optional<int> parse_command_line(int argc, char** argv, Request& request) {
  if (argc <= 1) {
    std::cerr << HostFormatter().make_usage(nullptr, "bryndal-convert")
              << "Run 'bryndal-convert --help' for the options.\n";
    return 2;
  }
  CLI::App app{
      "Convert a trained model into a BryndalRT model file (.vynx). The model is a TensorFlow "
      "Lite file (.tflite), an ONNX file (.onnx), an MMdnn IR model named by the path prefix of "
      "its graph (PREFIX.pb or PREFIX.json) and weights (PREFIX.npy) or by the directory that "
      "holds them, or '-': TensorFlow Lite or ONNX model bytes read from standard input. "
      "Keras models (.h5, .hdf5, .keras), SavedModel directories and frozen TensorFlow graphs "
      "(.pb without an IR .npy beside it) convert through TensorFlow's converter, run in the "
      "Python that BRYNDAL_CONVERT_PYTHON names (for a build from source), else the python3 "
      "beside this program (the virtual environment it was installed into), else python3 on "
      "PATH; install TensorFlow there with PYTHON -m pip install tensorflow-cpu==2.21.0. "
      "The file's inputs and outputs take the Keras model's names (of a SavedModel, its "
      "signature's). TensorFlow's own output shows only when TF_CPP_MIN_LOG_LEVEL is below 3"};
  app.formatter(std::make_shared<HostFormatter>());
  // Every parse error is one line, naming the option and the value.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return bryndal::host::bounded_line(std::string(bryndal::host::kHostLead) +
                                       bryndal::printable(e.what())) +
           "\n";
  });
  bryndal::OptimizerOptions& options = request.options;
  bryndal::ExporterOptions& export_options = request.export_options;
  // Values that are parsed and checked after the command line is read.
  std::string subgraph_inputs;
  std::string subgraph_outputs;
  std::string default_shape;
  std::vector<std::string> copy_layers;
  std::vector<std::string> ext_constants;
  app.add_option("model", request.model,
                 "The model to convert: FILE.tflite (TensorFlow Lite), FILE.onnx (ONNX), an "
                 "MMdnn IR PREFIX (PREFIX.pb or PREFIX.json with PREFIX.npy) or a DIRECTORY "
                 "holding one IR graph .pb, a Keras FILE.h5, FILE.hdf5 or FILE.keras, a "
                 "SavedModel DIRECTORY, a frozen TensorFlow GRAPH.pb, or - for TensorFlow Lite "
                 "or ONNX bytes on standard input");
  auto* output_option = app.add_option("-o,--output", request.output,
                 "Where to write the model file (default: the model's stem with .vynx, in the "
                 "current folder)");
  app.set_version_flag("--version", bryndal::host::version_text(),
                       "Print the converter's version and the commit it was built from");
  std::string list_operators;
  auto* list_option = app.add_option("--list-operators", list_operators,
                 "Print the operators that convert, with the constraints the converter checks: "
                 "tflite, onnx or ir (default: all three)")
      ->expected(0, 1)
      ->check(CLI::IsMember({"tflite", "onnx", "ir"}));
  app.add_flag("-q,--quiet", request.quiet,
               "Print nothing but errors and a check that did not run (default: off)");
  app.add_flag("-v,--verbose", request.verbose,
               "Also print the converted graph, one line per node (as --summary) (default: off)");
  app.add_option("--name", request.name,
                 "Model name stored in the file (default: the model file's stem; \"model\" for "
                 "standard input)");
  std::string skip_given;
  auto* skip_option = app.add_option("--skip-optimizations", skip_given,
                                     bryndal::host::skip_keys_help())
                          ->multi_option_policy(CLI::MultiOptionPolicy::Join);
  app.add_option("--subgraph-inputs", subgraph_inputs,
                 "Comma-separated tensor names at which the model is cut into new inputs (of a "
                 "frozen TensorFlow graph: its inputs) (default: the model's inputs; of a "
                 "frozen TensorFlow graph, its placeholders)");
  app.add_option("--subgraph-outputs", subgraph_outputs,
                 "Comma-separated tensor names that become the model's outputs (default: "
                 "the model's outputs; of a frozen TensorFlow graph, the nodes nothing reads)");
  auto* default_shape_option = app.add_option("--default-shape", default_shape,
                 "Input shape of an ONNX or Keras model, comma-separated positive integers: an "
                 "input that leaves an extent other than the batch open takes this shape's batch "
                 "and its extents in place of the open ones (an NCHW input takes them in its own "
                 "order; a Keras input of another rank is refused, and so are a recurrent "
                 "layer's open sequence length and a Sequential model never built without it). "
                 "An input that --subgraph-inputs makes takes the whole option in the "
                 "model's order, NCHW in a channels-first region (1,3,8,8 for 3 channels of "
                 "8x8) (default: 1,224,224,3)");
  app.add_option_function<std::string>(
         "--model-input-type",
         [&options](const std::string& type) {
           options.model_input_type = *bryndal::dtype_from_name(type);
         },
         "Element type of the inputs --subgraph-inputs makes in an ONNX model, and of the "
         "calibration inputs of --quantize: float32, int8 or uint8 (default: float32)")
      ->check(CLI::IsMember(bryndal::host::choice_values("--model-input-type")));
  app.add_option("--input-names", export_options.input_names,
                 "Alternative names of the model inputs (default: the model's names)")
      ->delimiter(',');
  app.add_option("--output-names", export_options.output_names,
                 "Alternative names of the model outputs (default: the model's names)")
      ->delimiter(',');
  app.add_option("--labels", export_options.labels,
                 "Class labels stored in the file (default: no labels)")
      ->delimiter(',');
  app.add_option("--normalization", export_options.normalization,
                 "Image normalisation text stored in the file (default: none)");
  app.add_option("--svm", export_options.svm,
                 "Directory of SVM classifier parameters (kld.json and one .bin file per "
                 "parameter) whose head is appended to the model (default: no head)");
  app.add_option("--onnx-input-format", options.onnx_input_format,
                 "Layout tag of the four-dimensional inputs of an ONNX model: nchw, nhwc or "
                 "none. ONNX models compute in NCHW; the file computes in NHWC. A "
                 "four-dimensional input is NHWC, [N, H, W, C] (feed it channels last), when "
                 "every layer reading it leads to convolution-like layers (convolutions, "
                 "pooling, batch normalisation, resize), directly or through layers of one "
                 "data input that keep its four dimensions (pads, slices, reductions that keep "
                 "their axes; not a reshape, flatten, transpose or split); the layer that reads "
                 "the input may also be an element-wise operation, a softmax or a "
                 "concatenation, but such a layer further on leaves the input in the model's "
                 "order. Any other keeps the model's order: one read "
                 "only by a Relu, a Concat or a Pad, one also read by a reshape or flatten; a "
                 "five-dimensional input read in that order keeps its five extents")
      ->check(CLI::IsMember(bryndal::host::choice_values("--onnx-input-format")))
      ->capture_default_str();
  app.add_flag("--summary", request.summary,
               "Print the converted graph, one line per node, layers before constants, with "
               "the totals (default: off)");
  app.add_flag("--mem-map,!--no-mem-map", export_options.mem_map,
               "Plan the activation memory in 1024-byte blocks (default: on)");
  app.add_flag("--no-opt-map{false}", export_options.opt_map,
               "Never reuse a buffer: one block range per layer, greedy placement only "
               "(default: off, a buffer is reused once no later layer reads it)");
  app.add_option("--save-map", export_options.save_map,
                 "Draw the memory map to this PNG file, or to mem_map.png in this directory "
                 "(default: no picture)");
  app.add_option("--save-layers", export_options.save_layers,
                 "Comma-separated layers whose buffers are never reused (default: no layers)")
      ->delimiter(',');
  app.add_option("--copy-layers", copy_layers,
                 "SOURCE,TARGET: write layer SOURCE's output into TARGET, a graph input or "
                 "constant of the same shape, which becomes a zero-initialised variable kept "
                 "live; several pairs as SOURCE,TARGET,SOURCE,TARGET or by repeating the option "
                 "(default: no copies)")
      ->allow_extra_args(false);
  app.add_option("--ext-constant", ext_constants,
                 "NAME=FILE.npy: a constant layer NAME holding the array of the NumPy file "
                 "(little-endian float, int, uint or bool; stored as float32), written before "
                 "the model's layers; repeatable, in order (default: no constants)")
      ->allow_extra_args(false);
  std::string panel_shuffle = "none";
  app.add_option("--panel-shuffle", panel_shuffle,
                 "Store convolution filters in column panels for the processor target: armv7, "
                 "armv8 or avx2, or none: filters keep their layout")
      ->check(CLI::IsMember(bryndal::host::choice_values("--panel-shuffle")))
      ->capture_default_str();
  // An unknown value is refused by the parser itself, one line naming the
  // option and the allowed values.
  app.add_option("--input-type", options.input_type,
                 "Element type of the model inputs: none (as the model has them), float32, "
                 "int8 or uint8. A float input made int8 or uint8 is stored in steps of 1/128 "
                 "(zero point 0, or 128 for uint8), so only real values in [-1, 1) fit, unless "
                 "it is quantised where it is read, whose scale it then takes")
      ->check(CLI::IsMember(bryndal::host::choice_values("--input-type")))
      ->capture_default_str();
  app.add_option("--output-type", options.output_type,
                 "Element type of the model outputs: none (as the model has them), float32, "
                 "int8 or uint8")
      ->check(CLI::IsMember(bryndal::host::choice_values("--output-type")))
      ->capture_default_str();
  app.add_option("--activation-datatype", options.activation_datatype,
                 "Element type of the quantised activations: none or int8 (as the model has "
                 "them), or uint8: it moves the int8 layers that carry an activation to uint8, "
                 "with the reshapes, transposes, slices, pads and concatenations they feed: in "
                 "a TensorFlow Lite model every operator with a fused activation, NONE "
                 "included; in an ONNX model only the convolutions and matrix products a Relu "
                 "or Clip was folded into. The rest (inputs, quantise layers, the other "
                 "layers) stays int8")
      ->check(CLI::IsMember(bryndal::host::choice_values("--activation-datatype")))
      ->capture_default_str();
  app.add_option("--transpose-conv-filter-datatype", options.transpose_conv_filter_datatype,
                 "Element type of int8 transposed-convolution filters: none (kept) or uint8")
      ->check(CLI::IsMember(bryndal::host::choice_values("--transpose-conv-filter-datatype")))
      ->capture_default_str();
  app.add_flag("--quantize", options.quantize,
               "Quantise a Keras, SavedModel or frozen TensorFlow model to int8 with TensorFlow's "
               "converter, calibrated on --samples; with --input-type or --output-type int8 or "
               "uint8 the model's inputs or outputs take that type (default: off)");
  std::string samples;
  auto* samples_option = app.add_option("--samples", samples,
                 "Calibration inputs of --quantize: a .npy file of N inputs (with or without "
                 "the batch axis), a directory of .npy files, or a directory of PNG or JPEG "
                 "images, resized to the model input. With --verify, on any format, also the "
                 "check's inputs (the .npy ones, or the images --quantize calibrates on; the first "
                 "--verify-samples) (default: no samples)");
  // Checked after the parse, by the check the Python package shares.
  std::string num_samples = std::to_string(options.num_samples);
  app.add_option("--num-samples", num_samples,
                 "How many calibration inputs --quantize takes, the first in name order")
      ->type_name("INT")
      ->capture_default_str();
  app.add_option("--quant-norm", options.quant_norm,
                 "How calibration image bytes become input values: unsigned ([0, 1]), signed "
                 "([-1, 1]) or none (0 to 255, as they are)")
      ->check(CLI::IsMember(bryndal::host::choice_values("--quant-norm")))
      ->capture_default_str();
  app.add_flag("--verify", request.verify,
               "Check the file against the source model before it is saved: both computed on "
               "the same inputs (--samples when given, else --verify-samples inputs from a fixed "
               "seed: a quantised input over its whole stored range, a float input standard "
               "normal, or uniform in [0, 1) for an image model), by the source's own runtime "
               "(TensorFlow Lite's interpreter, ONNX Runtime, Keras). Float outputs must be "
               "within 1e-4 of the output's range; a quantised model within 1 step per layer, "
               "each layer computed alone on the source's values of its inputs. A file out of "
               "tolerance is not saved, and the line names the first layer that departs "
               "(default: off)");
  std::string verify_samples = std::to_string(request.verify_options.samples);
  app.add_option("--verify-samples", verify_samples,
                 "How many inputs --verify computes, at most " +
                     std::to_string(bryndal::host::kMostVerifySamples))
      ->type_name("INT")
      ->capture_default_str();
  app.add_option("--verify-report", request.verify_options.report,
                 "Write the whole comparison of --verify to this JSON file: every output, "
                 "every layer computed alone, the inputs' seed (default: no report)")
      ->type_name("FILE.json");
  app.add_flag("--allow-model-code", options.allow_model_code,
               "Load a Keras model that holds Python code (a Lambda layer): loading it runs that "
               "code, so only for a model you trust; without it such a model is refused "
               "(default: off)");
  app.add_flag("--quant-tensor", options.quant_tensor,
               "Re-quantise per-channel int8 convolution filters with one scale per tensor "
               "(default: off)");
  app.add_flag("--force-quant-tensor", options.force_quant_tensor,
               "With --quant-tensor: include grouped convolutions and zero the channels of "
               "irregular filters (default: off)");
  app.add_flag("--quant-channel", options.quant_channel,
               "Re-quantise per-tensor int8 convolution filters with one scale per output "
               "channel (default: off)");
  std::string refused =
      "Not available (they need outside frameworks that are not part of this system):";
  for (const bryndal::host::Unavailable& option : bryndal::host::unavailable_options())
    refused += " " + std::string(option.option);
  app.footer(refused);
  // Options whose machinery is not in this build are known by name, so
  // that the host can say what is missing instead of calling them unknown.
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--") break;
    argument = argument.substr(0, argument.find('='));
    for (const bryndal::host::Unavailable& option : bryndal::host::unavailable_options())
      if (argument == option.option)
        return fail(argument, bryndal::host::unavailable_message(option));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const bool refused = e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success);
    if (const std::optional<std::string> file =
            refused ? file_taken_for_option(app, argc, argv) : std::nullopt)
      return fail(*file, *file +
                             ": looks like an option but names a file; to name the file, write "
                             "./" + *file + " or put it after -- (bryndal-convert -o OUTPUT.vynx "
                             "-- " + *file + ")");
    // Help asked for ends well; every bad option or value ends in its one
    // line and status 1, as a model that cannot be converted does.
    return app.exit(e) == 0 ? 0 : 1;
  }

  if (list_option->count() > 0) {
    bryndal::host::print_operator_list(std::cout, list_operators);
    return 0;
  }
  if (request.model.empty()) return fail("model", "model is required");
  if (output_option->count() > 0 && request.output.empty()) return fail("-o ''", kEmptyPath);
  if (output_option->count() == 0) request.output = bryndal::host::default_output(request.model);
  if (request.quiet && request.verbose)
    return fail("-q", "-q prints nothing but errors and -v prints more: give one of them");
  try {
    bryndal::host::refuse_unusable_export_paths(export_options);
  } catch (const bryndal::host::OptionError& e) {
    return fail(e.option, e.message);
  }
  const std::string& model = request.model;
  // Model-hub handles and path prefixes of multi-file models name no file.
  if (const auto missing = bryndal::host::missing_model(model)) return fail(model, missing->reason);
  if (request.name.empty()) request.name = bryndal::host::default_model_name(model);
  try {
    if (default_shape_option->count() > 0)
      options.default_shape = bryndal::host::parse_shape("--default-shape", default_shape);
    options.panel_shuffle = bryndal::host::parse_panel_target("--panel-shuffle", panel_shuffle);
    if (samples_option->count() > 0) {
      // The calibration's inputs and, with --verify, the check's.
      request.verify_options.inputs = bryndal::host::parse_samples("--samples", samples);
      options.samples = *request.verify_options.inputs;
      // Images the calibration reads are the check's inputs as well.
      if (options.quantize) request.verify_options.image_normalisation = options.quant_norm;
    }
    options.num_samples = bryndal::host::parse_count("--num-samples", num_samples);
    request.verify_options.samples = bryndal::host::parse_verify_samples("--verify-samples", verify_samples);
    export_options.copy_layers = bryndal::host::parse_copy_layers("--copy-layers", copy_layers);
    if (!ext_constants.empty())
      export_options.ext_constants =
          bryndal::host::parse_ext_constants("--ext-constant", ext_constants);
    for (const std::string& value : ext_constants)
      request.constant_files.push_back(value.substr(value.find('=') + 1));
    // Given at all, even empty, the list replaces the default one.
    if (skip_option->count() > 0)
      options.skip_optimizations =
          bryndal::host::parse_skip_keys("--skip-optimizations", skip_given);
  } catch (const bryndal::host::OptionError& e) {
    return fail(e.option, e.message);
  }
  if (!subgraph_inputs.empty() || !subgraph_outputs.empty())
    options.subgraph_names = {bryndal::host::split_text(subgraph_inputs, ','),
                              bryndal::host::split_text(subgraph_outputs, ',')};
  std::vector<std::string> given;
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i)
    given.emplace_back(std::string(argv[i]).substr(0, std::string(argv[i]).find('=')));
  // The count at its default asks nothing of the check, as the package's
  // verify_samples=4 does not.
  if (request.verify_options.samples == bryndal::host::VerifyOptions{}.samples)
    std::erase(given, "--verify-samples");
  if (const auto refused = bryndal::host::option_without_verify(request.verify, given))
    return fail(refused->option, refused->message);
  if (request.verify_options.report && request.verify_options.report->empty())
    return fail("--verify-report ''", kEmptyPath);
  if (const auto refusal = bryndal::host::option_not_for_format(request.model, given))
    return fail(refusal->subject, refusal->message);
  return std::nullopt;
}

// Step one and a half: no output may replace a file the conversion reads,
// nor the other output. One line naming both, before anything is made.
std::optional<int> refuse_outputs_over_inputs(const Request& request) {
  const auto same = bryndal::host::output_over_input(
      request.model, request.output, request.options, request.export_options,
      request.constant_files, request.verify_options.report);
  if (!same) return std::nullopt;
  return fail(same->option, same->option + " " + same->path + " and " + same->other +
                                " are the same file; nothing is written");
}

using bryndal::host::Conversion;

// What the conversion is doing, for a line about a lack of memory.
bryndal::host::ConversionStage stage;

// Step three: the model file and the memory-map picture, then the summary
// and the line naming the file.
void write_model_file(const Request& request, Conversion& conversion,
                      const std::optional<bryndal::host::VerifyReport>& report,
                      bryndal::host::OutputDescriptors& descriptors) {
  descriptors.release();
  // Lines already lost to a closed standard output: the conversion fails
  // before it writes anything.
  if (!std::cout.flush())
    throw bryndal::Error(bryndal::ErrorKind::io,
                         "cannot be written, so the conversion's lines were lost; nothing was "
                         "written",
                         "standard output");
  // The check's report goes in place with the model file, or neither does.
  const std::optional<bryndal::host::ReportBytes> report_bytes =
      report && request.verify_options.report
          ? std::optional(bryndal::host::ReportBytes(*request.verify_options.report, *report))
          : std::nullopt;
  const std::optional<bryndal::OutputRequest> report_output =
      report_bytes ? std::optional(report_bytes->output()) : std::nullopt;
  const std::vector<std::string> warnings = bryndal::host::write_model_file(
      request.output, conversion.bytes.span(), conversion.map_picture, &created_files,
      report_output ? &*report_output : nullptr);
  // The file is whole: from here on neither a failure nor a signal takes
  // away what was made for it.
  created_files.keep_all();
  if (report) bryndal::host::print_verdict(*report, request.options.context);
  // A check that did not run is said also when quiet, on standard error: a
  // quiet run that says nothing has passed its check.
  if (report && request.quiet && !report->checked())
    std::cerr << bryndal::printable(bryndal::host::verify_line(*report)) << '\n' << std::flush;
  for (const std::string& warning : warnings) bryndal::print_warning(warning);
  if (conversion.map_picture) bryndal::print_line("Saved");
  bryndal::BryndalOptimizer& driver = *conversion.driver;
  if (request.summary || request.verbose)
    bryndal::host::print_graph_nodes(std::cout, driver.qz_nx_graph);
  bryndal::host::print_conversion_summary(std::cout, bryndal::host::output_label(request.output),
                                          conversion.bytes.span(), driver.qz_nx_graph,
                                          driver.orig_inputs, driver.orig_outputs,
                                          conversion.plan);
  // The process ends here, and handing a large graph back to the allocator
  // record by record would take a twentieth of its conversion time: the
  // graph is left to the end of the process.
  // Held by a static pointer, so that a leak checker sees it reachable.
  static const bryndal::ModelGraph* const kept =
      new bryndal::ModelGraph(std::move(driver.qz_nx_graph));
  static_cast<void>(kept);
}

// Takes every character and keeps none: the standard output of a quiet run.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// What main does, short of a lack of memory that no line of its own could
// be made in.
int convert_command_line(int argc, char** argv) {
  Request request;
  if (const std::optional<int> done = parse_command_line(argc, argv, request)) return *done;
  const std::string label = request.model == kStandardInput ? "standard input" : request.model;
  // An output that is standard output holds nothing but its bytes; every
  // line goes to standard error instead.
  const auto& save_map = request.export_options.save_map;
  const bool model_to_output = bryndal::is_standard_output(request.output);
  const bool map_to_output =
      save_map && bryndal::is_standard_output(bryndal::memory_map_target(*save_map));
  const auto& report = request.verify_options.report;
  const bool report_to_output = report && bryndal::is_standard_output(*report);
  if (model_to_output && map_to_output)
    return fail("--save-map", "standard output already takes the model file (-o)");
  if (model_to_output && report_to_output)
    return fail("--verify-report", "standard output already takes the model file (-o)");
  if (map_to_output && report_to_output)
    return fail("--verify-report",
                "standard output already takes the memory-map picture (--save-map)");
  if (model_to_output || map_to_output || report_to_output) std::cout.rdbuf(std::cerr.rdbuf());
  // Quiet, the lines go nowhere; a failure's line goes to standard error
  // all the same.
  static NullBuffer nowhere;
  if (request.quiet) std::cout.rdbuf(&nowhere);
  if (const std::optional<int> refused = refuse_outputs_over_inputs(request)) return *refused;
  // A file that cannot be written is said before the conversion, not after it.
  if (const auto refusal = bryndal::host::output_problem(request.output))
    return fail(refusal->option, refusal->message);
  if (save_map)
    if (const auto refusal = bryndal::host::output_problem(
            bryndal::memory_map_target(*save_map), bryndal::host::kMapCannotBeWritten))
      return fail(refusal->option, refusal->message);
  if (report)
    if (const auto refusal = bryndal::host::output_problem(*report))
      return fail(refusal->option, refusal->message);
  bryndal::host::OutputDescriptors descriptors;
  const std::size_t outputs = 1 + (save_map ? 1 : 0) + (report ? 1 : 0);
  if (const auto refusal = descriptors.reserve(
          request.output, outputs,
          request.verify ? bryndal::host::OutputDescriptors::kCheckDescriptors : 0))
    return fail(refusal->option, refusal->message);
  request.options.context.verbose = request.verbose;
  request.export_options.context.verbose = request.verbose;
  request.options.created_files = &created_files;
  request.export_options.created_files = &created_files;
  // Nothing reads a constant's value after the export: each is given up
  // once the file holds it, so that a large one is not held twice.
  request.export_options.release_constants = true;
  handle_signals();
  int status = 0;
  try {
    const bryndal::ModelInput input = bryndal::host::model_input(request.model);
    Conversion conversion = bryndal::host::convert(
        input, request.name, request.options, request.export_options, true, &stage,
        request.verify ? &request.verify_options : nullptr);
    stage.now = "checking the model file against its source";
    std::optional<bryndal::host::VerifyReport> report;
    if (request.verify) {
      report = bryndal::host::verify_conversion(conversion, input, request.verify_options,
                                                request.options.context);
      if (report->checked() && !report->ok) {
        // The file is refused; the report that says why is written alone,
        // once what the conversion made is gone.
        created_files.remove_all();
        descriptors.release();
        if (request.verify_options.report) {
          bryndal::host::write_verify_report(*request.verify_options.report, *report,
                                             &created_files);
          created_files.keep_all();
        }
        throw bryndal::Error(bryndal::ErrorKind::value, bryndal::host::verify_refusal(*report),
                             label);
      }
    }
    stage.now = "writing the model file";
    write_model_file(request, conversion, report, descriptors);
    if (!std::cout.flush())
      status = fail("standard output",
                    "cannot be written, so the lines after the model file were lost; the file "
                    "was written");
  } catch (const std::bad_alloc&) {
    status = fail(label, bryndal::host::out_of_memory_message(stage, request.model));
  } catch (const std::exception& e) {
    // Made whole before any of it is written, as fail's line is.
    std::cerr << bryndal::host::conversion_failure_line(e, label, bryndal::host::kHostLead) +
                     '\n';
    // Ctrl-C that reached only a process of the conversion (TensorFlow's,
    // the check's) ends it with the status a shell gives an interruption.
    const auto* error = dynamic_cast<const bryndal::Error*>(&e);
    status = error && error->kind() == bryndal::ErrorKind::interrupted ? kInterruptedStatus : 1;
  }
  // A conversion that fails leaves nothing it made; one that wrote its file
  // has kept the file and what was extracted for it.
  created_files.remove_all();
  return status;
}

// The line for a lack of memory that left none to make a line in.
void write_out_of_memory_line() noexcept {
  static constexpr char kLine[] = "bryndal-convert: out of memory\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
}

bool handling_bad_alloc() noexcept {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type && (*type == typeid(std::bad_alloc) || *type == typeid(std::bad_array_new_length));
}

// A std::bad_alloc that reaches std::terminate (thrown from a destructor
// while another exception unwinds, or out of a noexcept function) ends the
// host as any other lack of memory does: one line, nothing left behind,
// exit status 1. Any other reason keeps the runtime's own report.
[[noreturn]] void end_on_termination() {
  if (handling_bad_alloc()) {
    write_out_of_memory_line();
    bryndal::stop_making_files();
    created_files.remove_all_from_signal_handler();
    ::_exit(1);
  }
  __gnu_cxx::__verbose_terminate_handler();
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // Operator new throws std::bad_alloc from here on (the host's allocator
  // ends the process on a refusal before this).
  std::set_new_handler([] { throw std::bad_alloc(); });
  std::set_terminate(end_on_termination);
  try {
    return convert_command_line(argc, argv);
  } catch (const std::bad_alloc&) {
    // The line of the conversion could not be made either.
    write_out_of_memory_line();
    created_files.remove_all();
    return 1;
  }
}
