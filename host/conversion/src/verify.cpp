// The check of a converted file against its source model.
//
// Both are computed on the same inputs, and the file's tensors are matched
// to the source's (verify_file_check.cpp). A float file passes when every
// output is within kFloatRangeTolerance of its range; a quantised one is
// judged layer by layer, since steps add up through a deep model: each
// layer that bears a source tensor's name is computed alone, fed the
// source's values of its inputs, and must land within
// kQuantisedStepTolerance steps, and each quantised output within as many
// for each source operator on its path. A float file that departs is
// computed layer by layer too, to name the first layer that departs. The
// layers are computed alone on the input where the outputs depart most;
// where something departs and the source runtime has a second kernel set,
// the check is made again within the spread of the two.

#include "bryndal/host_verify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "bryndal/error.h"
#include "bryndal/file_description.h"
#include "bryndal/importer_choice.h"
#include "bryndal/model_check.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_file.h"
#include "bryndal/output_lines.h"
#include "bryndal/process_limits.h"
#include "sha256.h"
#include "verify_file_check.h"
#include "verify_running.h"

namespace bryndal::host {
namespace {

namespace mc = model_check;
using verify_detail::FileMismatch;
using verify_detail::StatedLayouts;

bool is_tflite_bytes(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 8 && std::equal(bytes.begin() + 4, bytes.begin() + 8, "TFL3");
}

bool is_quantised_file(const mc::ModelFile& file) {
  return std::any_of(file.layers().begin(), file.layers().end(), [](const mc::FileLayer& layer) {
    return layer.holds != mc::FileLayer::Held::constant && layer.output.quantised();
  });
}

std::string figure(double value) { return verify_detail::figure_text(value); }

std::string steps_text(double steps) {
  const std::string text = figure(steps);
  return text + (text == "1" ? " step" : " steps");
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// A file value that is NaN or infinite where its source's is finite.
constexpr const char* kNonFinite = "computes NaN or infinity where its source's values are finite";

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

namespace {

// The refusal of a model file that is not the one converted.
CheckRefused model_changed(const ModelInput& model) {
  const auto* given = std::get_if<std::string>(&model);
  const std::string path = given ? *given : std::string();
  return CheckRefused(ErrorKind::value,
                      path + ": the model file changed during the conversion; nothing is written",
                      path);
}

// The source's tensors of `request`; the user's inputs that cannot be
// used refuse the conversion, and so does a model file the runtime read
// other bytes of than the conversion did.
SourceRun run_source(SourceRuntime& runtime, const SourceRunRequest& request) {
  SourceRun run = runtime.run(request);
  if (request.model_digest && run.model_digest && *run.model_digest != *request.model_digest)
    throw model_changed(request.model);
  if (!run.refused.empty())
    throw CheckRefused(ErrorKind::value, run.refused, request.samples.value_or(""));
  return run;
}

bool passes(const std::vector<TensorCheck>& checks) {
  return std::all_of(checks.begin(), checks.end(), [](const TensorCheck& c) { return c.ok; });
}

// The first check that could not compare its values, or none.
const TensorCheck* uncompared(const std::vector<TensorCheck>& checks) {
  const auto found = std::find_if(checks.begin(), checks.end(),
                                  [](const TensorCheck& c) { return !c.compared; });
  return found == checks.end() ? nullptr : &*found;
}

// Judges the file on every input the check takes, one input at a time: the
// outputs, and where `layers` each layer alone, fed the source's values of
// its inputs on each. False when the runtime could not compute them (its
// one line is the report's `skipped`). `other_values`, when given, tells
// whether the runtime gave the source's other kernels' values or its
// float64 ones besides its own.
bool judge_inputs(VerifyReport& report, const mc::ModelFile& written, bool quantised,
                  SourceKind kind, SourceRunRequest request, bool layers, SourceRuntime& runtime,
                  const StatedLayouts& stated, bool* other_values = nullptr) {
  verify_detail::RunningCheck running(written, quantised, kind, layers, stated);
  request.take = verify_detail::kInputsAtOnce;
  request.every_tensor = layers ? std::max<std::int64_t>(request.count, 1) : 0;
  std::int64_t total = 1;
  for (std::int64_t s = 0; s < total; s += verify_detail::kInputsAtOnce) {
    request.first = s;
    const SourceRun run = run_source(runtime, request);
    if (!run.skipped.empty()) {
      report.skipped = run.skipped;
      return false;
    }
    if (s == 0) {
      total = run.total;
      report.runtime = run.runtime;
      report.drawn = run.drawn;
      report.samples = total;
      report.reference = run.reference.empty() ? "" : run.reference_runtime;
      report.unquantised = run.unquantised.empty() ? "" : run.unquantised.front().runtime;
      if (other_values) *other_values = !run.reference.empty() || !run.definition.empty();
    }
    running.add(run);
  }
  running.finish(report);
  report.first_departing.reset();
  if (const TensorCheck* output = uncompared(report.outputs)) {
    report.skipped = "output " + quoted(output->name) +
                     (output->problem == verify_detail::kNoFiniteValue
                          ? " holds no finite value to compare"
                          : " cannot be compared: " + output->problem);
    report.ok = false;
    return true;
  }
  for (std::size_t i = 0; i < report.layers.size(); ++i)
    if (!report.layers[i].ok) {
      report.first_departing = i;
      break;
    }
  // An output a layer judged against its definition computes may be off
  // its source by as much as the source is off the definition.
  for (TensorCheck& output : report.outputs) {
    if (output.ok || !output.problem.empty()) continue;
    const auto layer = std::find_if(report.layers.begin(), report.layers.end(),
                                    [&](const TensorCheck& c) {
                                      return c.name == output.name && c.source_off_definition;
                                    });
    if (layer == report.layers.end() || !layer->ok) continue;
    const double off = *layer->source_off_definition;
    const bool within =
        output.steps ? *output.steps <= output.allowed_steps + off + 1e-6
                     : output.largest_error <= std::max(kFloatRangeTolerance * output.range,
                                                        static_cast<double>(
                                                            std::numeric_limits<float>::min())) +
                                                   off;
    if (within) {
      output.ok = true;
      output.rule = layer->rule;
    }
  }
  // A float file is judged by its outputs; its layers say where it departs.
  report.ok = passes(report.outputs) && (!quantised || !report.first_departing);
  return true;
}

// The file judged as a whole: the outputs on every input, and (for a
// quantised file, or a float one that departs) every layer alone on every
// input, asking `runtime` again for every tensor of each input where the
// outputs were computed without them.
void judge_file(VerifyReport& report, const mc::ModelFile& written, bool quantised,
                SourceKind kind, const SourceRunRequest& request, SourceRuntime& runtime,
                const StatedLayouts& stated) {
  if (!judge_inputs(report, written, quantised, kind, request, quantised, runtime, stated) ||
      !report.checked() || quantised || report.ok)
    return;
  // The runtime computed these inputs before: where it cannot again, the
  // check cannot go on.
  if (!judge_inputs(report, written, quantised, kind, request, true, runtime, stated))
    throw Error(ErrorKind::value, report.skipped);
}

// What the source runtime is asked of the model and the check's inputs.
SourceRunRequest source_request(SourceKind kind, const ModelInput& model,
                                const VerifyOptions& options) {
  SourceRunRequest request;
  request.kind = kind;
  request.model = model;
  request.samples = options.inputs;
  request.samples_name = options.inputs_name;
  request.image_normalisation = options.image_normalisation;
  request.count = options.samples;
  request.inputs_channels_last = kind == SourceKind::onnx && options.inputs_channels_last;
  return request;
}

}  // namespace

VerifyReport verify_model_file(const ModelInput& model, std::span<const std::uint8_t> file,
                               const VerifyOptions& options, SourceRuntime& runtime) {
  VerifyReport report;
  report.seed = options.seed;
  report.samples = options.samples;
  report.file_size = file.size();
  report.file_sha256 = sha256_hex(file);
  const std::optional<SourceKind> kind = source_kind_of(model, &report.skipped);
  if (!kind) return report;
  SourceRunRequest request = source_request(*kind, model, options);
  request.seed = options.seed;
  request.model_digest = options.model_digest;
  try {
    const mc::ModelFile written =
        mc::ModelFile::from_bytes(std::vector<std::uint8_t>(file.begin(), file.end()));
    const bool quantised = is_quantised_file(written);
    for (const mc::FileTensor& output : written.outputs())
      request.output_names.push_back(output.name);
    request.quantised_layers =
        std::any_of(written.layers().begin(), written.layers().end(),
                    [](const mc::FileLayer& layer) {
                      return layer.holds != mc::FileLayer::Held::input && layer.output.quantised();
                    });
    for (const mc::FileTensor& input : written.inputs()) {
      request.input_shapes.emplace_back(input.name, input.shape);
      const bool eight_bit = input.type == mc::ElementType::int8 || input.type == mc::ElementType::uint8;
      if (eight_bit && input.quant.scale.size() == 1 && input.quant.zero_point.size() == 1)
        request.stored_inputs.push_back({input.name, mc::element_type_name(input.type),
                                         input.quant.scale.front(), input.quant.zero_point.front()});
    }
    const StatedLayouts stated{options.input_layouts, options.output_layouts};
    judge_file(report, written, quantised, *kind, request, runtime, stated);
    if (!report.checked()) {
      report.unquantised.clear();
      report.unquantised_outputs.clear();
      return report;
    }
    // Where something departs, the source's own kernel sets may disagree
    // there too, or stray from the definition the file computes: the file
    // is judged again within their spread, and against the source model
    // computed in float64 where the runtime can.
    if (!report.ok) {
      request.reference = true;
      VerifyReport second = report;
      bool other_values = false;
      bool judged_again = false;
      try {
        judged_again = judge_inputs(second, written, quantised, *kind, request, true, runtime,
                                    stated, &other_values);
      } catch (const CheckRefused&) {
        throw;
      } catch (const Error& failure) {
        if (failure.kind() == ErrorKind::interrupted) throw;
        // The source's other kernels could not be computed (TensorFlow
        // Lite's reference kernels abort the process on some int8 models):
        // the file departs from the source's own, and is judged so.
      }
      if (judged_again && other_values) {
        // A float file whose outputs pass is judged by its outputs: the
        // layers of the judgement before are not this one's.
        if (!quantised && second.ok) {
          second.layers.clear();
          second.first_departing.reset();
        }
        report = std::move(second);
      }
    }
  } catch (const FileMismatch& mismatch) {
    // A file that is not of this model: a verdict.
    report.outputs.clear();
    report.layers.clear();
    report.first_departing.reset();
    report.ok = false;
    report.skipped.clear();
    report.unquantised.clear();
    report.unquantised_outputs.clear();
    report.departure = mismatch.what();
  } catch (const CheckRefused&) {
    throw;
  } catch (const WantingResources&) {
    // A check that cannot finish for want of memory or threads is refused
    // as one whose runtime ran out of memory: with more it would have run.
    throw;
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

void refuse_unusable_samples(const ModelInput& model, const VerifyOptions& options,
                             SourceRuntime& runtime) {
  if (!options.inputs) return;
  const std::optional<SourceKind> kind = source_kind_of(model, nullptr);
  if (!kind) return;
  SourceRunRequest request = source_request(*kind, model, options);
  request.inputs_only = true;
  // A runtime that cannot tell (not installed, a model it cannot load)
  // leaves the verdict to the check, which says so.
  run_source(runtime, request);
}

namespace {

std::string check_figures(const TensorCheck& check) {
  return figure(check.largest_error) + " (" + figure(check.range_error) + " of its range" +
         (check.steps ? ", " + steps_text(*check.steps) : "") + ")";
}

}  // namespace

std::string verify_line(const VerifyReport& report) {
  if (!report.checked()) return "Not verified: " + report.skipped;
  if (!report.ok) return verify_refusal(report);
  std::string line = "Verified against " + report.runtime + " on " + report.drawn + ":";
  const char* separator = " ";
  for (const TensorCheck& output : report.outputs) {
    line += separator + std::string("output ") + quoted(output.name) + " off by at most " +
            check_figures(output);
    separator = ", ";
  }
  if (!report.layers.empty())
    line += "; every layer within 1 step of its source (" +
            std::to_string(report.layers.size()) + " computed alone)";
  if (!report.reference.empty())
    line += "; where " + report.runtime + " and its " + report.reference +
            " disagree, within their spread";
  for (const TensorCheck& layer : report.layers)
    if (layer.source_off_definition) line += "; layer " + quoted(layer.name) + " " + layer.rule;
  // An output judged against the definition, where no layer of its name
  // says so: a float file's (a hybrid model's), whose layers are not kept.
  for (const TensorCheck& output : report.outputs) {
    const bool said = std::any_of(report.layers.begin(), report.layers.end(),
                                  [&](const TensorCheck& layer) {
                                    return layer.name == output.name && layer.source_off_definition;
                                  });
    if (output.source_off_definition && !said)
      line += "; output " + quoted(output.name) + " " + output.rule;
  }
  // Not the verdict: how far the quantisation took the outputs.
  separator = "; against ";
  for (const TensorCheck& output : report.unquantised_outputs) {
    if (!output.problem.empty()) continue;
    line += separator + (separator[0] == ';' ? report.unquantised + ", output " : "output ") +
            quoted(output.name) + " off by at most " + figure(output.largest_error) + " (" +
            figure(output.range_error) + " of its range)";
    separator = ", ";
  }
  return line;
}

std::string verify_refusal(const VerifyReport& report) {
  std::string line = "the converted file computes something else than its source: ";
  if (!report.departure.empty()) return line + report.departure;
  const auto worst = std::find_if(report.outputs.begin(), report.outputs.end(),
                                  [](const TensorCheck& c) { return !c.problem.empty(); });
  if (worst != report.outputs.end()) {
    line += "output " + quoted(worst->name) + ": " + worst->problem;
  } else {
    // An output that departs, the farthest; where none does (a layer
    // departs), the farthest of those within their allowance, said so.
    const auto far = std::max_element(
        report.outputs.begin(), report.outputs.end(), [](const TensorCheck& a, const TensorCheck& b) {
          return std::pair(!a.ok, a.range_error) < std::pair(!b.ok, b.range_error);
        });
    if (far != report.outputs.end() && !std::isfinite(far->range_error)) {
      line += "output " + quoted(far->name) + " " + kNonFinite;
    } else if (far != report.outputs.end()) {
      line += "output " + quoted(far->name) + " is off by " + figure(far->range_error) +
              " of its range";
      if (far->steps)
        line += " (" + steps_text(*far->steps) + (far->ok ? ", within the " : ", ") +
                figure(far->allowed_steps) + " allowed)";
      else if (far->ok)
        line += ", within its tolerance";
    }
  }
  if (!report.first_departing)
    return line + "; no layer departs when computed alone";
  const TensorCheck& layer = report.layers[*report.first_departing];
  line += "; first departing layer " + quoted(layer.name) + " (" + layer.type;
  if (!layer.made_by.empty()) line += ", from " + layer.made_by;
  line += "), ";
  if (!layer.problem.empty()) return line + layer.problem;
  if (!std::isfinite(layer.largest_error)) return line + kNonFinite;
  return line + (layer.steps ? steps_text(*layer.steps)
                             : "off by " + figure(layer.range_error) + " of its range");
}

namespace {

// A figure of the report: a number, or null where it is none (infinity).
nlohmann::json number(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json check_json(const TensorCheck& check) {
  nlohmann::json entry = {{"name", check.name},
                          {"type", check.type},
                          {"source", check.source},
                          {"source_operator", check.made_by},
                          {"largest_error", number(check.largest_error)},
                          {"range", number(check.range)},
                          {"range_error", number(check.range_error)},
                          {"steps", nullptr},
                          {"allowed_steps", nullptr},
                          {"rule", check.rule},
                          {"problem", check.problem},
                          {"compared", check.compared},
                          {"ok", check.ok}};
  if (check.steps) {
    entry["steps"] = number(*check.steps);
    entry["allowed_steps"] = check.allowed_steps;
  }
  return entry;
}

}  // namespace

std::string verify_report_json(const VerifyReport& report) {
  nlohmann::json root = {{"checked", report.checked()},
                         {"skipped", report.skipped},
                         {"ok", report.ok},
                         {"model_file", {{"size", report.file_size}, {"sha256", report.file_sha256}}},
                         {"runtime", report.runtime},
                         {"reference_kernels", report.reference},
                         {"inputs", report.drawn},
                         {"seed", report.seed},
                         {"samples", report.samples},
                         {"tolerances",
                          {{"float_range", kFloatRangeTolerance},
                           {"float_floor", std::numeric_limits<float>::min()},
                           {"quantised_steps_per_layer", kQuantisedStepTolerance}}},
                         {"output_allowance", report.allowance},
                         {"departure", report.departure},
                         {"outputs", nlohmann::json::array()},
                         {"layers", nlohmann::json::array()},
                         {"layers_input", report.layers_input},
                         {"first_departing_layer", nullptr}};
  for (const TensorCheck& output : report.outputs) root["outputs"].push_back(check_json(output));
  for (const TensorCheck& layer : report.layers) root["layers"].push_back(check_json(layer));
  if (report.first_departing)
    root["first_departing_layer"] = report.layers[*report.first_departing].name;
  root["unquantised"] = nullptr;
  if (!report.unquantised.empty()) {
    root["unquantised"] = {{"model", report.unquantised}, {"outputs", nlohmann::json::array()}};
    for (const TensorCheck& output : report.unquantised_outputs) {
      nlohmann::json entry = check_json(output);
      for (const char* judged : {"ok", "rule", "allowed_steps"}) entry.erase(judged);
      root["unquantised"]["outputs"].push_back(std::move(entry));
    }
  }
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

std::int64_t parse_verify_samples(const std::string& option, const std::string& value) {
  const std::int64_t count = parse_count(option, value);
  if (count > kMostVerifySamples)
    throw OptionError{option, "'" + value + "' is more than the " +
                                  std::to_string(kMostVerifySamples) +
                                  " inputs the check draws at most"};
  return count;
}

VerifyReport verify_conversion(const Conversion& conversion, const ModelInput& model,
                               const VerifyOptions& options, const ConversionContext& context) {
  const ConversionScope scope(context);
  std::shared_ptr<SourceRuntime> runtime = conversion.driver->outside().source_runtime;
  if (!runtime) runtime = builtin_source_runtime("");
  VerifyOptions checking = options;
  checking.model_digest = conversion.model_digest;
  // The orders the conversion's lines tell its user to feed and read the
  // file in.
  const BryndalOptimizer& driver = *conversion.driver;
  const FileDescription described = describe_model_file(
      conversion.bytes.span(), &driver.qz_nx_graph, driver.orig_inputs, driver.orig_outputs, {});
  checking.input_layouts = described.input_layouts;
  checking.output_layouts = described.output_layouts;
  checking.inputs_channels_last = driver.onnx_input_format == "nhwc";
  const VerifyReport report = verify_model_file(model, conversion.bytes.span(), checking, *runtime);
  // The source the check computed is read by its name: another file there,
  // or one written over since the conversion read it, is not what was
  // converted, and a verdict on it says nothing of the file.
  if (conversion.model_state && model_file_state(model) != conversion.model_state)
    throw model_changed(model);
  return report;
}

void print_verdict(const VerifyReport& report, const ConversionContext& context) {
  const ConversionScope scope(context);
  // A refused file's one line is its refusal, which the caller gives.
  if (!report.checked() || report.ok) print_line(verify_line(report));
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
