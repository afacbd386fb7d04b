#pragma once
#pragma GCC visibility push(default)

// Output-shape rules for callers outside the converter: the shape an
// element-wise, fully connected, split, concat or slice operation gives,
// from the records or shapes of its operands. Each returns a new shape and
// changes none of its arguments.

#include <cstdint>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/tensor.h"

namespace bryndal {

// The broadcast of the two operands' `output_shape`, by the rule the
// importers use (bryndal/binary_shape.h). Shapes that cannot broadcast fail,
// in every build, with an assertion-kind error: "Binary operands could not
// be broadcast together with shapes [2, 3], [2, 4]".
Shape define_elementwise_binary_output_shape(const NodeAttributes& x, const NodeAttributes& y);
Shape calc_binary_output(const NodeAttributes& node_x, const NodeAttributes& node_y);

// The input's shape less its last entry, then the weights' less its first.
Shape fully_connected_shape(const NodeAttributes& node_input, const NodeAttributes& node_weights);

// `end`, with end - begin at `split_axis`; an axis that is no index of `end`
// gives `end` unchanged.
Shape split_shape(const Ints& begin, const Ints& end, std::int64_t split_axis);

// The first node's shape with every further node's extent at `axis` added;
// a negative axis counts from the end.
Shape concat_shape(const std::vector<NodeAttributes>& nodes, std::int64_t axis);

// `input_shape` with the extent of each sliced axis axes[i] replaced by
// end[i] - begin[i], truncated toward zero; an empty slice (a difference of 0
// or less) has extent 0. A negative axis counts from the end; bounds are not
// normalised.
Shape slice_shape(const Shape& input_shape, const Ints& axes, const std::vector<double>& begin,
                  const std::vector<double>& end);

}  // namespace bryndal

#pragma GCC visibility pop
