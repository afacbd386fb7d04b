// Each refusal the README quotes is the line a conversion of a small model
// with that construct prints: the README's "What it does not do" names, per
// kind of model or option, the words of the line, and each quote is checked
// against a conversion through the host (exit 1, no file, one line).
// The ONNX ones are in readme_refusals_onnx_test.cpp, those of a model's
// values, of options and of names in readme_refusals_options_test.cpp.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/readme_refusals.h"
#include "ir/ir_graph.pb.h"

namespace bryndal::host_test {
namespace readme_refusals {

TfliteBuilder padded(const Quant& quant, std::optional<std::pair<std::int8_t, Quant>> fill) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, quant);
  const int p =
      b.add_constant("p", Tensor::from_vector<std::int32_t>({0, 0, 1, 1, 1, 1, 0, 0}, {4, 2}));
  const int y = b.add_tensor("y", {1, 6, 6, 2}, TensorType::INT8, quant);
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
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {y},
                 testkit::pool2d_options(static_cast<tflite::Padding>(2), 2, 2, 2, 2));
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel pad_of_channel_zero_points() {
  return tflite_model(padded(Quant{{0.1f, 0.1f}, {-128, -40}, 3}, std::nullopt));
}

RefusedModel padv2_fill_quantised_otherwise() {
  return tflite_model(padded(Quant{{0.1f}, {-128}}, std::pair{std::int8_t{0}, Quant{{0.1f}, {0}}}));
}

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
  b.model().subgraphs[0]->tensors[static_cast<std::size_t>(w)]->sparsity =
      std::make_unique<tflite::SparsityParametersT>();
  const int y = b.add_tensor("y", {1, 4, 4, 2});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

// x [1, 4] + w, a float32 constant [1, 4] -> y.
TfliteBuilder add_of_constant(int& w) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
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
  tflite::BufferT& buffer =
      *model.buffers[model.subgraphs[0]->tensors[static_cast<std::size_t>(w)]->buffer];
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
  blocks.scales = 0;
  blocks.zero_points = -1;
  blocks.block_size = 2;
  auto quant = std::make_unique<tflite::QuantizationParametersT>();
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
  const int stride = b.add_constant("strides", Tensor::from_vector<std::int32_t>(strides, {3}));
  const int y = b.add_tensor("y", {1, 4, 4});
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
  b.set_shape_signature(x, {1, -1, -1, 2});
  const int y = b.add_tensor("y", {1, 1, 1, 2});
  b.set_shape_signature(y, {1, -1, -1, 2});
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {y},
                 testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 2, 2));
  b.mark_output(y);
  return tflite_model(b);
}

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
  b.add_operator(BuiltinOperator::ADD, {x, x}, {y},
                 testkit::options_of<tflite::AddOptionsT>(
                     [&](auto& o) { o.fused_activation_function = code; }));
  b.mark_output(y);
  return tflite_model(b);
}

// An int8 AVERAGE_POOL_2D or RESHAPE whose output has twice its input's scale.
// x [1, 4, 4, 2] and a constant of one value, `type` throughout.
RefusedModel with_bound(BuiltinOperator op, TensorType type, float bound,
                        std::optional<Quant> out_quant = std::nullopt) {
  TfliteBuilder b;
  const bool quantised = type != TensorType::FLOAT32;
  const std::optional<Quant> quant =
      quantised ? std::optional<Quant>(Quant{{0.1f}, {0}}) : std::nullopt;
  const int x = b.add_input("x", {1, 4, 4, 2}, type, quant);
  const std::vector<std::uint8_t> stored_zero =
      type == TensorType::INT16 ? testkit::raw_bytes(std::vector<std::int16_t>{0})
                                : testkit::raw_bytes(std::vector<std::int8_t>{0});
  const int k = quantised ? b.add_constant("k", stored_zero, {1}, type, quant)
                          : b.add_constant("k", Tensor::from_vector<float>({bound}, {1}));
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
  const int k = b.add_constant("k", testkit::raw_bytes(std::vector<std::int8_t>{-128}), {1},
                               TensorType::INT8, Quant{{0.1f}, {-128}});
  const int y = b.add_tensor("y", {1, 4, 4, 2}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::MAXIMUM, {x, k}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel requantising(BuiltinOperator op) {
  if (op == BuiltinOperator::MAXIMUM)
    return with_bound(op, TensorType::INT8, 0, Quant{{0.2f}, {0}});
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, Quant{{0.1f}, {0}});
  const Quant doubled{{0.2f}, {0}};
  int y;
  if (op == BuiltinOperator::AVERAGE_POOL_2D) {
    y = b.add_tensor("y", {1, 2, 2, 2}, TensorType::INT8, doubled);
    b.add_operator(op, {x}, {y}, testkit::pool2d_options(tflite::Padding::VALID, 2, 2, 2, 2));
  } else {
    const int shape = b.add_constant("shape", Tensor::from_vector<std::int32_t>({1, 32}, {2}));
    y = b.add_tensor("y", {1, 32}, TensorType::INT8, doubled);
    b.add_operator(op, {x, shape}, {y});
  }
  b.mark_output(y);
  return tflite_model(b);
}

// An int8 reduction over axis 1 of [1, 4, 2] whose output has the
// quantisation `out` (the input's is 0.1, zero point -3).
RefusedModel quantised_reduction(BuiltinOperator op, const Quant& out) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 2}, TensorType::INT8, Quant{{0.1f}, {-3}});
  const int axes = b.add_constant("axes", Tensor::from_vector<std::int32_t>({1}, {1}));
  const int y = b.add_tensor("y", {1, 2}, TensorType::INT8, out);
  b.add_operator(op, {x, axes}, {y}, testkit::options_of<tflite::ReducerOptionsT>());
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel quantised_log_softmax() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8}, TensorType::INT8, Quant{{0.1f}, {0}});
  const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, Quant{{16.0f / 256}, {127}});
  b.add_operator(BuiltinOperator::LOG_SOFTMAX, {x}, {y},
                 testkit::options_of<tflite::LogSoftmaxOptionsT>());
  b.mark_output(y);
  return tflite_model(b);
}

// a [1, 4] OP b -> y, of the types and quantisations given.
RefusedModel quantised_binary(BuiltinOperator op, TensorType data, TensorType out,
                              const Quant& a_quant, const Quant& b_quant, const Quant& y_quant) {
  TfliteBuilder b;
  const int a = b.add_input("a", {1, 4}, data, a_quant);
  const int c = b.add_input("b", {1, 4}, data, b_quant);
  const int y = b.add_tensor("y", {1, 4}, out, y_quant);
  tflite::BuiltinOptionsUnion options = testkit::options_of<tflite::MulOptionsT>();
  if (op == BuiltinOperator::ADD) options = testkit::options_of<tflite::AddOptionsT>();
  if (op == BuiltinOperator::SUB) options = testkit::options_of<tflite::SubOptionsT>();
  b.add_operator(op, {a, c}, {y}, std::move(options));
  b.mark_output(y);
  return tflite_model(b);
}

// x [1, 8] -> OP -> y, of the types and quantisations given.
RefusedModel quantised_unary(BuiltinOperator op, TensorType data, TensorType out,
                             const Quant& x_quant, const Quant& y_quant) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8}, data, x_quant);
  const int y = b.add_tensor("y", {1, 8}, out, y_quant);
  tflite::BuiltinOptionsUnion options;
  if (op == BuiltinOperator::SOFTMAX)
    options = testkit::options_of<tflite::SoftmaxOptionsT>([](auto& o) { o.beta = 1.0f; });
  b.add_operator(op, {x}, {y}, std::move(options));
  b.mark_output(y);
  return tflite_model(b);
}

// int8 values into float32 ones: the int8 form computes the kernel's table
// between a dequantisation and a requantisation, which this one lacks.
RefusedModel quantised_gelu() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4}, TensorType::INT8, Quant{{0.1f}, {0}});
  const int y = b.add_tensor("y", {1, 4}, TensorType::FLOAT32);
  b.add_operator(BuiltinOperator::GELU, {x}, {y}, testkit::options_of<tflite::GeluOptionsT>());
  b.mark_output(y);
  return tflite_model(b);
}

// A BIDIRECTIONAL_SEQUENCE_RNN of `steps` of two features into two units a
// direction, of `type` values, with an auxiliary input where asked.
RefusedModel sequence_rnn(int steps, TensorType type, bool auxiliary) {
  TfliteBuilder b;
  const std::optional<Quant> quant =
      type == TensorType::FLOAT32 ? std::nullopt : std::optional<Quant>(Quant{{0.1f}, {0}});
  const int x = b.add_input("x", {1, steps, 2}, type, quant);
  std::vector<std::int32_t> inputs{x};
  for (const char* tag : {"fw", "bw"}) {
    const std::string name(tag);
    inputs.push_back(b.add_constant(name + "_w", Tensor::full(DType::float32, {2, 2}, 0.5)));
    inputs.push_back(b.add_constant(name + "_r", Tensor::full(DType::float32, {2, 2}, 0.25)));
    inputs.push_back(b.add_constant(name + "_b", Tensor::zeros(DType::float32, {2})));
    inputs.push_back(b.add_tensor(name + "_state", {1, 2}));
    b.model().subgraphs[0]->tensors[inputs.back()]->is_variable = true;
  }
  inputs.insert(inputs.end(), {auxiliary ? x : -1, -1, -1});
  const int y = b.add_tensor("y", {1, steps, 4}, type, quant);
  b.add_operator(BuiltinOperator::BIDIRECTIONAL_SEQUENCE_RNN, inputs, {y},
                 testkit::options_of<tflite::BidirectionalSequenceRNNOptionsT>([](auto& o) {
                   o.fused_activation_function = tflite::ActivationFunctionType::TANH;
                   o.merge_outputs = true;
                 }));
  b.mark_output(y);
  return tflite_model(b);
}

// An int8 CONV_2D of two channels, 1x1, with the filter, bias and output
// quantised as given and the fused activation `code`.
RefusedModel int8_conv(const Quant& filter, const Quant& bias, const Quant& output,
                       tflite::ActivationFunctionType code = tflite::ActivationFunctionType::NONE) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4}),
                               {2, 1, 1, 2}, TensorType::INT8, filter);
  const int b_index = b.add_constant("b", testkit::raw_bytes(std::vector<std::int32_t>{8, 8}),
                                     {2}, TensorType::INT32, bias);
  const int y = b.add_tensor("y", {1, 4, 4, 2}, TensorType::INT8, output);
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, b_index}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1, code));
  b.mark_output(y);
  return tflite_model(b);
}

// Bias scale twice input scale times filter scale.
RefusedModel conv_bias_of_another_scale() {
  return int8_conv(Quant{{0.5f}, {0}}, Quant{{0.5f}, {0}}, Quant{{0.5f}, {0}});
}

// A bias zero point of 5 on channel 1, which TensorFlow Lite's kernels never read.
RefusedModel conv_bias_zero_point() {
  return int8_conv(Quant{{0.5f}, {0}}, Quant{{0.25f, 0.25f}, {0, 5}}, Quant{{0.5f}, {0}});
}

// A filter zero point of 3.
RefusedModel conv_filter_zero_point() {
  return int8_conv(Quant{{0.5f}, {3}}, Quant{{0.25f}, {0}}, Quant{{0.5f}, {0}});
}

// Per-channel filter scales along the input channels.
RefusedModel conv_filter_scales_along_inputs() {
  return int8_conv(Quant{{0.5f, 0.25f}, {0, 0}, 3}, Quant{{0.25f, 0.125f}, {0, 0}},
                   Quant{{0.5f}, {0}});
}

// An int16 FULLY_CONNECTED into int8, which TensorFlow Lite's kernels
// accept and compute otherwise than the types define.
RefusedModel int16_dense_into_int8() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2}, TensorType::INT16, Quant{{0.001f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4}),
                               {2, 2}, TensorType::INT8, Quant{{0.25f}, {0}});
  const int y = b.add_tensor("y", {1, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y},
                 testkit::fully_connected_options());
  b.mark_output(y);
  return tflite_model(b);
}

// An int16 CONV_2D of filter scale 1e30 and a bias of zeros in other units.
RefusedModel int16_conv_of_filter_scale_1e30() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT16, Quant{{0.001f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4}),
                               {2, 1, 1, 2}, TensorType::INT8, Quant{{1e30f}, {0}});
  const int bias = b.add_constant("b", testkit::raw_bytes(std::vector<std::int64_t>{0, 0}), {2},
                                  TensorType::INT64, Quant{{0.00025f}, {0}});
  const int y = b.add_tensor("y", {1, 4, 4, 2}, TensorType::INT16, Quant{{0.001f}, {0}});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

// A uint8 CONV_2D whose scales' product is its output scale in float32 and
// just below it in double, of biases near 2^30.
RefusedModel uint8_conv_of_float32_rescale_of_one() {
  constexpr float kData = 0.6405921f;
  constexpr float kFilter = 0.27708885f;
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::UINT8, Quant{{kData}, {128}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::uint8_t>{3, 1, 2, 4}),
                               {2, 1, 1, 2}, TensorType::UINT8, Quant{{kFilter}, {0}});
  const int bias = b.add_constant(
      "b", testkit::raw_bytes(std::vector<std::int32_t>{1073741829, -1073741829}), {2},
      TensorType::INT32, Quant{{kData * kFilter}, {0}});
  const int y = b.add_tensor("y", {1, 4, 4, 2}, TensorType::UINT8, Quant{{kData * kFilter}, {0}});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

// An int8 CONV_2D of the same scales and a bias at int32's top, which the
// file's layers add 62 units higher.
RefusedModel int8_conv_of_bias_at_the_top() {
  constexpr float kData = 0.6405921f;
  constexpr float kFilter = 0.27708885f;
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, Quant{{kData}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4}),
                               {2, 1, 1, 2}, TensorType::INT8, Quant{{kFilter}, {0}});
  const int bias = b.add_constant(
      "b", testkit::raw_bytes(std::vector<std::int32_t>{2147483647, 0}), {2}, TensorType::INT32,
      Quant{{kData * kFilter}, {0}});
  const int y = b.add_tensor("y", {1, 4, 4, 2}, TensorType::INT8, Quant{{kData * kFilter}, {0}});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

// An int16 FULLY_CONNECTED without a bias at a rescale of 2^13.
RefusedModel int16_dense_of_rescale_2_to_13() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2}, TensorType::INT16, Quant{{0.001f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4}),
                               {2, 2}, TensorType::INT8, Quant{{0.25f}, {0}});
  const int y = b.add_tensor("y", {1, 2}, TensorType::INT16, Quant{{0.00025f / 8192}, {0}});
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y},
                 testkit::fully_connected_options());
  b.mark_output(y);
  return tflite_model(b);
}

// A SAME TRANSPOSE_CONV of 2 rows at stride 2 asked for 5.
RefusedModel transpose_conv_of_misfit_output() {
  TfliteBuilder b;
  const int shape = b.add_constant("shape", Tensor::from_vector<std::int32_t>({1, 5, 5, 1}, {4}));
  const int w = b.add_constant("w", Tensor::full(DType::float32, {1, 3, 3, 1}, 0.5));
  const int x = b.add_input("x", {1, 2, 2, 1});
  const int y = b.add_tensor("y", {1, 5, 5, 1});
  b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, w, x}, {y},
                 testkit::options_of<tflite::TransposeConvOptionsT>([](auto& o) {
                   o.padding = tflite::Padding::SAME;
                   o.stride_w = 2;
                   o.stride_h = 2;
                 }));
  b.mark_output(y);
  return tflite_model(b);
}

// A clamp to [-1, 1] of int32 sums, which have no quantisation.
RefusedModel int32_add_clamped_to_one() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4}, TensorType::INT32);
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT32);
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
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, stride}, {y},
                 testkit::options_of<tflite::StridedSliceOptionsT>([&](auto& o) { o.offset = true; }),
                 8);
  b.mark_output(y);
  return tflite_model(b);
}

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
  const int begin = b.add_constant("begin", Tensor::from_vector<std::int32_t>({0, -2, 0}, {3}));
  const int size = b.add_constant("size", Tensor::from_vector<std::int32_t>({1, 2, 4}, {3}));
  const int y = b.add_tensor("y", {1, 2, 4});
  b.add_operator(BuiltinOperator::SLICE, {x, begin, size}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel ellipsis_for_no_axis() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4});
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
  b.add_operator(BuiltinOperator::RESIZE_BILINEAR, {x, size}, {y},
                 testkit::options_of<tflite::ResizeBilinearOptionsT>(
                     [](auto& o) { o.half_pixel_centers = true; }));
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel int8_softmax_of_beta() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4}, TensorType::INT8, Quant{{0.1f}, {0}});
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{1.0f / 256}, {-128}});
  b.add_operator(BuiltinOperator::SOFTMAX, {x}, {y},
                 testkit::options_of<tflite::SoftmaxOptionsT>([](auto& o) { o.beta = 0.5f; }));
  b.mark_output(y);
  return tflite_model(b);
}

// int16 inputs joined under another scale than the second one's.
RefusedModel int16_concatenation_of_other_scales() {
  TfliteBuilder b;
  const int a = b.add_input("a", {1, 4}, TensorType::INT16, Quant{{0.001f}, {0}});
  const int c = b.add_input("c", {1, 4}, TensorType::INT16, Quant{{0.002f}, {0}});
  const int y = b.add_tensor("y", {1, 8}, TensorType::INT16, Quant{{0.001f}, {0}});
  b.add_operator(BuiltinOperator::CONCATENATION, {a, c}, {y},
                 testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 1; }));
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel fill_quantised_otherwise() {
  TfliteBuilder b;
  b.add_input("x", {1, 4});
  const int dims = b.add_constant("dims", Tensor::from_vector<std::int32_t>({1, 4}, {2}));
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
  const auto run = [this](const std::string& arguments) { return HostTest::run(arguments); };
  expect_refusals(
      "tflite",
      {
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
          {"computes on the stored values, so the output must be quantised like the input",
           {[] { return requantising(BuiltinOperator::AVERAGE_POOL_2D); },
            [] { return requantising(BuiltinOperator::RESHAPE); },
            [] { return requantising(BuiltinOperator::MAXIMUM); },
            int16_concatenation_of_other_scales}},
          {"adds the bias in those units, so its scale must be theirs",
           {conv_bias_of_another_scale}},
          {"adds the stored bias as it is, taking its zero point as 0", {conv_bias_zero_point}},
          {"takes an int8 filter's zero point as 0", {conv_filter_zero_point}},
          {"applies them along its output channels", {conv_filter_scales_along_inputs}},
          {"TensorFlow Lite's kernels do not pair these types", {int16_dense_into_int8}},
          {"past the 2^30 TensorFlow Lite's 8-bit kernels rescale by",
           {[] {
             return int8_conv(Quant{{1e30f}, {0}}, Quant{{5e29f}, {0}}, Quant{{0.5f}, {0}});
           }}},
          {"leave int32 shifted left by", {uint8_conv_of_float32_rescale_of_one}},
          {"past int32 otherwise than TensorFlow Lite's kernels, which add it as stored",
           {int8_conv_of_bias_at_the_top}},
          {"rescaled leave the int32 range", {int16_conv_of_filter_scale_1e30}},
          {"TensorFlow Lite's 16-bit kernels keep them in", {int16_dense_of_rescale_2_to_13}},
          {"pad it as for an input of", {transpose_conv_of_misfit_output}},
          {"its layers compute on float32 values", {quantised_gelu}},
          {"is not supported: its output is quantised",
           {[] { return quantised_reduction(BuiltinOperator::REDUCE_MAX, {{0.2f}, {0}}); },
            [] { return quantised_reduction(BuiltinOperator::REDUCE_MIN, {{0.2f}, {0}}); },
            [] { return quantised_reduction(BuiltinOperator::SUM, {{0.1f}, {-3}}); }}},
          {"requantises after every factor",
           {[] { return quantised_reduction(BuiltinOperator::REDUCE_PROD, {{0.2f}, {0}}); }}},
          {"form of LOG_SOFTMAX is not supported", {quantised_log_softmax}},
          {"TensorFlow Lite's kernels do not pair these types",
           {[] {
              return quantised_binary(BuiltinOperator::ADD, TensorType::UINT8, TensorType::INT8,
                                      {{0.05f}, {128}}, {{0.04f}, {100}}, {{0.1f}, {-5}});
            },
            [] {
              return quantised_unary(BuiltinOperator::NEG, TensorType::INT8, TensorType::INT8,
                                     {{0.05f}, {3}}, {{0.1f}, {-5}});
            }}},
          {"where TensorFlow Lite's 16-bit kernels wrap them",
           {[] {
             return quantised_binary(BuiltinOperator::MUL, TensorType::INT16, TensorType::INT16,
                                     {{1.0f / 256}, {0}}, {{1.0f / 256}, {0}},
                                     {{1.0f / 65536}, {0}});
           }}},
          {"TensorFlow Lite's built-in 8-bit kernels keep",
           {[] {
             return quantised_binary(BuiltinOperator::ADD, TensorType::INT8, TensorType::INT8,
                                     {{0.5f}, {0}}, {{0.25f}, {0}}, {{1.0f / 1024}, {0}});
           }}},
          {"where TensorFlow Lite's 8-bit kernels compute other values",
           {[] {
             return quantised_binary(BuiltinOperator::SUB, TensorType::INT8, TensorType::INT8,
                                     {{0.5f}, {0}}, {{0.25f}, {0}}, {{1.0f / 1048576}, {0}});
           }}},
          {"where TensorFlow Lite's two kernel sets compute different values",
           {[] {
             return quantised_unary(BuiltinOperator::SOFTMAX, TensorType::INT8, TensorType::INT16,
                                    {{0.05f}, {3}}, {{1.0f / 65536}, {-32768}});
           }}},
          {"compute different sums",
           {[] { return quantised_reduction(BuiltinOperator::SUM, {{0.4f}, {7}}); }}},
          {"store a softmax in steps of",
           {[] {
             return quantised_unary(BuiltinOperator::SOFTMAX, TensorType::UINT8, TensorType::UINT8,
                                    {{0.05f}, {128}}, {{0.1f}, {120}});
           }}},
          {"int16 kernels compute from zero point 0 into steps of 2^-15",
           {[] {
             return quantised_unary(BuiltinOperator::TANH, TensorType::INT16, TensorType::INT16,
                                    {{1e-4f}, {0}}, {{1.0f / 4096}, {0}});
           }}},
          {"steps the importer unrolls",
           {[] { return sequence_rnn(6554, TensorType::FLOAT32, false); }}},
          {"an auxiliary input", {[] { return sequence_rnn(3, TensorType::FLOAT32, true); }}},
      },
      at, run);
}

}  // namespace readme_refusals
}  // namespace bryndal::host_test
