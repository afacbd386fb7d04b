#pragma once
#pragma GCC visibility push(default)

// The extents an operator relates, in one place: every importer's handlers
// check a model's operators by these rules, and the check of the finished
// graph (bryndal/graph_shape_check.h) confirms every layer by the same ones,
// so a handler and the check cannot drift apart.
//
// Each rule answers nothing when the extents agree and otherwise says, in
// words that name the shapes, what disagrees; the caller puts the node's
// name in front. A negative extent is one that is not known yet (-1 before
// the batch size is set) and agrees with anything; zero is an empty axis.
// Broadcasting alone follows bryndal/binary_shape.h, where zero is unknown
// too.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/tensor.h"

namespace bryndal {

using ShapeProblem = std::optional<std::string>;

// A matrix product: the last extent of a against the second-to-last of b
// (the only one of a vector b), and the leading (batch) extents of the two
// broadcast together.
ShapeProblem matmul_extents_problem(const Shape& a, const Shape& b);

// A dense or fully connected layer: rows of `depth` values into the two
// dimensional weights, whose input extent is weights[1] when they are
// stored [units, depth] (`units_first`) and weights[0] otherwise.
ShapeProblem dense_extents_problem(std::int64_t depth, const Shape& weights, bool units_first);

// A bias holds one value for each of the layer's `outputs` outputs.
ShapeProblem bias_length_problem(std::int64_t outputs, const Shape& bias);

// A convolution's input channels are its groups times the channels each
// filter sees, and the groups divide its output channels.
ShapeProblem conv_channels_problem(std::int64_t input_channels, std::int64_t filter_channels,
                                   std::int64_t groups, std::int64_t output_channels);

// A transposed convolution's input channels are the filter's first extent,
// which its groups divide.
ShapeProblem transposed_conv_channels_problem(std::int64_t input_channels,
                                              std::int64_t filter_channels, std::int64_t groups);

// A transposed convolution takes four-dimensional images, its filter is
// four-dimensional, and it makes one image for each of its input's.
ShapeProblem transposed_conv_images_problem(const Shape& input, const Shape& filter,
                                            const Shape& output);

// A normalisation parameter (`role`: scale, offset, mean, variance) holds
// one value for each channel.
ShapeProblem channel_parameter_problem(std::int64_t channels, const Shape& parameter,
                                       const std::string& role);

// Concatenated operands have one rank and equal extents off `axis` (a
// negative axis counts from the end).
ShapeProblem concat_extents_problem(const std::vector<Shape>& operands, std::int64_t axis);

// Element-wise operands broadcast together.
ShapeProblem broadcast_problem(const Shape& a, const Shape& b);

// Split sizes cover the split extent exactly, none negative.
ShapeProblem split_sizes_problem(std::int64_t extent, const Shape& sizes);

// An even split into `outputs` parts gives each at least one element and
// leaves none over.
ShapeProblem split_count_problem(std::int64_t extent, std::int64_t outputs);

// A reshape target has at most one open extent (-1) and no entry below -1.
ShapeProblem reshape_open_extents_problem(const Shape& target);

// A reshape target has at most one open extent (-1), no entry below -1, and
// as many elements as the input; with an open extent the rest divides the
// input's elements. An input with open extents has a count of any multiple
// of its known extents, which a target without an open extent must be.
ShapeProblem reshape_target_problem(const Shape& input, const Shape& target);

// A pooling window fits in the padded input on every spatial axis. Both
// lists hold the spatial axes only, in one order.
ShapeProblem pool_window_problem(const Shape& padded_input, const Shape& window);

// A window slid over an NHWC input (a convolution's filter, a pooling
// window) makes an NHWC output of the input's batch with, on each spatial
// axis, one extent per position of the window in the padded input at the
// stride. The lists hold height and width: `padding` both sides' padding
// added, `window` the window's reach (dilation included).
ShapeProblem window_output_problem(const Shape& input, const Shape& padding, const Shape& window,
                                   const Shape& stride, const Shape& output);

// A handler's refusal of a problem: "WHERE: PROBLEM", a value error about
// `subject`.
inline void refuse_shape_problem(const ShapeProblem& problem, const std::string& where,
                                 const std::string& subject) {
  if (problem) raise_value_error(where + ": " + *problem, subject);
}

}  // namespace bryndal

#pragma GCC visibility pop
