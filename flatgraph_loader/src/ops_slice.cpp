// STRIDED_SLICE and SLICE: one `slice` node each, whose bounds are read from
// constant operands and clamped to the input as the runtime clamps them, so
// that a folded value always has the node's `output_shape`.

#include "ops_slice.h"

#include <algorithm>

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
struct StridedBounds {
  SliceBounds bounds;
  Ints output_shape;
};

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

  StridedBounds result{whole_input(shape), {}};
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
    if (stride < 0) refuse_form(loader, op, name, "a negative stride (on " + axis + ")");
    const std::int64_t dim = shape[a];
    b.strides[a] = stride;
    if (bit_set(masks.shrink_axis, i)) {
      // A shrunk axis keeps the one element at begin, masks aside.
      const std::int64_t at = begins[i] < 0 ? begins[i] + dim : begins[i];
      if (at < 0 || at >= dim) {
        refuse(loader, op, name,
               "it keeps element " + std::to_string(begins[i]) + " of " + axis + ", which has " +
                   std::to_string(dim));
      }
      b.begin[a] = at;
      b.end[a] = at + 1;
      b.shape[a] = 1;
      continue;
    }
    // With `offset`, end counts from the begin given; beside a begin mask,
    // which drops that begin, it has no meaning to rely on.
    std::int64_t end_given = ends[i];
    if (masks.offset && !bit_set(masks.end, i)) {
      if (bit_set(masks.begin, i))
        refuse_form(loader, op, name, "an offset end beside a begin mask (on " + axis + ")");
      end_given += begins[i];
    }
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
  const bool reshapes = output_shape != sliced.bounds.shape;
  check_output_size(output_shape, output.datatype,
                    flatgraph::layout::node_label(*this, op, output.name), output.name);

  // A slice that drops or inserts axes is a slice and a reshape to the
  // output's rank, so that the node named after the output has the output
  // tensor's shape; the slice then bears a name of its own, as an unpack's
  // pieces do.
  std::set<std::string> planned;
  const std::string slice_name =
      reshapes ? helper_name(*this, output.name + "_bd_slice", planned) : output.name;
  NodeAttributes slice = slice_record(input_name, sliced.bounds, true, output.datatype);
  copy_quantization(output.index, slice);
  NodeAttributes result =
      reshapes ? reshape_record(slice_name, output.datatype, output_shape) : NodeAttributes{};
  NodeAttributes& named = reshapes ? result : slice;
  if (reshapes) copy_quantization(output.index, result);
  if (const Tensor* value = foldable_value(input, named))
    named.set("np_tensor", slice_value(*value, sliced.bounds).reshape(output_shape));

  add_node_reading(nxgraph, slice_name, slice, {input_name});
  if (reshapes) {
    add_node_reading(nxgraph, output.name, result, {slice_name});
  }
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
