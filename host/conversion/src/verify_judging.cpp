// The comparison of one tensor of a converted file with its source's, and
// the tolerances' verdict.
//
// The source hands over real values as float32: a dequantised value is
// rounded to it once, so two float32 steps of the source's value are taken
// off each error before it is judged. A value the source computes as NaN or
// infinity must be computed alike by the file, or the tensor cannot be
// compared. Where the source's other kernel sets are at hand, a file value
// within the spread of all the sets' values is as good as any of them.

#include "verify_judging.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace bryndal::host::verify_detail {
namespace {

// A step count over its allowance by less than this is the float64
// arithmetic of the comparison, not the file.
constexpr double kStepEpsilon = 1e-6;

// A layer is shifted when at least half its unsaturated values, and this
// many, lie a step off its source's one way, and fewer than one in this
// many of those the other way. Two correct kernels that round apart differ
// in a tenth of a layer's values at most on the models of the tests, and a
// fused activation's rounding may go one way.
constexpr std::size_t kLeastShifted = 16;
constexpr std::size_t kShiftAgainst = 8;

// Two float32 steps at `value`: what rounding the source's values to
// float32 may have moved them by.
double float_rounding(double value) {
  const float magnitude = std::abs(static_cast<float>(value));
  // The next float32 up, by its bits: the check takes this for every value
  // of every tensor of every input.
  const auto bits = std::bit_cast<std::uint32_t>(magnitude);
  if (bits >= 0x7f7fffffu) return std::numeric_limits<double>::infinity();
  return 2.0 * (static_cast<double>(std::bit_cast<float>(bits + 1)) - magnitude);
}

// How far `value` lies outside [low, high].
double outside(double value, double low, double high) {
  if (value < low) return low - value;
  if (value > high) return value - high;
  return 0;
}

bool same_non_finite(double file, double source) {
  return std::isnan(source) ? std::isnan(file) : file == source;
}

}  // namespace

void Comparison::add(std::span<const double> file, std::span<const float> source,
                     std::span<const std::vector<float>> others,
                     const std::vector<float>* definition, const StepGrid* grid) {
  if (definition && definition->size() >= std::min(file.size(), source.size())) {
    defined = true;
    for (std::size_t i = 0; i < std::min(file.size(), source.size()); ++i) {
      const double exact = (*definition)[i];
      if (!std::isfinite(exact) || !std::isfinite(static_cast<double>(source[i]))) continue;
      file_off_definition = std::max(
          file_off_definition,
          std::isfinite(file[i]) ? std::max(0.0, std::abs(file[i] - exact) - float_rounding(exact))
                                 : std::numeric_limits<double>::infinity());
      source_off_definition = std::max(source_off_definition, std::abs(source[i] - exact));
      if (grid && std::isfinite(file[i]) && exact > grid->low + grid->step / 2 &&
          exact < grid->high - grid->step / 2)
        definition_shift.count(i, (file[i] - exact) / grid->step, *grid);
    }
  }
  const std::size_t count = std::min(file.size(), source.size());
  for (std::size_t i = 0; i < count; ++i) {
    const double expected = source[i];
    const double computed = file[i];
    if (!std::isfinite(expected)) {
      ++(same_non_finite(computed, expected) ? non_finite : unmatched);
      continue;
    }
    ++compared;
    low = std::min(low, expected);
    high = std::max(high, expected);
    magnitude = std::max(magnitude, std::abs(expected));
    if (!std::isfinite(computed)) {
      largest = largest_alone = std::numeric_limits<double>::infinity();
      continue;
    }
    const double plain = std::max(0.0, std::abs(computed - expected) - float_rounding(expected));
    double error = plain;
    double lowest = expected, highest = expected, rounding = float_rounding(expected);
    for (const std::vector<float>& other : others) {
      if (i >= other.size() || !std::isfinite(other[i])) continue;
      lowest = std::min<double>(lowest, other[i]);
      highest = std::max<double>(highest, other[i]);
      rounding = std::max(rounding, float_rounding(other[i]));
    }
    // The nearest value the source's kernels give, which a shift is
    // counted from.
    double nearest = expected;
    if (lowest < highest) {
      const double spread = std::max(0.0, outside(computed, lowest, highest) - rounding);
      if (spread < error) {
        error = spread;
        nearest = std::clamp(computed, lowest, highest);
      }
    }
    largest = std::max(largest, error);
    largest_alone = std::max(largest_alone, plain);
    if (grid && expected > grid->low + grid->step / 2 && expected < grid->high - grid->step / 2) {
      shift.count(i, (computed - nearest) / grid->step, *grid);
    }
  }
}

void Comparison::merge(const Comparison& other) {
  largest = std::max(largest, other.largest);
  largest_alone = std::max(largest_alone, other.largest_alone);
  low = std::min(low, other.low);
  high = std::max(high, other.high);
  magnitude = std::max(magnitude, other.magnitude);
  compared += other.compared;
  defined = defined || other.defined;
  file_off_definition = std::max(file_off_definition, other.file_off_definition);
  source_off_definition = std::max(source_off_definition, other.source_off_definition);
  non_finite += other.non_finite;
  unmatched += other.unmatched;
  shift.merge(other.shift);
  definition_shift.merge(other.definition_shift);
}

void ShiftTally::count(std::size_t index, double off, const StepGrid& grid) {
  if (channels.size() < grid.channels) channels.resize(grid.channels);
  ShiftCounts& channel = channels[(index / grid.inner) % grid.channels];
  for (ShiftCounts* counts : {&whole, &channel}) {
    ++counts->graded;
    if (off > 0.5) ++counts->above;
    if (off < -0.5) ++counts->below;
  }
}

void ShiftTally::merge(const ShiftTally& other) {
  whole.merge(other.whole);
  if (channels.size() < other.channels.size()) channels.resize(other.channels.size());
  for (std::size_t c = 0; c < other.channels.size(); ++c) channels[c].merge(other.channels[c]);
}

void ShiftCounts::merge(const ShiftCounts& other) {
  graded += other.graded;
  above += other.above;
  below += other.below;
}

double Comparison::range() const {
  if (compared == 0) return 0;
  return high > low ? high - low : magnitude;
}

double Comparison::floor() const {
  return std::max<double>(std::numeric_limits<float>::min(),
                          4.0 * std::numeric_limits<float>::epsilon() * magnitude);
}

std::optional<StepGrid> step_grid(const model_check::FileLayer& layer, std::size_t channel_axis) {
  namespace mc = model_check;
  const mc::FileTensor& tensor = layer.output;
  if (!tensor.quantised() || tensor.quant.scale.size() != 1 || tensor.quant.scale[0] <= 0 ||
      tensor.quant.zero_point.size() != 1)
    return std::nullopt;
  switch (tensor.type) {
    case mc::ElementType::int8: case mc::ElementType::uint8: case mc::ElementType::int16:
    case mc::ElementType::uint16:
      break;
    default: return std::nullopt;
  }
  // A clamp inside the type's range (a ReLU's floor at a zero point in the
  // middle, as 16-bit data has it) holds the values at its ends as the
  // type's limits hold the saturated ones: no shift moves them.
  const double scale = tensor.quant.scale[0];
  const double zero = tensor.quant.zero_point[0];
  StepGrid grid{scale, (static_cast<double>(layer.least_stored) - zero) * scale,
                (static_cast<double>(layer.most_stored) - zero) * scale};
  if (channel_axis < tensor.shape.size()) {
    grid.channels = static_cast<std::size_t>(std::max<std::int64_t>(1, tensor.shape[channel_axis]));
    for (std::size_t axis = channel_axis + 1; axis < tensor.shape.size(); ++axis)
      grid.inner *= static_cast<std::size_t>(std::max<std::int64_t>(1, tensor.shape[axis]));
  }
  return grid;
}

namespace {

// Whether counts of values show a shift: at least half of them, and at
// least kLeastShifted, a step off one way, and fewer than one in
// kShiftAgainst of those the other way.
bool shifted(const ShiftCounts& counts) {
  const std::size_t one_way = std::max(counts.above, counts.below);
  const std::size_t other_way = std::min(counts.above, counts.below);
  return one_way >= kLeastShifted && one_way * 2 >= counts.graded &&
         other_way * kShiftAgainst <= one_way;
}

std::string shift_text(const ShiftCounts& counts) {
  const bool up = counts.above > counts.below;
  return std::to_string(std::max(counts.above, counts.below)) + " of its " +
         std::to_string(counts.graded) + " unsaturated values lie a step " +
         (up ? "above" : "below") + " the source's, " +
         std::to_string(std::min(counts.above, counts.below)) + (up ? " below" : " above");
}

}  // namespace

std::optional<std::string> shift_problem(const ShiftTally& tally) {
  if (shifted(tally.whole)) return shift_text(tally.whole);
  // A channel a step off, the one furthest where several are.
  const ShiftCounts* worst = nullptr;
  std::size_t at = 0;
  for (std::size_t c = 0; c < tally.channels.size(); ++c) {
    const ShiftCounts& counts = tally.channels[c];
    if (shifted(counts) &&
        (!worst || std::max(counts.above, counts.below) > std::max(worst->above, worst->below))) {
      worst = &counts;
      at = c;
    }
  }
  if (!worst) return std::nullopt;
  return "in its channel " + std::to_string(at) + " (of " + std::to_string(tally.channels.size()) +
         "), " + shift_text(*worst);
}

std::optional<double> step_of(const model_check::FileTensor& tensor) {
  if (!tensor.quantised() || tensor.quant.scale.empty()) return std::nullopt;
  const float scale = *std::min_element(tensor.quant.scale.begin(), tensor.quant.scale.end());
  return scale > 0 ? std::optional<double>(scale) : std::nullopt;
}

void judge(TensorCheck& check, const Comparison& comparison, std::optional<double> step,
           double allowed_steps, const std::string& reference, const std::string& definition) {
  check.largest_error = comparison.largest;
  check.range = comparison.range();
  check.range_error = check.range > 0 ? comparison.largest / check.range
                      : comparison.largest > 0 ? std::numeric_limits<double>::infinity()
                                               : 0.0;
  if (comparison.unmatched > 0) {
    check.compared = false;
    check.problem = "the source computes NaN or infinity in " +
                    std::to_string(comparison.unmatched) +
                    (comparison.unmatched == 1 ? " value" : " values") +
                    " where the file computes another";
    return;
  }
  // NaN against NaN alone says nothing of the file: an output must hold
  // some finite value to be judged by.
  if (comparison.compared == 0) {
    check.compared = false;
    check.problem = kNoFiniteValue;
    return;
  }
  const auto within = [&](double error) {
    if (step) return error / *step <= allowed_steps + kStepEpsilon;
    return error <= std::max(kFloatRangeTolerance * check.range, comparison.floor());
  };
  if (step) {
    check.steps = comparison.largest / *step;
    check.allowed_steps = allowed_steps;
  }
  check.ok = within(comparison.largest);
  if (check.ok && !reference.empty() && !within(comparison.largest_alone))
    check.rule = "within the spread of the source's own kernels (" + reference + ")";
  if (check.ok)
    if (const std::optional<std::string> shifted = shift_problem(comparison.shift)) {
      check.ok = false;
      check.problem = *shifted;
    }
  // The file nearer the definition than the source: the source strays.
  if (!check.ok && comparison.defined && !definition.empty() &&
      within(comparison.file_off_definition) &&
      comparison.file_off_definition < comparison.source_off_definition &&
      !shift_problem(comparison.definition_shift)) {
    check.ok = true;
    check.problem.clear();
    const double off = comparison.source_off_definition;
    check.source_off_definition = step ? off / *step : off;
    check.rule = "judged against " + definition + ", which the source is " +
                 (step ? figure_text(off / *step) + " steps" : figure_text(off)) + " off (" +
                 figure_text(check.range > 0 ? off / check.range : 0.0) + " of its range)";
  }
}

void merge(Judged& into, const Judged& more) {
  into.comparison.merge(more.comparison);
  if (!into.step) into.step = more.step;
  into.allowed = std::max(into.allowed, more.allowed);
  into.carried = std::max(into.carried, more.carried);
  into.apart = std::max(into.apart, more.apart);
  if (into.reference.empty()) into.reference = more.reference;
  if (into.definition.empty()) into.definition = more.definition;
  if (more.source_off_definition) {
    into.source_off_definition =
        std::max(into.source_off_definition.value_or(0.0), *more.source_off_definition);
    into.defined_by = more.defined_by;
  }
  if (into.problem.empty()) into.problem = more.problem;
  into.comparable = into.comparable && more.comparable;
  into.off_steps += more.off_steps;
  into.stepped_values += more.stepped_values;
  if (into.steps.empty()) into.steps = more.steps;
}

std::string off_steps_text(const Judged& judged) {
  return std::to_string(judged.off_steps) + " of the source's " +
         std::to_string(judged.stepped_values) + " values lie off its steps (" + judged.steps +
         ")";
}

TensorCheck settled(const Judged& judged) {
  TensorCheck check;
  check.name = judged.check.name;
  check.type = judged.check.type;
  check.source = judged.check.source;
  check.made_by = judged.check.made_by;
  if (!judged.comparable) {
    check.compared = false;
    check.problem = judged.problem;
    return check;
  }
  judge(check, judged.comparison, judged.step, judged.allowed, judged.reference,
        judged.definition);
  if (judged.source_off_definition && check.compared) {
    check.source_off_definition = judged.source_off_definition;
    check.rule = definition_rule(judged.defined_by, *judged.source_off_definition, judged.step,
                                 check.range);
  }
  if (!judged.problem.empty()) {
    check.ok = false;
    check.compared = true;
    check.problem = judged.problem;
  } else if (check.ok && check.compared && judged.off_steps > 0) {
    check.ok = false;
    check.problem = off_steps_text(judged);
  }
  return check;
}

std::string definition_rule(const std::string& name, double source_off_definition,
                            std::optional<double> step, double range) {
  const std::string rule = "judged against the " + name +
                           "'s definition, which the source's kernel is " +
                           figure_text(source_off_definition);
  if (step) return rule + " steps off";
  return rule + " off (" + figure_text(range > 0 ? source_off_definition / range : 0.0) +
         " of its range)";
}

std::string figure_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g", value);
  return text;
}

std::string scale_text(float scale) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, scale);
  return std::string(text, written.ptr);
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace bryndal::host::verify_detail
