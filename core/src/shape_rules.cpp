/*
 * Checks whether the shapes of an operation fit together, and returns either a message naming the
 * extents in conflict or nullopt. In known and differ a negative extent counts as unknown and
 * conflicts with nothing, so nullopt means that no conflict was found, not that the shapes are
 * sure to fit. The checks keep no state and can be called in any order; reshape_target_problem
 * runs reshape_open_extents_problem itself.
 */
#include "bryndal/shape_rules.h"

#include "bryndal/binary_shape.h"

namespace bryndal {
namespace shape_rules_cpp {

bool known(std::int64_t extent) { return extent >= 0; }

// Two extents disagree only when both are known.
bool differ(std::int64_t a, std::int64_t b) { return known(a) && known(b) && a != b; }

// The element count, or nothing when an extent is not known.
std::optional<std::int64_t> known_count(const Shape& shape) {
  // Starting at 1 makes an empty shape, a scalar, count as one element.
  std::int64_t count = 1;
  for (const std::int64_t extent : shape) {
    if (extent < 0) return std::nullopt;
    // A damaged shape's product may not fit; such a shape is then taken as
    // unknown here and refused by the size bounds elsewhere.
    if (__builtin_mul_overflow(count, extent, &count)) return std::nullopt;
  }
  return count;
}

}  // namespace shape_rules_cpp

using namespace shape_rules_cpp;

ShapeProblem matmul_extents_problem(const Shape& a, const Shape& b) {
  if (a.empty() || b.empty())
    return "the operands " + shape_to_string(a) + " and " + shape_to_string(b) +
           " need at least one dimension each";
  const std::int64_t inner_a = a.back();
  // A one-dimensional b is matched by its only extent, a larger one by its second to last: [2, 3]
  // fits both [3] and [3, 4].
  const std::int64_t inner_b = b.size() == 1 ? b[0] : b[b.size() - 2];
  if (differ(inner_a, inner_b))
    return "the inner extents of " + shape_to_string(a) + " and " + shape_to_string(b) +
           " differ (" + std::to_string(inner_a) + " against " + std::to_string(inner_b) + ")";
  // Only operands of more than two dimensions have batch extents. For [5, 2, 3] and [1, 3, 4] the
  // extents compared are [5] and [1], which broadcast.
  if (a.size() > 2 && b.size() > 2 &&
      !broadcast_binary_shape(Shape(a.begin(), a.end() - 2), Shape(b.begin(), b.end() - 2)))
    return "the batch extents of " + shape_to_string(a) + " and " + shape_to_string(b) +
           " cannot be broadcast together";
  return std::nullopt;
}

ShapeProblem dense_extents_problem(std::int64_t depth, const Shape& weights, bool units_first) {
  if (weights.size() != 2)
    return "the weights " + shape_to_string(weights) + " are not two-dimensional";
  // The weights are laid out as [units, depth] when units_first is set, and as [depth, units]
  // otherwise.
  const std::int64_t inner = units_first ? weights[1] : weights[0];
  if (differ(depth, inner))
    return "rows of " + std::to_string(depth) + " features do not fit the weights " +
           shape_to_string(weights) + ", which take " + std::to_string(inner);
  return std::nullopt;
}

// Compares element counts, not layouts, so [8] and [1, 8] both fit eight outputs.
ShapeProblem bias_length_problem(std::int64_t outputs, const Shape& bias) {
  const std::optional<std::int64_t> count = known_count(bias);
  if (count && known(outputs) && *count != outputs)
    return "the bias " + shape_to_string(bias) + " does not hold one value for each of the " +
           std::to_string(outputs) + " outputs";
  return std::nullopt;
}

ShapeProblem conv_channels_problem(std::int64_t input_channels, std::int64_t filter_channels,
                                   std::int64_t groups, std::int64_t output_channels) {
  // This comes first because the remainder by groups below would divide by zero.
  if (groups < 1) return "the group count " + std::to_string(groups) + " is not positive";
  std::int64_t grouped = 0;
  // The filter holds the channels of one group: 8 filter channels in 4 groups need 32 input
  // channels. A product that overflows is reported as a mismatch even when the input's channels
  // are unknown.
  if (known(filter_channels) &&
      (__builtin_mul_overflow(filter_channels, groups, &grouped) ||
       differ(input_channels, grouped)))
    return "the input's " + std::to_string(input_channels) + " channels are not the filter's " +
           std::to_string(filter_channels) + " input channels times " + std::to_string(groups) +
           (groups == 1 ? " group" : " groups");
  if (known(output_channels) && output_channels % groups != 0)
    return std::to_string(groups) + " groups do not divide the filter's " +
           std::to_string(output_channels) + " output channels";
  return std::nullopt;
}

ShapeProblem transposed_conv_channels_problem(std::int64_t input_channels,
                                              std::int64_t filter_channels, std::int64_t groups) {
  if (groups < 1) return "the group count " + std::to_string(groups) + " is not positive";
  // Unlike in conv_channels_problem, the filter's channels match the whole input and are not
  // multiplied by groups; the groups must divide them instead. With 8 channels, 2 groups pass and
  // 3 do not.
  if (differ(input_channels, filter_channels))
    return "the input's " + std::to_string(input_channels) + " channels are not the filter's " +
           std::to_string(filter_channels) + " input channels";
  if (known(filter_channels) && filter_channels % groups != 0)
    return std::to_string(groups) + " groups do not divide the filter's " +
           std::to_string(filter_channels) + " input channels";
  return std::nullopt;
}

// Compares the ranks and the batch extent; heights, widths and channels are left unchecked.
ShapeProblem transposed_conv_images_problem(const Shape& input, const Shape& filter,
                                            const Shape& output) {
  if (input.size() != 4 || filter.size() != 4 || output.size() != 4)
    return "the input " + shape_to_string(input) + ", the filter " + shape_to_string(filter) +
           " and the output " + shape_to_string(output) + " are not all four-dimensional";
  if (differ(input[0], output[0]))
    return "the input " + shape_to_string(input) + " and the output " + shape_to_string(output) +
           " differ in batch (" + std::to_string(input[0]) + " against " +
           std::to_string(output[0]) + ")";
  return std::nullopt;
}

// As in bias_length_problem, the element count decides, so [1, 1, 1, 8] fits 8 channels. The role
// is the parameter's name in the message.
ShapeProblem channel_parameter_problem(std::int64_t channels, const Shape& parameter,
                                       const std::string& role) {
  const std::optional<std::int64_t> count = known_count(parameter);
  if (count && known(channels) && *count != channels)
    return "the " + role + " " + shape_to_string(parameter) +
           " does not hold one value for each of the " + std::to_string(channels) + " channels";
  return std::nullopt;
}

ShapeProblem concat_extents_problem(const std::vector<Shape>& operands, std::int64_t axis) {
  if (operands.empty()) return std::nullopt;
  const Shape& first = operands.front();
  const auto rank = static_cast<std::int64_t>(first.size());
  // A negative axis counts from the end: -1 in rank 4 becomes 3. Rank 0 has no valid axis, so the
  // test below refuses any.
  const std::int64_t at = axis < 0 ? axis + rank : axis;
  if (at < 0 || at >= rank)
    return "the axis " + std::to_string(axis) + " is outside the operands' rank of " +
           std::to_string(rank);
  for (const Shape& other : operands) {
    if (other.size() != first.size())
      return "the operands " + shape_to_string(first) + " and " + shape_to_string(other) +
             " differ in rank";
    for (std::int64_t i = 0; i < rank; ++i) {
      // The operands may differ along the joined axis: [2, 3] and [2, 5] pass on axis 1 but not on
      // axis 0.
      if (i == at || !differ(first[i], other[i])) continue;
      return "the operands " + shape_to_string(first) + " and " + shape_to_string(other) +
             " differ off the concatenation axis " + std::to_string(at) + " (" +
             std::to_string(first[i]) + " against " + std::to_string(other[i]) + " on axis " +
             std::to_string(i) + ")";
    }
  }
  return std::nullopt;
}

ShapeProblem broadcast_problem(const Shape& a, const Shape& b) {
  if (broadcast_binary_shape(a, b)) return std::nullopt;
  return "the operands " + shape_to_string(a) + " and " + shape_to_string(b) +
         " cannot be broadcast together";
}

ShapeProblem split_sizes_problem(std::int64_t extent, const Shape& sizes) {
  std::int64_t total = 0;
  for (const std::int64_t size : sizes) {
    // Here a negative size is an error, not an unknown extent, so the total is exact. A size of 0
    // is allowed.
    if (size < 0) return "the split size " + std::to_string(size) + " is negative";
    if (__builtin_add_overflow(total, size, &total))
      return "the split sizes " + shape_to_string(sizes) + " add up beyond any extent";
  }
  if (known(extent) && total != extent)
    return "the split sizes " + shape_to_string(sizes) + " add up to " + std::to_string(total) +
           ", not the axis's " + std::to_string(extent);
  return std::nullopt;
}

ShapeProblem split_count_problem(std::int64_t extent, std::int64_t outputs) {
  if (outputs < 1) return "a split needs at least one output, not " + std::to_string(outputs);
  // The extent need not be a multiple of the outputs: 3 outputs of 10 elements pass, 5 outputs of
  // 4 do not.
  if (known(extent) && outputs > extent)
    return std::to_string(outputs) + " outputs are more than the axis's " +
           std::to_string(extent) + " elements";
  return std::nullopt;
}

ShapeProblem reshape_open_extents_problem(const Shape& target) {
  int open = 0;
  for (const std::int64_t extent : target) {
    if (extent < -1)
      return "the target " + shape_to_string(target) + " has the extent " +
             std::to_string(extent);
    // Only one -1 can be worked out from the element count; with two, many answers would fit.
    open += extent == -1 ? 1 : 0;
  }
  if (open > 1) return "the target " + shape_to_string(target) + " has more than one open extent";
  return std::nullopt;
}

ShapeProblem reshape_target_problem(const Shape& input, const Shape& target) {
  // Past this check every target extent is -1 or at least 0 and at most one is open, so rest below
  // cannot become negative.
  if (auto problem = reshape_open_extents_problem(target)) return problem;
  int open = 0;
  std::int64_t rest = 1;
  for (const std::int64_t extent : target) {
    if (extent == -1) {
      ++open;
      continue;
    }
    if (__builtin_mul_overflow(rest, extent, &rest))
      return "the target " + shape_to_string(target) + " has more elements than any tensor";
  }
  const std::optional<std::int64_t> count = known_count(input);
  if (!count) {
    // Open input extents may take any value, but the known ones are a
    // factor of every count the input can hold.
    std::int64_t factor = 1;
    for (const std::int64_t extent : input)
      if (known(extent) && __builtin_mul_overflow(factor, extent, &factor)) return std::nullopt;
    // The input [-1, 6] has the factor 6: a target of 12 elements passes, one of 16 is refused.
    // The test for a positive factor keeps a zero extent out of the remainder. An open target
    // extent leaves nothing to prove here.
    if (open == 0 && factor > 0 && rest % factor != 0)
      return "the input " + shape_to_string(input) + ", whose known extents hold " +
             std::to_string(factor) + " elements, does not reshape to " + shape_to_string(target);
    return std::nullopt;
  }
  // A closed target must hold exactly the input's count. With an open extent the rest must divide
  // it: 12 elements fit [3, -1] but not [5, -1]. A rest of 0 fits only an empty input, and is
  // handled apart to avoid a division by zero.
  const bool fits = open == 0 ? rest == *count : (rest == 0 ? *count == 0 : *count % rest == 0);
  if (!fits)
    return "the input " + shape_to_string(input) + " of " + std::to_string(*count) +
           " elements does not reshape to " + shape_to_string(target);
  return std::nullopt;
}

ShapeProblem pool_window_problem(const Shape& padded_input, const Shape& window) {
  // Only the axes both shapes have are compared, and a window exactly as large as the input
  // passes.
  for (std::size_t i = 0; i < padded_input.size() && i < window.size(); ++i) {
    if (known(padded_input[i]) && known(window[i]) && window[i] > padded_input[i])
      return "the window " + shape_to_string(window) + " is larger than the padded input " +
             shape_to_string(padded_input);
  }
  return std::nullopt;
}

ShapeProblem window_output_problem(const Shape& input, const Shape& padding, const Shape& window,
                                   const Shape& stride, const Shape& output) {
  if (input.size() != 4 || output.size() != 4)
    return "the input " + shape_to_string(input) + " and the output " + shape_to_string(output) +
           " are not both four-dimensional (NHWC)";
  if (differ(input[0], output[0]))
    return "the output " + shape_to_string(output) + " does not keep the batch of the input " +
           shape_to_string(input);
  // Without exactly two entries in each of these, the output extents are not judged.
  if (padding.size() != 2 || window.size() != 2 || stride.size() != 2) return std::nullopt;
  for (std::size_t i = 0; i < 2; ++i)
    if (window[i] < 1 || stride[i] < 1)
      return "the window " + shape_to_string(window) + " and the stride " +
             shape_to_string(stride) + " are not all positive";
  // Extents that stay -1 are unknown, so the comparison with the output below skips them.
  Shape padded(2, -1);
  Shape made(2, -1);
  for (std::size_t i = 0; i < 2; ++i) {
    // Height and width are axes 1 and 2 of NHWC. The padding is added once, so each entry is the
    // total of both sides.
    const std::int64_t extent = input[i + 1];
    if (!known(extent) || padding[i] < 0 ||
        __builtin_add_overflow(extent, padding[i], &padded[i]))
      continue;
    // An extent of 224 with padding 1, window 3 and stride 2 makes (225 - 3) / 2 + 1 = 112. The
    // case of a window larger than the input is needed because division rounds toward zero: padded
    // 2, window 3 and stride 2 would otherwise give -1 / 2 + 1 = 1 instead of 0.
    made[i] = padded[i] < window[i] ? 0 : (padded[i] - window[i]) / stride[i] + 1;
  }
  if (differ(made[0], output[1]) || differ(made[1], output[2]))
    return "the window " + shape_to_string(window) + " at the stride " + shape_to_string(stride) +
           " over the padded input " + shape_to_string(padded) + " makes " +
           shape_to_string(made) + ", not the output's " +
           shape_to_string(Shape{output[1], output[2]});
  return std::nullopt;
}

}  // namespace bryndal
