// The fill of a quantised pad: PAD and PADV2 models whose zero point is not
// 0, converted, computed from the file with the fill read as a stored value
// of the pad layer, and compared with what TensorFlow Lite computes. A
// maximum pooling behind the pad shows a wrong fill at the border cells.

#include <algorithm>
#include <optional>

#include "kit/stored_layers.h"
#include "layout_fixtures.h"

namespace bryndal::ops_layout_test {
namespace {

using tflite::TensorType;
using Values = std::vector<double>;

constexpr float kScale = 0.1f;

OptimizerOptions with_activations(const char* type) {
  OptimizerOptions options;
  options.activation_datatype = type;
  return options;
}

// x [1, 4, 4, 2] -> [optional 1x1 max pool] -> pad by one row and column on
// every side -> 2x2 max pool with stride 2 -> y [1, 3, 3, 2].
struct PadModel {
  TfliteBuilder builder;
  Values input;  // stored values of x
};

PadModel pad_model(std::int64_t zero_point, std::optional<std::int8_t> fill, bool pool_first,
                   BuiltinOperator pool = BuiltinOperator::MAX_POOL_2D) {
  PadModel m;
  TfliteBuilder& b = m.builder;
  const Quant quant{{kScale}, {zero_point}};
  int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, quant);
  if (pool_first) {
    const int first = b.add_tensor("first", {1, 4, 4, 2}, TensorType::INT8, quant);
    b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {first},
                   testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 1, 1));
    x = first;
  }
  const int p = i32_constant(b, "p", {0, 0, 1, 1, 1, 1, 0, 0}, {4, 2});
  const int padded = b.add_tensor("padded", {1, 6, 6, 2}, TensorType::INT8, quant);
  if (fill) {
    const int v = b.add_constant("v", Tensor::from_vector<std::int8_t>({*fill}, {1}), quant);
    b.add_operator(BuiltinOperator::PADV2, {x, p, v}, {padded});
  } else {
    b.add_operator(BuiltinOperator::PAD, {x, p}, {padded});
  }
  const int y = b.add_tensor("y", {1, 3, 3, 2}, TensorType::INT8, quant);
  b.add_operator(pool, {padded}, {y}, testkit::pool2d_options(tflite::Padding::VALID, 2, 2, 2, 2));
  b.mark_output(y);
  // Below a real 0 where the zero point allows it, so that a fill larger
  // than the real 0 wins the maximum at the border.
  for (int i = 0; i < 32; ++i)
    m.input.push_back(static_cast<double>(std::max<std::int64_t>(-128, zero_point - 1 - (i * 7) % 60)));
  return m;
}

// What TensorFlow Lite computes, as real values: the pad fills with the
// stored fill (PAD: the zero point), and both pools read and write stored
// values of the one quantisation (the average rounds half away from zero).
Values reference(const PadModel& m, std::int64_t zero_point, double fill, bool maximum) {
  const double z = static_cast<double>(zero_point);
  Values padded(6 * 6 * 2, fill);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 2; ++c)
        padded[static_cast<std::size_t>(((y + 1) * 6 + x + 1) * 2 + c)] =
            m.input[static_cast<std::size_t>((y * 4 + x) * 2 + c)];
  Values out;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 2; ++c) {
        double best = -1e9;
        double sum = 0;
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 2; ++j) {
            const double v = padded[static_cast<std::size_t>(((2 * y + i) * 6 + 2 * x + j) * 2 + c)];
            best = std::max(best, v);
            sum += v - z;
          }
        const double stored = maximum ? best : std::round(sum / 4) + z;
        out.push_back((stored - z) * kScale);
      }
  return out;
}

void expect_same_reals(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-6) << "element " << i;
}

TEST(PadFill, AQuantisedPadComputesWhatTheSourceComputes) {
  struct Case {
    const char* what;
    std::int64_t zero_point;
    std::optional<std::int8_t> fill;  // PADV2's stored fill; none: PAD
    bool pool_first;
    BuiltinOperator pool;
  };
  const Case cases[] = {
      {"PAD, zero point -128", -128, std::nullopt, false, BuiltinOperator::MAX_POOL_2D},
      {"PAD, zero point -40", -40, std::nullopt, false, BuiltinOperator::MAX_POOL_2D},
      {"PAD before an average", -40, std::nullopt, false, BuiltinOperator::AVERAGE_POOL_2D},
      {"PAD behind a pool", -40, std::nullopt, true, BuiltinOperator::MAX_POOL_2D},
      {"PADV2 filling the zero point", -128, std::int8_t{-128}, false,
       BuiltinOperator::MAX_POOL_2D},
      {"PADV2 filling 5", -128, std::int8_t{5}, false, BuiltinOperator::MAX_POOL_2D},
      {"PADV2 filling -100 behind a pool", -40, std::int8_t{-100}, true,
       BuiltinOperator::MAX_POOL_2D},
  };
  for (const Case& c : cases) {
    for (const char* activations : {"none", "uint8"}) {
      SCOPED_TRACE(std::string(c.what) + ", activations " + activations);
      const PadModel m = pad_model(c.zero_point, c.fill, c.pool_first, c.pool);
      const Converted converted = convert(m.builder, with_activations(activations));
      ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
      const testkit::VynFile& file = converted.file;
      ASSERT_EQ(file.layer("padded").type, vynx::Op::pad);
      const double fill = c.fill ? *c.fill : static_cast<double>(c.zero_point);
      const bool maximum = c.pool == BuiltinOperator::MAX_POOL_2D;
      expect_same_reals(testkit::computed_reals(file, m.input, "y"),
                        reference(m, c.zero_point, fill, maximum));

      // The fill is stored as the pad layer stores its elements: it moves
      // by 128 with the zero point when the pad becomes uint8.
      const vynx::LayerT& pad = file.layer("padded");
      ASSERT_EQ(pad.zero.size(), 1u);
      const double shift = pad.zero.front() - c.zero_point;
      EXPECT_EQ(shift, pad.datatype == vynx::Datatype::U8 ? 128 : 0);
      EXPECT_EQ(param(pad, "value").data_i16, (std::vector<std::int16_t>{
                                                  static_cast<std::int16_t>(fill + shift)}));
    }
  }
}

// TensorFlow Lite requires PADV2's fill to be stored like its output: a fill
// of another quantisation or type stands for another real value, and the
// node is refused rather than guessed at. One fill cannot match zero points
// that differ between channels.
TEST(PadFill, AFillThatCannotBeStoredLikeTheOutputIsRefused) {
  const Quant output_quant{{kScale}, {-128}};
  struct Case {
    const char* what;
    Tensor fill;
    std::optional<Quant> fill_quant;
    std::string message;
  };
  const Case cases[] = {
      {"another zero point", Tensor::from_vector<std::int8_t>({0}, {1}), Quant{{kScale}, {0}},
       "the fill must be quantised like the output"},
      {"another scale", Tensor::from_vector<std::int8_t>({-128}, {1}), Quant{{0.5f}, {-128}},
       "quantised with scale [0.5] and zero point [-128], its output with scale [0.1]"},
      {"a float fill", Tensor::from_vector<float>({0.0f}, {1}), std::nullopt,
       "its constant value is float32 but its quantised output int8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, output_quant);
    const int p = i32_constant(b, "p", {0, 0, 1, 1, 1, 1, 0, 0}, {4, 2});
    const int v = b.add_constant("v", c.fill, c.fill_quant);
    const int y = b.add_tensor("y", {1, 6, 6, 2}, TensorType::INT8, output_quant);
    b.add_operator(BuiltinOperator::PADV2, {x, p, v}, {y});
    b.mark_output(y);
    expect_refused(b, "y", y, {"'y'", c.message});
  }

  TfliteBuilder b;
  const Quant per_channel{{kScale, kScale}, {-128, -40}, 3};
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, per_channel);
  const int p = i32_constant(b, "p", {0, 0, 1, 1, 1, 1, 0, 0}, {4, 2});
  const int y = b.add_tensor("y", {1, 6, 6, 2}, TensorType::INT8, per_channel);
  b.add_operator(BuiltinOperator::PAD, {x, p}, {y});
  b.mark_output(y);
  expect_refused(b, "y", y, {"'y'", "zero points [-128, -40] differ between channels"});
}

// Two pads in a row that fill different values stay two layers: one pad of
// the summed amounts would fill the inner ring with the outer pad's value.
// x [1, 2, 2, 1] -> PADV2 by one, filling the stored 5 (real 13.3) -> PAD by
// one (real 0) -> y [1, 6, 6, 1].
TEST(PadFill, PadsOfDifferentFillsKeepEachFill) {
  const Quant quant{{kScale}, {-128}};
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2, 2, 1}, TensorType::INT8, quant);
  const int p = i32_constant(b, "p", {0, 0, 1, 1, 1, 1, 0, 0}, {4, 2});
  const int v = b.add_constant("v", Tensor::from_vector<std::int8_t>({5}, {1}), quant);
  const int inner = b.add_tensor("inner", {1, 4, 4, 1}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::PADV2, {x, p, v}, {inner});
  const int y = b.add_tensor("y", {1, 6, 6, 1}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::PAD, {inner, p}, {y});
  b.mark_output(y);
  const Values input{-100, -50, 0, 50};
  Values want(36, 0.0);
  for (int r = 1; r < 5; ++r)
    for (int c = 1; c < 5; ++c) want[static_cast<std::size_t>(r * 6 + c)] = (5 + 128) * kScale;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      want[static_cast<std::size_t>((r + 2) * 6 + c + 2)] =
          (input[static_cast<std::size_t>(r * 2 + c)] + 128) * kScale;
  const Converted converted = convert(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  expect_same_reals(testkit::computed_reals(converted.file, input, "y"), want);
}

}  // namespace
}  // namespace bryndal::ops_layout_test
