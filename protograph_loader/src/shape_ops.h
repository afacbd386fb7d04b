#pragma once

// Helpers the shape, layout, reduction and recurrent handlers share: the
// values of constant operands, folding from a producer's full shape, the
// quantisation hand-over and the slice record with its four-dimension form.

#include <cstddef>
#include <optional>
#include <string>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal::protograph {

// The integers of the constant operand at `position`; a value error naming
// the node and `what` when the operand's value is only known at run time.
Ints constant_operand_ints(const ProtographLoader& loader, const onnx::NodeProto& node,
                           std::size_t position, const std::string& what);

// Axes counted from the end made positive, sorted; a value error naming
// `where` for an axis outside the rank or listed twice.
Ints distinct_axes(const Ints& axes, std::int64_t rank, const std::string& where,
                   const std::string& name);

// 0, 1, ..., count - 1.
Ints axis_range(std::int64_t count);

// Axes a handler works out in the model's shape, given in the shape the
// producer is stored in: one held under the four-dimension limit lacks the
// leading 1, so its axes count one lower. An axis on that 1 is `dropped`.
Ints stored_axes(const NodeAttributes& producer, const Ints& axes, bool& dropped);

// The producer's constant value in its full shape (a constant held under the
// four-dimension limit keeps the shortened one), or nothing.
std::optional<Tensor> full_value(const NodeAttributes& producer);

// Copies the producer's quantisation to `record`. A per-channel axis is
// given in the new node's full shape by `axis_of` (the new position of a
// producer axis, or nothing when that axis is gone, which drops the
// quantisation) and is stored in `record`'s own shape. One scale holds
// along any axis: its axis is only a label (QuantizeLinear's default 1 is
// one a flatten may merge), so it is handed over whatever becomes of it.
template <class AxisMap>
void hand_over_quantisation(const NodeAttributes& producer, NodeAttributes& record,
                            AxisMap axis_of);

// A graph input of five dimensions keeps its declared shape, while a slice
// or a concatenation of it counts its bounds or its axis in the four
// dimensions left once the leading 1 is dropped. Such a reader names what
// this gives: a reshape of the input to that form, made once per input, or
// the node `name` itself when it is no such input. A transpose may drop
// another extent of 1 (`unit_axis`) where the leading extent is larger: the
// same elements in the same order.
std::string four_dimensional_form(ProtographLoader& loader, const std::string& name,
                                  std::int64_t unit_axis = 0);

// A `slice` node over the producer's full shape, keys in the order the
// slice writer reads them; five-dimensional results with a leading 1 keep
// their full lists under `base_*` keys. The node folds when the producer is
// constant.
struct SliceBounds {
  Ints axes;
  Ints begin;
  Ints end;
  std::optional<Ints> strides;
  Ints output_shape;
};
// The slice reads a five-dimensional graph input in its four-dimensional
// form.
void add_slice_node(ProtographLoader& loader, const std::string& name,
                    const std::string& input_name, const NodeAttributes& producer,
                    const SliceBounds& bounds);

// A `reshape` node `name` of the producer to `shape`, with the producer's
// quantisation (its axis moved by `axis_of`, as hand_over_quantisation
// takes it) and its folded value, under the four-dimension limit.
template <class AxisMap>
void add_reshape_node(ProtographLoader& loader, const std::string& name,
                      const std::string& input_name, const NodeAttributes& producer,
                      const Ints& shape, AxisMap axis_of);

// --- template definitions ---------------------------------------------------

template <class AxisMap>
void hand_over_quantisation(const NodeAttributes& producer, NodeAttributes& record,
                            AxisMap axis_of) {
  // A float producer's quantisation (a dequantise node's) is that of its
  // input: the values handed on are real ones.
  if (!is_integer(producer.datatype()) || !producer.has("quant_scale") ||
      !producer.has("zero_point"))
    return;
  const Value& axis = producer.at("quant_axis");
  Value moved = axis;
  if (const auto* given = std::get_if<std::int64_t>(&axis)) {
    // Stored axes count in `output_shape`; a shortened shape lacks the
    // leading 1 of the full one.
    const std::int64_t lift = producer.has("base_shape") ? 1 : 0;
    const std::optional<std::int64_t> full = axis_of(*given + lift);
    const auto* scale = std::get_if<Tensor>(&producer.at("quant_scale"));
    if (!full && scale && scale->size() <= 1) {
      moved = std::int64_t{0};
    } else {
      if (!full) return;
      const std::int64_t lower = record.has("base_shape") ? 1 : 0;
      moved = *full - lower;
    }
  }
  record.set("quant_scale", producer.at("quant_scale"));
  record.set("zero_point", producer.at("zero_point"));
  record.set("quant_axis", moved);
}

template <class AxisMap>
void add_reshape_node(ProtographLoader& loader, const std::string& name,
                      const std::string& input_name, const NodeAttributes& producer,
                      const Ints& shape, AxisMap axis_of) {
  const std::optional<Tensor> value = full_value(producer);
  add_node_reading(loader.nxgraph, name, {{"op", text(ops::kReshape)},
                                          {"input", NodeRef{input_name}},
                                          {"datatype", producer.datatype()},
                                          {"format", text("none")},
                                          {"output_shape", shape}}, {input_name});
  loader.apply_rank_limit(name);
  NodeAttributes& record = loader.nxgraph.node(name);
  hand_over_quantisation(producer, record, axis_of);
  if (value) record.set("np_tensor", value->reshape(record.output_shape()));
}

}  // namespace bryndal::protograph
