// STRIDED_SLICE and SLICE: one `slice` node each, whose bounds are read from
// constant operands and clamped to the input as the runtime clamps them, so
// that a folded value always has the node's `output_shape`.

#include "ops_slice.h"

#include <algorithm>
#include <optional>

namespace bryndal {
namespace {

using namespace flatgraph::slicing;
using flatgraph::layout::integer_operand;
using flatgraph::layout::output_of;
using flatgraph::layout::refuse;

constexpr std::size_t kSliceDataInput = 0;
constexpr std::size_t kSliceBeginInput = 1;
constexpr std::size_t kSliceEndInput = 2;
constexpr std::size_t kSliceStridesInput = 3;
constexpr std::size_t kSliceSizeInput = 2;

// An index counted from the end when negative, then held inside [0, dim].
std::int64_t clamped_index(std::int64_t index, std::int64_t dim) {
  if (index < 0) index += dim;
  return std::clamp<std::int64_t>(index, 0, dim);
}

// The number of steps of `stride` that start inside a span of `span`, both
// positive or the span 0.
std::int64_t steps_in(std::int64_t span, std::int64_t stride) {
  return span / stride + (span % stride != 0 ? 1 : 0);
}

bool bit_set(std::int64_t mask, std::size_t axis) { return axis < 63 && ((mask >> axis) & 1); }

// The masks of StridedSliceOptions, absent options being all zero.
struct SliceMasks {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::int64_t ellipsis = 0;
  std::int64_t new_axis = 0;
  std::int64_t shrink_axis = 0;
  bool offset = false;
};

// The version the operator's code declares; 1 where the file gives none.
std::int32_t operator_version(const FlatgraphLoader& loader, const tflite::Operator& op) {
  const auto* codes = loader.tflite_model ? loader.tflite_model->operator_codes() : nullptr;
  if (!codes || op.opcode_index() >= codes->size()) return 1;
  return codes->Get(op.opcode_index())->version();
}

// `offset` is a parameter of version 8 of the operator: an earlier version
// has none, and TensorFlow Lite's kernels of those versions ignore the
// field.
constexpr std::int32_t kOffsetVersion = 8;

SliceMasks read_masks(const FlatgraphLoader& loader, const tflite::Operator& op) {
  SliceMasks masks;
  if (const auto* options =
          flatgraph::layout::optional_options<tflite::StridedSliceOptions>(loader, op)) {
    masks.begin = options->begin_mask();
    masks.end = options->end_mask();
    masks.ellipsis = options->ellipsis_mask();
    masks.new_axis = options->new_axis_mask();
    masks.shrink_axis = options->shrink_axis_mask();
    masks.offset = options->offset() && operator_version(loader, op) >= kOffsetVersion;
  }
  return masks;
}

// The bounds of a strided slice on the input's axes, and the output's shape:
// the sliced extents without the axes the shrink-axis mask drops, with an
// extent of 1 where the new-axis mask inserts one.
// A negative stride walks an axis backwards: the bounds then hold the
// elements it reads in their forward order, and the axis is one of
// `reversed`, which the handler turns round after the slice.
struct StridedBounds {
  SliceBounds bounds;
  Ints output_shape;
  Ints reversed;
};

// The elements that a negative stride reads from `start` down to `stop`
// (neither included below -1), as forward bounds on `axis`: from the last
// element read to `start`, by the stride's magnitude.
std::int64_t backward_steps(SliceBounds& b, std::size_t axis, std::int64_t start,
                            std::int64_t stop, std::int64_t stride) {
  // The magnitude in unsigned numbers, so that the least 64-bit stride has
  // one; the span is at most the axis.
  const std::uint64_t step = static_cast<std::uint64_t>(-(stride + 1)) + 1;
  const std::int64_t span = start - stop;
  const auto count =
      span > 0 ? static_cast<std::int64_t>((static_cast<std::uint64_t>(span) - 1) / step + 1) : 0;
  const std::int64_t first =
      count > 0 ? start - static_cast<std::int64_t>(static_cast<std::uint64_t>(count - 1) * step)
                : 0;
  b.begin[axis] = first;
  b.end[axis] = count > 0 ? start + 1 : 0;
  b.strides[axis] = count > 1 ? static_cast<std::int64_t>(step) : 1;
  b.shape[axis] = count;
  return count;
}

// Entry i of begin, end and strides applies to the next axis of the input,
// unless its new-axis bit makes it an axis of 1 of the output, which reads
// no axis of the input, or its ellipsis bit makes it stand for whole axes:
// as many as the other entries leave of the input's rank, so that the
// entries after it apply to the input's last axes. Axes past the entries
// are taken whole.
StridedBounds strided_bounds(const FlatgraphLoader& loader, const tflite::Operator& op,
                             const std::string& name, const Ints& shape, const Ints& begins,
                             const Ints& ends, const Ints& strides, const SliceMasks& masks) {
  const std::size_t rank = shape.size();
  const std::size_t count = ends.size();
  if (begins.size() != count || strides.size() != count) {
    refuse(loader, op, name,
           "its begin, end and strides hold " + std::to_string(begins.size()) + ", " +
               std::to_string(count) + " and " + std::to_string(strides.size()) +
               " entries; they must hold one per axis");
  }
  // An ellipsis bit wins over a new-axis bit of the same entry.
  std::size_t ellipsis_at = count;
  std::size_t reading = 0;  // the entries that read an axis of the input each
  for (std::size_t i = 0; i < count; ++i) {
    if (bit_set(masks.ellipsis, i)) {
      if (ellipsis_at != count)
        refuse_form(loader, op, name, "an ellipsis mask of more than one bit");
      ellipsis_at = i;
    } else if (!bit_set(masks.new_axis, i)) {
      ++reading;
    }
  }
  // TensorFlow Lite adds an ellipsis entry's own end to its begin of 0 for
  // the axes it stands for, reading past its entries when it stands for
  // more than one: no whole axes, and no extent a file could rely on.
  if (ellipsis_at != count && masks.offset)
    refuse_form(loader, op, name, "an ellipsis mask beside offset ends");
  // TensorFlow Lite lets an ellipsis stand for one axis at least and then
  // drops the entries left over.
  if (ellipsis_at != count && reading == rank)
    refuse_form(loader, op, name, "an ellipsis that stands for no axis");
  if (reading > rank) {
    refuse(loader, op, name,
           "its begin, end and strides hold " + std::to_string(reading) +
               " entries for an input of rank " + std::to_string(rank));
  }

  StridedBounds result{whole_input(shape), {}, {}};
  SliceBounds& b = result.bounds;
  std::size_t axis_at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == ellipsis_at) {
      for (std::size_t whole = rank - reading; whole > 0; --whole)
        result.output_shape.push_back(b.shape[axis_at++]);
      continue;
    }
    if (bit_set(masks.new_axis, i)) {
      result.output_shape.push_back(1);
      continue;
    }
    const std::size_t a = axis_at++;
    const std::string axis = "axis " + std::to_string(a);
    const std::int64_t stride = strides[i];
    if (stride == 0) refuse(loader, op, name, "its stride on " + axis + " is 0");
    const std::int64_t dim = shape[a];
    if (bit_set(masks.shrink_axis, i)) {
      // TensorFlow Lite's kernels step from the kept element towards the
      // one after it, so a negative stride writes none of the output.
      if (stride < 0)
        refuse(loader, op, name,
               "its stride on " + axis +
                   " is negative where the shrink-axis mask keeps one element, and TensorFlow "
                   "Lite then leaves the output unwritten");
      // A shrunk axis keeps the one element at begin, or the first one
      // under a begin mask.
      const std::int64_t given = bit_set(masks.begin, i) ? 0 : begins[i];
      const std::int64_t at = given < 0 ? given + dim : given;
      if (at < 0 || at >= dim) {
        refuse(loader, op, name,
               "it keeps element " + std::to_string(given) + " of " + axis + ", which has " +
                   std::to_string(dim));
      }
      b.begin[a] = at;
      b.end[a] = at + 1;
      b.strides[a] = stride;
      b.shape[a] = 1;
      continue;
    }
    // With `offset`, end counts from the begin given; beside a begin mask,
    // which drops that begin, it has no meaning to rely on, and a backward
    // walk takes it otherwise than the end mask says.
    std::int64_t end_given = ends[i];
    if (masks.offset && stride < 0)
      refuse_form(loader, op, name, "an offset end beside a negative stride (on " + axis + ")");
    if (masks.offset && !bit_set(masks.end, i)) {
      if (bit_set(masks.begin, i))
        refuse_form(loader, op, name, "an offset end beside a begin mask (on " + axis + ")");
      end_given += begins[i];
    }
    if (stride < 0) {
      // Backwards from the last element under a begin mask and past the
      // first under an end mask; a given index counts from the end when
      // negative and is held inside [-1, dim - 1].
      const auto backward_index = [&](std::int64_t index) {
        return std::clamp<std::int64_t>(index < 0 ? index + dim : index, -1, dim - 1);
      };
      const std::int64_t start = bit_set(masks.begin, i) ? dim - 1 : backward_index(begins[i]);
      const std::int64_t stop = bit_set(masks.end, i) ? -1 : backward_index(end_given);
      if (backward_steps(b, a, start, stop, stride) > 1)
        result.reversed.push_back(static_cast<std::int64_t>(a));
      result.output_shape.push_back(b.shape[a]);
      continue;
    }
    b.strides[a] = stride;
    const std::int64_t begin = bit_set(masks.begin, i) ? 0 : clamped_index(begins[i], dim);
    // An end before the begin leaves the axis empty.
    const std::int64_t end =
        std::max(begin, bit_set(masks.end, i) ? dim : clamped_index(end_given, dim));
    b.begin[a] = begin;
    b.end[a] = end;
    b.shape[a] = steps_in(end - begin, stride);
    result.output_shape.push_back(b.shape[a]);
  }
  for (std::size_t a = axis_at; a < rank; ++a) result.output_shape.push_back(b.shape[a]);
  return result;
}

}  // namespace

void FlatgraphLoader::import_STRIDED_SLICE(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::string& input_name = input_node(op, kSliceDataInput);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints begins = integer_operand(*this, op, output.name, kSliceBeginInput, "begin");
  const Ints ends = integer_operand(*this, op, output.name, kSliceEndInput, "end");
  const Ints strides = integer_operand(*this, op, output.name, kSliceStridesInput, "strides");
  const Ints& shape = known_shape(*this, op, output.name, input);
  const StridedBounds sliced =
      strided_bounds(*this, op, output.name, shape, begins, ends, strides, read_masks(*this, op));

  const Ints& output_shape = sliced.output_shape;
  const bool reverses = !sliced.reversed.empty();
  const bool reshapes = output_shape != sliced.bounds.shape;
  check_output_size(output_shape, output.datatype,
                    flatgraph::layout::node_label(*this, op, output.name), output.name);
  NodeAttributes stored{{"datatype", output.datatype}};
  copy_quantization(output.index, stored);
  if (reverses) {
    bound_reversal(*this, op, output.name, sliced.bounds.shape, sliced.reversed);
    if (const std::optional<QuantParams> quant = QuantParams::read(stored);
        quant && quant->quant_scale.size() > 1)
      refuse(*this, op, output.name,
             "its output is quantised per channel and its negative stride turns values round, "
             "which would leave their scales behind");
  }

  // A slice that turns axes round is a slice of the elements read, in
  // their forward order, then their reversal; one that drops or inserts
  // axes ends in a reshape to the output's rank. The last step is the node
  // named after the output, which has the output tensor's shape; the steps
  // before it bear names of their own, as an unpack's pieces do.
  std::set<std::string> planned;
  const std::string slice_name = reverses || reshapes
                                     ? helper_name(*this, output.name + "_bd_slice", planned)
                                     : output.name;
  const std::string reversed_name =
      reverses && reshapes ? helper_name(*this, output.name + "_bd_reversed", planned)
                           : output.name;
  NodeAttributes slice = slice_record(input_name, sliced.bounds, true, output.datatype);
  copy_quantization(output.index, slice);
  std::optional<Tensor> folded;
  if (const Tensor* value = foldable_value(input, slice)) {
    folded = slice_value(*value, sliced.bounds);
    if (reverses) {
      std::vector<SliceSpec> backwards(folded->shape().size());
      for (const std::int64_t axis : sliced.reversed)
        backwards[static_cast<std::size_t>(axis)].step = -1;
      folded = folded->slice(backwards);
    }
  }
  add_node_reading(nxgraph, slice_name, slice, {input_name});
  std::string last = slice_name;
  if (reverses) {
    lower_reverse(nxgraph, reversed_name, slice_name, sliced.bounds.shape, sliced.reversed,
                  stored, flatgraph::model_tensor_names(*this));
    last = reversed_name;
  }
  if (reshapes) {
    NodeAttributes result = reshape_record(last, output.datatype, output_shape);
    copy_quantization(output.index, result);
    add_node_reading(nxgraph, output.name, result, {last});
  }
  if (folded) nxgraph.node(output.name).set("np_tensor", folded->reshape(output_shape));
  tensor_map[output.index] = output.name;
}

void FlatgraphLoader::import_SLICE(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::string& input_name = input_node(op, kSliceDataInput);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints begins = integer_operand(*this, op, output.name, kSliceBeginInput, "begin");
  const Ints sizes = integer_operand(*this, op, output.name, kSliceSizeInput, "size");
  const Ints& shape = known_shape(*this, op, output.name, input);
  if (begins.size() != shape.size() || sizes.size() != shape.size()) {
    refuse(*this, op, output.name,
           "its begin and size hold " + std::to_string(begins.size()) + " and " +
               std::to_string(sizes.size()) + " entries for an input of rank " +
               std::to_string(shape.size()));
  }

  SliceBounds bounds = whole_input(shape);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // TensorFlow Lite's built-in and reference kernels take a begin as it
    // stands and read before the input's first element; its XNNPACK
    // delegate counts it from the end.
    if (begins[i] < 0)
      refuse(*this, op, output.name,
             "its begin on axis " + std::to_string(i) + " is " + std::to_string(begins[i]) +
                 "; TensorFlow Lite's kernels read a negative begin as it stands, before the "
                 "start of the input (its XNNPACK delegate counts it from the end), so no slice "
                 "computes what they compute");
    bounds.begin[i] = clamped_index(begins[i], shape[i]);
    // Any negative size runs to the end of the axis.
    bounds.end[i] =
        sizes[i] < 0 ? shape[i] : bounds.begin[i] + std::min(sizes[i], shape[i] - bounds.begin[i]);
    bounds.shape[i] = bounds.end[i] - bounds.begin[i];
  }
  check_output_size(bounds.shape, output.datatype,
                    flatgraph::layout::node_label(*this, op, output.name), output.name);

  NodeAttributes record = slice_record(input_name, bounds, false, output.datatype);
  copy_quantization(output.index, record);
  if (const Tensor* value = foldable_value(input, record))
    record.set("np_tensor", slice_value(*value, bounds));
  add_node_reading(nxgraph, output.name, record, {input_name});
  tensor_map[output.index] = output.name;
}

}  // namespace bryndal
