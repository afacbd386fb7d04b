// bryndal-convert: converts a trained model into a BryndalRT model file.
//
// The host constructs the conversion driver with the model and the import
// options, hands it to the exporter with the export options, and writes the
// returned bytes. Option names are the constructor arguments' names in kebab
// case.
#include <CLI/CLI.hpp>
#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bryndal/created_files.h"
#include "bryndal/dtype.h"
#include "bryndal/error.h"
#include "bryndal/memory_map_picture.h"
#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_file.h"
#include "bryndal/output_lines.h"
#include "bryndal/vyn_utils.h"
#include "conversion_summary.h"
#include "host_version.h"
#include "npy_file.h"
#include "operator_list.h"
#include "request_checks.h"
#include "same_file.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

int fail(const std::string& file, const std::string& message) {
  // Loader messages usually name the file already.
  const std::string line =
      message.find(file) == std::string::npos ? file + ": " + message : message;
  // Made whole before any of it is written: a lack of memory while making
  // it leaves no half line before the host's last one.
  const std::string printed = "bryndal-convert: " + bryndal::printable(line) + '\n';
  std::cerr << printed;
  return 1;
}

// A bad option value: one line naming the option and the value.
struct OptionError {
  std::string option;
  std::string message;
};

[[noreturn]] void bad_value(const std::string& option, const std::string& value,
                            const std::string& problem) {
  throw OptionError{option, "'" + value + "' " + problem};
}

// "1,224,224,3": at least one extent, each a positive integer.
std::vector<std::int64_t> parse_shape(const std::string& option, const std::string& value) {
  std::vector<std::int64_t> shape;
  for (const std::string& part : split(value, ',')) {
    std::int64_t extent = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), extent);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || extent <= 0)
      bad_value(option, value, "is not a comma-separated list of positive integers");
    shape.push_back(extent);
  }
  if (shape.empty() || value.back() == ',')
    bad_value(option, value, "is not a comma-separated list of positive integers");
  return shape;
}

// Each value "SOURCE,TARGET[,SOURCE,TARGET...]": pairs of non-empty names.
std::vector<std::pair<std::string, std::string>> parse_copy_layers(
    const std::string& option, const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& value : values) {
    const std::vector<std::string> names = split(value, ',');
    bool sound = !names.empty() && names.size() % 2 == 0 && value.back() != ',';
    for (const std::string& name : names) sound = sound && !name.empty();
    if (!sound) bad_value(option, value, "is not a list of SOURCE,TARGET layer-name pairs");
    for (std::size_t i = 0; i < names.size(); i += 2) pairs.emplace_back(names[i], names[i + 1]);
  }
  return pairs;
}

// Each value "NAME=FILE.npy"; names distinct, files readable arrays.
bryndal::ExternalConstants parse_ext_constants(const std::string& option,
                                               const std::vector<std::string>& values) {
  bryndal::ExternalConstants constants;
  std::set<std::string> names;
  for (const std::string& value : values) {
    const std::size_t equals = value.find('=');
    if (equals == 0 || equals == std::string::npos || equals + 1 == value.size())
      bad_value(option, value, "is not NAME=FILE.npy");
    const std::string name = value.substr(0, equals);
    const std::string file = value.substr(equals + 1);
    if (!names.insert(name).second) bad_value(option, value, "repeats the name '" + name + "'");
    try {
      constants.emplace_back(name, bryndal::host::read_npy_file(file));
    } catch (const bryndal::Error& e) {
      bad_value(option, value, "cannot be used: " + file + ": " + e.message());
    }
  }
  return constants;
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
  created_files.remove_all_from_signal_handler();
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  sigaction(signal_number, &by_default, nullptr);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal_number);
  sigprocmask(SIG_UNBLOCK, &pending, nullptr);
  raise(signal_number);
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
    // stays that tool's.
    if (sigaction(handled, nullptr, &before) != 0 || before.sa_handler != SIG_DFL ||
        (before.sa_flags & SA_SIGINFO) != 0)
      continue;
    sigaction(handled, &action, nullptr);
  }
  // A closed standard output, or a limit on the size of a file, is then a
  // failed write, reported in one line.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// A model that is not a regular file (standard input, a FIFO, a device, a
// link to one) is read as a stream, to a bound: /dev/zero ends in one line.
bool is_stream(const std::string& model) {
  struct stat info {};
  return ::stat(model.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bryndal::ModelBytes read_stream(const std::string& model) {
  if (model == kStandardInput)
    return bryndal::make_model_bytes(bryndal::read_stream_bytes(STDIN_FILENO, "standard input"));
  const int fd = ::open(model.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    throw bryndal::Error(bryndal::ErrorKind::io,
                         model + ": cannot be read: " + std::strerror(errno), model);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return bryndal::make_model_bytes(bryndal::read_stream_bytes(fd, model));
}

// The name an output is reported by.
std::string output_label(const std::string& path) {
  return path == bryndal::kStandardOutputPath ? "standard output" : path;
}

// Options whose machinery needs an outside framework, with what is missing.
struct Unavailable {
  std::string_view option;
  std::string_view missing;
};

constexpr std::string_view kCalibration =
    "it sets up the calibration of quantised conversion (--quantize), which needs TensorFlow's "
    "TFLite converter and TensorFlow's data sets, and they are not part of this system";

constexpr Unavailable kUnavailable[] = {
    {"--quantize",
     "quantised conversion with calibration needs TensorFlow's TFLite converter, which is not "
     "part of this system; convert a model that is quantised already"},
    {"--quant-norm", kCalibration},
    {"--samples", kCalibration},
    {"--num-samples", kCalibration},
    {"--nnef-format",
     "it sets the layout of NNEF models, whose import needs an NNEF parser, which is not part "
     "of this system"},
};

// The usage line names each kind of model the host takes.
class HostFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string name) const override {
    return "Usage: " + name +
           " (MODEL.tflite | MODEL.onnx | IR_PREFIX | IR_DIRECTORY | -) -o OUTPUT.vynx "
           "[OPTIONS]\n";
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
};

constexpr const char* kEmptyPath = "an empty path names no file";

// The help of --skip-optimizations: every key and what it switches off.
std::string skip_keys_help() {
  std::string help =
      "Comma-separated skip keys of the optimisation steps to leave out; the list replaces the "
      "default one, +KEY adds to it, and an empty one skips nothing (default: conv_mul4). Keys:";
  const char* separator = " ";
  for (const bryndal::SkipKey& key : bryndal::skip_keys()) {
    help += separator + std::string(key.key) + " (" + std::string(key.skips) + ")";
    separator = ", ";
  }
  return help;
}

// An unknown key would switch nothing off, unseen: the first one is refused
// with the known ones.
std::optional<std::string> unknown_skip_key(const std::vector<std::string>& keys) {
  std::string known;
  for (const bryndal::SkipKey& each : bryndal::skip_keys())
    known += (known.empty() ? "" : ", ") + std::string(each.key);
  for (const std::string& key : keys) {
    const auto all = bryndal::skip_keys();
    if (std::none_of(all.begin(), all.end(),
                     [&](const bryndal::SkipKey& each) { return each.key == key; }))
      return "'" + key + "' is no skip key; the keys are " + known;
  }
  return std::nullopt;
}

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
    std::cerr << "Usage: bryndal-convert (MODEL.tflite | MODEL.onnx | IR_PREFIX | IR_DIRECTORY | -) "
                 "[-o OUTPUT.vynx] [OPTIONS]\n"
                 "Run 'bryndal-convert --help' for the options.\n";
    return 2;
  }
  CLI::App app{
      "Convert a trained model into a BryndalRT model file (.vynx). The model is a TensorFlow "
      "Lite file (.tflite), an ONNX file (.onnx), an MMdnn IR model named by the path prefix of "
      "its graph (PREFIX.pb or PREFIX.json) and weights (PREFIX.npy) or by the directory that "
      "holds them, or '-': TensorFlow Lite or ONNX model bytes read from standard input"};
  app.formatter(std::make_shared<HostFormatter>());
  // Every parse error is one line, naming the option and the value.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "bryndal-convert: " + bryndal::printable(e.what()) + "\n";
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
                 "holding one IR graph .pb, or - for TensorFlow Lite or ONNX bytes on standard "
                 "input");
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
  app.add_flag("-q,--quiet", request.quiet, "Print nothing but errors");
  app.add_flag("-v,--verbose", request.verbose,
               "Also print the converted graph, one line per node (as --summary)");
  app.add_option("--name", request.name,
                 "Model name stored in the file (default: the model file's stem; \"model\" for "
                 "standard input)");
  std::string skip_given;
  auto* skip_option = app.add_option("--skip-optimizations", skip_given, skip_keys_help())
                          ->multi_option_policy(CLI::MultiOptionPolicy::Join);
  app.add_option("--subgraph-inputs", subgraph_inputs,
                 "Comma-separated tensor names at which the model is cut into new inputs");
  app.add_option("--subgraph-outputs", subgraph_outputs,
                 "Comma-separated tensor names that become the model's outputs");
  auto* default_shape_option = app.add_option("--default-shape", default_shape,
                 "Input shape of an ONNX model, comma-separated positive integers: an input "
                 "that leaves an extent other than the batch open takes this shape's batch and "
                 "its extents in place of the open ones (an NCHW input takes them in its own "
                 "order). An input that --subgraph-inputs makes takes the whole option in the "
                 "model's order, NCHW in a channels-first region (1,3,8,8 for 3 channels of "
                 "8x8) (default: 1,224,224,3)");
  app.add_option_function<std::string>(
         "--model-input-type",
         [&options](const std::string& type) {
           options.model_input_type = *bryndal::dtype_from_name(type);
         },
         "Element type of the inputs --subgraph-inputs makes in an ONNX model: float32, "
         "int8 or uint8 (default: float32)")
      ->check(CLI::IsMember({"float32", "int8", "uint8"}));
  app.add_option("--input-names", export_options.input_names,
                 "Alternative names of the model inputs")
      ->delimiter(',');
  app.add_option("--output-names", export_options.output_names,
                 "Alternative names of the model outputs")
      ->delimiter(',');
  app.add_option("--labels", export_options.labels, "Class labels stored in the file")
      ->delimiter(',');
  app.add_option("--normalization", export_options.normalization,
                 "Image normalisation text stored in the file");
  app.add_option("--svm", export_options.svm,
                 "Directory of SVM classifier parameters (kld.json and one .bin file per "
                 "parameter) whose head is appended to the model");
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
      ->check(CLI::IsMember({"nchw", "nhwc", "none"}))
      ->capture_default_str();
  app.add_flag("--summary", request.summary,
               "Print the converted graph, one line per node, layers before constants, with "
               "the totals");
  app.add_flag("--mem-map,!--no-mem-map", export_options.mem_map,
               "Plan the activation memory in 1024-byte blocks (default: on)");
  app.add_flag("--no-opt-map{false}", export_options.opt_map,
               "Never reuse a buffer: one block range per layer, greedy placement only");
  app.add_option("--save-map", export_options.save_map,
                 "Draw the memory map to this PNG file, or to mem_map.png in this directory");
  app.add_option("--save-layers", export_options.save_layers,
                 "Comma-separated layers whose buffers are never reused")
      ->delimiter(',');
  app.add_option("--copy-layers", copy_layers,
                 "SOURCE,TARGET: write layer SOURCE's output into TARGET, a graph input or "
                 "constant of the same shape, which becomes a zero-initialised variable kept "
                 "live; several pairs as SOURCE,TARGET,SOURCE,TARGET or by repeating the option "
                 "(default: none)")
      ->allow_extra_args(false);
  app.add_option("--ext-constant", ext_constants,
                 "NAME=FILE.npy: a constant layer NAME holding the array of the NumPy file "
                 "(little-endian float, int, uint or bool; stored as float32), written before "
                 "the model's layers; repeatable, in order (default: none)")
      ->allow_extra_args(false);
  app.add_option("--panel-shuffle", options.panel_shuffle,
                 "Store convolution filters in column panels for the processor target: armv7, "
                 "armv8 or avx2 (default: none, filters keep their layout)")
      ->check(CLI::IsMember({"armv7", "armv8", "avx2"}));
  // An unknown value is refused by the parser itself, one line naming the
  // option and the allowed values.
  const std::vector<std::string> element_types = {"none", "float32", "int8", "uint8"};
  app.add_option("--input-type", options.input_type,
                 "Element type of the model inputs: none (as the model has them), float32, "
                 "int8 or uint8")
      ->check(CLI::IsMember(element_types))
      ->capture_default_str();
  app.add_option("--output-type", options.output_type,
                 "Element type of the model outputs: none (as the model has them), float32, "
                 "int8 or uint8")
      ->check(CLI::IsMember(element_types))
      ->capture_default_str();
  app.add_option("--activation-datatype", options.activation_datatype,
                 "Element type of the quantised activations: none or int8 (as the model has "
                 "them), or uint8: it moves the int8 layers that carry an activation to uint8, "
                 "with the reshapes, transposes, slices, pads and concatenations they feed: in "
                 "a TensorFlow Lite model every operator with a fused activation, NONE "
                 "included; in an ONNX model only the convolutions and matrix products a Relu "
                 "or Clip was folded into. The rest (inputs, quantise layers, the other "
                 "layers) stays int8")
      ->check(CLI::IsMember({"none", "int8", "uint8"}))
      ->capture_default_str();
  app.add_option("--transpose-conv-filter-datatype", options.transpose_conv_filter_datatype,
                 "Element type of int8 transposed-convolution filters: none (kept) or uint8")
      ->check(CLI::IsMember({"none", "uint8"}))
      ->capture_default_str();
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
  for (const Unavailable& option : kUnavailable) refused += " " + std::string(option.option);
  app.footer(refused);
  // Options whose machinery is not in this build are known by name, so
  // that the host can say what is missing instead of calling them unknown.
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--") break;
    argument = argument.substr(0, argument.find('='));
    for (const Unavailable& option : kUnavailable)
      if (argument == option.option)
        return fail(argument, "this option is not available in this version of the converter: " +
                                  std::string(option.missing));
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

  if (export_options.save_map && export_options.save_map->empty())
    return fail("--save-map ''", kEmptyPath);
  if (export_options.save_map && !export_options.mem_map)
    return fail("--save-map", "--no-mem-map plans no memory, so there is no memory map to draw");
  const std::string& model = request.model;
  const bool from_standard_input = model == kStandardInput;
  std::error_code error;
  // Model-hub handles and path prefixes of multi-file models name no file.
  if (!from_standard_input && !fs::exists(model, error) && !fs::exists(model + ".pb", error) &&
      !model.starts_with(bryndal::kModelHubPrefix) &&
      !bryndal::vyn_utils::mmdnn_model_exists(model) &&
      !bryndal::vyn_utils::mxnet_model_exists(model) &&
      !bryndal::vyn_utils::caffe_model_exists(model)) {
    // A folder on the way that may not be entered or read.
    struct stat info {};
    if (::stat(model.c_str(), &info) != 0 && errno != ENOENT && errno != ENOTDIR)
      return fail(model, std::string("cannot be read: ") + std::strerror(errno));
    return fail(model, "no such file or directory");
  }
  if (request.name.empty())
    request.name = from_standard_input ? "model" : fs::path(model).stem().string();
  try {
    if (default_shape_option->count() > 0)
      options.default_shape = parse_shape("--default-shape", default_shape);
    export_options.copy_layers = parse_copy_layers("--copy-layers", copy_layers);
    if (!ext_constants.empty())
      export_options.ext_constants = parse_ext_constants("--ext-constant", ext_constants);
    for (const std::string& value : ext_constants)
      request.constant_files.push_back(value.substr(value.find('=') + 1));
  } catch (const OptionError& e) {
    return fail(e.option, e.message);
  }
  // Given at all, even empty, the list replaces the default one.
  if (skip_option->count() > 0) {
    std::vector<std::string> keys;
    for (std::string& key : split(skip_given, ',')) {
      std::replace(key.begin(), key.end(), '\n', ',');
      for (std::string& each : split(key, ','))
        if (!each.empty()) keys.push_back(std::move(each));
    }
    std::vector<std::string> names;
    for (const std::string& key : keys) names.push_back(key.starts_with('+') ? key.substr(1) : key);
    if (const std::optional<std::string> unknown = unknown_skip_key(names))
      return fail("--skip-optimizations", *unknown);
    options.skip_optimizations =
        bryndal::host::skip_list(keys, bryndal::default_skip_optimizations());
  }
  if (!subgraph_inputs.empty() || !subgraph_outputs.empty())
    options.subgraph_names = {split(subgraph_inputs, ','), split(subgraph_outputs, ',')};
  std::vector<std::string> given;
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i)
    given.emplace_back(std::string(argv[i]).substr(0, std::string(argv[i]).find('=')));
  if (const auto refusal = bryndal::host::option_not_for_format(request.model, given))
    return fail(refusal->subject, refusal->message);
  return std::nullopt;
}

// Step one and a half: no output may replace a file the conversion reads,
// nor the other output. One line naming both, before anything is made.
std::optional<int> refuse_outputs_over_inputs(const Request& request) {
  std::vector<bryndal::host::OutputPath> outputs;
  if (request.output != bryndal::kStandardOutputPath) outputs.push_back({"-o", request.output});
  const auto& save_map = request.export_options.save_map;
  if (save_map && request.export_options.mem_map) {
    const std::string target = bryndal::memory_map_target(*save_map);
    if (target != bryndal::kStandardOutputPath) outputs.push_back({"--save-map", target});
  }
  const auto same = bryndal::host::output_over_file_read(
      outputs, bryndal::host::files_read(request.model, request.constant_files));
  if (!same) return std::nullopt;
  return fail(same->option, same->option + " " + same->path + " and " + same->other +
                                " are the same file; nothing is written");
}

// A finished conversion: the driver, whose graph the summary and the last
// line describe, the bytes of the model file, written from where the
// exporter built them, and the memory-map picture asked for, drawn and
// written with the model file.
struct Conversion {
  std::unique_ptr<bryndal::BryndalOptimizer> driver;
  // What the file's inputs and outputs are named after in the graph, and
  // the memory plan, for the summary.
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<bryndal::PlanFigures> plan;
  bryndal::FileBytes bytes;
  std::optional<bryndal::PendingMemoryMap> map_picture;
};

// What the conversion is doing, for a line about a lack of memory.
const char* stage = "reading the model";

// Step two: the driver imports the model, the exporter optimises and writes
// it into bytes.
Conversion convert(const Request& request) {
  bryndal::ModelInput input = request.model;
  if (request.model == kStandardInput || is_stream(request.model))
    input = read_stream(request.model);
  Conversion conversion;
  stage = "importing the model";
  conversion.driver =
      std::make_unique<bryndal::BryndalOptimizer>(std::move(input), request.options);
  bryndal::BryndalExporter exporter(*conversion.driver, request.name, request.export_options);
  stage = "optimising the model and building the model file";
  conversion.bytes = exporter.run(&conversion.map_picture);
  conversion.inputs = conversion.driver->orig_inputs;
  conversion.outputs = conversion.driver->orig_outputs;
  conversion.plan = exporter.plan_figures();
  return conversion;
}

// Step three: the model file and the memory-map picture, then the summary
// and the line naming the file.
void write_model_file(const Request& request, Conversion& conversion) {
  std::optional<std::vector<std::uint8_t>> picture;
  if (conversion.map_picture) picture = conversion.map_picture->draw();
  // Lines already lost to a closed standard output: the conversion fails
  // before it writes anything.
  if (!std::cout.flush())
    throw bryndal::Error(bryndal::ErrorKind::io,
                         "cannot be written, so the conversion's lines were lost; nothing was "
                         "written",
                         "standard output");
  // Both are put in place together, or neither is: a failure leaves every
  // path as it was.
  std::vector<bryndal::OutputRequest> outputs{{request.output, conversion.bytes.span()}};
  if (picture)
    outputs.push_back({bryndal::memory_map_target(conversion.map_picture->save_map), *picture});
  const bryndal::OutputsWrite written = bryndal::write_output_files(outputs, &created_files);
  // The line starts with the output's name, whatever the failure holds.
  const std::string name = output_label(request.output);
  if (!written.failure.empty() && written.failed == 0)
    throw bryndal::Error(bryndal::ErrorKind::io, name + ": cannot be written: " + written.failure,
                         name);
  if (!written.failure.empty())
    throw bryndal::memory_map_unwritten(outputs[1].path, written.failure);
  // The file is whole: from here on neither a failure nor a signal takes
  // away what was made for it.
  created_files.keep_all();
  for (const std::string& warning : written.warnings) bryndal::print_warning(warning);
  if (picture) bryndal::print_line("Saved");
  bryndal::BryndalOptimizer& driver = *conversion.driver;
  if (request.summary || request.verbose)
    bryndal::host::print_graph_nodes(std::cout, driver.qz_nx_graph);
  bryndal::host::print_conversion_summary(std::cout, output_label(request.output),
                                          conversion.bytes.span(), driver.qz_nx_graph,
                                          conversion.inputs, conversion.outputs, conversion.plan);
  // The process ends here, and handing a large graph back to the allocator
  // record by record would take a twentieth of its conversion time: the
  // graph is left to the end of the process.
  // Held by a static pointer, so that a leak checker sees it reachable.
  static const bryndal::ModelGraph* const kept =
      new bryndal::ModelGraph(std::move(driver.qz_nx_graph));
  static_cast<void>(kept);
}

std::string out_of_memory(const Request& request) {
  std::string text = std::string("out of memory while ") + stage;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(request.model, error);
  if (!error) text += " (a model file of " + std::to_string(size) + " bytes)";
  return text;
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
  if (model_to_output && map_to_output)
    return fail("--save-map", "standard output already takes the model file (-o)");
  if (model_to_output || map_to_output) std::cout.rdbuf(std::cerr.rdbuf());
  // Quiet, the lines go nowhere; a failure's line goes to standard error
  // all the same.
  static NullBuffer nowhere;
  if (request.quiet) std::cout.rdbuf(&nowhere);
  if (const std::optional<int> refused = refuse_outputs_over_inputs(request)) return *refused;
  // A file that cannot be written is said before the conversion, not after it.
  if (const auto refusal = bryndal::host::output_problem(request.output))
    return fail(refusal->subject, refusal->message);
  request.options.created_files = &created_files;
  request.export_options.created_files = &created_files;
  // Nothing reads a constant's value after the export: each is given up
  // once the file holds it, so that a large one is not held twice.
  request.export_options.release_constants = true;
  handle_signals();
  int status = 0;
  try {
    Conversion conversion = convert(request);
    stage = "writing the model file";
    write_model_file(request, conversion);
    if (!std::cout.flush())
      status = fail("standard output",
                    "cannot be written, so the lines after the model file were lost; the file "
                    "was written");
  } catch (const bryndal::Error& e) {
    status = fail(e.kind() == bryndal::ErrorKind::io && !e.subject().empty() ? e.subject() : label,
                  e.message());
  } catch (const std::bad_alloc&) {
    status = fail(label, out_of_memory(request));
  } catch (const std::exception& e) {
    status = fail(label, e.what());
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
