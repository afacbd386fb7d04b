// The steps the slicing, splitting and packing handlers share.

#include <algorithm>

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "ops_slice.h"

namespace bryndal::flatgraph::slicing {

using layout::refuse;

std::vector<OutputTensor> outputs_of(const FlatgraphLoader& loader, const tflite::Operator& op) {
  const std::size_t count = loader.output_count(op);
  // With no output there is no tensor name to report, so the error carries the operator's label in
  // both places.
  if (count == 0)
    raise_value_error(loader.operator_label(op) + ": it has no outputs", loader.operator_label(op));
  std::vector<OutputTensor> outputs;
  for (std::size_t k = 0; k < count; ++k) {
    OutputTensor output = layout::output_of(loader, op, k);
    // The handlers add their nodes only after this returns, so a tensor listed twice has no node
    // yet on either pass. Comparing each name with the earlier ones is what catches it.
    for (const OutputTensor& earlier : outputs) {
      if (earlier.name == output.name)
        refuse(loader, op, output.name, "it writes one tensor as two of its outputs");
    }
    outputs.push_back(std::move(output));
  }
  return outputs;
}

const Ints& known_shape(const FlatgraphLoader& loader, const tflite::Operator& op,
                        const std::string& name, const NodeAttributes& input) {
  const Ints& shape = input.output_shape();
  // Only negative dimensions are refused. A zero extent passes, and so does a scalar's empty
  // shape.
  if (std::any_of(shape.begin(), shape.end(), [](std::int64_t dim) { return dim < 0; })) {
    refuse(loader, op, name,
           "its input's shape " + shape_to_string(shape) +
               " holds a dimension that is only known when the model runs");
  }
  return shape;
}

// PACK depends on this distinction: two scalars held as [1] count as shape [], so packing them on
// axis 0 gives [2], where two real [1] vectors give [2, 1].
Ints declared_operand_shape(const FlatgraphLoader& loader, const tflite::Operator& op,
                            std::size_t position, const NodeAttributes& record) {
  const Ints& shape = record.output_shape();
  // Only a recorded [1] is ambiguous; any other shape is returned without asking the model.
  if (shape != Ints{1}) return shape;
  const auto* stored = loader.tensor_at(loader.input_tensor(op, position)).shape();
  if (stored) return stored->size() == 0 ? Ints{} : shape;
  // A stored constant given no shape at all is a scalar to TensorFlow Lite
  // too (its converter writes the scalars of a 16x8 file so). The shape of
  // a tensor an operator computes is the one the importer computed.
  const bool stored_constant = op_of(record) == ops::kConstant && record.has("np_tensor");
  return stored_constant ? Ints{} : shape;
}

std::int64_t first_integer(const FlatgraphLoader& loader, const tflite::Operator& op,
                           const std::string& name, std::size_t position, std::string_view role) {
  const Ints values = layout::integer_operand(loader, op, name, position, role);
  // This check must come before front(), which is undefined on an empty vector. Entries after the
  // first are ignored, so [2, 5] yields 2.
  if (values.empty())
    refuse(loader, op, name, "its " + std::string(role) + " constant holds no value");
  return values.front();
}

SliceBounds whole_input(const Ints& shape) {
  return SliceBounds{Ints(shape.size(), 0), shape, Ints(shape.size(), 1), shape};
}

// Nothing is checked here: the caller must keep `axis` below the rank and start + size within the
// dimension. For shape [4, 6], axis 1, start 2 and size 3, begin is [0, 2], end [4, 5] and shape
// [4, 3].
SliceBounds piece_along(const Ints& shape, std::size_t axis, std::int64_t start,
                        std::int64_t size) {
  SliceBounds bounds = whole_input(shape);
  bounds.begin[axis] = start;
  bounds.end[axis] = start + size;
  bounds.shape[axis] = size;
  return bounds;
}

Ints all_axes(std::size_t rank) {
  Ints axes(rank);
  for (std::size_t i = 0; i < rank; ++i) axes[i] = static_cast<std::int64_t>(i);
  return axes;
}

NodeAttributes slice_record(const std::string& input, const SliceBounds& bounds, bool strided,
                            DType datatype) {
  // Every axis is listed, even one taken whole, so `axes`, `begin` and `end` keep one entry per
  // dimension.
  NodeAttributes record{{"op", std::string(ops::kSlice)},
                        {"input", NodeRef{input}},
                        {"axes", all_axes(bounds.shape.size())},
                        {"begin", bounds.begin},
                        {"end", bounds.end}};
  // Pass `strided` as false only when all steps are 1; otherwise the steps are lost and the
  // recorded shape no longer matches begin and end.
  if (strided) record.set("strides", bounds.strides);
  record.set("datatype", datatype);
  record.set("output_shape", bounds.shape);
  return record;
}

// No quantisation is set here. EXPAND_DIMS copies it onto the record afterwards, and must do so
// before asking foldable_value.
NodeAttributes reshape_record(const std::string& input, DType datatype, Ints shape) {
  return {{"op", std::string(ops::kReshape)},
          {"input", NodeRef{input}},
          {"datatype", datatype},
          {"format", std::string("none")},
          {"output_shape", std::move(shape)}};
}

// `record` must already carry the output's quantisation, since it is compared here. The result
// points at the tensor found in `input` rather than at a copy, so use it while that record is
// still in place.
const Tensor* foldable_value(const NodeAttributes& input, const NodeAttributes& record) {
  const Value* value = input.find("np_tensor");
  const Tensor* stored = value ? std::get_if<Tensor>(value) : nullptr;
  // The bounds were worked out on the recorded shape, so they fit only a
  // value of that shape; and the fold keeps the stored values as they are,
  // which stand for the output's only when both are quantised alike.
  if (!stored || Ints(stored->shape()) != input.output_shape() ||
      !layout::same_quantization(input, record))
    return nullptr;
  return stored;
}

// `bounds.shape` is not consulted, so it must already agree with the rest: begin 1, end 6 and step
// 2 take entries 1, 3 and 5, an extent of 3.
Tensor slice_value(const Tensor& value, const SliceBounds& bounds) {
  std::vector<SliceSpec> specs;
  for (std::size_t i = 0; i < bounds.begin.size(); ++i)
    specs.push_back(SliceSpec{bounds.begin[i], bounds.end[i], bounds.strides[i]});
  return value.slice(specs);
}

void bound_reversal(const FlatgraphLoader& loader, const tflite::Operator& op,
                    const std::string& name, const Ints& shape, const Ints& axes) {
  // One node a slice: an extent is a number in a shape, free to set, so the
  // slices are bounded rather than left to fill the memory.
  constexpr std::int64_t kMostSlices = std::int64_t{1} << 16;
  std::int64_t slices = 0;
  // The extents add up rather than multiply, because lower_reverse joins one axis before cutting
  // the next: [3, 4] turned on both axes takes 3 + 4 = 7 slices.
  for (const std::int64_t axis : axes) slices += shape[static_cast<std::size_t>(axis)];
  // Exactly 65536 slices are still accepted. lower_reverse has no limit of its own, so this has to
  // run before it.
  if (slices > kMostSlices)
    refuse(loader, op, name,
           "turning round " + std::to_string(slices) + " slices of " + shape_to_string(shape) +
               " is more than the " + std::to_string(kMostSlices) + " the importer makes");
}

// `axes` must be non-negative and distinct, as an axis listed twice would be turned back again.
// `current` carries the value from one axis to the next: it starts as `x` and then names the
// latest join.
void lower_reverse(ModelGraph& graph, const std::string& name, const std::string& x,
                   const Ints& shape, const Ints& axes, const NodeAttributes& stored,
                   const NameReserved& reserved) {
  LoweringSteps steps(graph, name, std::nullopt, reserved);
  const auto typed = [&](NodeAttributes record) {
    record.update(stored);
    // Slices bring their own smaller shape and keep it; joins and the reshape have none and take
    // the whole shape. An output_shape inside `stored` would defeat this test.
    if (!record.has("output_shape")) record.set("output_shape", shape);
    return record;
  };
  Ints turned;
  // Reversing an extent of 0 or 1 changes nothing, so such axes get no nodes.
  for (const std::int64_t axis : axes)
    if (shape[static_cast<std::size_t>(axis)] > 1) turned.push_back(axis);
  std::string current = x;
  for (std::size_t k = 0; k < turned.size(); ++k) {
    const auto axis = static_cast<std::size_t>(turned[k]);
    const std::string tag = "_bd_reverse_" + std::to_string(axis);
    NodeRefs parts;
    std::vector<std::string> names;
    // Counting down is what reverses the axis: an extent of 3 gives the pieces starting at 2, 1
    // and 0, which the concat joins in that order. `names` and `parts` grow together, so the nodes
    // the join reads match its values.
    for (std::int64_t i = shape[axis] - 1; i >= 0; --i) {
      const NodeAttributes slice = typed(slice_record(
          current, piece_along(shape, axis, i, 1), false, stored.datatype()));
      names.push_back(steps.node(tag + "_" + std::to_string(i), slice, {current}));
      parts.push_back(NodeRef{names.back()});
    }
    // Only the join of the last turned axis takes the output's name; an earlier one is a helper
    // that the next axis slices.
    current = steps.node(k + 1 == turned.size() ? "" : tag,
                         typed({{"op", std::string(ops::kConcat)},
                                {"values", parts},
                                {"axis", static_cast<std::int64_t>(axis)},
                                {"activation", std::string(ops::kNoActivation)}}),
                         names);
  }
  // The output still needs a node of its own when nothing is turned, as for shape [1, 5] on axis
  // 0.
  if (turned.empty())
    steps.node("", typed({{"op", std::string(ops::kReshape)}, {"input", NodeRef{x}}}), {x});
}


std::string helper_name(const FlatgraphLoader& loader, const std::string& base,
                        std::set<std::string>& planned) {
  std::string name = free_node_name(loader, base, planned);
  // Handlers choose names before adding nodes, so the graph alone cannot show that a name is
  // taken. Recording it here keeps a second call with the same base from getting it again.
  planned.insert(name);
  return name;
}

// `form` is the subject of the message, so word it as a noun phrase: "a negative step" reads "a
// negative step is not supported".
void refuse_form(const FlatgraphLoader& loader, const tflite::Operator& op, const std::string& name,
                 const std::string& form) {
  throw Error(ErrorKind::unsupported,
              layout::node_label(loader, op, name) + ": " + form + " is not supported", name);
}

}  // namespace bryndal::flatgraph::slicing
