// Each refusal the README quotes is the line a conversion of a small model
// with that construct prints: the README's "What it does not do" names, per
// kind of model or option, the words of the line, and each quote is checked
// against a conversion through the host (exit 1, no file, one line).
// The ONNX ones are in readme_refusals_onnx_test.cpp, those of a model's
// values, of options and of names in readme_refusals_options_test.cpp, and
// TensorFlow Lite's operand types, quantisations and rescales its kernels
// compute otherwise in readme_refusals_pairings_test.cpp.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/readme_refusals.h"
#include "ir/ir_graph.pb.h"

namespace bryndal::host_test {
namespace readme_refusals {

// Builds small TensorFlow Lite models in memory, each around a construct the converter refuses,
// and checks that the README quotes the refusal as printed. A builder function adds tensors first,
// since operators name them by index, then one operator, then marks the output and wraps the
// result with tflite_model. Two helpers, this one and add_of_constant, return the open
// TfliteBuilder so that their callers choose or alter the odd part. The functions share no state:
// each call starts a fresh builder. The test at the end pairs quoted texts with these functions,
// merges in the pairing refusals, and hands the whole list to expect_refusals.
TfliteBuilder padded(const Quant& quant, std::optional<std::pair<std::int8_t, Quant>> fill) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, quant);
  // One row per dimension, [before, after]: height and width gain 1 on both sides, so 4 becomes 1
  // + 4 + 1 = 6, the extents y declares. Batch and channels get none.
  const int p =
      b.add_constant("p", Tensor::from_vector<std::int32_t>({0, 0, 1, 1, 1, 1, 0, 0}, {4, 2}));
  const int y = b.add_tensor("y", {1, 6, 6, 2}, TensorType::INT8, quant);
  // The fill decides the operator: PADV2 takes it as a third operand with a quantisation of its
  // own, while PAD has no such operand and pads with the real value 0.
  if (fill) {
    const int v =
        b.add_constant("v", Tensor::from_vector<std::int8_t>({fill->first}, {1}), fill->second);
    b.add_operator(BuiltinOperator::PADV2, {x, p, v}, {y});
  } else {
    b.add_operator(BuiltinOperator::PAD, {x, p}, {y});
  }
  b.mark_output(y);
  return b;
}

// Four scales named along a dimension the input lacks, and two dimensions
// of four: no one dimension the scales can run along.
RefusedModel scales_along_no_one_dimension() {
  TfliteBuilder b;
  // The third member of Quant is the dimension the scales run along. 7 is past the last dimension
  // of a rank 4 input, and the expected line quotes both that axis and the shape. Dimensions 1 and
  // 2 both have extent 4, so the count of scales does not settle the dimension either.
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8,
                            Quant{{1.0f, 2.0f, 3.0f, 4.0f}, {0, 0, 0, 0}, 7});
  const int y = b.add_tensor("y", {1, 4, 4, 2}, TensorType::INT8, Quant{{0.5f}, {0}, 0});
  b.add_operator(BuiltinOperator::AVERAGE_POOL_2D, {x}, {y},
                 testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

// A pool whose padding code is 2, which the schema does not define.
RefusedModel pool_of_padding_code_2() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2});
  const int y = b.add_tensor("y", {1, 2, 2, 2});
  // The cast is needed because the enumeration has no name for 2. The other options are
  // consistent: a 2 by 2 window at stride 2 takes 4 by 4 to the 2 by 2 that y declares.
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {y},
                 testkit::pool2d_options(static_cast<tflite::Padding>(2), 2, 2, 2, 2));
  b.mark_output(y);
  return tflite_model(b);
}

// Both channels share the scale 0.1, so just the zero points differ. A real 0 is stored as -128 in
// channel 0 and as -40 in channel 1, so no single stored value can fill the border of both.
RefusedModel pad_of_channel_zero_points() {
  return tflite_model(padded(Quant{{0.1f, 0.1f}, {-128, -40}, 3}, std::nullopt));
}

// The fill byte 0 under zero point 0 is the real value 0. Read under the output's zero point -128
// the same byte would be 0.1 * (0 + 128) = 12.8, so the byte cannot be taken over as it stands.
RefusedModel padv2_fill_quantised_otherwise() {
  return tflite_model(padded(Quant{{0.1f}, {-128}}, std::pair{std::int8_t{0}, Quant{{0.1f}, {0}}}));
}

// The operator reads two constants, and x is declared as an input that nothing consumes. The value
// 2.0 is float32 while y is int8: under y's scale and zero point it would be stored as 2.0 / 0.5 -
// 40 = -36.
RefusedModel float_fill_of_quantised_output() {
  TfliteBuilder b;
  b.add_input("x", {1, 4});
  const int dims = b.add_constant("dims", Tensor::from_vector<std::int32_t>({1, 4}, {2}));
  const int value = b.add_constant("value", Tensor::from_vector<float>({2.0f}, {1}));
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{0.5f}, {-40}});
  b.add_operator(BuiltinOperator::FILL, {dims, value}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel sparse_constant() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 8});
  // The stored values only: fewer than the shape has elements.
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<float>(5, 1.0f)), {2, 1, 1, 8},
                               TensorType::FLOAT32);
  // The parameters are left empty: their presence on the tensor is what marks it as sparse. The
  // index w is cast because the builder hands out int and the vector is indexed by size_t.
  b.model().subgraphs[0]->tensors[static_cast<std::size_t>(w)]->sparsity =
      std::make_unique<tflite::SparsityParametersT>();
  const int y = b.add_tensor("y", {1, 4, 4, 2});
  // The index -1 stands for an optional operand left out, here the bias.
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

// x [1, 4] + w, a float32 constant [1, 4] -> y.
TfliteBuilder add_of_constant(int& w) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  // Hands the tensor's index back through the reference, so that a caller can reach the tensor in
  // subgraph 0 and change it before the model is wrapped. Whatever the caller's variable held
  // before is overwritten.
  w = b.add_constant("w", Tensor::from_vector<float>({1, 2, 3, 4}, {1, 4}));
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(BuiltinOperator::ADD, {x, w}, {y});
  b.mark_output(y);
  return b;
}

// The data is said to lie after the flatbuffer, at an offset past the end
// of the file.
RefusedModel buffer_past_the_end() {
  int w = 0;
  TfliteBuilder b = add_of_constant(w);
  tflite::ModelT& model = b.model();
  // Two lookups: the tensor holds the index of its buffer, and the bytes belong to the model's
  // list of buffers and not to the tensor.
  tflite::BufferT& buffer =
      *model.buffers[model.subgraphs[0]->tensors[static_cast<std::size_t>(w)]->buffer];
  // The inline bytes are removed so that the offset and size are the sole account of where the
  // data lies. The size, 16, is right for four floats of 4 bytes, which leaves the offset as the
  // odd part.
  buffer.data.clear();
  buffer.offset = 4096;
  buffer.size = 16;
  return tflite_model(b);
}

// Scales of blocks of two elements, which no layer can store.
RefusedModel blockwise_quantised_constant() {
  int w = 0;
  TfliteBuilder b = add_of_constant(w);
  tflite::BlockwiseQuantizationT blocks;
  // In the schema the scales and zero points of blockwise quantisation are tensor indices, not
  // values, and -1 means there are no zero points. With block_size 2 the four elements in a row of
  // w fall into two blocks.
  blocks.scales = 0;
  blocks.zero_points = -1;
  blocks.block_size = 2;
  auto quant = std::make_unique<tflite::QuantizationParametersT>();
  // The details field is a union, and Set stores the table together with its type tag. The
  // ordinary scale and zero point lists stay empty, so the blocks are the only quantisation w
  // carries.
  quant->details.Set(std::move(blocks));
  b.model().subgraphs[0]->tensors[static_cast<std::size_t>(w)]->quantization = std::move(quant);
  return tflite_model(b);
}

// x [1, 4, 4] sliced with the strides given and the ellipsis mask.
RefusedModel strided_slice(std::vector<std::int32_t> strides, int ellipsis_mask) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4});
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, 0, 0}, {3}));
  const int end = b.add_constant("end", Tensor::from_vector<std::int32_t>({1, 4, 4}, {3}));
  // The shape {3} is fixed, so callers must pass exactly three strides, one for each dimension of
  // x.
  const int stride = b.add_constant("strides", Tensor::from_vector<std::int32_t>(strides, {3}));
  const int y = b.add_tensor("y", {1, 4, 4});
  // Bit i of the mask makes entry i an ellipsis. The test passes 3, bits 0 and 1, which asks for
  // two ellipses in one slice.
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, stride}, {y},
                 testkit::options_of<tflite::StridedSliceOptionsT>(
                     [&](auto& o) { o.ellipsis_mask = ellipsis_mask; }));
  b.mark_output(y);
  return tflite_model(b);
}

// An input open in its height and width is taken at its stored extents, 1,
// where the pool's window does not fit.
RefusedModel open_extents_taken_as_stored() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 1, 1, 2});
  // A -1 in the signature marks an extent as open, while the shape itself must still hold a
  // number, here 1.
  b.set_shape_signature(x, {1, -1, -1, 2});
  const int y = b.add_tensor("y", {1, 1, 1, 2});
  b.set_shape_signature(y, {1, -1, -1, 2});
  // The strides are 1 and the window is 2 by 2 without padding. Over a stored extent of 1 that
  // leaves 1 - 2 + 1 = 0 positions, hence the refusal that the window is larger than the padded
  // input.
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {y},
                 testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 2, 2));
  b.mark_output(y);
  return tflite_model(b);
}

// The operator is the parameter, and the rest is the plainest model for it: one input, an output
// of the same shape and no options. The test uses it for two operators that share one refusal
// text.
RefusedModel unwritten_output(BuiltinOperator op) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(op, {x}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel cast_to_int32() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  // The output type is the one thing set here. x keeps the builder's default type, so the cast is
  // from that to int32.
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT32);
  b.add_operator(BuiltinOperator::CAST, {x}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// x + x with the fused activation `code`.
RefusedModel add_with_activation(tflite::ActivationFunctionType code) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int y = b.add_tensor("y", {1, 4});
  // Both operands are the same tensor, so the sum needs neither a second input nor a constant, and
  // the activation code is the one unusual thing in the model.
  b.add_operator(BuiltinOperator::ADD, {x, x}, {y},
                 testkit::options_of<tflite::AddOptionsT>(
                     [&](auto& o) { o.fused_activation_function = code; }));
  b.mark_output(y);
  return tflite_model(b);
}

// x [1, 4, 4, 2] and a constant of one value, `type` throughout.
RefusedModel with_bound(BuiltinOperator op, TensorType type, float bound,
                        std::optional<Quant> out_quant) {
  TfliteBuilder b;
  const bool quantised = type != TensorType::FLOAT32;
  const std::optional<Quant> quant =
      quantised ? std::optional<Quant>(Quant{{0.1f}, {0}}) : std::nullopt;
  const int x = b.add_input("x", {1, 4, 4, 2}, type, quant);
  // A stored zero is two bytes wide for int16 and one byte for the 8-bit types. The byte is the
  // same for int8 and uint8, so one vector serves both.
  const std::vector<std::uint8_t> stored_zero =
      type == TensorType::INT16 ? testkit::raw_bytes(std::vector<std::int16_t>{0})
                                : testkit::raw_bytes(std::vector<std::int8_t>{0});
  // The argument bound is used for float32 alone. A quantised constant is stored as 0 under zero
  // point 0, which is the real value 0 whatever bound says.
  const int k = quantised ? b.add_constant("k", stored_zero, {1}, type, quant)
                          : b.add_constant("k", Tensor::from_vector<float>({bound}, {1}));
  // Without out_quant the output takes the quantisation of x and k, so all three agree. For
  // float32 that is no quantisation.
  const int y = b.add_tensor("y", {1, 4, 4, 2}, type, out_quant ? out_quant : quant);
  b.add_operator(op, {x, k}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// A MAXIMUM of two int8 tensors, one stored otherwise than the output.
RefusedModel maximum_of_another_scale() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4}, TensorType::INT8, Quant{{0.5f}, {0}});
  const int z = b.add_input("z", {1, 4}, TensorType::INT8, Quant{{0.25f}, {0}});
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{0.5f}, {0}});
  // Stored bytes of different scales cannot be compared directly: 3 in x is 1.5 and 4 in z is 1.0,
  // so the larger byte belongs to the smaller value.
  b.add_operator(BuiltinOperator::MAXIMUM, {x, z}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// A constant 0 stored as -128 under zero point -128, beside data whose 0 is
// stored as 0.
RefusedModel zero_quantised_otherwise() {
  TfliteBuilder b;
  const Quant quant{{0.1f}, {0}};
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, quant);
  // Raw bytes carry the stored -128 with its own quantisation, 0.1 * (-128 + 128) = 0. Read under
  // the zero point of x it would be -12.8, so the byte cannot stand beside the data unchanged.
  const int k = b.add_constant("k", testkit::raw_bytes(std::vector<std::int8_t>{-128}), {1},
                               TensorType::INT8, Quant{{0.1f}, {-128}});
  const int y = b.add_tensor("y", {1, 4, 4, 2}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::MAXIMUM, {x, k}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// A BIDIRECTIONAL_SEQUENCE_RNN of `steps` of two features into two units a
// direction, of `type` values, with an auxiliary input where asked.
RefusedModel sequence_rnn(int steps, TensorType type, bool auxiliary) {
  TfliteBuilder b;
  // The quantisation covers x and y. The weights and biases added below are float32 whatever type
  // is asked for.
  const std::optional<Quant> quant =
      type == TensorType::FLOAT32 ? std::nullopt : std::optional<Quant>(Quant{{0.1f}, {0}});
  const int x = b.add_input("x", {1, steps, 2}, type, quant);
  std::vector<std::int32_t> inputs{x};
  // The operator finds its operands by position, so this order must hold: for each direction the
  // input weights, recurrent weights, bias and state, with forward before backward.
  for (const char* tag : {"fw", "bw"}) {
    const std::string name(tag);
    inputs.push_back(b.add_constant(name + "_w", Tensor::full(DType::float32, {2, 2}, 0.5)));
    inputs.push_back(b.add_constant(name + "_r", Tensor::full(DType::float32, {2, 2}, 0.25)));
    inputs.push_back(b.add_constant(name + "_b", Tensor::zeros(DType::float32, {2})));
    inputs.push_back(b.add_tensor(name + "_state", {1, 2}));
    // The state has no constant data and is not a model input. Marking it as variable tells the
    // runtime that it is memory kept by the operator.
    b.model().subgraphs[0]->tensors[inputs.back()]->is_variable = true;
  }
  // The last three positions are the auxiliary input and its forward and backward weights. With
  // the one x, eight per direction pair and these three, the operator has 12 operands. The
  // auxiliary input reuses x, and its weights are left out in either case.
  inputs.insert(inputs.end(), {auxiliary ? x : -1, -1, -1});
  const int y = b.add_tensor("y", {1, steps, 4}, type, quant);
  b.add_operator(BuiltinOperator::BIDIRECTIONAL_SEQUENCE_RNN, inputs, {y},
                 testkit::options_of<tflite::BidirectionalSequenceRNNOptionsT>([](auto& o) {
                   o.fused_activation_function = tflite::ActivationFunctionType::TANH;
                   // Merging joins both directions along the last dimension: 2 + 2 units give the
                   // 4 features of y, and the operator then has a single output.
                   o.merge_outputs = true;
                 }));
  b.mark_output(y);
  return tflite_model(b);
}

// A clamp to [-1, 1] of int32 sums, which have no quantisation.
RefusedModel int32_add_clamped_to_one() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4}, TensorType::INT32);
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT32);
  // Without a scale the bounds apply to the integers themselves: an input of 3 sums to 6 and would
  // be clamped to 1.
  b.add_operator(BuiltinOperator::ADD, {x, x}, {y},
                 testkit::options_of<tflite::AddOptionsT>([&](auto& o) {
                   o.fused_activation_function = tflite::ActivationFunctionType::RELU_N1_TO_1;
                 }));
  b.mark_output(y);
  return tflite_model(b);
}

// A DEPTHWISE_CONV_2D from 2 input channels to `outputs`, its stored depth
// multiplier `multiplier`.
RefusedModel depthwise_of(std::int32_t outputs, int multiplier) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2});
  const int w = b.add_constant("w", Tensor::full(DType::float32, {1, 1, 1, outputs}, 0.5));
  const int y = b.add_tensor("y", {1, 4, 4, outputs});
  // The multiplier implied by the shapes is outputs / 2. The test passes 3 outputs, which 2 does
  // not divide, and 4 outputs with a stored multiplier of 1, where the shapes say 2. These meet
  // two different refusals.
  b.add_operator(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, -1}, {y},
                 testkit::depthwise_conv2d_options(tflite::Padding::SAME, 1, 1, multiplier));
  b.mark_output(y);
  return tflite_model(b);
}

// An int16 DEPTHWISE_CONV_2D of 2 to 4 channels whose stored multiplier is
// `multiplier`.
RefusedModel int16_depthwise_of(int multiplier) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT16, Quant{{0.5f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{1, 2, 3, 4}),
                               {1, 1, 1, 4}, TensorType::INT8,
                               Quant{{0.25f, 0.25f, 0.25f, 0.25f}, {0, 0, 0, 0}, 3});
  const int y = b.add_tensor("y", {1, 4, 4, 4}, TensorType::INT16, Quant{{0.5f}, {0}});
  // The shapes give 4 / 2 = 2 as the multiplier. The test stores 0 and 3, neither of which agrees
  // with them.
  b.add_operator(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, -1}, {y},
                 testkit::depthwise_conv2d_options(tflite::Padding::SAME, 1, 1, multiplier));
  b.mark_output(y);
  return tflite_model(b);
}

// A version-8 STRIDED_SLICE whose end counts from a begin that is masked.
RefusedModel offset_beside_begin_mask() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4});
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, 1, 0}, {3}));
  const int end = b.add_constant("end", Tensor::from_vector<std::int32_t>({1, 2, 4}, {3}));
  const int stride = b.add_constant("strides", Tensor::from_vector<std::int32_t>({1, 1, 1}, {3}));
  const int y = b.add_tensor("y", {1, 2, 4});
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, stride}, {y},
                 testkit::options_of<tflite::StridedSliceOptionsT>([&](auto& o) {
                   // Bit 1 masks the begin of axis 1, stored as 1. With offset set, end 2 is a
                   // length counted from the begin, so it means 1 + 2 = 3 from the stored begin
                   // but 0 + 2 = 2 from the masked one.
                   o.begin_mask = 2;
                   o.offset = true;
                 }),
                 8);
  b.mark_output(y);
  return tflite_model(b);
}

// x[:, 1:2:-1] with the axis shrunk: TensorFlow Lite's kernels write
// nothing of it.
RefusedModel backwards_on_a_shrunk_axis() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4});
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, 1, 0}, {3}));
  const int end = b.add_constant("end", Tensor::from_vector<std::int32_t>({1, 2, 4}, {3}));
  const int stride = b.add_constant("strides", Tensor::from_vector<std::int32_t>({1, -1, 1}, {3}));
  const int y = b.add_tensor("y", {1, 4});
  // Bit 1 drops axis 1 from the output, which is why y is [1, 4]. A step of -1 from 1 moves away
  // from the end 2, so the range holds no element although the shrunk axis calls for one.
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, stride}, {y},
                 testkit::options_of<tflite::StridedSliceOptionsT>(
                     [&](auto& o) { o.shrink_axis_mask = 2; }));
  b.mark_output(y);
  return tflite_model(b);
}

// A version-8 STRIDED_SLICE whose end counts from its begin backwards.
RefusedModel offset_beside_negative_stride() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4});
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, 3, 0}, {3}));
  const int end = b.add_constant("end", Tensor::from_vector<std::int32_t>({1, -2, 4}, {3}));
  const int stride = b.add_constant("strides", Tensor::from_vector<std::int32_t>({1, -1, 1}, {3}));
  const int y = b.add_tensor("y", {1, 2, 4});
  // On axis 1 the end is 3 + (-2) = 1, so stepping by -1 from row 3 takes rows 3 and 2, the two
  // rows y declares.
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, stride}, {y},
                 testkit::options_of<tflite::StridedSliceOptionsT>([&](auto& o) { o.offset = true; }),
                 8);
  b.mark_output(y);
  return tflite_model(b);
}

// Two entries describe three axes. Mask 1 makes entry 0 the ellipsis, which covers 3 - 1 = 2 axes,
// so entry 1 falls on axis 2. Its offset end is 1 + 2 = 3, giving elements 1 and 2 and the output
// [1, 4, 2].
RefusedModel ellipsis_beside_offset() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4});
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, 1}, {2}));
  const int end = b.add_constant("end", Tensor::from_vector<std::int32_t>({0, 2}, {2}));
  const int stride = b.add_constant("strides", Tensor::from_vector<std::int32_t>({1, 1}, {2}));
  const int y = b.add_tensor("y", {1, 4, 2});
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, stride}, {y},
                 testkit::options_of<tflite::StridedSliceOptionsT>([&](auto& o) {
                   o.ellipsis_mask = 1;
                   o.offset = true;
                 }),
                 8);
  b.mark_output(y);
  return tflite_model(b);
}

// Three entries beside the ellipsis for an input of rank 3.
// x [1, 4, 4] -> SLICE from [0, -2, 0], which TensorFlow Lite's built-in
// kernels read before the input's first row.
RefusedModel slice_of_negative_begin() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4});
  // Counted from the end, -2 would be row 2 of 4, and a size of 2 would take rows 2 and 3. Taken
  // as it stands, it starts two rows ahead of the data.
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, -2, 0}, {3}));
  const int size = b.add_constant("size", Tensor::from_vector<std::int32_t>({1, 2, 4}, {3}));
  const int y = b.add_tensor("y", {1, 2, 4});
  b.add_operator(BuiltinOperator::SLICE, {x, begin, size}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// Mask 2 makes entry 1 of four the ellipsis. The other three entries already use up the three axes
// of x, so the ellipsis covers 3 - 3 = 0 of them.
RefusedModel ellipsis_for_no_axis() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4});
  // The shape {4} is fixed, so each list must have four values, including a placeholder at the
  // ellipsis entry.
  const auto entries = [&](const char* name, std::vector<std::int32_t> values) {
    return b.add_constant(name, Tensor::from_vector<std::int32_t>(std::move(values), {4}));
  };
  const int begin = entries("begin", {0, 0, 0, 0});
  const int end = entries("end", {1, 0, 4, 4});
  const int stride = entries("strides", {1, 1, 1, 1});
  const int y = b.add_tensor("y", {1, 4, 4});
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, stride}, {y},
                 testkit::options_of<tflite::StridedSliceOptionsT>(
                     [&](auto& o) { o.ellipsis_mask = 2; }));
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel resize_to_no_rows() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 1});
  // The size is [height, width], so the height is 0 and the width keeps its 4. y declares the same
  // empty height.
  const int size = b.add_constant("size", Tensor::from_vector<std::int32_t>({0, 4}, {2}));
  const int y = b.add_tensor("y", {1, 0, 4, 1});
  b.add_operator(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, {x, size}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel int16_resize_off_the_grid() {
  TfliteBuilder b;
  const Quant q{{0.5f}, {0}};
  const int x = b.add_input("x", {1, 3, 3, 1}, TensorType::INT16, q);
  const int size = b.add_constant("size", Tensor::from_vector<std::int32_t>({7, 7}, {2}));
  const int y = b.add_tensor("y", {1, 7, 7, 1}, TensorType::INT16, q);
  // The ratio 3 / 7 is 438.86 / 1024, not a whole number of 1024ths. With half pixel centres,
  // output sample 1 belongs at 1.5 * 3 / 7 - 0.5 = 0.14286 pixel, or 146.29 / 1024. Placed at 146
  // it is off by 0.29 / 1024 = 0.00028 pixel, the figure in the quoted line. Changing either
  // extent changes that text.
  b.add_operator(BuiltinOperator::RESIZE_BILINEAR, {x, size}, {y},
                 testkit::options_of<tflite::ResizeBilinearOptionsT>(
                     [](auto& o) { o.half_pixel_centers = true; }));
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel int8_softmax_of_beta() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4}, TensorType::INT8, Quant{{0.1f}, {0}});
  // Scale 1/256 with zero point -128 is the usual int8 softmax output, spanning 0 to 255/256, so
  // beta is what stands out.
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{1.0f / 256}, {-128}});
  b.add_operator(BuiltinOperator::SOFTMAX, {x}, {y},
                 testkit::options_of<tflite::SoftmaxOptionsT>([](auto& o) { o.beta = 0.5f; }));
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel fill_quantised_otherwise() {
  TfliteBuilder b;
  b.add_input("x", {1, 4});
  const int dims = b.add_constant("dims", Tensor::from_vector<std::int32_t>({1, 4}, {2}));
  // The stored 10 is the real value 5.0 here, but under y's zero point the same byte would be 0.5
  // * (10 + 40) = 25. As with the float fill, x is an input that the operator does not read.
  const int value =
      b.add_constant("value", Tensor::from_vector<std::int8_t>({10}, {1}), Quant{{0.5f}, {0}});
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{0.5f}, {-40}});
  b.add_operator(BuiltinOperator::FILL, {dims, value}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

// Each text the README quotes for a refusal is part of the one line that
// the conversion of a model with that construct prints, in README order.
TEST_F(ReadmeLines, RefusalsQuotedAreTheLinesTheirConversionsPrint) {
  const auto at = [this](const std::string& name) { return path(name); };
  // The call is qualified because the plain name run inside the lambda would mean the variable
  // being declared, not the member function.
  const auto run = [this](const std::string& arguments) { return HostTest::run(arguments); };
  // Each entry pairs a fragment of the printed line with one or more functions that build a model
  // for it. Functions that take arguments are wrapped in lambdas, since the entries hold callables
  // without any. A fragment shared by several models must leave out what differs between them,
  // such as the operator's name.
  std::vector<Refusal> refusals{
      {"is neither SAME (0) nor VALID (1)", {pool_of_padding_code_2}},
      {"4 per-channel quantisation scales along axis 7, but its shape is [1, 4, 4, 2]",
       {scales_along_no_one_dimension}},
      {"differ between channels", {pad_of_channel_zero_points}},
      {"the fill must be quantised like the output",
       {padv2_fill_quantised_otherwise, fill_quantised_otherwise}},
      {"its fill value is float32 but its quantised output", {float_fill_of_quantised_output}},
      {"sparse tensors are not supported", {sparse_constant}},
      {"blockwise quantisation is not supported", {blockwise_quantised_constant}},
      {"past the end of the model", {buffer_past_the_end}},
      {"then leaves the output unwritten", {backwards_on_a_shrunk_axis}},
      {"an offset end beside a negative stride", {offset_beside_negative_stride}},
      {"an offset end beside a begin mask", {offset_beside_begin_mask}},
      {"beside offset ends", {ellipsis_beside_offset}},
      {"of more than one bit", {[] { return strided_slice({1, 1, 1}, 3); }}},
      {"stands for no axis", {ellipsis_for_no_axis}},
      {"read a negative begin as it stands, before the start of the input",
       {slice_of_negative_begin}},
      {"is not positive", {resize_to_no_rows}},
      {"kernel places samples on 1/1024ths of a pixel, up to 0.00028 pixel from where the model "
       "file's resize places them, which moves the result by up to 37 int16 steps",
       {int16_resize_off_the_grid}},
      {"is larger than the padded input", {open_extents_taken_as_stored}},
      {"has no layer writer",
       {[] { return unwritten_output(BuiltinOperator::FLOOR); },
        [] { return unwritten_output(BuiltinOperator::L2_NORMALIZATION); }}},
      {"cast has no layer", {cast_to_int32}},
      {"TensorFlow Lite does not apply the fused activation",
       {[] { return add_with_activation(tflite::ActivationFunctionType::TANH); }}},
      {"no layer clamps to [-1, 1]", {int32_add_clamped_to_one}},
      {"improper depth multiplier", {[] { return depthwise_of(3, 1); }}},
      {"kernels then compute different values", {[] { return depthwise_of(4, 1); }}},
      {"int16 kernels compute by the stored multiplier",
       {[] { return int16_depthwise_of(0); }, [] { return int16_depthwise_of(3); }}},
      {"the softmax layer has no beta", {int8_softmax_of_beta}},
      {"is not supported in its quantised form",
       {[] { return with_bound(BuiltinOperator::POW, TensorType::INT8, 0); },
        [] { return with_bound(BuiltinOperator::MAXIMUM, TensorType::INT16, 0); },
        [] { return sequence_rnn(3, TensorType::INT8, false); }}},
      {"is not supported; only that of",
       {[] { return with_bound(BuiltinOperator::MINIMUM, TensorType::INT8, 0); },
        [] { return with_bound(BuiltinOperator::MINIMUM, TensorType::UINT8, 0); }}},
      {"is not supported unless both are quantised like the output",
       {maximum_of_another_scale}},
      {"so the constant must be quantised like the input", {zero_quantised_otherwise}},
  };
  // The operand types, quantisations and rescales the kernels compute
  // otherwise stand in readme_refusals_pairings_test.cpp, in README order.
  for (Refusal& refusal : tflite_pairing_refusals()) refusals.push_back(std::move(refusal));
  // These follow the pairing refusals to keep README order, so they are added after the loop and
  // not in the first list. The first needs a long sequence, 6554 steps; the second uses 3, so that
  // the auxiliary input is what it is refused for.
  refusals.insert(refusals.end(), {
      {"steps the importer unrolls",
       {[] { return sequence_rnn(6554, TensorType::FLOAT32, false); }}},
      {"an auxiliary input", {[] { return sequence_rnn(3, TensorType::FLOAT32, true); }}},
  });
  expect_refusals("tflite", refusals, at, run);
}

}  // namespace readme_refusals
}  // namespace bryndal::host_test
