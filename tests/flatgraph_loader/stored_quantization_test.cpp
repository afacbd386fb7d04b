// Quantisations TensorFlow Lite does not honour: the output of an operator
// that computes on stored values, quantised otherwise than its input, and a
// convolution bias whose scale is not input scale times filter scale.

#include <cmath>

#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

const Quant kInput{{0.1f}, {0}};

int int32s(TfliteBuilder& b, const std::string& name, std::vector<std::int32_t> values) {
  const auto count = static_cast<std::int64_t>(values.size());
  return b.add_constant(name, Tensor::from_vector<std::int32_t>(std::move(values), {count}));
}

// x [1, 4, 4, 2] int8 -> OP -> y, the output quantised with `output`.
TfliteBuilder stored_value_model(BuiltinOperator op, const Quant& output) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, kInput);
  int y = -1;
  const auto out = [&](std::vector<std::int32_t> shape) {
    y = b.add_tensor("y", std::move(shape), TensorType::INT8, output);
    return y;
  };
  switch (op) {
    case BuiltinOperator::AVERAGE_POOL_2D:
    case BuiltinOperator::MAX_POOL_2D:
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
      b.add_operator(op, {x, int32s(b, "shape", {1, 32})}, {out({1, 32})});
      break;
    case BuiltinOperator::SQUEEZE:
      b.add_operator(op, {x}, {out({4, 4, 2})},
                     testkit::options_of<tflite::SqueezeOptionsT>(
                         [](auto& o) { o.squeeze_dims = {0}; }));
      break;
    case BuiltinOperator::TRANSPOSE:
      b.add_operator(op, {x, int32s(b, "perm", {0, 3, 1, 2})}, {out({1, 2, 4, 4})});
      break;
    case BuiltinOperator::PAD:
    case BuiltinOperator::PADV2: {
      const int pads = b.add_constant(
          "pads", Tensor::from_vector<std::int32_t>({0, 0, 1, 1, 1, 1, 0, 0}, {4, 2}));
      std::vector<std::int32_t> inputs{x, pads};
      // PADV2's fill is stored like the output, as it must be.
      if (op == BuiltinOperator::PADV2)
        inputs.push_back(
            b.add_constant("fill", Tensor::from_vector<std::int8_t>({0}, {1}), output));
      b.add_operator(op, inputs, {out({1, 6, 6, 2})});
      break;
    }
    case BuiltinOperator::SLICE:
      b.add_operator(op, {x, int32s(b, "begin", {0, 1, 1, 0}), int32s(b, "size", {1, 2, 2, 2})},
                     {out({1, 2, 2, 2})});
      break;
    case BuiltinOperator::STRIDED_SLICE:
      b.add_operator(op,
                     {x, int32s(b, "begin", {0, 0, 0, 0}), int32s(b, "end", {1, 4, 4, 2}),
                      int32s(b, "strides", {1, 2, 2, 1})},
                     {out({1, 2, 2, 2})}, testkit::options_of<tflite::StridedSliceOptionsT>());
      break;
    case BuiltinOperator::SPLIT: {
      const int axis = b.add_constant("axis", Tensor::scalar<std::int32_t>(3));
      const int first = b.add_tensor("y0", {1, 4, 4, 1}, TensorType::INT8, kInput);
      b.add_operator(op, {axis, x}, {first, out({1, 4, 4, 1})},
                     testkit::options_of<tflite::SplitOptionsT>([](auto& o) { o.num_splits = 2; }));
      break;
    }
    default:
      ADD_FAILURE() << "no fixture for " << tflite::EnumNameBuiltinOperator(op);
  }
  b.mark_output(y);
  return b;
}

void import_fixture(const TfliteBuilder& b) {
  const auto loader = loader_for(b);
  printed_by([&] { import_all(*loader); });
}

// The message of the value error the import raises; empty when it raises none.
std::string refusal_of(const TfliteBuilder& b) {
  try {
    import_fixture(b);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::value) << e.what();
    return e.what();
  }
  return "";
}

TEST(StoredValueQuantisation, AnOutputQuantisedOtherwiseThanTheInputIsRefused) {
  const BuiltinOperator ops[] = {
      BuiltinOperator::AVERAGE_POOL_2D, BuiltinOperator::MAX_POOL_2D,
      BuiltinOperator::RESIZE_BILINEAR, BuiltinOperator::RESIZE_NEAREST_NEIGHBOR,
      BuiltinOperator::RESHAPE,         BuiltinOperator::SQUEEZE,
      BuiltinOperator::TRANSPOSE,       BuiltinOperator::PAD,
      BuiltinOperator::PADV2,           BuiltinOperator::SLICE,
      BuiltinOperator::STRIDED_SLICE,   BuiltinOperator::SPLIT,
  };
  const Quant other_scale{{0.2f}, {0}};
  const Quant other_zero_point{{0.1f}, {5}};
  for (const BuiltinOperator op : ops) {
    const std::string name = tflite::EnumNameBuiltinOperator(op);
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal_of(stored_value_model(op, other_scale)),
              "operator 0 (" + name + ") 'y': its input is quantised with scale [0.1] and zero "
              "point [0], its output with scale [0.2] and zero point [0]; " + name +
              " computes on the stored values, so the output must be quantised like the input");
    EXPECT_EQ(refusal_of(stored_value_model(op, other_zero_point)).rfind(
                  "operator 0 (" + name + ") 'y': its input is quantised with scale [0.1] and "
                  "zero point [0], its output with scale [0.1] and zero point [5]",
                  0),
              0u);
    // A scale that differs by float rounding is the same scale.
    const Quant rounded{{std::nextafter(0.1f, 1.0f)}, {0}};
    EXPECT_EQ(refusal_of(stored_value_model(op, rounded)), "");
    EXPECT_EQ(refusal_of(stored_value_model(op, kInput)), "");
  }
}

// x int8 -> CONV_2D (w int8, b int32) -> y; the bias declares `bias_scale`
// while input times filter scale is 0.5 x 0.25 = 0.125.
TfliteBuilder conv_model(float bias_scale) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  const int w = b.add_constant("w", raw_bytes(std::vector<std::int8_t>{3}), {1, 1, 1, 1},
                               TensorType::INT8, Quant{{0.25f}, {0}});
  const int bias = b.add_constant("b", raw_bytes(std::vector<std::int32_t>{8}), {1},
                                  TensorType::INT32, Quant{{bias_scale}, {0}});
  const int y = b.add_tensor("y", {1, 4, 4, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return b;
}

TEST(StoredValueQuantisation, ABiasNotInInputTimesFilterUnitsIsRefused) {
  EXPECT_EQ(refusal_of(conv_model(0.25f)),
            "operator 0 (CONV_2D): its bias 'b' is quantised with scale [0.25] and zero point "
            "[0], but input scale times filter scale is [0.125]; CONV_2D adds the bias in those "
            "units, so its scale must be theirs");
  EXPECT_EQ(refusal_of(conv_model(0.125f)), "");
  EXPECT_EQ(refusal_of(conv_model(std::nextafter(0.125f, 0.0f))), "");
}

}  // namespace
}  // namespace bryndal::loader_test
