#pragma once

// What the quantised-operator handlers share: reading scales and zero points
// from the constants that hold them, and placing a tensor's quantisation on
// the node that produces it.
//
// A tensor has one quantisation however many operators read it. The first
// reader places it; a later reader must state the same scale, zero point
// and axis, or the import ends: keeping either set would give the other
// readers wrong values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "loader_support.h"

namespace bryndal::protograph {

// A tensor's scale, zero point and the axis the scales run along.
struct TensorQuant {
  Tensor scale;
  Tensor zero_point;
  std::int64_t axis = 0;

  bool per_tensor() const { return scale.size() <= 1; }
};

// "scale [0.1], zero point [0]", with the axis where there are several
// scales.
std::string quant_text(const TensorQuant& quant);

// The one scale and zero point of a quantisation that gives every entry the
// same ones (a single scale, or one listed per entry along an axis), or
// nothing.
std::optional<std::pair<double, std::int64_t>> uniform_values(const TensorQuant& quant);

// Whether the two give every entry the same scale and zero point: equal
// uniform values, or equal stored values along the same axis. NaN equals
// no scale, itself included, so a comparison would take one NaN scale for
// two quantisations: require_finite_scales comes first.
bool same_quant(const TensorQuant& a, const TensorQuant& b);

// A NaN or infinite scale is refused with the export's line, naming `node`.
void require_finite_scales(const TensorQuant& quant, const std::string& node);

// A scale of 0 (any entry) is a value error at `where` naming the scale
// input `scale_name`: a layer of the file reads a quantisation only at a
// positive scale, while ONNX reads every value stored at scale 0 as 0.
void require_nonzero_scales(const Tensor& scale, const std::string& where,
                            const std::string& scale_name, const std::string& node);

// The quantisation a record carries: a scale and a zero point as Tensors,
// with its axis (0 when it states none).
std::optional<TensorQuant> held_quant(const NodeAttributes& record);

// The quantisation of a node of quantised integers, for an operator whose
// output is some of its input's bytes as they are (a Relu, a max pool) and
// so holds the same quantisation. Nothing for a float node, or for one
// whose quantisation no reader has placed yet.
std::optional<TensorQuant> integer_quant(const NodeAttributes& record);

// The value of the scale or zero-point input at `position`: the constant its
// producer holds. `role` ("x_scale") names it in the error for a value that
// is computed at run time.
const Tensor& stored_parameter(const ProtographLoader& loader, const onnx::NodeProto& node,
                               std::size_t position, const char* role);

// A scale or zero point as the one-dimensional list quantisation keeps: a
// scalar parameter (rank 0) becomes one entry.
Tensor as_vector(const Tensor& parameter);

// The scale and zero point at the two positions, with `axis`. Scales must
// be real and the zero point must have one integer entry per scale; a value
// error naming the node otherwise. An operator whose zero point is optional
// gives `omitted_zero`, the element type of the zeros it means by leaving
// it out.
TensorQuant read_quant(const ProtographLoader& loader, const onnx::NodeProto& node,
                       std::size_t scale_position, std::size_t zero_position,
                       std::int64_t axis = 0, std::optional<DType> omitted_zero = std::nullopt);

// Where the quantisation of `producer` would clash with the one a reader
// states: the check place_input_quant makes, without writing.
void check_input_quant(const ProtographLoader& loader, const std::string& where,
                       const std::string& producer, const TensorQuant& quant);

// Checks one quantisation against the shape of the tensor it describes:
// per-channel scales need an axis inside the shape and one scale per entry
// along it (an extent not known yet is not checked).
void check_quant_fits(const TensorQuant& quant, const Ints& shape, const std::string& tensor,
                      const std::string& where);

// Scale 1 and zero point 0 in the element type `type`: stored integers read
// as the values they are (the ones an Expand multiplies by).
TensorQuant unit_quant(DType type);

// The least and the largest real value a quantised tensor can hold, over
// all its channels, computed in float32 as DequantizeLinear computes them:
// a clip bound beyond them clips nothing. Nothing for a stored type wider
// than 16 bits.
std::optional<std::pair<float, float>> quantised_range(const TensorQuant& quant);

// Writes the three keys onto a record.
void set_quant(NodeAttributes& record, const TensorQuant& quant);

// A Relu of stored integers keeps them at or above 0, a relu of the real
// values only at zero point 0: any other is a value error at `where` (the
// Relu's label) naming its input.
void require_relu_zero_point_0(const std::string& where, const std::string& relu,
                               const std::string& input, const TensorQuant& quant);

// ONNX computes the element-wise operators (Abs, Neg, Max, Min, Clip, ...)
// on the stored integers of an integer tensor as they are, while a layer of
// a quantised tensor computes on the real values the integers stand for (an
// Abs or Neg of int8 wraps -128 onto itself; the layer would saturate it; a
// Clip to [0, 6] keeps 0 to 6 steps, a relu6 layer 0 to 6 in real values):
// the two agree on no useful set of inputs, so an integer input at
// `position` is a value error naming the node.
void refuse_integer_input(const ProtographLoader& loader, const onnx::NodeProto& node,
                          std::size_t position);

// Where the entries along `axis` of a tensor of shape `from` lie once it is
// reshaped to `to`: the axis of `to` of the same extent with as many
// elements before it. Nothing when the reshape splits or merges that axis.
// An open extent (-1) only matches an open one.
std::optional<std::int64_t> reshaped_axis(const Ints& from, const Ints& to, std::int64_t axis);

// The axis `axis` of `reader`'s stored shape counted in the stored shape of
// `source`, a value it reads element by element: a graph input of five
// extents keeps them all, while a reader of it holds its value under the
// four-dimension limit without the leading 1, so the input's axes count one
// higher.
std::int64_t source_axis(const NodeAttributes& source, const NodeAttributes& reader,
                         std::int64_t axis);

// Gives `name`, a node of stored integers that holds no quantisation, the
// one its bytes are read with, and hands it back through the nodes whose
// bytes those are (Relu, MaxPool, Slice, Pad, reshape, transposes, Concat;
// under one scale also ReduceMax, ReduceMin, Resize and Expand, whose
// ones then hold unit_quant) to the graph input or
// constant they start from: the file reads a tensor under the quantisation
// its producer holds. Scales along an axis go back along the axis that
// carries those entries; where no axis of a producer carries them as they
// are (a reshape that merges it, a slice or concatenation along it, a
// reduction), the model is refused naming the node, since the file could
// only read the bytes under other values, unless those scales are one
// scale and zero point listed per entry, which go back listed once. A Relu
// at a zero point other than 0 is refused as above; `source_label` begins
// both labels.
void hold_stored_quant(ModelGraph& graph, const std::string& name, const TensorQuant& quant,
                       const std::string& source_label);

// Places the quantisation of the tensor that `producer` makes, as a reader
// at `where` states it. A producer without one takes it, one scale handed
// back as hold_stored_quant does; one that has a different one is a value
// error naming both.
void place_input_quant(ProtographLoader& loader, const std::string& where,
                       const std::string& producer, const TensorQuant& quant);

// The bias of a quantised product: scale = input scale x weight scale, entry
// by entry (a single scale scales every entry of the other), zero points 0
// in the bias's own element type, along axis `axis`.
TensorQuant bias_quant(const Tensor& input_scale, const Tensor& weight_scale, DType bias_type,
                       std::int64_t axis, const std::string& where);

// The bias node a new quantised node may quantise: `bias` itself while
// nothing reads it yet, else a copy of its record under the first free name
// bias_1, bias_2, ..., so that each reader's scales stay its own.
std::string unshared_bias(ProtographLoader& loader, const std::string& bias);

}  // namespace bryndal::protograph
