// Whole conversions: fixture and real TensorFlow Lite models through the
// driver and the exporter, read back from the produced file.
// The quantisations they read at a scale of 0 or in a bias's other units
// are in quantisation_units_test.cpp.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/error_capture.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;

using Indices = std::vector<std::uint32_t>;

// x -> CONV_2D (relu6) -> c -> MAX_POOL_2D -> m -> AVERAGE_POOL_2D -> a
//   -> FULLY_CONNECTED (no bias) -> fc
TfliteBuilder classifier_builder() {
  // The sizes chain together: stride 2 takes 16 to 8, the first pooling 8 to 4 and the second 4 to
  // 2. The last map holds 2 * 2 * 8 = 32 values, which is the input size of the dense weights.
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 16, 16, 3});
  const int w = float_constant(b, "w", {8, 3, 3, 3});
  const int bias = float_constant(b, "b", {8});
  const int c = b.add_tensor("c", {1, 8, 8, 8});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {c},
                 testkit::conv2d_options(Padding::SAME, 2, 2, ActivationFunctionType::RELU6));
  const int m = b.add_tensor("m", {1, 4, 4, 8});
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {c}, {m},
                 testkit::pool2d_options(Padding::VALID, 2, 2, 2, 2));
  const int a = b.add_tensor("a", {1, 2, 2, 8});
  b.add_operator(BuiltinOperator::AVERAGE_POOL_2D, {m}, {a},
                 testkit::pool2d_options(Padding::SAME, 2, 2, 2, 2));
  const int weights = float_constant(b, "fc_w", {10, 32});
  const int fc = b.add_tensor("fc", {1, 10});
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {a, weights, -1}, {fc},
                 testkit::fully_connected_options());
  b.mark_output(fc);
  return b;
}

TEST(Conversion, ConvPoolingAndFullyConnectedBecomeTheirLayers) {
  const Converted converted = convert(classifier_builder());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();

  const vynx::LayerT& conv = file.layer("c");
  EXPECT_EQ(conv.type, vynx::Op::conv2d);
  EXPECT_EQ(conv.shape, (I32s{1, 8, 8, 8}));
  EXPECT_EQ(param_text(conv, "activation"), "relu6");
  EXPECT_EQ(param_shape(conv, "strides"), (I32s{1, 2, 2, 1}));
  EXPECT_EQ(param_shape(conv, "head"), (I32s{0, 0, 0, 0}));
  // The padding total is (8 - 1) * 2 + 3 - 16 = 1, and an odd one goes to the tail.
  EXPECT_EQ(param_shape(conv, "tail"), (I32s{0, 1, 1, 0}));
  EXPECT_EQ(conv.inputs, indices_of(file, {"x", "w", "b"}));
  // The filter constant is stored as the runtime reads it: H, W, I, O.
  EXPECT_EQ(file.layer("w").shape, (I32s{3, 3, 3, 8}));

  const vynx::LayerT& max_pool = file.layer("m");
  EXPECT_EQ(max_pool.type, vynx::Op::pool2d);
  EXPECT_EQ(param_text(max_pool, "pooling"), "MAXIMUM");
  EXPECT_EQ(max_pool.shape, (I32s{1, 4, 4, 8}));
  // Layers refer to their inputs by index in the file, so the names are turned into indices before
  // comparing.
  EXPECT_EQ(max_pool.inputs, indices_of(file, {"c"}));
  const vynx::LayerT& avg_pool = file.layer("a");
  EXPECT_EQ(param_text(avg_pool, "pooling"), "AVERAGE");
  EXPECT_EQ(param_shape(avg_pool, "ksize"), (I32s{1, 2, 2, 1}));
  EXPECT_EQ(avg_pool.shape, (I32s{1, 2, 2, 8}));

  // Its private weights are stored input-major, as a dense layer reads them.
  const vynx::LayerT& linear = file.layer("fc");
  EXPECT_EQ(linear.type, vynx::Op::dense);
  EXPECT_EQ(linear.shape, (I32s{1, 10}));
  EXPECT_EQ(param_text(linear, "activation"), "linear");
  // The operator listed -1 for its bias, but the written layer still has three inputs: a constant
  // of zeros, one for each of the 10 outputs, is added under a name made from the layer's.
  EXPECT_EQ(linear.inputs, indices_of(file, {"a", "fc_w", "fc_bd_linear_zeros_bias"}));
  EXPECT_EQ(file.layer("fc_w").shape, (I32s{32, 10}));
  EXPECT_EQ(file.layer("fc_bd_linear_zeros_bias").type, vynx::Op::constant);
  EXPECT_EQ(file.layer("fc_bd_linear_zeros_bias").shape, I32s{10});
  // The model's output list holds layer indices too, so it has to follow the layer whatever
  // position it gets in the file.
  EXPECT_EQ(file.model().outputs()->Get(0), *file.layer_index("fc"));
}

TEST(Conversion, FullyConnectedKeepsOrFoldsItsLeadingDimensions) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_num_dims" : "flattened");
    TfliteBuilder b;
    // The weights read 16 values at a time. Flattened, the 2 * 5 * 16 = 160 values form 10 rows
    // and the output is [10, 4]; with keep_num_dims the leading 2 and 5 stay and the output is [2,
    // 5, 4].
    const int x = b.add_input("x", {2, 5, 16});
    const int w = float_constant(b, "w", {4, 16});
    const int bias = float_constant(b, "b", {4});
    const int fc = b.add_tensor("fc", {1, 1});
    b.omit_shape(fc);  // the model declares none
    b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, bias}, {fc},
                   testkit::fully_connected_options(ActivationFunctionType::NONE, keep));
    b.mark_output(fc);
    const Converted converted = convert(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const vynx::LayerT& linear = converted.file.layer("fc");
    EXPECT_EQ(linear.shape, keep ? (I32s{2, 5, 4}) : (I32s{10, 4}));
    EXPECT_EQ(linear.inputs, indices_of(converted.file, {"x", "w", "b"}));
  }
}

TEST(Conversion, QuantisedDepthwiseAndBiasLessConvKeepTheModelsQuantisation) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8, 8, 4}, TensorType::INT8, Quant{{0.5f}, {-128}, 0});
  const int dw_w = b.add_constant("dw_w", Tensor::full(DType::int8, {1, 3, 3, 8}, 1),
                                  Quant{std::vector<float>(8, 0.125f), std::vector<std::int64_t>(8, 0), 3});
  const int dw_b = b.add_constant("dw_b", Tensor::zeros(DType::int32, {8}));
  // Neighbouring channels have different scales, so a writer that kept one scale for the whole
  // tensor would not match.
  const Quant per_channel{{0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f},
                          std::vector<std::int64_t>(8, 0), 3};
  const int dw = b.add_tensor("dw", {1, 8, 8, 8}, TensorType::INT8, per_channel);
  b.add_operator(BuiltinOperator::DEPTHWISE_CONV_2D, {x, dw_w, dw_b}, {dw},
                 testkit::depthwise_conv2d_options(Padding::SAME, 1, 1, 2));
  const int pw_w = b.add_constant("pw_w", Tensor::full(DType::int8, {2, 1, 1, 8}, 1));
  const int pw = b.add_tensor("pw", {1, 8, 8, 2}, TensorType::INT8, Quant{{0.75f}, {3}, 0});
  b.add_operator(BuiltinOperator::CONV_2D, {dw, pw_w, -1}, {pw},
                 testkit::conv2d_options(Padding::VALID, 1, 1));
  b.mark_output(pw);
  const Converted converted = convert(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();

  const vynx::LayerT& depthwise = file.layer("dw");
  EXPECT_EQ(depthwise.type, vynx::Op::conv2d);
  // A depthwise convolution has no layer type of its own in the file: it is a conv2d whose groups
  // equal its 4 input channels, each giving 8 / 4 = 2 outputs.
  EXPECT_EQ(testkit::VynFile::param(depthwise, "groups")->data_i16, std::vector<std::int16_t>{4});
  EXPECT_EQ(depthwise.datatype, vynx::Datatype::I8);
  EXPECT_EQ(depthwise.scale, per_channel.scale);
  // The model's zero points are 64-bit and the file's are 32-bit; all eight are kept even though
  // they are equal.
  EXPECT_EQ(depthwise.zero, std::vector<std::int32_t>(8, 0));
  EXPECT_EQ(depthwise.axis, 3);
  EXPECT_EQ(depthwise.inputs, indices_of(file, {"x", "dw_w", "dw_b"}));

  const vynx::LayerT& pointwise = file.layer("pw");
  // A zero bias is added to the bias-less conv; its filter has no scale,
  // so the zeros carry none.
  EXPECT_EQ(pointwise.inputs, indices_of(file, {"dw", "pw_w", "pw_zero_bias"}));
  EXPECT_EQ(pointwise.scale, std::vector<float>{0.75f});
  EXPECT_EQ(pointwise.zero, std::vector<std::int32_t>{3});
  EXPECT_EQ(pointwise.shape, (I32s{1, 8, 8, 2}));
}

// Filter values 0, 1, 2, ... in the stored order, so that the written order
// shows the permutation.
Tensor iota_filter(const Shape& shape) {
  // One value for each element of the shape. The largest filter here has 6 * 3 * 2 * 4 = 144, and
  // floats hold whole numbers of that size exactly.
  std::vector<float> values(static_cast<std::size_t>(shape_size(shape)));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  return Tensor::from_vector<float>(std::move(values), shape);
}

TEST(Conversion, FilterIsWrittenInTheLayoutItsGroupsSay) {
  // groups 1: [H, W, I, O]; any other count: [H, W, O, I/groups].
  struct Case {
    const char* label;
    BuiltinOperator op;
    std::int32_t in_channels;
    Shape filter;
    int multiplier;
    std::int16_t groups;
    I32s written;
    std::vector<std::int64_t> perm;
  };
  // Height 3 and width 2 differ, so swapping them would show. With 4 groups the depthwise [1, 3,
  // 2, 8] becomes [3, 2, 8, 1]: 8 outputs, each reading one channel. With one group the same
  // filter becomes [3, 2, 1, 8]. The CONV_2D filters make the opposite choice: [3, 2, 4, 6] for
  // one group, [3, 2, 6, 4] for two.
  const Case cases[] = {
      {"depthwise over one channel is an ordinary convolution",
       BuiltinOperator::DEPTHWISE_CONV_2D, 1, {1, 3, 2, 8}, 8, 1, {3, 2, 1, 8}, {1, 2, 0, 3}},
      {"depthwise over four channels", BuiltinOperator::DEPTHWISE_CONV_2D, 4, {1, 3, 2, 8}, 2, 4,
       {3, 2, 8, 1}, {1, 2, 3, 0}},
      {"ordinary convolution", BuiltinOperator::CONV_2D, 4, {6, 3, 2, 4}, 0, 1, {3, 2, 4, 6},
       {1, 2, 3, 0}},
      {"grouped convolution", BuiltinOperator::CONV_2D, 8, {6, 3, 2, 4}, 0, 2, {3, 2, 6, 4},
       {1, 2, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 6, 6, c.in_channels});
    const Tensor stored = iota_filter(c.filter);
    const int w = b.add_constant("w", stored);
    // The stored filter has its output channels first for CONV_2D and last for DEPTHWISE_CONV_2D.
    const int out_channels = static_cast<int>(
        c.op == BuiltinOperator::CONV_2D ? c.filter[0] : c.filter[3]);
    const int y = b.add_tensor("y", {1, 6, 6, out_channels});
    b.add_operator(c.op, {x, w, -1}, {y},
                   c.op == BuiltinOperator::CONV_2D
                       ? testkit::conv2d_options(Padding::SAME, 1, 1)
                       : testkit::depthwise_conv2d_options(Padding::SAME, 1, 1, c.multiplier));
    b.mark_output(y);
    const Converted converted = convert(b);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(testkit::VynFile::param(file.layer("y"), "groups")->data_i16,
              std::vector<std::int16_t>{c.groups});
    const vynx::LayerT& filter = file.layer("w");
    ASSERT_EQ(filter.params.size(), 1u);
    EXPECT_EQ(filter.params[0]->shape, c.written);
    // The shape alone could be right with the values left in their old order, so the data is
    // compared with the stored filter permuted the same way.
    EXPECT_EQ(filter.params[0]->data_f32, stored.transpose(c.perm).values<float>());
  }
}

TEST(Conversion, MicroSpeechDepthwiseOverOneChannelHasAnOrdinaryFilter) {
  const auto model = testkit::read_test_model("micro_speech_quantized.tflite");
  const Converted converted = convert(model);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  // The model's one depthwise convolution reads a one-channel input with a
  // depth multiplier of 8.
  std::size_t checked = 0;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const vynx::LayerT& layer = file.layer(i);
    if (layer.type != vynx::Op::conv2d) continue;
    SCOPED_TRACE(layer.name);
    EXPECT_EQ(testkit::VynFile::param(layer, "groups")->data_i16, std::vector<std::int16_t>{1});
    // A convolution's inputs are data, filter and bias in that order, so 1 is the filter.
    const vynx::LayerT& filter = file.layer(layer.inputs.at(1));
    ASSERT_EQ(filter.params.size(), 1u);
    // In the one-group layout [H, W, I, O] this is a 10x8 window over 1 channel with 8 outputs. A
    // grouped layout would have ended in 8, 1.
    EXPECT_EQ(filter.params[0]->shape, (I32s{10, 8, 1, 8}));
    ++checked;
  }
  // Without this count the test would pass on a file with no convolution in it, since the loop
  // would check nothing.
  EXPECT_EQ(checked, 1u);
}

TEST(Conversion, DilatedPatternIsWrittenAsOneDilatedConvLayer) {
  TfliteBuilder b;
  // Padding by 2 on each side gives 36, and blocks of 2 split that into 4 batches of 18x18. The
  // VALID 3x3 window leaves 16x16, and putting the batches back makes 32x32. Together this is one
  // convolution with dilation 2, whose 5-wide extent on 32 + 4 gives 32.
  const int x = b.add_input("x", {1, 32, 32, 4});
  const int block = int32_constant(b, "block", {2, 2}, {2});
  const int paddings = int32_constant(b, "paddings", {2, 2, 2, 2}, {2, 2});
  const int s = b.add_tensor("s", {4, 18, 18, 4});
  b.add_operator(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block, paddings}, {s},
                 space_batch_options(BuiltinOperator::SPACE_TO_BATCH_ND));
  const int w = float_constant(b, "w", {6, 3, 3, 4});
  const int c = b.add_tensor("c", {4, 16, 16, 6});
  b.add_operator(BuiltinOperator::CONV_2D, {s, w, -1}, {c},
                 testkit::conv2d_options(Padding::VALID, 1, 1));
  // The crops are zero, so the paddings of the first operator are the padding of the merged layer
  // with nothing taken off.
  const int crops = int32_constant(b, "crops", {0, 0, 0, 0}, {2, 2});
  const int r = b.add_tensor("r", {1, 32, 32, 6});
  b.add_operator(BuiltinOperator::BATCH_TO_SPACE_ND, {c, block, crops}, {r},
                 space_batch_options(BuiltinOperator::BATCH_TO_SPACE_ND));
  b.mark_output(r);
  const Converted converted = convert(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  // Every convolution is written with a bias: a zero one when it had none.
  EXPECT_EQ(file.layer_names(), (Names{"x", "w", "r_zero_bias", "r"}));
  // The merged layer bears the name of the pattern's last output, r, which is what the model's
  // output refers to. The tensors s and c between the operators are gone from the file, as are the
  // block, padding and crop constants.
  const vynx::LayerT& conv = file.layer("r");
  EXPECT_EQ(conv.type, vynx::Op::conv2d);
  EXPECT_EQ(conv.shape, (I32s{1, 32, 32, 6}));
  EXPECT_EQ(param_shape(conv, "dilations"), (I32s{1, 2, 2, 1}));
  EXPECT_EQ(param_shape(conv, "head"), (I32s{0, 2, 2, 0}));
  EXPECT_EQ(param_shape(conv, "tail"), (I32s{0, 2, 2, 0}));
  EXPECT_EQ(conv.inputs, indices_of(file, {"x", "w", "r_zero_bias"}));
}

TEST(Conversion, TransposedConvolutionBecomesADeconvLayer) {
  // The padding is worked out backwards from the requested output: (7 - 1) * 2 + 3 - 14 = 1 in
  // each direction, with the odd one in the tail.
  TfliteBuilder b;
  const int shape = int32_constant(b, "out_shape", {1, 14, 14, 8}, {4});
  const int w = float_constant(b, "w", {8, 3, 3, 4});
  const int x = b.add_input("x", {1, 7, 7, 4});
  const int bias = float_constant(b, "b", {8});
  const int y = b.add_tensor("y", {1, 14, 14, 8});
  b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, w, x, bias}, {y},
                 transpose_conv_options(Padding::SAME, 2, 2));
  b.mark_output(y);
  const Converted converted = convert(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::LayerT& deconv = file.layer("y");
  EXPECT_EQ(deconv.type, vynx::Op::deconv2d);
  EXPECT_EQ(deconv.shape, (I32s{1, 14, 14, 8}));
  // The layer's parameters are compared as a full list, so an extra one such as groups or
  // dilations would fail.
  EXPECT_EQ(param_names(deconv), (Names{"activation", "strides", "tail", "head"}));
  EXPECT_EQ(param_shape(deconv, "strides"), (I32s{1, 2, 2, 1}));
  EXPECT_EQ(param_shape(deconv, "head"), (I32s{0, 0, 0, 0}));
  EXPECT_EQ(param_shape(deconv, "tail"), (I32s{0, 1, 1, 0}));
  // The operator lists shape, filter, data, bias; the layer wants data, filter, bias. The order of
  // inputs therefore changes on the way.
  EXPECT_EQ(deconv.inputs, indices_of(file, {"x", "w", "b"}));
  // The output-shape constant is used up at import.
  EXPECT_FALSE(file.layer_index("out_shape").has_value());
}

// A filter that is also a model output, or that another layer reads, keeps
// the model's [O, H, W, I] there, stored as a constant or dequantised from
// float16; the convolution reads a laid-out copy of its own, [H, W, I, O].
TEST(Conversion, AFilterThatIsAModelOutputKeepsTheModelsOrder) {
  // The two filters are {1, 2, 3} and {4, 5, 6} over 3 input channels. Laid out as [H, W, I, O]
  // the output channel runs fastest, so the values interleave to 1, 4, 2, 5, 3, 6.
  const std::vector<float> taps{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  for (const bool dequantised : {false, true}) {
    SCOPED_TRACE(dequantised ? "float16, dequantised" : "float32");
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 2, 2, 3});
    const Tensor stored = Tensor::from_vector<float>(taps, {2, 1, 1, 3});
    int w;
    if (dequantised) {
      // These small whole numbers are exact in float16, so both forms can be compared with the
      // same values.
      const int half = b.add_constant("w16", stored.astype(DType::float16));
      w = b.add_tensor("w", {2, 1, 1, 3});
      b.add_operator(BuiltinOperator::DEQUANTIZE, {half}, {w});
    } else {
      w = b.add_constant("w", stored);
    }
    const int y = b.add_tensor("y", {1, 2, 2, 2});
    b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                   testkit::conv2d_options(Padding::SAME, 1, 1));
    b.mark_output(y);
    // Marking w as an output gives its name and order to a second reader: whoever reads the file
    // expects w as the model declares it.
    b.mark_output(w);
    const Converted converted = convert(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const testkit::VynFile& file = converted.file;
    const vynx::LayerT& output = file.layer("w");
    EXPECT_EQ(output.shape, (std::vector<std::int32_t>{2, 1, 1, 3}));
    EXPECT_EQ(testkit::numbers_of(*output.params.at(0)), testkit::Values(taps.begin(), taps.end()));
    const vynx::LayerT& filter = file.layer(file.layer("y").inputs.at(1));
    // The name w belongs to the output in the model's order, so the copy for the convolution has
    // to go by another one. Permuting w in place would change what the output holds.
    EXPECT_NE(filter.name, "w");
    EXPECT_EQ(filter.shape, (std::vector<std::int32_t>{1, 1, 3, 2}));
    EXPECT_EQ(testkit::numbers_of(*filter.params.at(0)),
              (testkit::Values{1.0, 4.0, 2.0, 5.0, 3.0, 6.0}));
  }
  SCOPED_TRACE("read by a MUL");
  // The same rule with another operator as the second reader. The product is taken element by
  // element with a [2, 1, 1, 3] input, so it would be wrong over a filter that had been laid out
  // anew.
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2, 2, 3});
  const int other = b.add_input("other", {2, 1, 1, 3});
  const int w = b.add_constant("w", Tensor::from_vector<float>(taps, {2, 1, 1, 3}));
  const int y = b.add_tensor("y", {1, 2, 2, 2});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                 testkit::conv2d_options(Padding::SAME, 1, 1));
  const int product = b.add_tensor("product", {2, 1, 1, 3});
  b.add_operator(BuiltinOperator::MUL, {other, w}, {product});
  b.mark_output(y);
  b.mark_output(product);
  const Converted converted = convert(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const testkit::VynFile& file = converted.file;
  const vynx::LayerT& multiplied = file.layer(file.layer("product").inputs.at(1));
  EXPECT_EQ(multiplied.name, "w");
  EXPECT_EQ(multiplied.shape, (std::vector<std::int32_t>{2, 1, 1, 3}));
  EXPECT_EQ(file.layer(file.layer("y").inputs.at(1)).shape,
            (std::vector<std::int32_t>{1, 1, 3, 2}));
}

// x [1, 2, 2, 1] -> CONV_2D (one tap 3, bias 0.5, RELU_N1_TO_1) -> y, in
// float or int8 with y at `output_scale`.
TfliteBuilder clamped_conv(bool int8, float output_scale) {
  TfliteBuilder b;
  const auto type = int8 ? TensorType::INT8 : TensorType::FLOAT32;
  // In float mode no tensor carries a quantisation and output_scale is not used, so a caller may
  // pass 0 there.
  const auto quant = [&](float scale) {
    return int8 ? std::optional<Quant>(Quant{{scale}, {0}, 0}) : std::nullopt;
  };
  const int input = b.add_input("x", {1, 2, 2, 1}, type, quant(0.25f));
  int w, bias;
  // Both forms hold the same real numbers: 6 * 0.5 = 3 for the tap and 4 * 0.125 = 0.5 for the
  // bias. The bias scale is the product of the input's and the filter's, 0.25 * 0.5 = 0.125.
  if (int8) {
    w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{6}), {1, 1, 1, 1}, type,
                       quant(0.5f));
    bias = b.add_constant("b", testkit::raw_bytes(std::vector<std::int32_t>{4}), {1},
                          TensorType::INT32, Quant{{0.125f}, {0}, 0});
  } else {
    w = b.add_constant("w", Tensor::from_vector<float>({3.0f}, {1, 1, 1, 1}));
    bias = b.add_constant("b", Tensor::from_vector<float>({0.5f}, {1}));
  }
  const int y = b.add_tensor("y", {1, 2, 2, 1}, type, quant(output_scale));
  b.add_operator(BuiltinOperator::CONV_2D, {input, w, bias}, {y},
                 testkit::conv2d_options(Padding::SAME, 1, 1,
                                         ActivationFunctionType::RELU_N1_TO_1));
  b.mark_output(y);
  return b;
}

// A CONV_2D with RELU_N1_TO_1 fused: TensorFlow Lite clamps the sums to
// [-1, 1], which no layer activation does. In float the file computes it as
// relu6(3 (z + 1)) / 3 - 1; in int8 an output whose range is [-1, 1] clamps
// by itself, and a wider one is clamped in real numbers. Every activation
// written is one the runtime has.
TEST(Conversion, AFusedClampToOneIsWrittenWithLayersTheRuntimeHas) {
  // The sums 3x + 0.5 are -5.5, -0.25, 1.25 and 6.5. The clamp makes them -1, -0.25, 1 and 1, so
  // both limits and a value left as it is are covered.
  const testkit::Values x{-2.0, -0.25, 0.25, 2.0};
  const auto written_activations_are_known = [](const testkit::VynFile& file) {
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const vynx::LayerT& layer = file.layer(i);
      // Layers without the parameter, such as constants, have no activation to check.
      if (!testkit::VynFile::param(layer, "activation")) continue;
      const std::string activation = param_text(layer, "activation");
      EXPECT_TRUE(activation == "linear" || activation == "relu" || activation == "relu6" ||
                  activation == "tanh" || activation == "sigmoid")
          << layer.name << ": " << activation;
    }
  };
  {
    SCOPED_TRACE("float");
    const Converted converted = convert(clamped_conv(false, 0.0f));
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    EXPECT_TRUE(converted.printed.find("WARNING") == std::string::npos) << converted.printed;
    written_activations_are_known(converted.file);
    const testkit::Array y = testkit::compute_float_layers(converted.file, {{"x", x}}, "y");
    // This stops the test before the loop indexes a result that is too short.
    ASSERT_EQ(y.v.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      EXPECT_NEAR(y.v[i], std::clamp(x[i] * 3.0 + 0.5, -1.0, 1.0), 1e-6) << "x = " << x[i];
  }
  {
    SCOPED_TRACE("int8 of range [-1, 127/128]");
    const Converted converted = convert(clamped_conv(true, 1.0f / 128));
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    written_activations_are_known(converted.file);
    const testkit::VynFile& file = converted.file;
    // The layer is still called y, unlike in the wide case: no steps are put behind this
    // convolution.
    const vynx::LayerT& conv = file.layer("y");
    ASSERT_EQ(conv.type, vynx::Op::conv2d);
    EXPECT_EQ(param_text(conv, "activation"), "linear");
    // Turns the first stored number of a constant into its real value; a constant without a scale
    // is taken as real already.
    const auto real = [&](const vynx::LayerT& layer) {
      const testkit::Values stored = testkit::numbers_of(*layer.params.at(0));
      const double scale = layer.scale.empty() ? 1.0 : layer.scale.at(0);
      return stored.at(0) * scale;
    };
    const double tap = real(file.layer(conv.inputs.at(1)));
    const double offset = real(file.layer(conv.inputs.at(2)));
    // Both sides go through the output's own int8 form. For x = 2 the unclamped 6.5 and the
    // clamped 1 both end at 127/128, and for x = -2 both -5.5 and -1 end at -1, so leaving the
    // clamp out changes no stored value.
    for (const double v : x) {
      EXPECT_DOUBLE_EQ(testkit::stored_real(conv, v * tap + offset),
                       testkit::stored_real(conv, std::clamp(v * 3.0 + 0.5, -1.0, 1.0)))
          << "x = " << v;
    }
  }
  SCOPED_TRACE("int8 of range [-2, 127/64]");
  // At a scale of 1/64 the output reaches from -128/64 = -2 to 127/64, so it no longer stops at -1
  // and 1 by itself and the clamp has to be written out.
  const Converted wide = convert(clamped_conv(true, 1.0f / 64));
  ASSERT_TRUE(wide.file.ok()) << wide.file.problem();
  written_activations_are_known(wide.file);
  // The sums in the output's form, then clamped in real numbers between a
  // dequant and a quant: the stored -64 and 64, where the kernel clamps.
  EXPECT_EQ(wide.file.layer("y_bd_preclamp").type, vynx::Op::conv2d);
  EXPECT_EQ(wide.file.layer("y_bd_real").type, vynx::Op::dequant);
  EXPECT_EQ(wide.file.layer("y").type, vynx::Op::quant);
  testkit::Values stored_x;
  // The input's scale is 0.25, so its stored numbers are four times the real ones: -8, -1, 1 and
  // 8.
  for (const double v : x) stored_x.push_back(v * 4);
  const testkit::Values y = testkit::stored_layer_values(wide.file, {{"x", stored_x}}, "y");
  ASSERT_EQ(y.size(), x.size());
  // In stored steps the limits -1 and 1 are -64 and 64. The four results are -64, -16, 64 and 64.
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_EQ(y[i], std::clamp(std::round((x[i] * 3.0 + 0.5) * 64), -64.0, 64.0)) << x[i];
}

// TensorFlow Lite's float32, int8 and uint8 kernels take a depthwise
// convolution's multiplier from the shapes where the stored one is not
// positive or does not divide the output channels: output channel o reads
// input channel o / (out / in).
TEST(Conversion, ADepthwiseMultiplierTheKernelsTakeFromTheShapesComputesTheirConvolution) {
  // Each multiplier here disagrees with the shapes, so a converter that went by the stored number
  // would compute something else or fail.
  const struct {
    const char* label;
    std::int32_t in, out;
    int multiplier;
  } cases[] = {
      {"2 to 4 channels, multiplier 3", 2, 4, 3},
      {"2 to 4 channels, multiplier -1", 2, 4, -1},
      {"3 to 3 channels, multiplier 2", 3, 3, 2},
      {"1 to 3 channels, multiplier 0", 1, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int h = 4, w = 4, k = 3;
    // Sine and cosine values hardly repeat, so a result that reads the wrong channel or tap is
    // very unlikely to come out right by accident.
    testkit::Values x(static_cast<std::size_t>(h * w * c.in));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7 * static_cast<double>(i));
    std::vector<float> filter(static_cast<std::size_t>(k * k * c.out));
    for (std::size_t i = 0; i < filter.size(); ++i)
      filter[i] = static_cast<float>(std::cos(1.3 * static_cast<double>(i)));
    std::vector<float> bias(static_cast<std::size_t>(c.out));
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.25f * static_cast<float>(i);
    TfliteBuilder b;
    const int input = b.add_input("x", {1, h, w, c.in});
    const int weights = b.add_constant(
        "w", Tensor::from_vector<float>(filter, {1, k, k, c.out}));
    const int offsets = b.add_constant("b", Tensor::from_vector<float>(bias, {c.out}));
    const int y = b.add_tensor("y", {1, h, w, c.out});
    b.add_operator(BuiltinOperator::DEPTHWISE_CONV_2D, {input, weights, offsets}, {y},
                   testkit::depthwise_conv2d_options(Padding::SAME, 1, 1, c.multiplier));
    b.mark_output(y);
    const Converted converted = convert(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const testkit::Array got = testkit::compute_float_layers(converted.file, {{"x", x}}, "y");
    ASSERT_EQ(got.v.size(), static_cast<std::size_t>(h * w * c.out));
    // The multiplier that the shapes give. With 2 inputs and 4 outputs it is 2, so outputs 0 and 1
    // read channel 0 and outputs 2 and 3 read channel 1. With 3 and 3 it is 1.
    const int per_input = c.out / c.in;
    for (int oy = 0; oy < h; ++oy)
      for (int ox = 0; ox < w; ++ox)
        for (int o = 0; o < c.out; ++o) {
          // The reference result is worked out directly from the definition, without the written
          // file, and starts from the channel's bias.
          double sum = bias[static_cast<std::size_t>(o)];
          for (int a = 0; a < k; ++a)
            for (int bx = 0; bx < k; ++bx) {
              // SAME padding at stride 1 with 3 taps is 2 in total, so the window begins one row
              // and one column before the output position.
              const int iy = oy + a - 1, ix = ox + bx - 1;
              // Positions outside the image are padding and add nothing to the sum.
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              // Data is indexed as [H, W, C] and the filter as [H, W, O], both with the channel
              // running fastest. o / per_input is the input channel that this output reads.
              sum += x[static_cast<std::size_t>((iy * w + ix) * c.in + o / per_input)] *
                     filter[static_cast<std::size_t>((a * k + bx) * c.out + o)];
            }
          EXPECT_NEAR(got.v[static_cast<std::size_t>((oy * w + ox) * c.out + o)], sum, 1e-5)
              << "at " << oy << ", " << ox << ", channel " << o;
        }
  }
}

// TensorFlow Lite's int16 depthwise kernels compute by the stored
// multiplier, not the shapes: one that divides the output channels into the
// input's computes the convolution, and any other is refused, where the
// float and int8 kernels take it from the shapes.
TEST(Conversion, AnInt16DepthwiseConvertsOnlyWithAStoredMultiplierThatFitsItsShapes) {
  const struct {
    const char* label;
    std::int32_t in, out;
    int multiplier;
    const char* refusal;  // empty: computed
  } cases[] = {
      {"2 to 4 channels, multiplier 2", 2, 4, 2, ""},
      {"2 to 4 channels, multiplier 3", 2, 4, 3, "the depth multiplier 3 does not divide the 4 "
                                                 "output channels"},
      {"2 to 4 channels, multiplier -1", 2, 4, -1, "the depth multiplier -1 is not positive"},
      {"3 to 3 channels, multiplier 2", 3, 3, 2, "the depth multiplier 2 does not divide the 3 "
                                                 "output channels"},
      {"1 to 3 channels, multiplier 0", 1, 3, 0, "the depth multiplier 0 is not positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int h = 4, w = 4, k = 3;
    // Products of steps 0.5 and 0.25 and a bias of steps 0.125 are whole
    // output steps of 0.125: the stored result is exact.
    testkit::Values x(static_cast<std::size_t>(h * w * c.in));
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = std::round(900 * std::sin(0.7 * static_cast<double>(i)));
    // The taps stay within -20 to 20, well inside int8.
    std::vector<std::int8_t> filter(static_cast<std::size_t>(k * k * c.out));
    for (std::size_t i = 0; i < filter.size(); ++i)
      filter[i] = static_cast<std::int8_t>(std::lround(20 * std::cos(1.3 * static_cast<double>(i))));
    std::vector<std::int64_t> bias(static_cast<std::size_t>(c.out));
    // The biases are -50, -10, 30 and 70 in stored steps, different for each channel so that a
    // mix-up would show.
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 40 * static_cast<std::int64_t>(i) - 50;
    const auto channels = static_cast<std::size_t>(c.out);
    TfliteBuilder b;
    // The input is 16-bit while the weights stay 8-bit and the bias is 64-bit, the mix of types
    // that 16-bit activation models use.
    const int input = b.add_input("x", {1, h, w, c.in}, TensorType::INT16, Quant{{0.5f}, {0}});
    const int weights =
        b.add_constant("w", testkit::raw_bytes(filter), {1, k, k, c.out}, TensorType::INT8,
                       Quant{std::vector<float>(channels, 0.25f),
                             std::vector<std::int64_t>(channels, 0), 3});
    const int offsets =
        b.add_constant("b", testkit::raw_bytes(bias), {c.out}, TensorType::INT64,
                       Quant{std::vector<float>(channels, 0.125f),
                             std::vector<std::int64_t>(channels, 0)});
    const int y = b.add_tensor("y", {1, h, w, c.out}, TensorType::INT16, Quant{{0.125f}, {0}});
    b.add_operator(BuiltinOperator::DEPTHWISE_CONV_2D, {input, weights, offsets}, {y},
                   testkit::depthwise_conv2d_options(Padding::SAME, 1, 1, c.multiplier));
    b.mark_output(y);
    // An empty refusal means that the case converts. The others must fail with exactly this text,
    // and they skip the computation below.
    if (*c.refusal) {
      const Error error = testkit::error_of([&] { convert(b); });
      EXPECT_EQ(std::string(error.what()),
                "operator 0 (DEPTHWISE_CONV_2D): " + std::string(c.refusal) +
                    "; TensorFlow Lite's int16 kernels compute by the stored multiplier, not by "
                    "the shapes, so they compute no depthwise convolution");
      continue;
    }
    const Converted converted = convert(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const testkit::Values got = testkit::stored_layer_values(converted.file, {{"x", x}}, "y");
    ASSERT_EQ(got.size(), static_cast<std::size_t>(h * w * c.out));
    const int per_input = c.out / c.in;
    for (int oy = 0; oy < h; ++oy)
      for (int ox = 0; ox < w; ++ox)
        for (int o = 0; o < c.out; ++o) {
          // The sum runs in stored whole numbers without any rescaling, as one product step of 0.5
          // * 0.25 is one output step of 0.125. That is why the result is compared for equality
          // and not within a tolerance.
          double sum = static_cast<double>(bias[static_cast<std::size_t>(o)]);
          for (int a = 0; a < k; ++a)
            for (int bx = 0; bx < k; ++bx) {
              const int iy = oy + a - 1, ix = ox + bx - 1;
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              sum += x[static_cast<std::size_t>((iy * w + ix) * c.in + o / per_input)] *
                     filter[static_cast<std::size_t>((a * k + bx) * c.out + o)];
            }
          // Nine products of up to 900 * 20 can reach 162000, which is more than int16 holds, so
          // the expected value is clamped as the stored output is.
          EXPECT_EQ(got[static_cast<std::size_t>((oy * w + ox) * c.out + o)],
                    std::clamp(sum, -32768.0, 32767.0))
              << "at " << oy << ", " << ox << ", channel " << o;
        }
  }
}

// Every layer made from an operator of this family, checked against the
// operator's output tensor in the model: its type and its quantisation.
void expect_layers_match_the_model(const std::vector<std::uint8_t>& model,
                                   const testkit::VynFile& file, std::size_t expected_layers) {
  // The returned model points into the bytes of `model` and copies nothing, so that vector has to
  // live as long as the pointers taken from it.
  const tflite::Model* tflite_model = tflite::GetModel(model.data());
  const tflite::SubGraph& graph = *tflite_model->subgraphs()->Get(0);
  std::size_t checked = 0;
  for (const tflite::Operator* op : *graph.operators()) {
    const auto* code = tflite_model->operator_codes()->Get(op->opcode_index());
    // Operator codes are held in two fields: older models fill only the 8-bit one and leave the
    // other at 0, while codes too large for 8 bits stand only in the newer one. The larger of the
    // two is the real code.
    const auto builtin = std::max(static_cast<tflite::BuiltinOperator>(code->deprecated_builtin_code()),
                                  code->builtin_code());
    // `type` gets a value only for the families checked here; other operators leave the loop
    // before it is read.
    vynx::Op type;
    if (builtin == BuiltinOperator::CONV_2D || builtin == BuiltinOperator::DEPTHWISE_CONV_2D)
      type = vynx::Op::conv2d;
    else if (builtin == BuiltinOperator::AVERAGE_POOL_2D || builtin == BuiltinOperator::MAX_POOL_2D)
      type = vynx::Op::pool2d;
    else
      continue;
    const tflite::Tensor& output = *graph.tensors()->Get(op->outputs()->Get(0));
    const std::string name = output.name()->str();
    SCOPED_TRACE(name);
    // An ASSERT in a helper returns from the helper alone. The calling test goes on, so it still
    // has to cope with a file that lacks the layer.
    ASSERT_TRUE(file.layer_index(name).has_value());
    const vynx::LayerT& layer = file.layer(name);
    EXPECT_EQ(layer.type, type);
    EXPECT_EQ(layer.shape, I32s(output.shape()->begin(), output.shape()->end()));
    const auto* quant = output.quantization();
    // The lines below read scales and zero points through these pointers, so a tensor without them
    // has to stop the check.
    ASSERT_TRUE(quant && quant->scale() && quant->zero_point());
    EXPECT_EQ(layer.scale, std::vector<float>(quant->scale()->begin(), quant->scale()->end()));
    EXPECT_EQ(layer.zero, I32s(quant->zero_point()->begin(), quant->zero_point()->end()));
    EXPECT_EQ(layer.axis, quant->quantized_dimension());
    ++checked;
  }
  // The number comes from the caller, so operators that were skipped by mistake show up as a
  // shortfall instead of passing unseen.
  EXPECT_EQ(checked, expected_layers);
}

TEST(Conversion, PersonDetectionWritesEveryConvAndPoolingLayerWithItsQuantisation) {
  const std::vector<std::uint8_t> model = testkit::read_test_model("person_detect.tflite");
  // The conversion stops at the last convolution, so that nothing but this
  // family's operators is needed.
  OptimizerOptions options;
  // The first list names where the converted part begins and the second where it ends.
  options.subgraph_names = {{"input"}, {"MobilenetV1/Logits/Conv2d_1c_1x1/BiasAdd"}};
  const Converted converted = convert(model, std::move(options));
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  // 14 depthwise, 14 ordinary convolutions and one average pooling.
  expect_layers_match_the_model(model, converted.file, 29);
  // The layer is named after the operator's output tensor, which here bears the name of the
  // activation fused into the convolution.
  EXPECT_EQ(converted.file.layer("MobilenetV1/MobilenetV1/Conv2d_0/Relu6").type, vynx::Op::conv2d);
  EXPECT_EQ(param_text(converted.file.layer("MobilenetV1/MobilenetV1/Conv2d_0/Relu6"), "activation"),
            "relu6");

  // Of the 28 biases, 14 name their filter's channel dimension (3) on their
  // own single one: written, every layer's scales run along an axis of
  // their count.
  std::size_t biases = 0;
  for (const auto& layer : converted.file.unpacked().layers) {
    // A single scale covers the whole tensor and needs no axis, so only per-channel layers are
    // held to the rule.
    if (layer->scale.size() <= 1) continue;
    SCOPED_TRACE(layer->name);
    ASSERT_TRUE(layer->axis.has_value());
    // The axis is checked against the rank first, because it is then used to index the shape.
    ASSERT_GE(*layer->axis, 0);
    ASSERT_LT(static_cast<std::size_t>(*layer->axis), layer->shape.size());
    EXPECT_EQ(static_cast<std::size_t>(layer->shape[static_cast<std::size_t>(*layer->axis)]),
              layer->scale.size());
    // Among the layers with several scales, the one-dimensional ones are the biases, and there is
    // one for each of the 14 + 14 convolutions.
    if (layer->shape.size() == 1) ++biases;
  }
  EXPECT_EQ(biases, 28u);

  // The operators of other families may or may not convert yet; either way
  // the whole model ends in a file or in a clear error, never a crash.
  try {
    // Just the converter's own Error is accepted as a clear failure. An exception of another type
    // is not caught here and fails the test.
    const Converted whole = convert(model);
    EXPECT_TRUE(whole.file.ok()) << whole.file.problem();
  } catch (const Error&) {
  }
}

// 16-bit activation models (int16 activations, int8 weights) carry int64
// biases. The file stores them as int32, each value and the quantisation as
// the model has them.
TEST(Conversion, SixteenBitSeanetConvolutionsKeepTheirQuantisationAndBiases) {
  struct Case {
    const char* model;
    // It differs between the two because TRANSPOSE_CONV lists its output shape first: shape,
    // filter, data, bias makes the bias number 3, against 2 for CONV_2D.
    std::uint32_t bias_input;  // the operator input that holds the bias
    vynx::Op type;
  };
  for (const Case& c : {Case{"seanet_conv0.tflite", 2, vynx::Op::conv2d},
                        Case{"seanet_transpose_conv0.tflite", 3, vynx::Op::deconv2d}}) {
    SCOPED_TRACE(c.model);
    const std::vector<std::uint8_t> model = testkit::read_test_model(c.model);
    const Converted converted = convert(model);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const testkit::VynFile& file = converted.file;
    // The convolution is the model's one result and comes last in the file, after the layers that
    // it reads.
    const vynx::LayerT& conv = file.layer(file.layer_names().back());
    EXPECT_EQ(conv.type, c.type);
    EXPECT_EQ(conv.datatype, vynx::Datatype::I16);
    ASSERT_EQ(conv.inputs.size(), 3u);

    const tflite::Model* tflite_model = tflite::GetModel(model.data());
    const tflite::SubGraph& graph = *tflite_model->subgraphs()->Get(0);
    // The model is read again directly, so the expected bias does not depend on the converter's
    // own reading of it.
    const tflite::Tensor& bias =
        *graph.tensors()->Get(graph.operators()->Get(0)->inputs()->Get(c.bias_input));
    ASSERT_EQ(bias.type(), tflite::TensorType::INT64);
    const auto* stored = tflite_model->buffers()->Get(bias.buffer())->data();
    // The buffer is a run of bytes, so its length is divided by 8 to get the number of biases.
    std::vector<std::int64_t> expected(stored->size() / sizeof(std::int64_t));
    // Copying avoids reading int64 values through a byte pointer that may not be aligned for them.
    // The model stores them little-endian, so this gives the right numbers on a little-endian
    // host.
    std::memcpy(expected.data(), stored->data(), stored->size());

    const vynx::LayerT& written = file.layer(conv.inputs[2]);
    EXPECT_EQ(written.name, bias.name()->str());
    EXPECT_EQ(written.type, vynx::Op::constant);
    EXPECT_EQ(written.datatype, vynx::Datatype::I32);
    ASSERT_EQ(written.params.size(), 1u);
    const std::vector<std::int32_t>& values = written.params[0]->data_i32;
    // The written values are widened back to 64 bits before comparing. A bias that had been cut to
    // fit 32 bits would differ from the model's value here.
    EXPECT_EQ(std::vector<std::int64_t>(values.begin(), values.end()), expected);
    EXPECT_EQ(written.scale, std::vector<float>(bias.quantization()->scale()->begin(),
                                                bias.quantization()->scale()->end()));
    EXPECT_EQ(written.zero, I32s(bias.quantization()->zero_point()->begin(),
                                 bias.quantization()->zero_point()->end()));
  }
}

}  // namespace
}  // namespace bryndal
