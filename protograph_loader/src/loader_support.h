#pragma once

// Helpers shared by the loader's stages and its operator handlers. Only the
// loader's own sources include this header, so the generated ONNX classes
// stay out of every other unit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/binary_shape.h"
#include "bryndal/checked_size.h"
#include "bryndal/error.h"
#include "bryndal/output_lines.h"
#include "bryndal/protograph_loader.h"
#include "onnx/onnx_pb.h"

namespace bryndal::protograph {

// A text value for a record (a plain literal would become a bool).
inline Value text(std::string_view value) { return Value(std::string(value)); }

// The layout tag of a pooling or batch normalisation reading `producer`:
// ONNX reads the producer's axis 1 as the channels whatever order the model
// holds it in, so a channels-last tensor of the model's own is read as
// channels first all the same.
Value channels_first_reading(const NodeAttributes& producer);

// The node's `op`, or empty when the record has none.
std::string_view op_of(const NodeAttributes& record);

// The shape a handler derives from a producer: its full `base_shape` when
// the four-dimension limit shortened it, else its `output_shape`.
const Ints& full_shape(const NodeAttributes& record);

// A node that keeps its producer's stored shape keeps its full one too, so
// that later handlers count axes in the model's shape.
void keep_full_shape(const NodeAttributes& producer, NodeAttributes& record);

// The record of a constant node holding `value`, in its type and shape.
NodeAttributes folded_constant_record(const Tensor& value);

// The record of a constant of one value, of element type `type` and the
// shape `shape`: [1], or [] beside a value of rank 0, which it keeps so.
NodeAttributes one_value_constant(float value, DType type, const Ints& shape = {1});
// The shape of such a constant beside a value of the shape `value`.
inline Ints rank_zero_like(const Ints& value) { return value.empty() ? Ints{} : Ints{1}; }

// How a line names a node: "Resize node 'rz'" by its own name, with its
// first output where that differs ("Resize node 'rz' (output 'y')"); a node
// without a name, by its first output.
std::string node_text(const onnx::NodeProto& node);

// Attribute reads. Attributes are visited in stored order and the last one
// of a name wins, as the model's own readers do.
const onnx::AttributeProto* find_attribute(const onnx::NodeProto& node, std::string_view name);
std::int64_t int_attribute(const onnx::NodeProto& node, std::string_view name,
                           std::int64_t fallback);
float float_attribute(const onnx::NodeProto& node, std::string_view name, float fallback);
std::string string_attribute(const onnx::NodeProto& node, std::string_view name,
                             std::string fallback);
std::optional<Ints> ints_attribute(const onnx::NodeProto& node, std::string_view name);
// An attribute that ONNX defines as 0 or 1 (a reduction's keepdims):
// `fallback` when absent; any other value has no meaning, and is a value
// error naming `where` and the attribute.
bool flag_attribute(const onnx::NodeProto& node, std::string_view name, bool fallback,
                    const std::string& where);

// An axis counted from the end when negative, checked against the rank; a
// value error naming `where` when it lies outside [-rank, rank).
std::int64_t normalise_axis(std::int64_t axis, std::int64_t rank, const std::string& where);

// The elements of a constant integer vector (a shape, pads or axes input).
Ints integer_values(const Tensor& tensor, const std::string& where);

// The shape of a matrix product as ONNX defines it: a one-dimensional
// operand is taken as a row (A) or a column (B) and that axis is dropped
// again; the leading (batch) axes broadcast.
Ints matmul_shape(const ProtographLoader& loader, Ints a, Ints b, const std::string& where);

// A node that keeps its producer's stored shape keeps its full one too, so
// that later handlers count axes in the model's shape.
void keep_full_shape(const NodeAttributes& producer, NodeAttributes& record);

// Refuses, naming the node, an operator that its handler lowers to layers
// of real numbers (their constants and intermediate values are float32)
// when its input `x` holds another element type.
void require_float32(const ProtographLoader& loader, const onnx::NodeProto& node,
                     const NodeAttributes& x);

// The value of the one-input function `op_type` (Neg, Abs, Sqrt,
// Reciprocal, Exp, Log, Sin or Cos) of a constant, in its element type;
// nothing for another operator, a value computed at run time, stored
// integers of a quantisation, whose numbers are not the model's, or
// integers of a function ONNX defines on floats only.
std::optional<Tensor> folded_function(const NodeAttributes& x, std::string_view op_type);

// Whether the node holds a constant whose every value is `wanted`.
bool holds_only(const NodeAttributes& record, double wanted);

// The constant of ones an Expand is lowered to when `mul` is that product
// (the Expand's output times them): made under the Expand's name with
// "_bd_ones" (numbered when the model held that name) and holding ones, as a
// tensor of the model that bears such a name need not. Nothing otherwise.
std::optional<std::string> expand_ones(const ModelGraph& graph, const NodeAttributes& mul);

// The one value every element of a constant holds, or nothing (computed at
// run time, empty, or several values).
std::optional<double> single_value(const NodeAttributes& record);

// The broadcast of the full shapes of every input of the node; a value
// error naming the node when they do not broadcast.
Ints broadcast_of_inputs(const ProtographLoader& loader, const onnx::NodeProto& node);

// Turns a node whose value the import already folded (it holds `np_tensor`)
// into a `constant`: it keeps its value, element type, shape and
// quantisation, and no longer reads its operands.
void settle_as_constant(ModelGraph& graph, const std::string& name);

}  // namespace bryndal::protograph
