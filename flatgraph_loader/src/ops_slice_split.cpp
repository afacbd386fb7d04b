// SPLIT, SPLIT_V and UNPACK: one `slice` node per output, consecutive pieces
// along one axis; an unpack piece is followed by a `reshape` that drops the
// axis. The number of pieces is the operator's number of outputs, never the
// count its options store.

#include <optional>

#include "ops_slice.h"

namespace bryndal {
namespace {

using namespace flatgraph::slicing;
using flatgraph::layout::checked_axis;
using flatgraph::layout::integer_operand;
using flatgraph::layout::refuse;

constexpr std::size_t kSplitAxisInput = 0;
constexpr std::size_t kSplitDataInput = 1;
constexpr std::size_t kSplitVDataInput = 0;
constexpr std::size_t kSplitVSizesInput = 1;
constexpr std::size_t kSplitVAxisInput = 2;
constexpr std::size_t kUnpackDataInput = 0;

// Equal pieces: the axis must hold a whole number of them.
std::int64_t equal_piece_size(const FlatgraphLoader& loader, const tflite::Operator& op,
                              std::int64_t dim, std::size_t pieces) {
  const auto count = static_cast<std::int64_t>(pieces);
  if (dim % count != 0)
    raise_value_error("Cannot split node into equal segments.", loader.operator_label(op));
  return dim / count;
}

// The piece sizes of a SPLIT_V, with its one -1 worked out. The pieces must
// tile the axis: sizes that overrun it or leave part of it over are no split
// the runtime would make.
Ints split_sizes(const FlatgraphLoader& loader, const tflite::Operator& op, const std::string& name,
                 Ints sizes, std::int64_t dim, std::size_t pieces) {
  if (sizes.size() < pieces) {
    refuse(loader, op, name,
           "it has " + std::to_string(pieces) + " outputs but " + std::to_string(sizes.size()) +
               " split sizes");
  }
  std::optional<std::size_t> inferred;
  std::int64_t known = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == -1) {
      if (inferred) refuse(loader, op, name, "more than one of its split sizes is -1");
      inferred = i;
    } else if (sizes[i] < 0) {
      refuse(loader, op, name, "its split size " + std::to_string(sizes[i]) + " is negative");
    } else {
      const std::string label = flatgraph::layout::node_label(loader, op, name);
      known = checked_sum(known, sizes[i], "the sum of its split sizes", SizeSite{label, name});
    }
  }
  if (inferred && known <= dim) sizes[*inferred] = dim - known;
  if ((inferred && known > dim) || (!inferred && known != dim)) {
    refuse(loader, op, name,
           "its split sizes " + shape_to_string(sizes) + " do not add up to the axis's " +
               std::to_string(dim));
  }
  return sizes;
}

// One slice node per output, the pieces laid end to end along the axis.
void add_pieces(FlatgraphLoader& loader, const std::vector<OutputTensor>& outputs,
                const std::string& input_name, const Ints& shape, std::size_t axis,
                const Ints& sizes) {
  const NodeAttributes& input = loader.nxgraph.node(input_name);
  std::int64_t start = 0;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const OutputTensor& output = outputs[k];
    const SliceBounds bounds = piece_along(shape, axis, start, sizes[k]);
    start += sizes[k];
    NodeAttributes record = slice_record(input_name, bounds, false, output.datatype);
    loader.copy_quantization(output.index, record);
    if (const Tensor* value = foldable_value(input, record))
      record.set("np_tensor", slice_value(*value, bounds));
    add_node_reading(loader.nxgraph, output.name, record, {input_name});
    loader.tensor_map[output.index] = output.name;
  }
}

}  // namespace

void FlatgraphLoader::import_SPLIT(const tflite::Operator& op) {
  const std::vector<OutputTensor> outputs = outputs_of(*this, op);
  const std::string& first = outputs.front().name;
  const std::int64_t axis_entry = first_integer(*this, op, first, kSplitAxisInput, "axis");
  const std::string& input_name = input_node(op, kSplitDataInput);
  const Ints& shape = known_shape(*this, op, first, nxgraph.node(input_name));
  const auto axis = static_cast<std::size_t>(checked_axis(
      *this, op, first, axis_entry, static_cast<std::int64_t>(shape.size()), "split axis"));
  const std::int64_t size = equal_piece_size(*this, op, shape[axis], outputs.size());
  add_pieces(*this, outputs, input_name, shape, axis, Ints(outputs.size(), size));
}

void FlatgraphLoader::import_SPLIT_V(const tflite::Operator& op) {
  const std::vector<OutputTensor> outputs = outputs_of(*this, op);
  const std::string& first = outputs.front().name;
  const std::string& input_name = input_node(op, kSplitVDataInput);
  const Ints given = integer_operand(*this, op, first, kSplitVSizesInput, "split sizes");
  const std::int64_t axis_entry = first_integer(*this, op, first, kSplitVAxisInput, "axis");
  const Ints& shape = known_shape(*this, op, first, nxgraph.node(input_name));
  const auto axis = static_cast<std::size_t>(checked_axis(
      *this, op, first, axis_entry, static_cast<std::int64_t>(shape.size()), "split axis"));
  const Ints sizes = split_sizes(*this, op, first, given, shape[axis], outputs.size());
  add_pieces(*this, outputs, input_name, shape, axis, sizes);
}

void FlatgraphLoader::import_UNPACK(const tflite::Operator& op) {
  const std::vector<OutputTensor> outputs = outputs_of(*this, op);
  const std::string& first = outputs.front().name;
  const std::string& input_name = input_node(op, kUnpackDataInput);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints& shape = known_shape(*this, op, first, input);
  const auto* options = flatgraph::layout::optional_options<tflite::UnpackOptions>(*this, op);
  const auto axis = static_cast<std::size_t>(
      checked_axis(*this, op, first, options ? options->axis() : 0,
                   static_cast<std::int64_t>(shape.size()), "unpack axis"));
  const std::int64_t size = equal_piece_size(*this, op, shape[axis], outputs.size());
  // Each output drops the axis, which holds only when every piece is one
  // entry long; longer pieces would leave more elements than the output has.
  if (size != 1) {
    refuse(*this, op, first,
           "it has " + std::to_string(outputs.size()) + " outputs for an axis of " +
               std::to_string(shape[axis]) + "; it needs one output per entry");
  }
  Ints dropped = shape;
  dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(axis));

  std::set<std::string> planned;
  std::vector<std::string> slice_names;
  for (const OutputTensor& output : outputs)
    slice_names.push_back(helper_name(*this, output.name + "_bd_slice", planned));

  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const OutputTensor& output = outputs[k];
    const SliceBounds bounds = piece_along(shape, axis, static_cast<std::int64_t>(k), 1);
    NodeAttributes slice = slice_record(input_name, bounds, false, output.datatype);
    copy_quantization(output.index, slice);
    NodeAttributes reshape = reshape_record(slice_names[k], output.datatype, dropped);
    copy_quantization(output.index, reshape);
    // The value goes on the node that stands for the output; cleaning then
    // leaves the slice leading nowhere, and pruning removes it.
    if (const Tensor* value = foldable_value(input, reshape))
      reshape.set("np_tensor", slice_value(*value, bounds).reshape(dropped));
    add_node_reading(nxgraph, slice_names[k], slice, {input_name});
    add_node_reading(nxgraph, output.name, reshape, {slice_names[k]});
    tensor_map[output.index] = output.name;
  }
}

}  // namespace bryndal
