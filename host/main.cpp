// bryndal-convert: converts a trained model into a BryndalRT model file.
//
// The host constructs the conversion driver with the model and the import
// options, hands it to the exporter with the export options, and writes the
// returned bytes. Option names are the constructor arguments' names in kebab
// case.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "bryndal/vyn_utils.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

int fail(const std::string& file, const std::string& message) {
  std::cerr << "bryndal-convert: ";
  // Loader messages usually name the file already.
  if (message.find(file) == std::string::npos) std::cerr << file << ": ";
  std::cerr << message << '\n';
  return 1;
}

// One line per node in layer order: name, operation, shape and element type.
void print_summary(const bryndal::ModelGraph& graph) {
  std::cout << "Graph: " << graph.node_count() << " nodes\n";
  for (const auto& name : bryndal::topological_sort(graph)) {
    const bryndal::NodeAttributes& node = graph.node(name);
    std::cout << "  " << name << ": " << (node.has("op") ? bryndal::describe(node.at("op")) : "?");
    if (node.has("output_shape")) std::cout << ' ' << bryndal::describe(node.at("output_shape"));
    if (node.has("datatype")) std::cout << ' ' << bryndal::describe(node.at("datatype"));
    std::cout << '\n';
  }
}

// Writes next to the target and renames, so a failed write never leaves a
// half-written model file behind.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string temporary = path + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw bryndal::Error(bryndal::ErrorKind::io, "cannot be written", path);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      throw bryndal::Error(bryndal::ErrorKind::io, "cannot be written", path);
    }
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    std::remove(temporary.c_str());
    throw bryndal::Error(bryndal::ErrorKind::io, "cannot be written: " + error.message(), path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Convert a trained model (TensorFlow Lite or ONNX) into a BryndalRT model file (.vynx)"};
  std::string model;
  std::string output;
  std::string name;
  std::vector<std::string> skip_optimizations;
  std::string subgraph_inputs;
  std::string subgraph_outputs;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<std::string> labels;
  std::string normalization = "none";
  std::string svm;
  std::string onnx_input_format = "none";
  bool mem_map = true;
  bool no_opt_map = false;
  std::string save_map;
  std::vector<std::string> save_layers;
  bool summary = false;
  std::string input_type = "none";
  std::string output_type = "none";
  std::string activation_datatype = "none";
  std::string transpose_conv_filter_datatype = "none";
  bool quant_tensor = false;
  bool quant_channel = false;
  bool force_quant_tensor = false;
  app.add_option("model", model, "TensorFlow Lite (.tflite) or ONNX (.onnx) model file to convert")
      ->required();
  app.add_option("-o,--output", output, "Where to write the model file")->required();
  app.add_option("--name", name, "Model name stored in the file (default: the model file's stem)");
  auto* skip = app.add_option("--skip-optimizations", skip_optimizations,
                              "Optimisation steps to skip, by skip key (default: conv_mul4)")
                   ->delimiter(',');
  app.add_option("--subgraph-inputs", subgraph_inputs,
                 "Comma-separated tensor names at which the model is cut into new inputs");
  app.add_option("--subgraph-outputs", subgraph_outputs,
                 "Comma-separated tensor names that become the model's outputs");
  app.add_option("--input-names", input_names, "Alternative names of the model inputs")
      ->delimiter(',');
  app.add_option("--output-names", output_names, "Alternative names of the model outputs")
      ->delimiter(',');
  app.add_option("--labels", labels, "Class labels stored in the file")->delimiter(',');
  app.add_option("--normalization", normalization, "Image normalisation text stored in the file");
  app.add_option("--svm", svm,
                 "Directory of SVM classifier parameters (kld.json and one .bin file per "
                 "parameter) whose head is appended to the model");
  app.add_option("--onnx-input-format", onnx_input_format,
                 "Layout tag of the four-dimensional inputs of an ONNX model (nchw, nhwc, "
                 "none). ONNX models compute in NCHW; the file computes in NHWC. A "
                 "four-dimensional input that only convolution-like layers read is declared "
                 "NHWC ([N, H, W, C]) under its own name, and a four-dimensional output of such "
                 "layers is delivered NHWC; an input or output that a reshape or flatten reads "
                 "or makes keeps the source's order");
  app.add_flag("--summary", summary, "Print the converted graph, one line per node");
  app.add_flag("--mem-map,!--no-mem-map", mem_map,
               "Plan the activation memory in 1024-byte blocks (default: on)");
  app.add_flag("--no-opt-map", no_opt_map,
               "Never reuse a buffer: one block range per layer, greedy placement only");
  app.add_option("--save-map", save_map,
                 "Draw the memory map to this PNG file, or to mem_map.png in this directory");
  app.add_option("--save-layers", save_layers,
                 "Comma-separated layers whose buffers are never reused")
      ->delimiter(',');
  // An unknown value is refused by the parser itself, one line naming the
  // option and the allowed values.
  const std::vector<std::string> element_types = {"none", "float32", "int8", "uint8"};
  app.add_option("--input-type", input_type,
                 "Element type of the model inputs: none (as the model has them), float32, "
                 "int8 or uint8")
      ->check(CLI::IsMember(element_types))
      ->capture_default_str();
  app.add_option("--output-type", output_type,
                 "Element type of the model outputs: none (as the model has them), float32, "
                 "int8 or uint8")
      ->check(CLI::IsMember(element_types))
      ->capture_default_str();
  app.add_option("--activation-datatype", activation_datatype,
                 "Element type of the quantised activations: none or int8 (as the model has "
                 "them), uint8 (int8 activations move to uint8)")
      ->check(CLI::IsMember({"none", "int8", "uint8"}))
      ->capture_default_str();
  app.add_option("--transpose-conv-filter-datatype", transpose_conv_filter_datatype,
                 "Element type of int8 transposed-convolution filters: none (kept) or uint8")
      ->check(CLI::IsMember({"none", "uint8"}))
      ->capture_default_str();
  app.add_flag("--quant-tensor", quant_tensor,
               "Re-quantise per-channel int8 convolution filters with one scale per tensor "
               "(default: off)");
  app.add_flag("--force-quant-tensor", force_quant_tensor,
               "With --quant-tensor: include grouped convolutions and zero the channels of "
               "irregular filters (default: off)");
  app.add_flag("--quant-channel", quant_channel,
               "Re-quantise per-tensor int8 convolution filters with one scale per output "
               "channel (default: off)");
  // Options whose machinery is not in this build are listed so that the
  // host can say so instead of calling them unknown.
  const std::vector<std::string> unavailable = {
      "--quantize", "--quant-norm", "--panel-shuffle", "--default-shape",
      "--ext-constants", "--copy-layers"};
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    argument = argument.substr(0, argument.find('='));
    for (const auto& option : unavailable)
      if (argument == option)
        return fail(option, "this option is not available in this version of the converter");
  }
  CLI11_PARSE(app, argc, argv);

  std::error_code error;
  // Model-hub handles and path prefixes of multi-file models name no file.
  if (!fs::exists(model, error) && !fs::exists(model + ".pb", error) &&
      !model.starts_with(bryndal::kModelHubPrefix) &&
      !bryndal::vyn_utils::mmdnn_model_exists(model) &&
      !bryndal::vyn_utils::mxnet_model_exists(model) &&
      !bryndal::vyn_utils::caffe_model_exists(model))
    return fail(model, "no such file or directory");
  if (name.empty()) name = fs::path(model).stem().string();

  try {
    bryndal::OptimizerOptions options;
    options.onnx_input_format = onnx_input_format;
    if (skip->count() > 0) options.skip_optimizations = skip_optimizations;
    if (!subgraph_inputs.empty() || !subgraph_outputs.empty())
      options.subgraph_names = {split(subgraph_inputs, ','), split(subgraph_outputs, ',')};
    options.input_type = input_type;
    options.output_type = output_type;
    options.activation_datatype = activation_datatype;
    options.transpose_conv_filter_datatype = transpose_conv_filter_datatype;
    options.quant_tensor = quant_tensor;
    options.quant_channel = quant_channel;
    options.force_quant_tensor = force_quant_tensor;
    bryndal::BryndalOptimizer driver(model, options);

    bryndal::ExporterOptions export_options;
    export_options.mem_map = mem_map;
    export_options.opt_map = !no_opt_map;
    if (!save_map.empty()) export_options.save_map = save_map;
    export_options.save_layers = save_layers;
    export_options.input_names = input_names;
    export_options.output_names = output_names;
    if (!labels.empty()) export_options.labels = labels;
    export_options.normalization = normalization;
    if (!svm.empty()) export_options.svm = svm;
    bryndal::BryndalExporter exporter(driver, name, export_options);
    const std::vector<std::uint8_t> bytes = exporter.run();
    write_file(output, bytes);
    if (summary) print_summary(driver.qz_nx_graph);
    std::cout << "Wrote " << output << " (" << bytes.size() << " bytes, "
              << driver.qz_nx_graph.node_count() << " nodes)\n";
  } catch (const bryndal::Error& e) {
    return fail(e.kind() == bryndal::ErrorKind::io && !e.subject().empty() ? e.subject() : model,
                e.what());
  } catch (const std::exception& e) {
    return fail(model, e.what());
  }
  return 0;
}
