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

SliceMasks read_masks(const FlatgraphLoader& loader, const tflite::Operator& op) {
  SliceMasks masks;
  if (const auto* options =
          flatgraph::layout::optional_options<tflite::StridedSliceOptions>(loader, op)) {
    masks.begin = options->begin_mask();
    masks.end = options->end_mask();
    masks.ellipsis = options->ellipsis_mask();
    masks.new_axis = options->new_axis_mask();
    masks.shrink_axis = options->shrink_axis_mask();
    masks.offset = options->offset();
  }
  return masks;
}

// The bounds of a strided slice, with the axes it drops from its output
// (the shrink-axis mask) marked.
struct StridedBounds {
  SliceBounds bounds;
  std::vector<bool> shrunk;
};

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
  if (count > rank) {
    refuse(loader, op, name,
           "its begin, end and strides hold " + std::to_string(count) +
               " entries for an input of rank " + std::to_string(rank));
  }
  if (masks.offset) refuse_form(loader, op, name, "a strided slice with offset ends");

  // Entries past the constants take their axes whole.
  StridedBounds result{whole_input(shape), std::vector<bool>(rank, false)};
  SliceBounds& b = result.bounds;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string axis = "axis " + std::to_string(i);
    // An ellipsis or a new axis moves the entries off the axes they are
    // listed for; one slice node cannot give that shape.
    if (bit_set(masks.ellipsis, i)) refuse_form(loader, op, name, "an ellipsis mask");
    if (bit_set(masks.new_axis, i)) refuse_form(loader, op, name, "a new-axis mask");
    const std::int64_t stride = strides[i];
    if (stride == 0) refuse(loader, op, name, "its stride on " + axis + " is 0");
    if (stride < 0) refuse_form(loader, op, name, "a negative stride (on " + axis + ")");
    const std::int64_t dim = shape[i];
    b.strides[i] = stride;
    if (bit_set(masks.shrink_axis, i)) {
      // A shrunk axis keeps the one element at begin, masks aside.
      const std::int64_t at = begins[i] < 0 ? begins[i] + dim : begins[i];
      if (at < 0 || at >= dim) {
        refuse(loader, op, name,
               "it keeps element " + std::to_string(begins[i]) + " of " + axis + ", which has " +
                   std::to_string(dim));
      }
      b.begin[i] = at;
      b.end[i] = at + 1;
      b.shape[i] = 1;
      result.shrunk[i] = true;
      continue;
    }
    const std::int64_t begin = bit_set(masks.begin, i) ? 0 : clamped_index(begins[i], dim);
    // An end before the begin leaves the axis empty.
    const std::int64_t end =
        std::max(begin, bit_set(masks.end, i) ? dim : clamped_index(ends[i], dim));
    b.begin[i] = begin;
    b.end[i] = end;
    b.shape[i] = steps_in(end - begin, stride);
  }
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

  Ints output_shape;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (!sliced.shrunk[i]) output_shape.push_back(sliced.bounds.shape[i]);
  const bool shrinks = output_shape.size() != shape.size();
  check_output_size(output_shape, output.datatype,
                    flatgraph::layout::node_label(*this, op, output.name), output.name);

  // A shrinking slice is a slice and a reshape that drops the kept axes, so
  // that the node named after the output has the output tensor's rank; the
  // slice then bears a name of its own, as an unpack's pieces do.
  std::set<std::string> planned;
  const std::string slice_name =
      shrinks ? helper_name(*this, output.name + "_bd_slice", planned) : output.name;
  NodeAttributes slice = slice_record(input_name, sliced.bounds, true, output.datatype);
  copy_quantization(output.index, slice);
  NodeAttributes result =
      shrinks ? reshape_record(slice_name, output.datatype, output_shape) : NodeAttributes{};
  NodeAttributes& named = shrinks ? result : slice;
  if (shrinks) copy_quantization(output.index, result);
  if (const Tensor* value = foldable_value(input, named))
    named.set("np_tensor", slice_value(*value, sliced.bounds).reshape(output_shape));

  add_node_reading(nxgraph, slice_name, slice, {input_name});
  if (shrinks) {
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
