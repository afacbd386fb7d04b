// Slice and Split: `slice` nodes that carry one bound per dimension, folded
// when the data is constant.

#include <algorithm>
#include <limits>

#include "shape_ops.h"

namespace bryndal {
namespace {

using namespace protograph;

// Turns ONNX Slice and Split nodes into `slice` nodes. Both handlers work in the full shape of the
// data operand: they resolve what the node states to non-relative bounds with one entry per
// dimension, then pass these to add_slice_node, which builds the record and computes the values
// when the data is constant. A Slice makes one such node, a Split one for each output that has a
// name. The handlers' own checks come before their first call of add_slice_node.
constexpr std::size_t kSliceData = 0;
constexpr std::size_t kSliceStarts = 1;
constexpr std::size_t kSliceEnds = 2;
constexpr std::size_t kSliceAxes = 3;
constexpr std::size_t kSliceSteps = 4;
constexpr std::size_t kSplitData = 0;
constexpr std::size_t kSplitSizes = 1;

// Operator set 18 lets a split that does not divide evenly give the last
// part what is left.
constexpr std::int64_t kUnevenSplitOpset = 18;

// Exporters write "to the end" as the largest integer of the index type.
bool means_to_the_end(std::int64_t end) { return end >= std::numeric_limits<std::int32_t>::max(); }

}  // namespace

// Starts from bounds that take the whole input and narrows the listed axes one by one, so the
// order in which the node lists its axes does not matter. Bounds, axes and steps must be known at
// import, because the output shape is computed from them here.
void ProtographLoader::import_Slice(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& x_name = input_name(node, kSliceData);
  const NodeAttributes& x = operand(node, kSliceData);
  const Ints input_shape = full_shape(x);
  const auto rank = static_cast<std::int64_t>(input_shape.size());

  Ints starts;
  Ints ends;
  // Kept optional so that a list left out, which gets defaults below, differs from one given
  // empty, which must still match starts in length.
  std::optional<Ints> listed_axes;
  std::optional<Ints> steps;
  // With more than one input the bounds are operands; otherwise they are attributes, a form that
  // has no steps.
  if (node.input_size() > 1) {
    starts = constant_operand_ints(*this, node, kSliceStarts, "starts");
    ends = constant_operand_ints(*this, node, kSliceEnds, "ends");
    if (has_input(node, kSliceAxes)) listed_axes = constant_operand_ints(*this, node, kSliceAxes, "axes");
    if (has_input(node, kSliceSteps)) steps = constant_operand_ints(*this, node, kSliceSteps, "steps");
  } else {
    starts = ints_attribute(node, "starts").value_or(Ints{});
    ends = ints_attribute(node, "ends").value_or(Ints{});
    listed_axes = ints_attribute(node, "axes");
  }
  // Without axes the bounds apply to the leading dimensions in order: two starts mean axes 0 and
  // 1, each with step 1 if steps are left out too.
  const Ints axes_given = listed_axes.value_or(axis_range(static_cast<std::int64_t>(starts.size())));
  const Ints step_given = steps.value_or(Ints(starts.size(), 1));
  if (ends.size() != starts.size() || axes_given.size() != starts.size() ||
      step_given.size() != starts.size()) {
    raise_value_error(where + ": starts, ends, axes and steps differ in length", name);
  }

  const bool constant = x.has("np_tensor");
  // Each list has rank entries and is indexed by axis, not by position in the node's lists. An
  // axis the node does not list keeps begin 0, its full extent as end, and stride 1.
  SliceBounds bounds{axis_range(rank), Ints(static_cast<std::size_t>(rank), 0), input_shape,
                     Ints(static_cast<std::size_t>(rank), 1), input_shape};
  std::vector<bool> seen(static_cast<std::size_t>(rank), false);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const auto axis = static_cast<std::size_t>(normalise_axis(axes_given[k], rank, where));
    // Compared after normalising, so that 3 and -1 count as the same axis of a rank 4 input. A
    // second entry would otherwise overwrite the bounds of the first.
    if (seen[axis]) raise_value_error(where + ": an axis is listed twice", name);
    seen[axis] = true;
    const std::int64_t step = step_given[k];
    const std::int64_t dim = input_shape[axis];
    std::int64_t start = starts[k];
    std::int64_t end = ends[k];
    if (step == 0) raise_value_error(where + ": a step of 0", name);
    // A negative extent is an unknown one. Skipping the axis leaves begin 0 and the negative
    // extent in both end and output_shape, where set_batch later puts the batch size in place of
    // the first -1.
    if (dim < 0) {
      // Only a whole unknown extent (the batch) can be carried through.
      if (start == 0 && step == 1 && means_to_the_end(end)) continue;
      raise_value_error(where + ": it slices axis " + std::to_string(axis) +
                            ", whose extent is not known at import",
                        name);
    }
    // A constant may be sliced backward because add_slice_node computes its values at import.
    if (step < 0 && !constant) {
      throw Error(ErrorKind::unsupported,
                  where + ": a backward slice of values computed at run time is not supported",
                  name);
    }
    // Negative indices count from the end and must be resolved before the clamp: with an extent of
    // 5, a start of -7 becomes -2 and then 0, while -2 becomes 3.
    if (start < 0) start += dim;
    if (end < 0) end += dim;
    std::int64_t size = 0;
    // With an extent of 10, start 1, end -1 and step 3, end becomes 9 and the size is (9 - 1 - 1)
    // / 3 + 1 = 3, for the indices 1, 4 and 7.
    if (step > 0) {
      start = std::clamp<std::int64_t>(start, 0, dim);
      end = std::clamp<std::int64_t>(end, 0, dim);
      // (end - start - 1) / step + 1, which a step near the 64-bit limit
      // cannot overflow.
      size = end > start ? (end - start - 1) / step + 1 : 0;
    } else {
      start = std::clamp<std::int64_t>(start, 0, dim - 1);
      // The end is exclusive, so -1 here means that index 0 is included. With an extent of 5,
      // start 4, step -2 and a very low end, the size is (4 + 1 - 1) / 2 + 1 = 3, for the indices
      // 4, 2 and 0.
      end = std::clamp<std::int64_t>(end, -1, dim - 1);
      // The same for a backward step; the lowest step takes one element
      // whatever the extent, and has no negation.
      const std::int64_t back = step == std::numeric_limits<std::int64_t>::min()
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : -step;
      size = start > end ? (start - end - 1) / back + 1 : 0;
    }
    // An empty slice of a constant is an empty constant (the prefix of a
    // shape before axis 0); no layer makes an empty tensor.
    if (size == 0 && !constant) {
      raise_value_error(where + ": the slice of axis " + std::to_string(axis) +
                            " selects no element",
                        name);
    }
    bounds.begin[axis] = start;
    bounds.end[axis] = end;
    (*bounds.strides)[axis] = step;
    bounds.output_shape[axis] = size;
  }
  add_slice_node(*this, name, x_name, x, bounds);
}

// Finds one size per output, from the node or by dividing the axis, checks that the sizes cover
// the axis exactly, and then lays the parts end to end.
void ProtographLoader::import_Split(const onnx::NodeProto& node) {
  const std::string where = node_label(node);
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kSplitData);
  const NodeAttributes& x = operand(node, kSplitData);
  const Ints input_shape = full_shape(x);
  const auto rank = static_cast<std::int64_t>(input_shape.size());
  const auto axis = static_cast<std::size_t>(normalise_axis(int_attribute(node, "axis", 0), rank, where));
  const std::int64_t dim = input_shape[axis];
  const auto parts = static_cast<std::int64_t>(node.output_size());
  if (dim < 0) {
    raise_value_error(where + ": it splits axis " + std::to_string(axis) +
                          ", whose extent is not known at import",
                      name);
  }
  // The node has the outputs num_outputs counts; with any other number it
  // is not a split the operator defines, whatever sizes could be made up.
  if (const auto* count = find_attribute(node, "num_outputs"); count && count->i() != parts) {
    raise_value_error(where + ": num_outputs is " + std::to_string(count->i()) +
                          ", but the node has " + std::to_string(parts) + " outputs",
                      name);
  }
  // The attribute takes precedence over the operand; if neither gives sizes, they are derived from
  // the number of outputs.
  Ints sizes = ints_attribute(node, "split").value_or(Ints{});
  if (sizes.empty() && has_input(node, kSplitSizes))
    sizes = constant_operand_ints(*this, node, kSplitSizes, "split sizes");
  if (sizes.empty()) {
    const std::int64_t part = dim / parts;
    if (dim % parts == 0) {
      sizes.assign(static_cast<std::size_t>(parts), part);
    } else if (opset_version() >= kUnevenSplitOpset) {
      // Rounded up, so that only the end of the axis runs short: 10 into 4 parts gives 3, 3, 3 and
      // 1. 5 into 4 parts gives 2, 2, 1 and -1, which the check for empty parts below refuses.
      const std::int64_t ceiling = (dim + parts - 1) / parts;
      for (std::int64_t i = 0, left = dim; i < parts; ++i, left -= ceiling)
        sizes.push_back(std::min(ceiling, left));
    } else {
      raise_value_error(where + ": an axis of " + std::to_string(dim) +
                            " does not split into " + std::to_string(parts) + " equal parts",
                        name);
    }
  }
  std::int64_t total = 0;
  for (const std::int64_t size : sizes) {
    if (size <= 0) raise_value_error(where + ": the split sizes " + shape_to_string(sizes) + " include an empty part", name);
    total = checked_sum(total, size, "the sum of the split sizes", SizeSite{where, name});
  }
  // Since every size is positive and they add up to the extent, the running bounds below stay
  // within the axis and need no clamp.
  if (static_cast<std::int64_t>(sizes.size()) != parts || total != dim) {
    raise_value_error(where + ": the split sizes " + shape_to_string(sizes) + " do not cover " +
                          std::to_string(parts) + " outputs over an axis of " +
                          std::to_string(dim),
                      name);
  }

  std::int64_t start_index = 0;
  for (std::int64_t i = 0; i < parts; ++i) {
    SliceBounds bounds{axis_range(rank), Ints(static_cast<std::size_t>(rank), 0), input_shape,
                       std::nullopt, input_shape};
    const std::int64_t size = sizes[static_cast<std::size_t>(i)];
    bounds.begin[axis] = start_index;
    bounds.end[axis] = start_index + size;
    bounds.output_shape[axis] = size;
    // Advanced before the test for a missing name: an output left out makes no node, but its
    // elements still count for the parts after it.
    start_index += size;
    const std::string& part_name = node.output(static_cast<int>(i));
    if (part_name.empty()) continue;
    add_slice_node(*this, part_name, x_name, x, bounds);
  }
}

}  // namespace bryndal
