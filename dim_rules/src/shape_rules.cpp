/*
 * Computes output shapes by copying an operand's dimensions and then dropping, adding or replacing
 * entries. The element-wise rule hands the work to the shared broadcast, while split, concat and
 * slice pass their positions through rule_index before touching a list. No state is kept between
 * calls, and bad positions or bounds end in an error rather than a partial shape.
 */
#include <cmath>
#include <string>

#include "bryndal/binary_shape.h"
#include "bryndal/dim_rules.h"
#include "bryndal/error.h"

namespace bryndal {
namespace {

// A list index as the rules read it: 0 is the first entry and, where
// `from_end` allows, -1 the last. Outside the list is a lookup error.
std::size_t rule_index(std::int64_t index, std::size_t size, const std::string& what,
                       bool from_end) {
  const auto count = static_cast<std::int64_t>(size);
  const std::int64_t at = from_end && index < 0 ? index + count : index;
  // A negative index is shifted once only, so with 3 entries -3 becomes 0 while -4 becomes -1 and
  // is refused.
  if (at < 0 || at >= count)
    raise_lookup_error(what + " index " + std::to_string(index) + " is out of range for " +
                       std::to_string(size) + " entries");
  return static_cast<std::size_t>(at);
}

}  // namespace

Shape define_elementwise_binary_output_shape(const NodeAttributes& x, const NodeAttributes& y) {
  const Ints& x_shape = x.output_shape();
  const Ints& y_shape = y.output_shape();
  auto shape = broadcast_binary_shape(x_shape, y_shape);
  // Checked in every build: a shape returned for operands that cannot
  // broadcast would size buffers wrongly downstream.
  if (!shape)
    throw Error(ErrorKind::assertion, "Binary operands could not be broadcast together with shapes " +
                                          shape_to_string(x_shape) + ", " +
                                          shape_to_string(y_shape));
  return std::move(*shape);
}

Shape calc_binary_output(const NodeAttributes& node_x, const NodeAttributes& node_y) {
  return define_elementwise_binary_output_shape(node_x, node_y);
}

// Input [8, 128] and weights [128, 10] give [8, 10].
Shape fully_connected_shape(const NodeAttributes& node_input, const NodeAttributes& node_weights) {
  const Ints& input = node_input.output_shape();
  const Ints& weights = node_weights.output_shape();
  Shape shape;
  // The emptiness checks keep end() - 1 and begin() + 1 inside the vectors; an empty operand adds
  // nothing.
  if (!input.empty()) shape.assign(input.begin(), input.end() - 1);
  if (!weights.empty()) shape.insert(shape.end(), weights.begin() + 1, weights.end());
  return shape;
}

Shape split_shape(const Ints& begin, const Ints& end, std::int64_t split_axis) {
  Shape shape = end;
  if (split_axis >= 0 && split_axis < static_cast<std::int64_t>(end.size())) {
    const auto axis = static_cast<std::size_t>(split_axis);
    // begin {0, 2} and end {4, 6} on axis 1 give {4, 4}. begin may be shorter than end, hence its
    // own check.
    shape[axis] = end[axis] - begin[rule_index(split_axis, begin.size(), "split begin", false)];
  }
  return shape;
}

Shape concat_shape(const std::vector<NodeAttributes>& nodes, std::int64_t axis) {
  if (nodes.empty()) raise_lookup_error("concat_shape needs at least one node");
  Shape shape = nodes.front().output_shape();
  const std::size_t at = rule_index(axis, shape.size(), "concat axis", true);
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const Ints& other = nodes[i].output_shape();
    // The axis is resolved against each node's own rank. With axis -1, [2, 3] and [2, 5] give [2,
    // 8].
    shape[at] += other[rule_index(axis, other.size(), "concat axis", true)];
  }
  return shape;
}

Shape slice_shape(const Shape& input_shape, const Ints& axes, const std::vector<double>& begin,
                  const std::vector<double>& end) {
  Shape shape = input_shape;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const std::string pair = "slice bounds";
    const double b = begin[rule_index(static_cast<std::int64_t>(i), begin.size(), pair, false)];
    const double e = end[rule_index(static_cast<std::int64_t>(i), end.size(), pair, false)];
    const double difference = std::trunc(e - b);
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with infinities. The limit lies just below the int64 maximum, which keeps the later cast
    // defined.
    if (!(std::fabs(difference) < 9.2e18))
      raise_value_error("slice bounds " + std::to_string(b) + " to " + std::to_string(e) +
                        " give no whole extent");
    const std::size_t at = rule_index(axes[i], shape.size(), "slice axis", true);
    // Bounds 0.5 to 3 differ by 2.5 and give 2. The extent is assigned, not accumulated, so the
    // last pair wins for a repeated axis.
    shape[at] = difference > 0 ? static_cast<std::int64_t>(difference) : 0;
  }
  return shape;
}

}  // namespace bryndal
