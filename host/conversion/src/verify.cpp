// The check of a converted file against its source model.
//
// Both are computed on the same inputs. The file's tensors are matched to
// the source's by name (the writers keep source tensor names as layer
// names), in the file's layout: a four-dimensional tensor of a
// channels-first source is read channels last. A float file passes when
// every output is within kFloatRangeTolerance of its range; a quantised one
// is judged layer by layer, since steps add up through a deep model: each
// layer that bears a source tensor's name is computed alone, fed the
// source's values of its inputs, and must land within
// kQuantisedStepTolerance steps. A float file that departs is computed
// layer by layer too, to name the first layer that departs.

#include "bryndal/host_verify.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "bryndal/error.h"
#include "bryndal/importer_choice.h"
#include "bryndal/model_check.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_file.h"
#include "bryndal/output_lines.h"

namespace bryndal::host {
namespace {

namespace mc = model_check;

// How many of the inputs the layers are computed alone on.
constexpr std::int64_t kLayerInputs = 1;

// What the TensorFlow Lite importer appends to an operator's name when it
// splits off its fused activation.
constexpr std::string_view kPreactivation = "_preact_bd";

// Computations of the file that are independent of one another (the inputs
// of the outputs' check, the layers computed alone) run on up to this many
// threads: each is computed as it would be alone, so the figures do not
// depend on how many there are.
constexpr unsigned kMostThreads = 4;

// What one independent computation gave: its result, or the error it ended
// in, raised where the computation would have been made in turn.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr failure;

  T take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
};

// `work(k)` for k in [0, count), on several threads.
template <class T, class Work>
std::vector<Outcome<T>> computed_apart(std::size_t count, const Work& work) {
  std::vector<Outcome<T>> outcomes(count);
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t k = next++; k < count; k = next++) {
      try {
        outcomes[k].value.emplace(work(k));
      } catch (...) {
        outcomes[k].failure = std::current_exception();
      }
    }
  };
  const std::size_t threads =
      std::min<std::size_t>({count, kMostThreads, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
  run();
  for (std::thread& helper : helpers) helper.join();
  return outcomes;
}

bool is_tflite_bytes(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 8 && std::equal(bytes.begin() + 4, bytes.begin() + 8, "TFL3");
}

std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (const std::int64_t extent : shape) count *= std::max<std::int64_t>(extent, 0);
  return count;
}

// Layers that hold values rather than compute them: fed by compute_layer
// itself, and never judged alone.
bool holds_values(const mc::FileLayer& layer) {
  return layer.type == "constant" || layer.type == "variable" || layer.type == "input";
}

// The source values of `tensor` in the shape the file states for it, or
// none when no layout makes one of the other: as they are, NCHW read as
// NHWC for a four-dimensional tensor of a channels-first source, or
// reshaped when only the counts agree.
std::optional<std::vector<float>> in_file_shape(const SourceTensor& tensor,
                                                const std::vector<std::int64_t>& file_shape,
                                                bool channels_first) {
  const auto& shape = tensor.shape;
  if (element_count(shape) != element_count(file_shape) ||
      tensor.values.size() != static_cast<std::size_t>(element_count(shape)))
    return std::nullopt;
  const bool transposed = channels_first && shape.size() == 4 && file_shape.size() == 4 &&
                          file_shape[0] == shape[0] && file_shape[1] == shape[2] &&
                          file_shape[2] == shape[3] && file_shape[3] == shape[1];
  if (!transposed) return tensor.values;
  const std::size_t n = static_cast<std::size_t>(shape[0]), c = static_cast<std::size_t>(shape[1]),
                    h = static_cast<std::size_t>(shape[2]), w = static_cast<std::size_t>(shape[3]);
  std::vector<float> out(tensor.values.size());
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        for (std::size_t k = 0; k < c; ++k)
          out[((b * h + y) * w + x) * c + k] = tensor.values[((b * c + k) * h + y) * w + x];
  return out;
}

// The largest error of a tensor over the inputs, and the source's range.
struct Spread {
  double largest = 0;
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();

  void add(const std::vector<double>& file, const std::vector<float>& source) {
    for (std::size_t i = 0; i < file.size() && i < source.size(); ++i) {
      const double expected = source[i];
      // A value the file leaves undefined where the source has one is as
      // far off as can be.
      const double error = std::abs(file[i] - expected);
      if (std::isnan(expected)) continue;
      largest = std::isnan(error) ? std::numeric_limits<double>::infinity()
                                  : std::max(largest, error);
      low = std::min(low, expected);
      high = std::max(high, expected);
    }
  }
  double range() const {
    if (!(high >= low)) return 1;
    if (high > low) return high - low;
    return std::max(std::abs(high), 1e-30);
  }
};

void finish(TensorCheck& check, const Spread& spread, const mc::FileTensor& tensor) {
  check.largest_error = spread.largest;
  check.range = spread.range();
  check.range_error = spread.largest / check.range;
  if (tensor.quantised() && !tensor.quant.scale.empty()) {
    const float scale = *std::min_element(tensor.quant.scale.begin(), tensor.quant.scale.end());
    if (scale > 0) check.steps = spread.largest / scale;
  }
  // Both sides lie on the step grid: what is over a whole step is float32
  // noise in the real values the source runtime hands over.
  check.ok = check.steps ? *check.steps <= kQuantisedStepTolerance + 0.05
                         : check.range_error <= kFloatRangeTolerance;
}

class FileCheck {
 public:
  FileCheck(const mc::ModelFile& file, const SourceRun& run, bool channels_first)
      : file_(file), run_(run), channels_first_(channels_first) {
    for (const auto& sample : run.samples) {
      std::map<std::string, const SourceTensor*>& named = named_.emplace_back();
      for (const SourceTensor& tensor : sample) named.emplace(tensor.name, &tensor);
    }
    const auto& layers = file.layers();
    readers_.resize(layers.size());
    from_constants_.resize(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
      bool constant = layers[i].type == "constant";
      if (layers[i].type != "input" && layers[i].type != "variable" && !layers[i].inputs.empty())
        constant = std::all_of(layers[i].inputs.begin(), layers[i].inputs.end(),
                               [&](std::size_t input) {
                                 return input < i && from_constants_[input];
                               });
      from_constants_[i] = constant;
      for (const std::size_t input : layers[i].inputs)
        if (input < readers_.size()) readers_[input].push_back(i);
    }
  }

  std::size_t samples() const { return run_.samples.size(); }

  // The layers that compute: a quantised output may be off by a step for
  // each.
  std::size_t computing_layers() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < from_constants_.size(); ++i)
      if (!holds_values(file_.layers()[i]) && !from_constants_[i]) ++count;
    return count;
  }

  // The source tensor a layer computes: the one of its name, or the tensor
  // of the folded operators after it that no layer names.
  // The source tensor a layer is named after.
  std::string named_tensor(const std::string& name) const {
    // A TensorFlow Lite operator whose activation the importer split off
    // and a pass folded back keeps the name of its tensor before the
    // activation: it computes the tensor of its first name.
    if (const std::size_t split = name.rfind(kPreactivation);
        split != std::string::npos && !source_tensor(name)) {
      const std::string before = name.substr(0, split);
      if (source_tensor(before) && !file_.layer_index(before)) return before;
    }
    return name;
  }

  std::string judged_tensor(const std::string& name) const {
    std::string tensor = named_tensor(name);
    for (std::size_t hops = 0; hops < 16; ++hops) {
      const auto next = run_.follows.find(tensor);
      if (next == run_.follows.end() || file_.layer_index(next->second)) break;
      tensor = next->second;
    }
    return tensor;
  }

  // The source's values of a file tensor in one input, in the file's shape.
  std::optional<std::vector<float>> source_values(const std::string& tensor,
                                                  const mc::FileTensor& file_tensor,
                                                  std::size_t sample) const {
    const auto found = named_[sample].find(tensor);
    if (found == named_[sample].end()) return std::nullopt;
    return in_file_shape(*found->second, file_tensor.shape, channels_first_);
  }

  const SourceTensor* source_tensor(const std::string& name) const {
    const auto found = named_.front().find(name);
    return found == named_.front().end() ? nullptr : found->second;
  }

  // The file's inputs of one input, from the source's.
  std::map<std::string, mc::TensorValues> file_inputs(std::size_t sample) const {
    std::map<std::string, mc::TensorValues> given;
    const auto& inputs = file_.inputs();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::optional<std::vector<float>> values = source_values(inputs[i].name, inputs[i], sample);
      if (!values && i < run_.inputs.size())
        values = source_values(run_.inputs[i], inputs[i], sample);
      if (!values)
        throw Error(ErrorKind::value, "the file's input '" + inputs[i].name +
                                          "' matches no input of the source by name or shape");
      given.emplace(inputs[i].name, mc::values_for(inputs[i], *values));
    }
    return given;
  }

  // The outputs of every input against the source's.
  std::vector<TensorCheck> outputs() const {
    std::vector<TensorCheck> checks;
    const auto& outputs = file_.outputs();
    std::vector<Spread> spreads(outputs.size());
    std::vector<std::string> sources(outputs.size());
    // Each input's outputs, kept alone of the file's values.
    std::vector<Outcome<std::vector<mc::TensorValues>>> results =
        computed_apart<std::vector<mc::TensorValues>>(samples(), [&](std::size_t s) {
          std::vector<mc::TensorValues> computed = file_.compute(file_inputs(s));
          std::vector<mc::TensorValues> kept;
          for (const mc::FileTensor& output : outputs)
            kept.push_back(std::move(computed[output.layer]));
          return kept;
        });
    for (std::size_t s = 0; s < samples(); ++s) {
      const std::vector<mc::TensorValues> computed = results[s].take();
      for (std::size_t o = 0; o < outputs.size(); ++o) {
        std::string source = judged_tensor(outputs[o].name);
        std::optional<std::vector<float>> expected = source_values(source, outputs[o], s);
        // A Keras model names its outputs its own way: they match by order.
        if (!expected && o < run_.outputs.size()) {
          source = run_.outputs[o];
          expected = source_values(source, outputs[o], s);
        }
        if (!expected)
          throw Error(ErrorKind::value, "the file's output '" + outputs[o].name +
                                            "' matches no output of the source by name or shape");
        sources[o] = source;
        spreads[o].add(computed[o].real_values(), *expected);
      }
    }
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      TensorCheck& check = checks.emplace_back();
      check.name = outputs[o].name;
      check.type = file_.layers()[outputs[o].layer].type;
      check.source = sources[o];
      if (const SourceTensor* tensor = source_tensor(sources[o])) check.made_by = tensor->made_by;
      finish(check, spreads[o], outputs[o]);
    }
    return checks;
  }

  // Every layer that bears a source tensor's name, computed alone.
  std::vector<TensorCheck> layers() {
    std::vector<TensorCheck> checks;
    const auto& layers = file_.layers();
    // The layers judged, with the source tensor each is judged against.
    std::vector<std::pair<std::size_t, std::string>> judged;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      // Weights in their stored layout are no computation to judge.
      if (holds_values(layers[i]) || from_constants_[i]) continue;
      std::string source = judged_tensor(layers[i].name);
      if (source_values(source, layers[i].output, 0)) judged.emplace_back(i, std::move(source));
    }
    // Computed apart while no layer carries another's tensor; a layer
    // after one that does is computed again in turn.
    std::vector<Outcome<TensorCheck>> early = computed_apart<TensorCheck>(
        judged.size(), [&](std::size_t k) { return alone(judged[k].first, judged[k].first,
                                                         judged[k].second); });
    for (std::size_t k = 0; k < judged.size(); ++k) {
      const auto& [i, source] = judged[k];
      TensorCheck check =
          carried_.empty() ? early[k].take() : alone(i, i, source);
      // A source operator written as several layers bears its name on the
      // first: its tensor is the result of the unnamed layer that reads it,
      // which the layers after it are fed in its place.
      if (!check.ok && readers_[i].size() == 1) {
        const std::size_t reader = readers_[i].front();
        if (!source_tensor(layers[reader].name) && source_values(source, layers[reader].output, 0)) {
          TensorCheck joined = alone(i, reader, source);
          if (joined.ok) {
            check = joined;
            carried_[reader] = source;
            carried_[i] = "";
          }
        }
      }
      checks.push_back(std::move(check));
    }
    return checks;
  }

 private:
  using Memo = std::map<std::size_t, mc::TensorValues>;

  // Layer `last` computed from the source's values of what `first` reads,
  // through the layers between them, against `source`.
  TensorCheck alone(std::size_t first, std::size_t last, const std::string& source) const {
    const mc::FileLayer& layer = file_.layers()[first];
    Spread spread;
    const std::size_t inputs = std::min(samples(), static_cast<std::size_t>(kLayerInputs));
    for (std::size_t s = 0; s < inputs; ++s) {
      Memo memo;
      if (last != first) memo.emplace(first, compute(first, s, memo, first));
      spread.add(compute(last, s, memo, first).real_values(),
                 *source_values(source, file_.layers()[last].output, s));
    }
    TensorCheck check;
    check.name = layer.name;
    check.type = layer.type;
    check.source = source;
    // The operator the layer came from, also when it is judged against the
    // tensor of an operator folded into it.
    if (const SourceTensor* tensor = source_tensor(named_tensor(layer.name)))
      check.made_by = tensor->made_by;
    finish(check, spread, file_.layers()[last].output);
    return check;
  }

  // A layer computed on its inputs' source values; an input that no source
  // tensor names is computed the same way from its own inputs. `judged`
  // is the layer under judgement, which is never fed its own source values.
  mc::TensorValues compute(std::size_t index, std::size_t sample, Memo& memo,
                           std::size_t judged) const {
    if (const auto done = memo.find(index); done != memo.end()) return done->second;
    const mc::FileLayer& layer = file_.layers()[index];
    std::map<std::string, mc::TensorValues> given;
    for (const std::size_t input : layer.inputs) {
      const mc::FileLayer& read = file_.layers()[input];
      if (from_constants_[input] || read.type == "variable") continue;
      std::optional<std::vector<float>> values;
      if (input != judged) values = source_values(tensor_of(input), read.output, sample);
      if (values)
        given.emplace(read.name, mc::values_for(read.output, *values));
      else
        given.emplace(read.name, compute(input, sample, memo, judged));
    }
    mc::TensorValues result = file_.compute_layer(index, given);
    memo.emplace(index, result);
    return result;
  }

  // The source tensor whose values a layer holds.
  std::string tensor_of(std::size_t index) const {
    if (const auto carried = carried_.find(index); carried != carried_.end())
      return carried->second;
    return judged_tensor(file_.layers()[index].name);
  }

  const mc::ModelFile& file_;
  const SourceRun& run_;
  // Layers that hold another's source tensor (the last layer of an operator
  // written as several), or none ("").
  std::map<std::size_t, std::string> carried_;
  bool channels_first_;
  std::vector<std::map<std::string, const SourceTensor*>> named_;
  std::vector<std::vector<std::size_t>> readers_;
  // Layers computed from constants alone: compute_layer computes them.
  std::vector<bool> from_constants_;
};

bool is_quantised_file(const mc::ModelFile& file) {
  return std::any_of(file.layers().begin(), file.layers().end(), [](const mc::FileLayer& layer) {
    return layer.type != "constant" && layer.output.quantised();
  });
}

std::string figure(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g", value);
  return text;
}

std::string steps_text(double steps) {
  const std::string text = figure(steps);
  return text + (text == "1" ? " step" : " steps");
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

std::optional<SourceKind> source_kind_of(const ModelInput& model, std::string* why) {
  if (const auto* bytes = std::get_if<ModelBytes>(&model))
    return *bytes && is_tflite_bytes(**bytes) ? SourceKind::tflite : SourceKind::onnx;
  if (std::holds_alternative<GraphDefinition>(model)) return SourceKind::converted;
  const std::optional<ImportRoute> route = choose_import_route(model);
  if (route == ImportRoute::tflite) return SourceKind::tflite;
  if (route == ImportRoute::onnx) return SourceKind::onnx;
  if (route == ImportRoute::keras) return SourceKind::keras;
  if (route == ImportRoute::saved_model || route == ImportRoute::tf_1_x)
    return SourceKind::converted;
  if (why) {
    *why = route == ImportRoute::mmdnn
               ? "an MMdnn IR model has no runtime to compute it with"
               : "a model of this format has no runtime to compute it with here";
  }
  return std::nullopt;
}

VerifyReport verify_model_file(const ModelInput& model, std::span<const std::uint8_t> file,
                               const VerifyOptions& options, SourceRuntime& runtime) {
  VerifyReport report;
  report.seed = options.seed;
  report.samples = options.samples;
  const std::optional<SourceKind> kind = source_kind_of(model, &report.skipped);
  if (!kind) return report;
  const mc::ModelFile written =
      mc::ModelFile::from_bytes(std::vector<std::uint8_t>(file.begin(), file.end()));
  const bool quantised = is_quantised_file(written);
  SourceRunRequest request;
  request.kind = *kind;
  request.model = model;
  request.samples = options.inputs;
  request.samples_name = options.inputs_name;
  request.count = options.samples;
  request.seed = options.seed;
  // The layers are computed alone on the first input only: on a deep
  // model each is most of a computation of the whole file, and a layer's
  // tensor holds enough values to judge it by.
  request.every_tensor = quantised ? kLayerInputs : 0;
  for (const mc::FileTensor& input : written.inputs())
    request.input_shapes.emplace_back(input.name, input.shape);
  SourceRun run;
  try {
    run = runtime.run(request);
    if (!run.skipped.empty()) {
      report.skipped = run.skipped;
      return report;
    }
    report.runtime = run.runtime;
    report.drawn = run.drawn;
    report.samples = static_cast<std::int64_t>(run.samples.size());
    const bool channels_first = *kind == SourceKind::onnx;
    FileCheck check(written, run, channels_first);
    report.outputs = check.outputs();
    // A quantised file's outputs are judged by their layers, each within a
    // step: a quantised output may be off by a step for every layer, a
    // float one (dequantised) by what its layers allow.
    if (quantised)
      for (TensorCheck& output : report.outputs)
        output.ok = !output.steps || *output.steps <= kQuantisedStepTolerance *
                                                              static_cast<double>(
                                                                  check.computing_layers()) +
                                                          0.05;
    const bool outputs_ok = std::all_of(report.outputs.begin(), report.outputs.end(),
                                        [](const TensorCheck& c) { return c.ok; });
    if (!quantised && outputs_ok) return report;
    if (!request.every_tensor) {
      request.every_tensor = kLayerInputs;
      run = runtime.run(request);
    }
    FileCheck layers(written, run, channels_first);
    report.layers = layers.layers();
    for (std::size_t i = 0; i < report.layers.size(); ++i)
      if (!report.layers[i].ok) {
        report.first_departing = i;
        break;
      }
    report.ok = quantised && !report.first_departing &&
                std::all_of(report.outputs.begin(), report.outputs.end(),
                            [](const TensorCheck& c) { return c.ok; });
  } catch (const Error& failure) {
    // An interrupted check is an interrupted conversion, whichever process
    // the interruption reached.
    if (failure.kind() == ErrorKind::interrupted) throw;
    // A layer the evaluator cannot compute, a runtime that failed: the
    // check ends in its line.
    report = VerifyReport{};
    report.seed = options.seed;
    report.samples = options.samples;
    report.skipped = failure.message();
  }
  return report;
}

std::string verify_line(const VerifyReport& report) {
  if (!report.checked()) return "Not verified: " + report.skipped;
  std::string line = "Verified against " + report.runtime + " on " + report.drawn + ":";
  const char* separator = " ";
  for (const TensorCheck& output : report.outputs) {
    line += separator + std::string("output ") + quoted(output.name) + " off by at most " +
            figure(output.largest_error) + " (" + figure(output.range_error) + " of its range" +
            (output.steps ? ", " + steps_text(*output.steps) : "") + ")";
    separator = ", ";
  }
  if (!report.layers.empty() && report.ok)
    line += "; every layer within 1 step of its source (" +
            std::to_string(report.layers.size()) + " computed alone)";
  return line;
}

std::string verify_refusal(const VerifyReport& report) {
  std::string line = "the converted file computes something else than its source: ";
  const auto worst = std::max_element(
      report.outputs.begin(), report.outputs.end(),
      [](const TensorCheck& a, const TensorCheck& b) { return a.range_error < b.range_error; });
  if (worst != report.outputs.end())
    line += "output " + quoted(worst->name) + " is off by " + figure(worst->range_error) +
            " of its range";
  if (!report.first_departing)
    return line + "; no layer departs when computed alone";
  const TensorCheck& layer = report.layers[*report.first_departing];
  line += "; first departing layer " + quoted(layer.name) + " (" + layer.type;
  if (!layer.made_by.empty()) line += ", from " + layer.made_by;
  line += "), ";
  line += layer.steps ? steps_text(*layer.steps)
                      : "off by " + figure(layer.range_error) + " of its range";
  return line;
}

namespace {

nlohmann::json check_json(const TensorCheck& check) {
  nlohmann::json entry = {{"name", check.name},
                          {"type", check.type},
                          {"source", check.source},
                          {"source_operator", check.made_by},
                          {"largest_error", check.largest_error},
                          {"range", check.range},
                          {"range_error", check.range_error},
                          {"steps", nullptr},
                          {"ok", check.ok}};
  if (check.steps) entry["steps"] = *check.steps;
  return entry;
}

}  // namespace

std::string verify_report_json(const VerifyReport& report) {
  nlohmann::json root = {{"checked", report.checked()},
                         {"skipped", report.skipped},
                         {"ok", report.ok},
                         {"runtime", report.runtime},
                         {"inputs", report.drawn},
                         {"seed", report.seed},
                         {"samples", report.samples},
                         {"tolerances",
                          {{"float_range", kFloatRangeTolerance},
                           {"quantised_steps_per_layer", kQuantisedStepTolerance}}},
                         {"outputs", nlohmann::json::array()},
                         {"layers", nlohmann::json::array()},
                         {"first_departing_layer", nullptr}};
  for (const TensorCheck& output : report.outputs) root["outputs"].push_back(check_json(output));
  for (const TensorCheck& layer : report.layers) root["layers"].push_back(check_json(layer));
  if (report.first_departing)
    root["first_departing_layer"] = report.layers[*report.first_departing].name;
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::shared_ptr<SourceRuntime> builtin_source_runtime(
    const std::string& python, std::shared_ptr<TensorflowProcesses> processes) {
  OutsideComponents components = OutsideComponents::builtin();
  if (components.settings) {
    components.settings->python_executable = python;
    components.settings->processes = std::move(processes);
  }
  return components.source_runtime;
}

VerifyReport verify_conversion(const Conversion& conversion, const ModelInput& model,
                               const VerifyOptions& options, const ConversionContext& context) {
  const ConversionScope scope(context);
  std::shared_ptr<SourceRuntime> runtime = conversion.driver->outside().source_runtime;
  if (!runtime) runtime = builtin_source_runtime("");
  const VerifyReport report = verify_model_file(model, conversion.bytes.span(), options, *runtime);
  print_line(verify_line(report));
  return report;
}

ReportBytes::ReportBytes(const std::string& path, const VerifyReport& report)
    : path_(path), text_(verify_report_json(report)) {}

OutputRequest ReportBytes::output() const {
  return {path_, std::span(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size())};
}

void write_verify_report(const std::string& path, const VerifyReport& report,
                         CreatedFiles* created) {
  const ReportBytes bytes(path, report);
  const OutputsWrite written = write_output_files({bytes.output()}, created);
  if (!written.failure.empty())
    throw Error(ErrorKind::io, output_label(path) + ": cannot be written: " + written.failure,
                path);
}

}  // namespace bryndal::host
