// Quantisations TensorFlow Lite does not honour: the output of an operator
// that computes on stored values, quantised otherwise than its input, a
// convolution bias whose scale is not input scale times filter scale or whose
// zero point is not 0, and a filter's zero point or channel axis.

#include <cmath>
#include <optional>

#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

// The quantisation of x in `stored_value_model`, and of an output that matches it. The refusal
// texts below spell these values out as [0.1] and [0], so changing them means changing those texts
// too.
const Quant kInput{{0.1f}, {0}};

// Adds a one-dimensional int32 constant and returns its tensor index for an operator's input list.
// The shape follows from the values: {8, 8} becomes a tensor of shape {2}.
int int32s(TfliteBuilder& b, const std::string& name, std::vector<std::int32_t> values) {
  // Counted before the move: function arguments are evaluated in no fixed order, so a size read
  // inside the call could be that of an already emptied vector.
  const auto count = static_cast<std::int64_t>(values.size());
  return b.add_constant(name, Tensor::from_vector<std::int32_t>(std::move(values), {count}));
}

// x [1, 4, 4, 2] int8 -> OP -> y, the output quantised with `output`.
TfliteBuilder stored_value_model(BuiltinOperator op, const Quant& output) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, kInput);
  // Set by `out` while a case builds its operator's output list, and read again by `mark_output`
  // after the switch.
  int y = -1;
  // Adds y with the shape the case asks for. Arguments may be evaluated in any order, so y can be
  // added before or after a constant of the same call. That does no harm, as indices are passed on
  // where they are made and the refusals name the tensor, not its number.
  const auto out = [&](std::vector<std::int32_t> shape) {
    y = b.add_tensor("y", std::move(shape), TensorType::INT8, output);
    return y;
  };
  switch (op) {
    case BuiltinOperator::AVERAGE_POOL_2D:
    case BuiltinOperator::MAX_POOL_2D:
      // A window and stride of 2 without padding take 4 rows to (4 - 2) / 2 + 1 = 2, and the
      // columns likewise. The declared output shapes in this switch agree with what their
      // operators compute, which leaves the quantisation as the thing under test.
      b.add_operator(op, {x}, {out({1, 2, 2, 2})},
                     testkit::pool2d_options(tflite::Padding::VALID, 2, 2, 2, 2));
      break;
    case BuiltinOperator::RESIZE_BILINEAR:
      b.add_operator(op, {x, int32s(b, "size", {8, 8})}, {out({1, 8, 8, 2})},
                     testkit::options_of<tflite::ResizeBilinearOptionsT>());
      break;
    case BuiltinOperator::RESIZE_NEAREST_NEIGHBOR:
      b.add_operator(op, {x, int32s(b, "size", {8, 8})}, {out({1, 8, 8, 2})},
                     testkit::options_of<tflite::ResizeNearestNeighborOptionsT>());
      break;
    case BuiltinOperator::RESHAPE:
      // The element count has to stay the same: 1 x 4 x 4 x 2 = 32.
      b.add_operator(op, {x, int32s(b, "shape", {1, 32})}, {out({1, 32})});
      break;
    case BuiltinOperator::SQUEEZE:
      // Dimension 0 is the one of extent 1, so dropping it turns [1, 4, 4, 2] into [4, 4, 2].
      b.add_operator(op, {x}, {out({4, 4, 2})},
                     testkit::options_of<tflite::SqueezeOptionsT>(
                         [](auto& o) { o.squeeze_dims = {0}; }));
      break;
    case BuiltinOperator::TRANSPOSE:
      // Output dimension i is input dimension perm[i]: 0, 3, 1, 2 picks the extents 1, 2, 4, 4,
      // moving the channels in front of rows and columns.
      b.add_operator(op, {x, int32s(b, "perm", {0, 3, 1, 2})}, {out({1, 2, 4, 4})});
      break;
    case BuiltinOperator::PAD:
    case BuiltinOperator::PADV2: {
      // One row per dimension, holding the padding before and after it. Rows and columns get one
      // on either side, 1 + 4 + 1 = 6, while batch and channels get none.
      const int pads = b.add_constant(
          "pads", Tensor::from_vector<std::int32_t>({0, 0, 1, 1, 1, 1, 0, 0}, {4, 2}));
      // PAD takes these two inputs; PADV2 takes the fill value as a third. That fill carries
      // `output`, so what remains to refuse is the difference between x and y.
      std::vector<std::int32_t> inputs{x, pads};
      // PADV2's fill is stored like the output, as it must be.
      if (op == BuiltinOperator::PADV2)
        inputs.push_back(
            b.add_constant("fill", Tensor::from_vector<std::int8_t>({0}, {1}), output));
      b.add_operator(op, inputs, {out({1, 6, 6, 2})});
      break;
    }
    case BuiltinOperator::SLICE:
      // Starts at row 1 and column 1 and takes two of each with both channels, the middle of the 4
      // x 4 image.
      b.add_operator(op, {x, int32s(b, "begin", {0, 1, 1, 0}), int32s(b, "size", {1, 2, 2, 2})},
                     {out({1, 2, 2, 2})});
      break;
    case BuiltinOperator::STRIDED_SLICE:
      // A stride of 2 over the range 0 to 4 takes rows 0 and 2, and the same columns, hence 2 x 2;
      // the channels have stride 1 and both stay.
      b.add_operator(op,
                     {x, int32s(b, "begin", {0, 0, 0, 0}), int32s(b, "end", {1, 4, 4, 2}),
                      int32s(b, "strides", {1, 2, 2, 1})},
                     {out({1, 2, 2, 2})}, testkit::options_of<tflite::StridedSliceOptionsT>());
      break;
    case BuiltinOperator::SPLIT: {
      // SPLIT reads its axis first and the data second, unlike the other operators here. Along
      // axis 3 the 2 channels divide into two outputs of 1 channel each.
      const int axis = b.add_constant("axis", Tensor::scalar<std::int32_t>(3));
      // The first output is quantised like x and y is the second, so a check that looked at the
      // first output alone would miss the difference.
      const int first = b.add_tensor("y0", {1, 4, 4, 1}, TensorType::INT8, kInput);
      b.add_operator(op, {axis, x}, {first, out({1, 4, 4, 1})},
                     testkit::options_of<tflite::SplitOptionsT>([](auto& o) { o.num_splits = 2; }));
      break;
    }
    default:
      // An operator added to the test's list without a case here ends up in this branch, which
      // fails the test and names the operator.
      ADD_FAILURE() << "no fixture for " << tflite::EnumNameBuiltinOperator(op);
  }
  b.mark_output(y);
  return b;
}

// Imports the model and drops the lines printed on the way. An Error passes through to the caller,
// which is what `refusal_of` relies on.
void import_fixture(const TfliteBuilder& b) {
  const auto loader = loader_for(b);
  printed_by([&] { import_all(*loader); });
}

// The message of the value error the import raises; empty when it raises none.
std::string refusal_of(const TfliteBuilder& b) {
  try {
    import_fixture(b);
  } catch (const Error& e) {
    // An expectation and not an assertion, so an error of another kind still returns its message
    // and the caller's comparison shows that text as well.
    EXPECT_EQ(e.kind(), ErrorKind::value) << e.what();
    return e.what();
  }
  return "";
}

TEST(StoredValueQuantisation, AnOutputQuantisedOtherwiseThanTheInputIsRefused) {
  // Each operator listed here needs its case in `stored_value_model`.
  const BuiltinOperator ops[] = {
      BuiltinOperator::AVERAGE_POOL_2D, BuiltinOperator::MAX_POOL_2D,
      BuiltinOperator::RESIZE_BILINEAR, BuiltinOperator::RESIZE_NEAREST_NEIGHBOR,
      BuiltinOperator::RESHAPE,         BuiltinOperator::SQUEEZE,
      BuiltinOperator::TRANSPOSE,       BuiltinOperator::PAD,
      BuiltinOperator::PADV2,           BuiltinOperator::SLICE,
      BuiltinOperator::STRIDED_SLICE,   BuiltinOperator::SPLIT,
  };
  // These two differ from kInput in one part each, the scale or the zero point, so a check that
  // compared just one of them would fail half of the refusals.
  const Quant other_scale{{0.2f}, {0}};
  const Quant other_zero_point{{0.1f}, {5}};
  for (const BuiltinOperator op : ops) {
    const std::string name = tflite::EnumNameBuiltinOperator(op);
    SCOPED_TRACE(name);
    // The operator is number 0 because it is the one operator of the model. Its name appears
    // twice, once to locate it and once as the subject of the reason.
    EXPECT_EQ(refusal_of(stored_value_model(op, other_scale)),
              "operator 0 (" + name + ") 'y': " + name +
                  " computes on the stored values, so the output must be quantised like the "
                  "input; its input is quantised with scale [0.1] and zero point [0], its output "
                  "with scale [0.2] and zero point [0]");
    EXPECT_EQ(refusal_of(stored_value_model(op, other_zero_point)),
              "operator 0 (" + name + ") 'y': " + name +
                  " computes on the stored values, so the output must be quantised like the "
                  "input; its input is quantised with scale [0.1] and zero point [0], its output "
                  "with scale [0.1] and zero point [5]");
    // A scale that differs by float rounding is the same scale.
    const Quant rounded{{std::nextafter(0.1f, 1.0f)}, {0}};
    // The float after 0.1f lies about 7.5e-9 above it, so a comparison for exact equality would
    // refuse this model.
    EXPECT_EQ(refusal_of(stored_value_model(op, rounded)), "");
    // With equal quantisations the same model imports, which shows that the refusals above come
    // from the quantisation and not from some other part of the fixture.
    EXPECT_EQ(refusal_of(stored_value_model(op, kInput)), "");
  }
}

// x int8 -> CONV_2D (w int8, b int32) -> y; the bias declares `bias_scale`
// while input times filter scale is 0.5 x 0.25 = 0.125.
TfliteBuilder conv_model(float bias_scale, std::int64_t bias_zero = 0) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  // A 1 x 1 filter with one input and one output channel keeps y in the shape of x and needs a
  // single bias value.
  const int w = b.add_constant("w", raw_bytes(std::vector<std::int8_t>{3}), {1, 1, 1, 1},
                               TensorType::INT8, Quant{{0.25f}, {0}});
  // The stored 8 stands for 8 x 0.125 = 1.0 when the bias is in the right units. The scales are
  // powers of two, so their product is exact and the message can print 0.125 without rounding.
  const int bias = b.add_constant("b", raw_bytes(std::vector<std::int32_t>{8}), {1},
                                  TensorType::INT32, Quant{{bias_scale}, {bias_zero}});
  const int y = b.add_tensor("y", {1, 4, 4, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return b;
}

TEST(StoredValueQuantisation, ABiasNotInInputTimesFilterUnitsIsRefused) {
  // The zero point stays at its default of 0, so the scale, twice what it should be, is the one
  // thing wrong with this bias.
  EXPECT_EQ(refusal_of(conv_model(0.25f)),
            "operator 0 (CONV_2D): its bias 'b' has scale 0.25, but input scale times filter "
            "scale is 0.125; CONV_2D adds the bias in those units, so its scale must be theirs");
  EXPECT_EQ(refusal_of(conv_model(0.125f)), "");
  // The float just below 0.125, where the pooled and reshaped outputs above were tried with one
  // just above: rounding is allowed for in both directions.
  EXPECT_EQ(refusal_of(conv_model(std::nextafter(0.125f, 0.0f))), "");
}

// x int8 -> FULLY_CONNECTED or DEPTHWISE_CONV_2D over `channels` channels,
// the filter quantised with `filter` and the bias (when given) with `bias`.
TfliteBuilder filtered_model(BuiltinOperator op, int channels, const Quant& filter,
                             std::optional<Quant> bias = std::nullopt) {
  TfliteBuilder b;
  const bool dense = op == BuiltinOperator::FULLY_CONNECTED;
  // Serves as the output shape too: the dense filter is square, and the depthwise one is 1 x 1
  // with stride 1 and as many outputs as inputs.
  const std::vector<std::int32_t> in_shape =
      dense ? std::vector<std::int32_t>{1, channels} : std::vector<std::int32_t>{1, 2, 2, channels};
  const int x = b.add_input("x", in_shape, TensorType::INT8, Quant{{0.5f}, {0}});
  // The output channels are axis 0 of a dense filter [outputs, inputs] and axis 3 of a depthwise
  // filter [1, height, width, channels]. As the dense filter is square, a list of `channels`
  // scales fits either of its axes, so the axis alone tells a right quantisation from a wrong one.
  const std::vector<std::int32_t> filter_shape = dense
                                                     ? std::vector<std::int32_t>{channels, channels}
                                                     : std::vector<std::int32_t>{1, 1, 1, channels};
  // The filter data must fill its shape: with 2 channels that is 2 x 2 = 4 values for the dense
  // filter and 1 x 1 x 1 x 2 = 2 for the depthwise one.
  std::size_t count = 1;
  for (const std::int32_t extent : filter_shape) count *= static_cast<std::size_t>(extent);
  const int w = b.add_constant("w", raw_bytes(std::vector<std::int8_t>(count, 3)), filter_shape,
                               TensorType::INT8, filter);
  // In a TensorFlow Lite operator, input index -1 marks an optional input that is left out, so the
  // input list has three entries with or without a bias.
  int bias_index = -1;
  if (bias)
    bias_index = b.add_constant(
        "b", raw_bytes(std::vector<std::int32_t>(static_cast<std::size_t>(channels), 8)),
        {channels}, TensorType::INT32, *bias);
  const int y = b.add_tensor("y", in_shape, TensorType::INT8, Quant{{0.5f}, {0}});
  if (dense)
    b.add_operator(op, {x, w, bias_index}, {y}, testkit::fully_connected_options());
  else
    b.add_operator(op, {x, w, bias_index}, {y},
                   testkit::depthwise_conv2d_options(tflite::Padding::SAME, 1, 1, 1));
  b.mark_output(y);
  return b;
}

// x [1, 80] int8 of 80 channel scales -> RESHAPE -> y of others: the reason
// comes first and each list names its first values and counts the rest, so
// the line is short whatever the channels.
TEST(StoredValueQuantisation, ARefusalOfManyChannelScalesSaysWhyAndListsAFew) {
  std::vector<float> in_scales(80), out_scales(80);
  // Multiples of 0.125 and 0.25 are exact floats with short decimals, so the expected text is
  // stable: the input starts 0.125, 0.25, 0.375, 0.5 and the output has twice that on each
  // channel.
  for (std::size_t c = 0; c < 80; ++c) {
    in_scales[c] = 0.125f * static_cast<float>(c + 1);
    out_scales[c] = 0.25f * static_cast<float>(c + 1);
  }
  TfliteBuilder b;
  // The last number is the quantised axis. The 80 channels are axis 1 of [1, 80] here and axis 0
  // of [80] after the reshape.
  const int x = b.add_input("x", {1, 80}, TensorType::INT8,
                            Quant{in_scales, std::vector<std::int64_t>(80, 0), 1});
  const int y = b.add_tensor("y", {80}, TensorType::INT8,
                             Quant{out_scales, std::vector<std::int64_t>(80, 0), 0});
  b.add_operator(BuiltinOperator::RESHAPE, {x, int32s(b, "shape", {80})}, {y});
  b.mark_output(y);
  // Four values are listed and 80 - 4 = 76 counted, for the zero points as well, although those
  // are all equal.
  EXPECT_EQ(refusal_of(b),
            "operator 0 (RESHAPE) 'y': RESHAPE computes on the stored values, so the output must "
            "be quantised like the input; its input is quantised with scale [0.125, 0.25, 0.375, "
            "0.5, ... (76 more)] and zero point [0, 0, 0, 0, ... (76 more)], its output with "
            "scale [0.25, 0.5, 0.75, 1, ... (76 more)] and zero point [0, 0, 0, 0, ... (76 more)]");
}

// A per-channel bias is named by its first channel of another scale and the
// count of such channels, not by every scale it has.
TEST(StoredValueQuantisation, ABiasRefusalNamesTheFirstChannelThatDiffers) {
  // With the input scale of 0.5, each channel expects a bias scale of 0.5 x 0.25 = 0.125. Channels
  // 1 and 3 declare 0.5 instead, so the message names channel 1 and counts 2 of 4.
  const Quant filter{{0.25f, 0.25f, 0.25f, 0.25f}, {0, 0, 0, 0}, 3};
  const Quant bias{{0.125f, 0.5f, 0.125f, 0.5f}, {0, 0, 0, 0}};
  EXPECT_EQ(refusal_of(filtered_model(BuiltinOperator::DEPTHWISE_CONV_2D, 4, filter, bias)),
            "operator 0 (DEPTHWISE_CONV_2D): its bias 'b' has scale 0.5 on channel 1, but input "
            "scale times filter scale is 0.125 (2 of its 4 channels differ); DEPTHWISE_CONV_2D "
            "adds the bias in those units, so its scale must be theirs");
}

// TensorFlow Lite multiplies by an int8 filter's stored values as they are,
// whatever its zero point, and applies per-channel scales along the output
// channels, whatever dimension the model names.
TEST(StoredValueQuantisation, FilterQuantisationsTfliteDoesNotHonourAreRefused) {
  // An empty refusal stands for a model that imports. The depthwise filter with one scale along
  // axis 0 is such a case: a single scale applies to the whole filter, so the axis it names makes
  // no difference.
  const struct {
    const char* label;
    BuiltinOperator op;
    Quant filter;
    std::string refusal;
  } cases[] = {
      {"dense, zero point 5", BuiltinOperator::FULLY_CONNECTED, Quant{{0.25f}, {5}},
       "operator 0 (FULLY_CONNECTED): its filter 'w' is int8 with zero point 5; TensorFlow Lite "
       "takes an int8 filter's zero point as 0"},
      {"depthwise, one channel's zero point", BuiltinOperator::DEPTHWISE_CONV_2D,
       Quant{{0.25f, 0.25f}, {0, -7}, 3},
       "operator 0 (DEPTHWISE_CONV_2D): its filter 'w' is int8 with zero point -7 (channel 1); "
       "TensorFlow Lite takes an int8 filter's zero point as 0"},
      {"dense, scales along the inputs", BuiltinOperator::FULLY_CONNECTED,
       Quant{{0.25f, 0.5f}, {0, 0}, 1},
       "operator 0 (FULLY_CONNECTED): its filter 'w' has 2 scales along axis 1; TensorFlow Lite "
       "applies them along its output channels, axis 0"},
      {"depthwise, scales along the first axis", BuiltinOperator::DEPTHWISE_CONV_2D,
       Quant{{0.25f}, {0}, 0}, ""},
      {"dense, per channel", BuiltinOperator::FULLY_CONNECTED, Quant{{0.25f, 0.5f}, {0, 0}, 0},
       ""},
      {"depthwise, per channel", BuiltinOperator::DEPTHWISE_CONV_2D,
       Quant{{0.25f, 0.5f}, {0, 0}, 3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No bias is passed, so a bias check cannot raise the error in place of the filter check.
    EXPECT_EQ(refusal_of(filtered_model(c.op, 2, c.filter)), c.refusal);
  }
}

// The transposed convolution's kernel takes the stored filter values as they
// are too.
TEST(StoredValueQuantisation, ATransposedConvolutionFilterZeroPointIsRefused) {
  TfliteBuilder b;
  // TRANSPOSE_CONV reads the output shape first, then the filter, and the data third. With SAME
  // padding and a stride of 2, the 2 x 2 input becomes 4 x 4.
  const int shape = int32s(b, "shape", {1, 4, 4, 1});
  const int w = b.add_constant("w", raw_bytes(std::vector<std::int8_t>{1, 2, 3, 4}), {1, 2, 2, 1},
                               TensorType::INT8, Quant{{0.25f}, {5}});
  const int x = b.add_input("x", {1, 2, 2, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  const int y = b.add_tensor("y", {1, 4, 4, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, w, x}, {y},
                 testkit::options_of<tflite::TransposeConvOptionsT>([](auto& o) {
                   o.padding = tflite::Padding::SAME;
                   o.stride_w = 2;
                   o.stride_h = 2;
                 }));
  b.mark_output(y);
  EXPECT_EQ(refusal_of(b),
            "operator 0 (TRANSPOSE_CONV): its filter 'w' is int8 with zero point 5; TensorFlow "
            "Lite takes an int8 filter's zero point as 0");
}

// TensorFlow Lite's integer kernels add the stored bias as it is, whatever
// its zero point: each weighted operator's bias zero point is refused, named
// with its channel when the bias has several.
TEST(StoredValueQuantisation, ABiasZeroPointIsRefusedForEachWeightedOperator) {
  // The scales are right, 0.5 x 0.25 = 0.125 on both channels, so the bias passes the scale check
  // and its zero point is what gets refused.
  const Quant filter{{0.25f, 0.25f}, {0, 0}, 3};
  const Quant bias{{0.125f, 0.125f}, {0, 4}};
  EXPECT_EQ(refusal_of(filtered_model(BuiltinOperator::DEPTHWISE_CONV_2D, 2, filter, bias)),
            "operator 0 (DEPTHWISE_CONV_2D): its bias 'b' has zero point 4 (channel 1); "
            "DEPTHWISE_CONV_2D adds the stored bias as it is, taking its zero point as 0");
  // One zero point covers both output channels here, so the message names no channel.
  EXPECT_EQ(refusal_of(filtered_model(BuiltinOperator::FULLY_CONNECTED, 2, Quant{{0.25f}, {0}},
                                      Quant{{0.125f}, {-9}})),
            "operator 0 (FULLY_CONNECTED): its bias 'b' has zero point -9; FULLY_CONNECTED adds "
            "the stored bias as it is, taking its zero point as 0");
  EXPECT_EQ(refusal_of(conv_model(0.125f, 8)),
            "operator 0 (CONV_2D): its bias 'b' has zero point 8; CONV_2D adds the stored bias as "
            "it is, taking its zero point as 0");
  // An int16 convolution's int64 bias is added as it is too.
  TfliteBuilder b;
  const int shape = int32s(b, "shape", {1, 4, 4, 1});
  const int w = b.add_constant("w", raw_bytes(std::vector<std::int8_t>{1, 2, 3, 4}), {1, 2, 2, 1},
                               TensorType::INT8, Quant{{0.25f}, {0}});
  const int x = b.add_input("x", {1, 2, 2, 1}, TensorType::INT16, Quant{{0.5f}, {0}});
  // The scale is again the product 0.5 x 0.25 = 0.125, leaving the zero point of 1 as the fault.
  // The bias is the optional fourth input of TRANSPOSE_CONV.
  const int bias_index = b.add_constant("b", raw_bytes(std::vector<std::int64_t>{3}), {1},
                                        TensorType::INT64, Quant{{0.125f}, {1}});
  const int y = b.add_tensor("y", {1, 4, 4, 1}, TensorType::INT16, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, w, x, bias_index}, {y},
                 testkit::options_of<tflite::TransposeConvOptionsT>([](auto& o) {
                   o.padding = tflite::Padding::SAME;
                   o.stride_w = 2;
                   o.stride_h = 2;
                 }));
  b.mark_output(y);
  EXPECT_EQ(refusal_of(b),
            "operator 0 (TRANSPOSE_CONV): its bias 'b' has zero point 1; TRANSPOSE_CONV adds the "
            "stored bias as it is, taking its zero point as 0");
  // The first model of this test with the 4 replaced by 0: it imports, so a per-channel bias is
  // not refused as such.
  EXPECT_EQ(refusal_of(filtered_model(BuiltinOperator::DEPTHWISE_CONV_2D, 2, filter,
                                      Quant{{0.125f, 0.125f}, {0, 0}})),
            "");
}

// x int8 -> CONV_2D with a per-channel filter [2, 1, 1, 2] quantised along
// `axis`.
TEST(StoredValueQuantisation, AConvolutionFilterQuantisedAlongItsInputsIsRefused) {
  // The filter has 2 output channels on axis 0 and 2 input channels on axis 3, so two scales fit
  // both axes and a check of the count alone could not tell them apart.
  for (const std::int32_t axis : {0, 3}) {
    SCOPED_TRACE(axis);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 2, 2, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
    const int w =
        b.add_constant("w", raw_bytes(std::vector<std::int8_t>{1, 2, 3, 4}), {2, 1, 1, 2},
                       TensorType::INT8, Quant{{0.25f, 0.5f}, {0, 0}, axis});
    const int y = b.add_tensor("y", {1, 2, 2, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
    b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                   testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
    b.mark_output(y);
    EXPECT_EQ(refusal_of(b),
              axis == 0 ? ""
                        : "operator 0 (CONV_2D): its filter 'w' has 2 scales along axis 3; "
                          "TensorFlow Lite applies them along its output channels, axis 0");
  }
}

// TensorFlow Lite joins int16 inputs by their stored values and requantises
// only int8 and uint8 ones, which the layer does too.
TEST(StoredValueQuantisation, AnInt16ConcatenationOfOtherScalesIsRefused) {
  // The first input and the output share the scale 0.001, so `second_scale` alone decides whether
  // the quantisations agree. The refusal must therefore look past input 0, and it names input 1.
  const auto concatenation = [](TensorType type, float second_scale) {
    TfliteBuilder b;
    const int a = b.add_input("a", {1, 4}, type, Quant{{0.001f}, {0}});
    const int c = b.add_input("c", {1, 4}, type, Quant{{second_scale}, {0}});
    const int y = b.add_tensor("y", {1, 8}, type, Quant{{0.001f}, {0}});
    b.add_operator(BuiltinOperator::CONCATENATION, {a, c}, {y},
                   testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 1; }));
    b.mark_output(y);
    return b;
  };
  EXPECT_EQ(refusal_of(concatenation(TensorType::INT16, 0.002f)),
            "operator 0 (CONCATENATION) 'y': CONCATENATION computes on the stored values, so the "
            "output must be quantised like the input; its input 1 ('c') is quantised with scale "
            "[0.002] and zero point [0], its output with scale [0.001] and zero point [0]");
  EXPECT_EQ(refusal_of(concatenation(TensorType::INT16, 0.001f)), "");
  // The scales refused for int16 are accepted for int8, so the rule depends on the tensor type and
  // not on the operator alone.
  EXPECT_EQ(refusal_of(concatenation(TensorType::INT8, 0.002f)), "");
}

// TensorFlow's 16-bit recurrent layers start from a zero state written as a
// FILL of a constant 0, both at scale 0: zeros at any scale, which import.
// A scale of 0 over any other value is refused.
TEST(StoredValueQuantisation, AZeroScaleImportsOnlyOverZeros) {
  // The cases cross two ways of making z with two stored values. For a constant the refusal names
  // z itself; for a fill it names v, the constant that z is filled from.
  const struct {
    const char* label;
    bool filled;
    std::int16_t value;
    const char* refusal;
  } cases[] = {
      {"a constant of zeros", false, 0, ""},
      {"a fill of zeros", true, 0, ""},
      {"a constant of another value", false, 3,
       "tensor 'z' has a quantisation scale of 0, which the file cannot read"},
      {"a fill of another value", true, 3,
       "tensor 'v' has a quantisation scale of 0, which the file cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const Quant zero_scale{{0.0f}, {0}};
    // The scale 1 / 32768 maps the int16 range onto -1 up to just under 1.
    const int x = b.add_input("x", {1, 3}, TensorType::INT16, Quant{{1.0f / 32768}, {0}});
    int z = -1;
    if (c.filled) {
      const int dims = int32s(b, "dims", {1, 3});
      // The empty shape makes v a scalar, as FILL takes one value and repeats it over the shape
      // given by `dims`.
      const int value = b.add_constant("v", raw_bytes(std::vector<std::int16_t>{c.value}), {},
                                       TensorType::INT16, zero_scale);
      z = b.add_tensor("z", {1, 3}, TensorType::INT16, zero_scale);
      b.add_operator(BuiltinOperator::FILL, {dims, value}, {z});
    } else {
      z = b.add_constant("z", raw_bytes(std::vector<std::int16_t>(3, c.value)), {1, 3},
                         TensorType::INT16, zero_scale);
    }
    const int y = b.add_tensor("y", {1, 3}, TensorType::INT16, Quant{{1.0f / 32768}, {0}});
    // Multiplying by z makes the output depend on it, so both ways of making z are read by an
    // operator that the output needs.
    b.add_operator(BuiltinOperator::MUL, {x, z}, {y}, testkit::options_of<tflite::MulOptionsT>());
    b.mark_output(y);
    const std::string refusal = refusal_of(b);
    EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
  }
}

}  // namespace
}  // namespace bryndal::loader_test
