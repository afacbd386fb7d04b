// The computations the check judges: the file's inputs made of the
// source's, its outputs, and every layer computed alone on the source's
// values of its inputs, each against the source tensor the matching
// (verify_file_match.cpp) gives it.

#include "verify_file_check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "bryndal/error.h"
#include "bryndal/process_limits.h"
#include "schema/vynx_generated.h"

namespace bryndal::host::verify_detail {
namespace {

namespace mc = model_check;
using Held = mc::FileLayer::Held;

// Computations of the file that are independent of one another (the inputs
// of the outputs' check, the layers computed alone) run on up to this many
// threads: each is computed as it would be alone, so the figures do not
// depend on how many there are.
constexpr unsigned kMostThreads = 4;

// How far from a step of a quantised tensor a source value may lie and be
// on it: float32 rounding of the value, at 2^15 steps.
constexpr double kOffGrid = 0.02;

// A quantised input stores the source's values rounded to its steps.
constexpr double kStoredInputSteps = 0.5;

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

// `work(k)` for k in [0, count), on the check's threads.
template <class T, class Work>
std::vector<Outcome<T>> computed_apart(CheckThreads& threads, std::size_t count,
                                       const Work& work) {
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
  if (count <= 1)
    run();
  else
    threads.on_each(run);
  return outcomes;
}

std::vector<std::int64_t> without_ones(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> kept;
  for (const std::int64_t extent : shape)
    if (extent != 1) kept.push_back(extent);
  return kept;
}


bool stored_alike(const mc::FileTensor& a, const mc::FileTensor& b) {
  return a.type == b.type && a.quant.scale == b.quant.scale &&
         a.quant.zero_point == b.quant.zero_point;
}

std::string stored_form(const mc::FileTensor& tensor) {
  std::string text = mc::element_type_name(tensor.type);
  if (!tensor.quantised()) return text;
  const auto list = [](const auto& values, const auto& text_of) {
    std::string listed;
    for (std::size_t i = 0; i < values.size() && i < 3; ++i)
      listed += (i ? ", " : "") + text_of(values[i]);
    return listed + (values.size() > 3 ? ", ..." : "");
  };
  return text + " at scale " + list(tensor.quant.scale, scale_text) + ", zero point " +
         list(tensor.quant.zero_point, [](std::int32_t zero) { return std::to_string(zero); });
}

}  // namespace

std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (const std::int64_t extent : shape) count *= std::max<std::int64_t>(extent, 0);
  return count;
}

std::vector<std::int64_t> channels_last_shape(const std::vector<std::int64_t>& shape) {
  return {shape[0], shape[2], shape[3], shape[1]};
}

std::optional<bool> channels_last_by_extents(const std::vector<std::int64_t>& source,
                                             const std::vector<std::int64_t>& file) {
  if (source.size() != 4 || file.size() != 4) return std::nullopt;
  const bool as_is = without_ones(source) == without_ones(file);
  const bool turned = file == channels_last_shape(source);
  if (as_is == turned) return std::nullopt;
  return turned;
}

std::optional<std::vector<float>> in_file_shape(const SourceTensor& tensor,
                                                const mc::FileTensor& file, bool turned) {
  const auto& shape = tensor.shape;
  if (element_count(shape) != element_count(file.shape) ||
      tensor.values.size() != static_cast<std::size_t>(element_count(shape)))
    return std::nullopt;
  const bool transposed = turned && shape.size() == 4 && file.shape.size() == 4 &&
                          file.shape == channels_last_shape(shape);
  if (!transposed)
    return without_ones(shape) == without_ones(file.shape) ? std::optional(tensor.values)
                                                           : std::nullopt;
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

CheckThreads::CheckThreads() {
  const std::size_t threads =
      std::min<std::size_t>(kMostThreads, std::max(1u, std::thread::hardware_concurrency()));
  try {
    for (std::size_t t = 1; t < threads; ++t) threads_.emplace_back([this] { serve(); });
  } catch (const std::system_error& failure) {
    // No destructor runs for an object its constructor left: the threads
    // started are ended here, or their std::thread would end the process.
    end_threads();
    throw ThreadNotStarted("a thread of the check", failure);
  }
}

CheckThreads::~CheckThreads() { end_threads(); }

void CheckThreads::end_threads() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void CheckThreads::on_each(const std::function<void()>& work) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    work_ = &work;
    running_ = threads_.size();
    ++round_;
  }
  changed_.notify_all();
  work();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return running_ == 0; });
  work_ = nullptr;
}

void CheckThreads::serve() {
  std::size_t served = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || round_ != served; });
    if (ending_) return;
    served = round_;
    const std::function<void()>* work = work_;
    lock.unlock();
    (*work)();
    lock.lock();
    if (--running_ == 0) changed_.notify_all();
  }
}

FileCheck::FileCheck(const mc::ModelFile& file, const SourceRun& run, bool channels_first,
                     CheckThreads& threads, const StatedLayouts& stated)
    : file_(file), run_(run), channels_first_(channels_first), threads_(threads) {
  const auto index = [](const std::vector<std::vector<SourceTensor>>& samples, auto& named) {
    for (const auto& sample : samples) {
      auto& by_name = named.emplace_back();
      for (const SourceTensor& tensor : sample) by_name.emplace(tensor.name, &tensor);
    }
  };
  index(run.samples, named_);
  index(run.reference, reference_);
  index(run.definition, definition_);
  const auto state = [&](const std::vector<mc::FileTensor>& tensors,
                         const std::vector<std::string>& layouts) {
    for (std::size_t i = 0; i < tensors.size() && i < layouts.size(); ++i)
      if (tensors[i].shape.size() == 4 && !layouts[i].empty() && layouts[i] != "NHWC")
        stated_in_model_order_.insert(tensors[i].layer);
  };
  state(file.inputs(), stated.inputs);
  state(file.outputs(), stated.outputs);
  const std::map<std::size_t, bool> orders = stated_orders(stated);
  model_order_ = file.model_order(orders, turned_by_the_source(file.model_order(orders)));
  const auto& layers = file.layers();
  readers_.resize(layers.size());
  from_constants_.resize(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const mc::FileLayer& layer = layers[i];
    bool constant = layer.holds == Held::constant;
    if (layer.holds == Held::nothing && !layer.inputs.empty())
      constant = std::all_of(layer.inputs.begin(), layer.inputs.end(), [&](std::size_t input) {
        return input < i && from_constants_[input];
      });
    from_constants_[i] = constant;
    for (const std::size_t input : layer.inputs)
      if (input < readers_.size()) readers_[input].push_back(i);
  }
}

std::map<std::string, mc::TensorValues> FileCheck::file_inputs(std::size_t sample) const {
  std::map<std::string, mc::TensorValues> given;
  const auto& inputs = file_.inputs();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string source = input_source(i);
    const std::optional<std::vector<float>> values = source_values(source, inputs[i], sample);
    if (!values) {
      const SourceTensor* tensor = source_tensor(source, sample);
      throw FileMismatch(
          "the file's input '" + inputs[i].name + "' " + shape_text(inputs[i].shape) +
          (tensor ? " is not the source's input '" + source + "' " + shape_text(tensor->shape)
                  : " matches no input of the source by name or place"));
    }
    given.emplace(inputs[i].name, mc::values_for(inputs[i], *values));
  }
  return given;
}

std::vector<std::vector<mc::TensorValues>> FileCheck::computed_each() const {
  // The outputs are all that is judged of the whole file's computation:
  // the layers between are let go as it goes, so that each input in
  // flight holds a few layers' values, not every layer's.
  std::vector<bool> outputs(file_.layers().size());
  for (const mc::FileTensor& output : file_.outputs()) outputs[output.layer] = true;
  std::vector<Outcome<std::vector<mc::TensorValues>>> computed =
      computed_apart<std::vector<mc::TensorValues>>(threads_, samples(), [&](std::size_t s) {
        return file_.compute(file_inputs(s), outputs);
      });
  std::vector<std::vector<mc::TensorValues>> values;
  for (Outcome<std::vector<mc::TensorValues>>& one : computed) values.push_back(one.take());
  return values;
}

std::vector<Judged> FileCheck::outputs(bool quantised, const std::vector<mc::TensorValues>& values,
                                       std::size_t sample) const {
  const auto& outputs = file_.outputs();
  std::vector<Judged> judged(outputs.size());
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    Judged& one = judged[o];
    TensorCheck& check = one.check;
    one.layer = outputs[o].layer;
    check.name = outputs[o].name;
    check.type = file_.layers()[outputs[o].layer].type;
    const std::string source = output_source(o, sample);
    const SourceTensor* tensor = source_tensor(source, sample);
    std::optional<std::vector<float>> expected;
    if (tensor) expected = in_file_shape(*tensor, outputs[o], turned(*tensor, outputs[o]));
    if (!expected) {
      one.problem = tensor ? "the file holds it at " + shape_text(outputs[o].shape) +
                                 " where the source's '" + source + "' is " +
                                 shape_text(tensor->shape)
                           : "no output of the source bears its name or stands in its place";
      check.ok = false;
      check.problem = one.problem;
      continue;
    }
    check.source = source;
    check.made_by = tensor->made_by;
    std::optional<std::vector<float>> held;
    one.comparison.add(values[outputs[o].layer].real_values(), *expected,
                       reference_values(source, outputs[o], sample),
                       definition_values(source, outputs[o], sample, held));
    if (quantised) {
      // A float layer after the last quantised one moves each step the
      // rounding may make there as it moves any departure: a dense layer
      // adds up one of each input it reads, weighted.
      if (const std::optional<OutputStep> step = output_step(outputs[o].layer)) {
        one.step = step->step;
        one.carried = step->carried;
      }
      // A step of the source's kernels that round apart from the file's
      // layers, as the quantised layers after them carry it.
      std::map<std::size_t, double> memo;
      one.apart = one.step ? carried_departure(outputs[o].layer, memo) / *one.step : 0;
      one.allowed = kQuantisedStepTolerance * one.carried *
                    (static_cast<double>(
                         std::max<std::size_t>(1, operators_on_path(outputs[o].layer))) +
                     one.apart);
    }
    one.reference = run_.reference_runtime;
    one.definition = run_.definition_runtime;
    judge(check, one.comparison, one.step, one.allowed, one.reference, one.definition);
  }
  return judged;
}

std::vector<Judged> FileCheck::layers(std::size_t sample) {
  // Which layer carries another's tensor is found on each input anew.
  carried_.clear();
  std::vector<Judged> checks;
  const auto& layers = file_.layers();
  // The layers judged by their values, with the source tensor of each.
  struct ByValues {
    std::size_t layer;
    std::string source;
  };
  std::vector<ByValues> judged;
  std::vector<std::optional<Judged>> stored(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].holds == Held::input) {
      if (step_of(layers[i].output)) stored[i] = stored_input(i, sample);
      continue;
    }
    // Weights in their stored layout are no computation to judge.
    if (layers[i].holds != Held::nothing || from_constants_[i]) continue;
    std::string source = judged_tensor(layers[i].name);
    if (source_values(source, layers[i].output, sample))
      judged.push_back({i, std::move(source)});
  }
  // Computed apart while no layer carries another's tensor; a layer after
  // one that does is computed again in turn.
  std::vector<Outcome<Judged>> early = computed_apart<Judged>(
      threads_,
      judged.size(), [&](std::size_t k) {
        return alone(judged[k].layer, judged[k].layer, judged[k].source, sample);
      });
  for (std::size_t k = 0; k < judged.size(); ++k) {
    const auto& [i, source] = judged[k];
    Judged check = carried_.empty() ? early[k].take() : alone(i, i, source, sample);
    // A layer that leaves the operators after it to a later layer computes
    // its own tensor, which its readers are fed.
    if (!check.check.ok) {
      if (const std::optional<std::string> own = own_tensor(i);
          own && source_values(*own, layers[i].output, sample)) {
        Judged alone_own = alone(i, i, *own, sample);
        if (alone_own.check.ok) {
          check = alone_own;
          carried_[i] = *own;
        }
      }
    }
    for (const std::string& further :
         check.check.ok ? std::vector<std::string>{} : clamped_further(i)) {
      if (!source_values(further, layers[i].output, sample)) continue;
      if (Judged clamped = alone(i, i, further, sample); clamped.check.ok) {
        check = clamped;
        carried_[i] = further;
        break;
      }
    }
    // A layer that computes part of the operators folded after it is
    // judged with the later layers that finish them, against the tensor of
    // the last; its readers are fed what it computes, which no source
    // tensor holds.
    for (const auto& [later, further] : check.check.ok
                                            ? std::vector<std::pair<std::size_t, std::string>>{}
                                            : finished_further(i)) {
      if (!source_values(further, layers[later].output, sample) ||
          !computed_from(later, i, sample))
        continue;
      if (Judged finished = alone(i, later, further, sample); finished.check.ok) {
        check = finished;
        carried_[i] = "";
        break;
      }
    }
    if (!check.check.ok) judge_by_definition(check, i, sample);
    // A source operator written as several layers bears its name on the
    // first: its tensor is the result of the unnamed layer that reads it,
    // which the layers after it are fed in its place.
    if (!check.check.ok && readers_[i].size() == 1) {
      const std::size_t reader = readers_[i].front();
      if (!source_tensor(layers[reader].name, sample) &&
          source_values(source, layers[reader].output, sample)) {
        Judged joined = alone(i, reader, source, sample);
        if (joined.check.ok) {
          check = joined;
          carried_[reader] = source;
          carried_[i] = "";
        }
      }
    }
    stored[i] = std::move(check);
  }
  // A byte-moving layer stores what it copies in its input's form.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::optional<std::string> problem = stored_form_problem(i);
    if (!problem) continue;
    if (!stored[i]) {
      stored[i].emplace();
      stored[i]->layer = i;
      stored[i]->check.name = layers[i].name;
      stored[i]->check.type = layers[i].type;
      if (const SourceTensor* tensor = source_tensor(named_tensor(layers[i].name), sample))
        stored[i]->check.made_by = tensor->made_by;
    }
    stored[i]->check.ok = false;
    stored[i]->check.problem = stored[i]->problem = *problem;
  }
  for (std::optional<Judged>& check : stored)
    if (check) checks.push_back(std::move(*check));
  return checks;
}

// The source operator that made a tensor as it is defined, a function of
// its first input in float64; none for another operator. Taken from the
// source, not the file: a layer of another function is judged against the
// source's.
std::function<double(double)> FileCheck::definition_of(const std::string& tensor) const {
  const std::string op = source_operator(tensor);
  if (op == "Sigmoid" || op == "LOGISTIC") return [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  if (op == "Tanh" || op == "TANH") return [](double x) { return std::tanh(x); };
  if (op == "Exp" || op == "EXP") return [](double x) { return std::exp(x); };
  return {};
}

// The operator type that made a source tensor ("LOGISTIC"), or "".
std::string FileCheck::source_operator(const std::string& tensor) const {
  const SourceTensor* made = source_tensor(tensor);
  return made ? made->made_by.substr(0, made->made_by.find(' ')) : "";
}

// The definition of a softmax layer, exp(beta x) over the last axis
// normalised, of `given`; none when `given` does not fill its rows.
std::optional<std::vector<float>> FileCheck::softmax_definition(
    std::size_t layer, const std::vector<float>& given) const {
  const mc::FileLayer& here = file_.layers()[layer];
  if (here.output.shape.empty()) return std::nullopt;
  const double beta = file_.parameter_number(layer, "beta", 1.0);
  const auto width = static_cast<std::size_t>(std::max<std::int64_t>(1, here.output.shape.back()));
  std::vector<float> defined(given.size());
  for (std::size_t row = 0; row + width <= given.size(); row += width) {
    const float* x = given.data() + row;
    const double most = *std::max_element(x, x + width);
    double sum = 0;
    for (std::size_t k = 0; k < width; ++k) sum += std::exp(beta * (x[k] - most));
    for (std::size_t k = 0; k < width; ++k)
      defined[row + k] = static_cast<float>(std::exp(beta * (x[k] - most)) / sum);
  }
  return defined;
}

// A softmax or a function of one input whose source departs from it is
// judged against its definition, of the source's values of its input:
// TensorFlow Lite's int16 SOFTMAX (default and reference kernels alike)
// approximates it by tables some steps off, ONNX Runtime's float Sigmoid
// is 1e-7 off where its values are below 1e-4, and the file computes
// either exactly.
void FileCheck::judge_by_definition(Judged& judged, std::size_t layer,
                                    std::size_t sample) const {
  TensorCheck& check = judged.check;
  const mc::FileLayer& here = file_.layers()[layer];
  const std::optional<double> step = step_of(here.output);
  const std::string op = source_operator(check.source);
  const bool softmax = op == "SOFTMAX" || op == "Softmax";
  const std::function<double(double)> function = softmax ? nullptr : definition_of(check.source);
  if (!softmax && !function) return;
  // The definition is computed from what the source's operator read, of
  // the layer's shape (a softmax and these functions keep it).
  const auto read = run_.reads.find(check.source);
  if (read == run_.reads.end()) return;
  const std::optional<std::vector<float>> given = source_values(read->second, here.output, sample);
  const std::optional<std::vector<float>> source = source_values(check.source, here.output, sample);
  if (!given || !source || given->size() != source->size()) return;
  std::optional<std::vector<float>> defined;
  if (softmax) {
    defined = softmax_definition(layer, *given);
  } else {
    defined.emplace(given->size());
    std::transform(given->begin(), given->end(), defined->begin(),
                   [&](float x) { return static_cast<float>(function(x)); });
  }
  if (!defined) return;
  Memo memo;
  Comparison file_off;
  file_off.add(compute(layer, sample, memo, layer).real_values(), *defined);
  TensorCheck defined_check = check;
  judge(defined_check, file_off, step, kQuantisedStepTolerance, "");
  if (!defined_check.ok) return;
  const std::vector<double> source_reals(source->begin(), source->end());
  Comparison source_off;
  source_off.add(source_reals, *defined);
  check.ok = true;
  check.steps = defined_check.steps;
  check.largest_error = defined_check.largest_error;
  check.range_error = defined_check.range_error;
  std::string name = op;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  check.source_off_definition = step ? source_off.largest / *step : source_off.largest;
  check.rule = definition_rule(name, *check.source_off_definition, step, defined_check.range);
  judged.comparison = file_off;
  judged.step = step;
  judged.allowed = kQuantisedStepTolerance;
  judged.reference.clear();
  judged.definition.clear();
  judged.source_off_definition = check.source_off_definition;
  judged.defined_by = name;
}

// A quantised input of the file against the source's values it stores: an
// input whose scale or zero point is not the source's stores other values.
Judged FileCheck::stored_input(std::size_t layer, std::size_t sample) const {
  const mc::FileLayer& input = file_.layers()[layer];
  Judged judged;
  judged.layer = layer;
  TensorCheck& check = judged.check;
  check.name = input.name;
  check.type = input.type;
  const auto& inputs = file_.inputs();
  const auto place = std::find_if(inputs.begin(), inputs.end(), [&](const mc::FileTensor& t) {
    return t.layer == layer;
  });
  const std::optional<double> step = step_of(input.output);
  if (place == inputs.end() || !step) {
    check.compared = judged.comparable = false;
    check.problem = judged.problem = "it is no quantised input of the file";
    return judged;
  }
  check.source = input_source(static_cast<std::size_t>(place - inputs.begin()));
  const std::optional<std::vector<float>> values =
      source_values(check.source, input.output, sample);
  if (!values) {
    check.compared = judged.comparable = false;
    check.problem = judged.problem = "no input of the source matches it";
    return judged;
  }
  judged.comparison.add(mc::values_for(input.output, *values).real_values(), *values);
  judged.step = step;
  judged.allowed = kStoredInputSteps;
  judge(check, judged.comparison, step, kStoredInputSteps, "");
  return judged;
}

// Why a byte-moving layer does not store its values as its data inputs do.
std::optional<std::string> FileCheck::stored_form_problem(std::size_t layer) const {
  const mc::FileLayer& here = file_.layers()[layer];
  if (!here.moves_bytes) return std::nullopt;
  for (const std::size_t input : here.inputs) {
    const mc::FileLayer& read = file_.layers()[input];
    if (from_constants_[input] && !read.output.quantised()) continue;
    if (!stored_alike(here.output, read.output))
      return "it stores its bytes as " + stored_form(here.output) + ", its input '" + read.name +
             "' as " + stored_form(read.output);
  }
  return std::nullopt;
}

// Layer `last` computed from the source's values of what `first` reads,
// through the layers between them, against `source`.
Judged FileCheck::alone(std::size_t first, std::size_t last, const std::string& source,
                        std::size_t sample) const {
  const mc::FileLayer& layer = file_.layers()[first];
  const mc::FileLayer& judged_layer = file_.layers()[last];
  const mc::FileTensor& result = judged_layer.output;
  Memo memo;
  if (last != first) memo.emplace(first, compute(first, sample, memo, first));
  Judged judged;
  judged.layer = first;
  Comparison& comparison = judged.comparison;
  const std::optional<StepGrid> grid = step_grid(judged_layer, channel_axis(result));
  std::optional<std::vector<float>> held;
  const std::vector<float> expected = *source_values(source, result, sample);
  const std::vector<std::vector<float>> others = reference_values(source, result, sample);
  comparison.add(compute(last, sample, memo, first).real_values(), expected, others,
                 definition_values(source, result, sample, held), grid ? &*grid : nullptr);
  // A layer the file stores at the same scale as its source but another
  // zero point or 8-bit type (the type the conversion was asked for) rounds
  // the halves of a sum of stored values another way (an average pool of
  // uint8 rounds up what int8's rounds down): its shift is counted as it
  // computes at the source's zero point, so that only a departure besides
  // that counts.
  if (first == last && grid)
    if (const std::optional<mc::TensorValues> retyped = in_source_type(first, source, sample, memo)) {
      Comparison moved;
      moved.add(retyped->real_values(), expected, others, nullptr, &*grid);
      comparison.shift = moved.shift;
    }
  TensorCheck& check = judged.check;
  check.name = layer.name;
  check.type = layer.type;
  check.source = source;
  // The operator the layer came from, also when it is judged against the
  // tensor of an operator folded into it.
  if (const SourceTensor* tensor = source_tensor(named_tensor(layer.name), sample))
    check.made_by = tensor->made_by;
  judged.step = step_of(result);
  judged.allowed = kQuantisedStepTolerance;
  judged.reference = run_.reference_runtime;
  judged.definition = run_.definition_runtime;
  judge(check, comparison, judged.step, judged.allowed, judged.reference, judged.definition);
  if (check.compared)
    count_off_steps(judged, result, source, *source_values(source, result, sample));
  if (check.ok && judged.off_steps > 0) {
    check.ok = false;
    check.problem = off_steps_text(judged);
  }
  return judged;
}

// The axis of a tensor's channels as the file holds it: the last, or the
// second of a four-extent tensor the file keeps in a channels-first
// model's order.
std::size_t FileCheck::channel_axis(const mc::FileTensor& tensor) const {
  if (tensor.shape.empty()) return 0;
  return channels_first_ && tensor.model_order && tensor.shape.size() == 4
             ? 1
             : tensor.shape.size() - 1;
}

// Counts the source's values of a quantised tensor that are not on the
// file's steps: the file stores them at another scale or zero point than
// the source computes them at. They are judged in the integers each
// stores: a value of the source's own steps is the integer it stands for
// (float32 holds no more than 24 bits of a 32-bit step).
void FileCheck::count_off_steps(Judged& judged, const mc::FileTensor& tensor,
                                const std::string& source, const std::vector<float>& values) const {
  if (!tensor.quantised() || tensor.quant.scale.size() != 1) return;
  const float scale = tensor.quant.scale.front();
  const std::int32_t zero = tensor.quant.zero_point.empty() ? 0 : tensor.quant.zero_point.front();
  judged.stepped_values += values.size();
  judged.steps = "scale " + scale_text(scale) + ", zero point " + std::to_string(zero);
  const auto own = run_.steps.find(source);
  const SourceRun::Steps* stored = own == run_.steps.end() ? nullptr : &own->second;
  // Stored alike, the source's integers are the file's.
  if (stored && static_cast<float>(stored->scale) == scale && stored->zero_point == zero) return;
  for (const float value : values) {
    if (!std::isfinite(value)) continue;
    const double real = stored ? std::nearbyint(value / stored->scale) * stored->scale : value;
    const double at = real / scale + zero;
    // Beyond 2^52 every double is a whole number.
    if (std::abs(at) >= 0x1p52) continue;
    if (std::abs(at - static_cast<double>(std::llrint(at))) > kOffGrid) ++judged.off_steps;
  }
}

// The form a quantised 8-bit tensor of the file takes at its source
// tensor's own zero point, where the file stores it at the same scale and
// another zero point or 8-bit type (the type the conversion was asked for,
// its zero point 128 away): in the file's type where that zero point fits
// it, else in the other; none else.
std::optional<mc::ModelFile::StoredForm> FileCheck::source_form(const mc::FileTensor& tensor,
                                                                const std::string& source) const {
  const auto own = run_.steps.find(source);
  if (own == run_.steps.end() || tensor.quant.scale.size() != 1 ||
      tensor.quant.zero_point.size() != 1 ||
      static_cast<float>(own->second.scale) != tensor.quant.scale.front() ||
      own->second.zero_point == tensor.quant.zero_point.front() ||
      (tensor.type != mc::ElementType::int8 && tensor.type != mc::ElementType::uint8))
    return std::nullopt;
  const std::int64_t zero = own->second.zero_point;
  const auto fits = [&](mc::ElementType type) {
    return type == mc::ElementType::int8 ? zero >= -128 && zero <= 127 : zero >= 0 && zero <= 255;
  };
  const mc::ElementType other =
      tensor.type == mc::ElementType::int8 ? mc::ElementType::uint8 : mc::ElementType::int8;
  const mc::ElementType type = fits(tensor.type) ? tensor.type : other;
  if (!fits(type)) return std::nullopt;
  return mc::ModelFile::StoredForm{type, static_cast<std::int32_t>(zero)};
}

// A layer computed alone as it is, but with its result, and what it reads
// of the source's values, stored at the source tensors' own zero points
// (source_form) where the file's differ; none where the result's do not.
std::optional<mc::TensorValues> FileCheck::in_source_type(std::size_t index,
                                                          const std::string& source,
                                                          std::size_t sample, Memo& memo) const {
  const mc::FileLayer& layer = file_.layers()[index];
  std::map<std::size_t, mc::ModelFile::StoredForm> forms;
  const std::optional<mc::ModelFile::StoredForm> own = source_form(layer.output, source);
  if (!own) return std::nullopt;
  forms.emplace(index, *own);
  for (const std::size_t input : layer.inputs) {
    const mc::FileLayer& read = file_.layers()[input];
    if (from_constants_[input] || read.holds == Held::variable) continue;
    if (const auto form = source_form(read.output, tensor_of(input))) forms.emplace(input, *form);
  }
  return file_.compute_layer_stored_as(index, given_to(index, sample, memo, index), forms);
}

// What a layer computed alone reads: the source's values of its inputs, or
// of an input that no source tensor names, that input computed the same
// way from its own. `judged` is the layer under judgement, which is never
// fed its own source values.
std::map<std::string, mc::TensorValues> FileCheck::given_to(std::size_t index, std::size_t sample,
                                                            Memo& memo, std::size_t judged) const {
  const mc::FileLayer& layer = file_.layers()[index];
  std::map<std::string, mc::TensorValues> given;
  for (const std::size_t input : layer.inputs) {
    const mc::FileLayer& read = file_.layers()[input];
    if (from_constants_[input] || read.holds == Held::variable) continue;
    std::optional<std::vector<float>> values;
    if (input != judged) values = source_values(tensor_of(input), read.output, sample);
    if (values)
      given.emplace(read.name, mc::values_for(read.output, *values));
    else
      given.emplace(read.name, compute(input, sample, memo, judged));
  }
  return given;
}

// A layer computed on what given_to gives it.
mc::TensorValues FileCheck::compute(std::size_t index, std::size_t sample, Memo& memo,
                                    std::size_t judged) const {
  if (const auto done = memo.find(index); done != memo.end()) return done->second;
  mc::TensorValues result = file_.compute_layer(index, given_to(index, sample, memo, judged));
  memo.emplace(index, result);
  return result;
}

// The source tensor whose values a layer holds.
std::string FileCheck::tensor_of(std::size_t index) const {
  if (const auto carried = carried_.find(index); carried != carried_.end()) return carried->second;
  const mc::FileLayer& layer = file_.layers()[index];
  if (layer.holds == Held::input) {
    const auto& inputs = file_.inputs();
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (inputs[i].layer == index) return input_source(i);
  }
  return judged_tensor(layer.name);
}

}  // namespace bryndal::host::verify_detail
