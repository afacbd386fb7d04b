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
#include <cmath>
#include <cstdio>

namespace bryndal::host::verify_detail {
namespace {

// A step count over its allowance by less than this is the float64
// arithmetic of the comparison, not the file.
constexpr double kStepEpsilon = 1e-6;

// Two float32 steps at `value`: what rounding the source's values to
// float32 may have moved them by.
double float_rounding(double value) {
  const float magnitude = std::abs(static_cast<float>(value));
  return 2.0 * (static_cast<double>(std::nextafter(magnitude, std::numeric_limits<float>::infinity())) -
                magnitude);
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
                     const std::vector<float>* definition) {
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
    if (lowest < highest)
      error = std::min(error, std::max(0.0, outside(computed, lowest, highest) - rounding));
    largest = std::max(largest, error);
    largest_alone = std::max(largest_alone, plain);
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
}

double Comparison::range() const {
  if (compared == 0) return 0;
  return high > low ? high - low : magnitude;
}

double Comparison::floor() const {
  return std::max<double>(std::numeric_limits<float>::min(),
                          4.0 * std::numeric_limits<float>::epsilon() * magnitude);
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
  // The file nearer the definition than the source: the source strays.
  if (!check.ok && comparison.defined && !definition.empty() &&
      within(comparison.file_off_definition) &&
      comparison.file_off_definition < comparison.source_off_definition) {
    check.ok = true;
    const double off = comparison.source_off_definition;
    check.source_off_definition = step ? off / *step : off;
    check.rule = "judged against " + definition + ", which the source is " +
                 (step ? figure_text(off / *step) + " steps" : figure_text(off)) + " off (" +
                 figure_text(check.range > 0 ? off / check.range : 0.0) + " of its range)";
  }
}

std::string figure_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g", value);
  return text;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace bryndal::host::verify_detail
