#pragma once

// Steps shared by the slicing, splitting and packing handlers, over those of
// the layout family. Every handler reads and checks all it needs first and
// only then adds its nodes, so a refused operator leaves the graph and
// tensor_map as they were.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ops_layout.h"

namespace bryndal::flatgraph::slicing {

using layout::OutputTensor;

// Every output of the operator, in order; a value error naming the operator
// when it has none, when one already has a node, or when two are one tensor.
std::vector<OutputTensor> outputs_of(const FlatgraphLoader& loader, const tflite::Operator& op);

// The input's static shape. A dimension the model leaves unknown cannot bound
// a slice, so it is a value error naming the operator.
const Ints& known_shape(const FlatgraphLoader& loader, const tflite::Operator& op,
                        const std::string& name, const NodeAttributes& input);

// The shape input `position` stands for. The importer holds a scalar
// constant as a one-element vector, so a [1] whose tensor is a scalar in the
// model (an empty shape, or a constant's absent one) counts as a scalar; a
// tensor the model gives as [1] is a vector.
Ints declared_operand_shape(const FlatgraphLoader& loader, const tflite::Operator& op,
                            std::size_t position, const NodeAttributes& record);

// The first entry of an integer parameter operand (an axis), which a scalar
// constant holds as a one-element vector.
std::int64_t first_integer(const FlatgraphLoader& loader, const tflite::Operator& op,
                           const std::string& name, std::size_t position, std::string_view role);

// A block of the input: per axis a start, an exclusive stop and a positive
// step, all within the axis, so that `shape` is exactly what a fold holds.
struct SliceBounds {
  Ints begin;
  Ints end;
  Ints strides;
  Ints shape;
};

// The whole input: starts 0, stops the dimensions, steps 1.
SliceBounds whole_input(const Ints& shape);
// Piece [start, start + size) of axis `axis`, whole along every other axis.
SliceBounds piece_along(const Ints& shape, std::size_t axis, std::int64_t start, std::int64_t size);

// [0, 1, ..., rank - 1].
Ints all_axes(std::size_t rank);

// A `slice` record: `strides` only where the operator has steps of its own.
NodeAttributes slice_record(const std::string& input, const SliceBounds& bounds, bool strided,
                            DType datatype);
// A `reshape` record with `format` "none".
NodeAttributes reshape_record(const std::string& input, DType datatype, Ints shape);

// The input's stored value when the node may hold it folded: the input is a
// constant quantised as the node's output (or neither is). Otherwise null,
// and the node stays an operation on the constant.
const Tensor* foldable_value(const NodeAttributes& input, const NodeAttributes& record);

// The block of a stored value, in the value's own element type.
Tensor slice_value(const Tensor& value, const SliceBounds& bounds);

// Refuses turning round `axes` of a value of `shape` when that takes more
// slices of one than the importer makes.
void bound_reversal(const FlatgraphLoader& loader, const tflite::Operator& op,
                    const std::string& name, const Ints& shape, const Ints& axes);

// Each of `axes` of the value `x` of `shape` cut into its slices of one and
// joined in the other order, every node typed and quantised as `stored`;
// the last join is the node `name`, or a reshape to the same shape when no
// axis has more than one slice. The other nodes take free names made from
// `name`.
void lower_reverse(ModelGraph& graph, const std::string& name, const std::string& x,
                   const Ints& shape, const Ints& axes, const NodeAttributes& stored,
                   const NameReserved& reserved);

// A name for a node the handler adds beside those it names after tensors.
std::string helper_name(const FlatgraphLoader& loader, const std::string& base,
                        std::set<std::string>& planned);

// What a refusal says when the operator uses a form the importer does not
// convert; an unsupported error naming the operator and the node.
[[noreturn]] void refuse_form(const FlatgraphLoader& loader, const tflite::Operator& op,
                              const std::string& name, const std::string& form);

}  // namespace bryndal::flatgraph::slicing
