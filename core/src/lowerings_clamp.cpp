// Clamps to constant bounds and element-wise maxima and minima of computed
// values, written with relu, relu6 and arithmetic layers.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "bryndal/error.h"
#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "bryndal/tensor.h"

namespace bryndal {
namespace lowerings_clamp_detail {

// The bounds whose saturation levels 6 * 2^k and scales 2^-k are normal
// float32 numbers: a bound up to 2^127 has a level below the largest
// float32 (a larger one is split there), one from 2^-117 a level above the
// smallest normal one.
constexpr int kLargestBoundExponent = 127;
constexpr int kSmallestBoundExponent = -117;

// A float32 constant of one value, of rank 0 for a value of rank 0 (a [1]
// beside it would make the step's result [1]).
std::string one_value(LoweringSteps& steps, std::string_view suffix, double value,
                      const Ints& shape) {
  return steps.constant(suffix, Tensor::full(DType::float32, shape.empty() ? Shape{} : Shape{1},
                                             value));
}

// The k of the level 6 * 2^k that lies in [bound, 2 * bound) for a positive
// float32 bound.
int level_exponent(double bound) {
  int k = static_cast<int>(std::ceil(std::log2(bound / 6.0)));
  while (6.0 * std::ldexp(1.0, k) < bound) ++k;
  while (6.0 * std::ldexp(1.0, k - 1) >= bound) --k;
  return k;
}

// Builds one clamp, each step under its suffix except the last, which is
// the node the lowering is for.
class ClampSteps {
 public:
  ClampSteps(LoweringSteps& steps, const Ints& shape, std::size_t count)
      : steps_(steps), shape_(shape), left_(count) {}

  std::string step(std::string_view suffix, std::string_view op, const std::string& x,
                   const std::string& y = "") {
    --left_;
    return steps_.step(left_ == 0 ? "" : suffix, op, x, y, shape_);
  }
  std::string constant(std::string_view suffix, double value) {
    return one_value(steps_, suffix, value, shape_);
  }

  // 2^k relu6(x * sign 2^-k): x itself (negated with `negate`) on [0, 6 *
  // 2^k], 0 below and 6 * 2^k above, infinities included. Scaling by a
  // power of two is exact but where x * 2^-k falls below the normal range.
  std::string saturated(const std::string& x, int k, bool negate, const char* side) {
    const std::string tag = std::string("_bd_") + side;
    std::string scaled = x;
    if (k != 0 || negate) {
      const double factor = (negate ? -1.0 : 1.0) * std::ldexp(1.0, -k);
      scaled = step(tag + "_scaled", ops::kMul, x, constant(tag + "_scale", factor));
    }
    const std::string clamped = step(tag + "_relu6", ops::kRelu6, scaled);
    if (k == 0) return clamped;
    return step(tag + "_level", ops::kMul, clamped, constant(tag + "_unscale", std::ldexp(1.0, k)));
  }

  // relu(x), or relu(-x) with `negate`: the part of x on one side of 0.
  std::string part(const std::string& x, bool negate, const char* side) {
    const std::string tag = std::string("_bd_") + side;
    const std::string input = negate ? step(tag + "_neg", ops::kNeg, x) : x;
    return step(tag + "_relu", ops::kRelu, input);
  }

 private:
  LoweringSteps& steps_;
  const Ints& shape_;
  std::size_t left_;
};

// How a clamp to [lo, hi] is built: the positive part of x saturated at a
// level in [hi, 2 hi) and the negative part at one in [-lo, -2 lo), so that
// no infinity reaches a subtraction; then the overshoot past each bound,
// which Sterbenz's lemma makes exact (every value between the bound and its
// level is within a factor of 2 of it), taken back off. Values inside the
// bounds pass through every step unchanged.
struct ClampPlan {
  bool positive = false;  // the part above 0 is kept
  bool negative = false;  // the part below 0 is kept
  std::optional<int> upper_level;
  std::optional<int> lower_level;
  bool trim_upper = false;  // the level is above hi
  bool trim_lower = false;  // the level is below lo
  std::optional<double> raise_to;  // 0 < lo: max with lo after the clamp to [0, hi]
  std::optional<double> lower_to;  // hi < 0: min with hi after the clamp to [lo, 0]

  std::size_t count() const {
    std::size_t n = 0;
    const auto side = [&](bool kept, const std::optional<int>& level, bool negate) {
      if (!kept) return;
      if (!level) n += negate ? 2 : 1;
      else n += 1 + (*level != 0 || negate ? 1 : 0) + (*level != 0 ? 1 : 0);
    };
    side(positive, upper_level, false);
    side(negative, lower_level, true);
    if (positive && negative) ++n;
    else if (negative) ++n;  // the negation back
    if (trim_upper) n += 3;
    if (trim_lower) n += 3;
    if (raise_to) n += 3;
    if (lower_to) n += 3;
    return n;
  }
};

ClampPlan clamp_plan(double lo, double hi) {
  ClampPlan plan;
  plan.positive = hi > 0;
  plan.negative = lo < 0;
  if (lo > 0) plan.raise_to = lo;
  if (hi < 0) plan.lower_to = hi;
  if (plan.positive && std::isfinite(hi)) {
    plan.upper_level = level_exponent(hi);
    plan.trim_upper = 6.0 * std::ldexp(1.0, *plan.upper_level) != hi;
  }
  if (plan.negative && std::isfinite(lo)) {
    plan.lower_level = level_exponent(-lo);
    plan.trim_lower = 6.0 * std::ldexp(1.0, *plan.lower_level) != -lo;
  }
  return plan;
}

}  // namespace lowerings_clamp_detail

std::optional<std::string> clamp_bounds_problem(double lo, double hi) {
  if (std::isnan(lo) || std::isnan(hi)) return "a bound is NaN";
  if (lo > hi) return "the lower bound is above the upper one";
  const double smallest = std::ldexp(1.0, lowerings_clamp_detail::kSmallestBoundExponent);
  for (const double bound : {lo, hi}) {
    const double magnitude = std::fabs(bound);
    if (std::isinf(magnitude) || magnitude == 0.0) continue;
    if (magnitude < smallest) return "a bound of magnitude below 2^-117 has no exact form";
  }
  return std::nullopt;
}

void lower_clamp(ModelGraph& graph, const std::string& name, const std::string& x, double lo,
                 double hi, const Ints& output_shape, const std::optional<Value>& format,
                 const NameReserved& reserved) {
  using namespace lowerings_clamp_detail;
  if (const auto problem = clamp_bounds_problem(lo, hi))
    raise_value_error("node '" + name + "': a clamp to [" + std::to_string(lo) + ", " +
                          std::to_string(hi) + "]: " + *problem,
                      name);
  // A bound at float32's largest value holds every finite value on its side:
  // with the other bound in the exact range, the clamp is the one-sided one
  // there, exact for every finite value (only an infinity stays past the
  // bound), where the split below would round the values near 0 (Clip(0,
  // FLT_MAX) is a relu for every finite value).
  const double largest = std::numeric_limits<float>::max();
  const double exact = std::ldexp(1.0, kLargestBoundExponent);
  if (hi >= largest && lo <= exact) hi = std::numeric_limits<double>::infinity();
  if (lo <= -largest && hi >= -exact) lo = -std::numeric_limits<double>::infinity();
  // A finite bound of magnitude above 2^127 has no level 6 * 2^k of its own
  // below float32's largest value. Above the split point s = 2^127 the
  // clamp is s plus the excess x - s clamped to [max(lo - s, 0), hi - s],
  // and below it the clamp to [min(lo, s), s]: for every x one of the two is
  // its bound, and x - s is exact for x up to 2 s, past every finite float32.
  // A bound below -2^127 is the negation of that clamp of -x.
  const double split = std::ldexp(1.0, kLargestBoundExponent);
  if (std::isfinite(hi) && hi > split) {
    const NameReserved taken = [&](std::string_view candidate) {
      return candidate == name || (reserved && reserved(candidate));
    };
    const std::string below = free_node_name(graph, name + "_bd_below_split", taken);
    lower_clamp(graph, below, x, std::min(lo, split), split, output_shape, format, taken);
    LoweringSteps lowering(graph, name, format, reserved);
    const std::string excess =
        lowering.step("_bd_past_split", ops::kSub, x,
                      one_value(lowering, "_bd_split", split, output_shape), output_shape);
    const std::string above = free_node_name(graph, name + "_bd_above_split", taken);
    lower_clamp(graph, above, excess, std::max(lo - split, 0.0), hi - split, output_shape, format,
                taken);
    lowering.step("", ops::kAdd, below, above, output_shape);
    return;
  }
  if (std::isfinite(lo) && lo < -split) {
    const NameReserved taken = [&](std::string_view candidate) {
      return candidate == name || (reserved && reserved(candidate));
    };
    LoweringSteps lowering(graph, name, format, reserved);
    const std::string negated = lowering.step("_bd_negated", ops::kNeg, x, "", output_shape);
    const std::string clamped = free_node_name(graph, name + "_bd_negated_clamp", taken);
    lower_clamp(graph, clamped, negated, -hi, -lo, output_shape, format, taken);
    lowering.step("", ops::kNeg, clamped, "", output_shape);
    return;
  }
  const ClampPlan plan = clamp_plan(lo, hi);
  LoweringSteps lowering(graph, name, format, reserved);
  std::size_t count = plan.count();
  // [0, 0] (or a bound of 0 on both sides) keeps no part: 0 times a
  // saturated value, which is finite.
  if (!plan.positive && !plan.negative) count = 2;
  ClampSteps steps(lowering, output_shape, count);
  if (!plan.positive && !plan.negative) {
    const std::string bounded = steps.step("_bd_relu6", ops::kRelu6, x);
    steps.step("_bd_zero", ops::kMul, bounded, steps.constant("_bd_0", 0.0));
    return;
  }
  std::string above;
  std::string below;
  if (plan.positive)
    above = plan.upper_level ? steps.saturated(x, *plan.upper_level, false, "upper")
                             : steps.part(x, false, "upper");
  if (plan.negative)
    below = plan.lower_level ? steps.saturated(x, *plan.lower_level, true, "lower")
                             : steps.part(x, true, "lower");
  std::string value = above;
  if (plan.positive && plan.negative)
    value = steps.step("_bd_parts", ops::kSub, above, below);
  else if (plan.negative)
    value = steps.step("_bd_negative", ops::kNeg, below);
  const auto trim_above = [&](double bound, const char* tag) {
    const std::string t = std::string("_bd_") + tag;
    const std::string excess =
        steps.step(t + "_excess", ops::kSub, value, steps.constant(t + "_bound", bound));
    value = steps.step(t + "_trimmed", ops::kSub, value, steps.step(t + "_over", ops::kRelu, excess));
  };
  const auto trim_below = [&](double bound, const char* tag) {
    const std::string t = std::string("_bd_") + tag;
    const std::string shortfall =
        steps.step(t + "_shortfall", ops::kSub, steps.constant(t + "_bound", bound), value);
    value =
        steps.step(t + "_raised", ops::kAdd, value, steps.step(t + "_under", ops::kRelu, shortfall));
  };
  if (plan.trim_upper) trim_above(std::max(hi, 0.0), "upper");
  if (plan.trim_lower) trim_below(std::min(lo, 0.0), "lower");
  // Bounds on one side of 0: the clamp to [0, hi] or [lo, 0] first, then
  // the nearer bound. The value is within the clamp, so nothing overflows;
  // below half the bound the difference rounds once.
  if (plan.raise_to) trim_below(*plan.raise_to, "low");
  if (plan.lower_to) trim_above(*plan.lower_to, "high");
}

void lower_extremum(ModelGraph& graph, const std::string& name, const std::string& a,
                    const std::string& b, bool maximum, const Ints& output_shape,
                    const std::optional<Value>& format, const NameReserved& reserved) {
  // max(a, b) = a + relu(b - a) and min(a, b) = a - relu(a - b): where a is
  // the result the difference is not positive and a passes unchanged; else
  // the difference rounds once.
  LoweringSteps steps(graph, name, format, reserved);
  const std::string difference = maximum
                                     ? steps.step("_bd_difference", ops::kSub, b, a, output_shape)
                                     : steps.step("_bd_difference", ops::kSub, a, b, output_shape);
  const std::string excess = steps.step("_bd_excess", ops::kRelu, difference, "", output_shape);
  steps.step("", maximum ? ops::kAdd : ops::kSub, a, excess, output_shape);
}

}  // namespace bryndal
