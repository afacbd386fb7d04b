// Handlers of the IR operations that cut a tensor: Slice, StridedSlice,
// Split and Unpack, each made of `slice` nodes.
//
// Every `end` the loader writes is an exclusive stop within its axis, worked
// out from the operation's own rules (sizes of -1, masks, negative indices),
// so that constant folding and the runtime read one and the same box. A box
// that is empty along an axis is refused: the runtime reads an end of 0 as
// "the whole axis", and no layer holds an empty tensor.

#include <algorithm>

#include "ops_support.h"

namespace bryndal {

using irgraph::node_label;

namespace ir_slice {

constexpr std::size_t kSliceInput = 0;
constexpr std::size_t kSliceBegin = 1;
constexpr std::size_t kSliceSize = 2;
constexpr std::size_t kStridedInput = 0;
constexpr std::size_t kStridedBegin = 1;
constexpr std::size_t kStridedEnd = 2;
constexpr std::size_t kStridedStrides = 3;
constexpr std::size_t kSplitAxis = 0;
constexpr std::size_t kSplitValue = 1;
constexpr std::size_t kUnpackValue = 0;

constexpr std::string_view kRankMessage = "All items in axes must be less than the rank of input";

bool mask_bit(std::int64_t mask, std::size_t axis) {
  return axis < 64 && ((static_cast<std::uint64_t>(mask) >> axis) & 1u);
}

// A strided-slice index as the operation reads it: counted from the end
// when negative, then clamped into the axis.
std::int64_t clamped_index(std::int64_t index, std::int64_t dim) {
  if (index < 0) index += dim;
  return std::clamp<std::int64_t>(index, 0, dim);
}

// A box along the leading axes of an input; the axes after them are taken
// whole, so the output keeps the input's rank and element count.
struct Box {
  Ints begin;
  Ints end;
  Ints shape;
};

void close_box(Box& box, const Ints& input_shape) {
  for (std::size_t i = box.begin.size(); i < input_shape.size(); ++i)
    box.shape.push_back(input_shape[i]);
}

void require_non_empty(std::int64_t start, std::int64_t stop, std::size_t axis) {
  irgraph::shape_assert(stop > start, "the slice is empty along axis " + std::to_string(axis) +
                                          " (from " + std::to_string(start) + " to " +
                                          std::to_string(stop) +
                                          "); the runtime cannot hold an empty tensor");
}

// Split and Unpack make one node per part from a single number of the file;
// a damaged count would have the importer make millions of nodes. No network
// cuts one tensor into more parts than this.
constexpr std::int64_t kMaxParts = std::int64_t{1} << 16;

void refuse_too_many_parts(const std::string& name, std::string_view key, std::int64_t parts) {
  if (parts > kMaxParts)
    raise_value_error(node_label(name) + ": " + std::string(key) + " " + std::to_string(parts) +
                          " asks for more parts than the " + std::to_string(kMaxParts) +
                          " the importer makes",
                      name);
}

std::string part_name(const std::string& name, std::int64_t part) {
  return part == 0 ? name : name + ":" + std::to_string(part);
}

std::int64_t integer_attr(const ir::NodeDef& dnn_node, std::string_view key) {
  return irgraph::attr_of(dnn_node, key).i();
}

}  // namespace ir_slice

void IrgraphLoader::import_Slice(const ir::NodeDef& dnn_node) {
  using namespace ir_slice;
  const std::string& name = dnn_node.name();
  const NodeAttributes& producer = get_node_from_graph(dnn_node, kSliceInput);
  const std::string input = gen_name(dnn_node.input(static_cast<int>(kSliceInput)));
  const NodeAttributes& begin_node = get_node_from_graph(dnn_node, kSliceBegin);
  const NodeAttributes& size_node = get_node_from_graph(dnn_node, kSliceSize);
  const Ints begin = irgraph::constant_ints(begin_node, dnn_node, "begin");
  const Ints size = irgraph::constant_ints(size_node, dnn_node, "size");
  const Ints shape = irgraph::operand_shape(producer, dnn_node, "input");

  Box box;
  irgraph::guarded_shape_check(*this, name, {input}, [&] {
    irgraph::shape_assert(begin.size() <= shape.size(), std::string(kRankMessage));
    irgraph::shape_assert(size.size() == begin.size(),
                          "begin " + shape_to_string(begin) + " and size " +
                              shape_to_string(size) + " differ in length");
    for (std::size_t i = 0; i < begin.size(); ++i) {
      const std::int64_t dim = shape[i];
      // A size of -1 runs to the end of the axis.
      const std::int64_t stop =
          size[i] == -1 ? dim
                        : checked_sum(begin[i], size[i], "the box's end",
                                      SizeSite{irgraph::node_label(name), name});
      irgraph::shape_assert(begin[i] >= 0 && size[i] >= -1 && stop <= dim,
                            "the box from " + std::to_string(begin[i]) + " of size " +
                                std::to_string(size[i]) + " does not lie within axis " +
                                std::to_string(i) + " of size " + std::to_string(dim));
      require_non_empty(begin[i], stop, i);
      box.begin.push_back(begin[i]);
      box.end.push_back(stop);
      box.shape.push_back(stop - begin[i]);
    }
  });
  close_box(box, shape);
  check_output_size(box.shape, DType::float32, irgraph::node_label(name), name);
  // The begin and size constants stay: the driver drops them at the end when
  // nothing else reads them.
  add_node_reading(nxgraph, name, irgraph::slice_record(input, irgraph::leading_axes(begin.size()),
                                                        box.begin, box.end, box.shape), {input});
}

void IrgraphLoader::import_StridedSlice(const ir::NodeDef& dnn_node) {
  using namespace ir_slice;
  const std::string& name = dnn_node.name();
  const NodeAttributes& producer = get_node_from_graph(dnn_node, kStridedInput);
  const std::string input = gen_name(dnn_node.input(static_cast<int>(kStridedInput)));
  std::vector<Ints> bounds;
  std::vector<std::string> constants;
  const std::pair<std::size_t, std::string_view> roles[] = {
      {kStridedBegin, "begin"}, {kStridedEnd, "end"}, {kStridedStrides, "strides"}};
  for (const auto& [slot, role] : roles) {
    const NodeAttributes& record = get_node_from_graph(dnn_node, slot);
    constants.push_back(gen_name(dnn_node.input(static_cast<int>(slot))));
    bounds.push_back(irgraph::constant_ints(record, dnn_node, role));
  }
  const Ints& begin = bounds[0];
  const Ints& end = bounds[1];
  const Ints& strides = bounds[2];
  for (const auto& constant : constants) irgraph::remove_folded_constant(nxgraph, constant);

  for (const std::int64_t stride : strides)
    if (stride != 1)
      throw Error(ErrorKind::assertion,
                  "Slice operation uses a stride that is not one, currently unsupported. (" +
                      node_label(name) + ", strides " + shape_to_string(strides) + ")",
                  name);
  // An ellipsis or a new axis moves the entries off the axes they are
  // listed for, which one slice node cannot say.
  for (const std::string_view mask : {"ellipsis_mask", "new_axis_mask"})
    if (integer_attr(dnn_node, mask) != 0)
      throw Error(ErrorKind::unsupported,
                  node_label(name) + ": a strided slice with a non-zero " + std::string(mask) +
                      " is not converted",
                  name);
  const std::int64_t begin_mask = integer_attr(dnn_node, "begin_mask");
  const std::int64_t end_mask = integer_attr(dnn_node, "end_mask");
  const std::int64_t shrink_mask = integer_attr(dnn_node, "shrink_axis_mask");
  const Ints shape = irgraph::operand_shape(producer, dnn_node, "input");

  Box box;
  std::vector<bool> shrunk;
  irgraph::guarded_shape_check(*this, name, {input}, [&] {
    irgraph::shape_assert(begin.size() <= shape.size(), std::string(kRankMessage));
    irgraph::shape_assert(end.size() == begin.size() && strides.size() == begin.size(),
                          "begin " + shape_to_string(begin) + ", end " + shape_to_string(end) +
                              " and strides " + shape_to_string(strides) + " differ in length");
    for (std::size_t i = 0; i < begin.size(); ++i) {
      const std::int64_t dim = shape[i];
      std::int64_t start = 0;
      std::int64_t stop = 0;
      if (mask_bit(shrink_mask, i)) {
        // A shrunk axis keeps the one element at begin, whatever the masks.
        start = begin[i] < 0 ? begin[i] + dim : begin[i];
        irgraph::shape_assert(start >= 0 && start < dim,
                              "element " + std::to_string(begin[i]) + " of axis " +
                                  std::to_string(i) + " of size " + std::to_string(dim) +
                                  " does not exist");
        stop = start + 1;
      } else {
        start = mask_bit(begin_mask, i) ? 0 : clamped_index(begin[i], dim);
        stop = mask_bit(end_mask, i) ? dim : clamped_index(end[i], dim);
        require_non_empty(start, stop, i);
      }
      shrunk.push_back(mask_bit(shrink_mask, i));
      box.begin.push_back(start);
      box.end.push_back(stop);
      box.shape.push_back(stop - start);
    }
  });
  close_box(box, shape);
  check_output_size(box.shape, DType::float32, irgraph::node_label(name), name);
  NodeAttributes slice = irgraph::slice_record(input, irgraph::leading_axes(begin.size()),
                                               box.begin, box.end, box.shape);
  if (shrink_mask == 0) {
    add_node_reading(nxgraph, name, slice, {input});
    return;
  }
  // The shrunk axes go in a reshape that bears the IR name, so that
  // consumers read the result without them.
  Ints squeezed;
  for (std::size_t i = 0; i < box.shape.size(); ++i)
    if (i >= shrunk.size() || !shrunk[i]) squeezed.push_back(box.shape[i]);
  if (squeezed.empty()) squeezed.push_back(1);
  const std::string slice_name = made_node_name(name, "_slice");
  add_node_reading(nxgraph, slice_name, slice, {input});
  add_node_reading(nxgraph, name, irgraph::reshape_record(slice_name, squeezed), {slice_name});
}

void IrgraphLoader::import_Split(const ir::NodeDef& dnn_node) {
  using namespace ir_slice;
  const std::string& name = dnn_node.name();
  const std::string failure_name = gen_name(name);
  const NodeAttributes& value_node = get_node_from_graph(dnn_node, kSplitValue);
  const std::string value = gen_name(dnn_node.input(static_cast<int>(kSplitValue)));
  const NodeAttributes& axis_node = get_node_from_graph(dnn_node, kSplitAxis);
  const std::string axis_name = gen_name(dnn_node.input(static_cast<int>(kSplitAxis)));
  // Read before the constant goes, which ends its record.
  const Ints axis_values = irgraph::constant_ints(axis_node, dnn_node, "axis");
  irgraph::remove_folded_constant(nxgraph, axis_name);
  if (axis_values.empty())
    raise_value_error(node_label(name) + ": its axis input holds no value", name);
  const std::int64_t num_split = integer_attr(dnn_node, "num_split");
  if (num_split < 1)
    raise_value_error(node_label(name) + ": num_split is " + std::to_string(num_split) +
                          "; a split makes at least one part",
                      name);
  refuse_too_many_parts(name, "num_split", num_split);
  const Ints shape = irgraph::operand_shape(value_node, dnn_node, "value");

  std::size_t axis = 0;
  irgraph::guarded_shape_check(*this, failure_name, {value}, [&] {
    // A negative axis counts from the end, as the operation means it.
    const auto found = irgraph::normalized_axis(axis_values[0], shape.size());
    irgraph::shape_assert(found.has_value(), "Split axis must be less than the rank of value");
    axis = static_cast<std::size_t>(*found);
    irgraph::shape_assert(shape[axis] % num_split == 0,
                          "num_split does not evenly divide value[axis]");
  });
  const std::int64_t part_size = shape[axis] / num_split;
  const Ints axes = irgraph::leading_axes(shape.size());
  for (std::int64_t i = 0; i < num_split; ++i) {
    Ints begin(shape.size(), 0);
    Ints end = shape;
    Ints output_shape = shape;
    begin[axis] = i * part_size;
    end[axis] = (i + 1) * part_size;
    output_shape[axis] = part_size;
    const std::string part = part_name(name, i);
    add_node_reading(nxgraph, part, irgraph::slice_record(value, axes, begin, end, output_shape),
                     {value});
  }
}

void IrgraphLoader::import_Unpack(const ir::NodeDef& dnn_node) {
  using namespace ir_slice;
  const std::string& name = dnn_node.name();
  // The record first, so that a pass-through producer imported on demand is
  // looked through by the name as well.
  const NodeAttributes& value_node = get_node_from_graph(dnn_node, kUnpackValue);
  const std::string value = gen_name(dnn_node.input(static_cast<int>(kUnpackValue)));
  const std::int64_t num = integer_attr(dnn_node, "num");
  refuse_too_many_parts(name, "num", num);
  const std::int64_t given_axis = integer_attr(dnn_node, "axis");
  const Ints shape = irgraph::operand_shape(value_node, dnn_node, "value");

  std::size_t axis = 0;
  irgraph::guarded_shape_check(*this, name, {value}, [&] {
    const auto found = irgraph::normalized_axis(given_axis, shape.size());
    irgraph::shape_assert(found.has_value(), "Unpack axis " + std::to_string(given_axis) +
                                                 " is not a dimension of " +
                                                 shape_to_string(shape));
    axis = static_cast<std::size_t>(*found);
    // Fewer parts would drop values, more would read past the axis.
    irgraph::shape_assert(num == shape[axis], "num " + std::to_string(num) +
                                                  " differs from the size of axis " +
                                                  std::to_string(axis) + " of " +
                                                  shape_to_string(shape));
  });
  Ints output_shape = shape;
  output_shape.erase(output_shape.begin() + static_cast<std::ptrdiff_t>(axis));
  for (std::int64_t i = 0; i < num; ++i) {
    const std::string part = part_name(name, i);
    add_node_reading(nxgraph, part,
                     irgraph::slice_record(value, {static_cast<std::int64_t>(axis)}, {i},
                                           {i + 1}, output_shape),
                     {value});
  }
}

}  // namespace bryndal
