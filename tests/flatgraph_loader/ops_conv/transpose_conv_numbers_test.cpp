// SAME transposed convolutions computed from the written file: the crop of
// the full result must leave the values TensorFlow Lite computes, for odd,
// even and negative totals, in float and int8.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kit/error_capture.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;
using testkit::Array;
using testkit::Values;

// TensorFlow Lite's transposed convolution of one channel: every input value
// spreads over a kernel-sized window at stride steps; of the full result,
// half the surplus rounded down goes before the output and the rest after.
// A request beyond the full result crops nothing before it: rows past the
// full result stay 0.
Values tflite_transpose_conv(const Values& x, int in, const Values& w, int k, int stride, int out) {
  const int full = (in - 1) * stride + k;
  const int head = std::max(full - out, 0) / 2;
  Values y(static_cast<std::size_t>(out * out), 0.0);
  for (int iy = 0; iy < in; ++iy)
    for (int ix = 0; ix < in; ++ix)
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b) {
          const int oy = iy * stride + a - head;
          const int ox = ix * stride + b - head;
          if (oy < 0 || oy >= out || ox < 0 || ox >= out) continue;
          y[static_cast<std::size_t>(oy * out + ox)] +=
              x[static_cast<std::size_t>(iy * in + ix)] * w[static_cast<std::size_t>(a * k + b)];
        }
  return y;
}

double real_of(double stored, const vynx::LayerT& layer) {
  if (layer.scale.empty()) return stored;
  return (stored - layer.zero.at(0)) * layer.scale.at(0);
}

// The file's deconv2d layer of one channel, on real values: the stored
// filter is turned 180 degrees, the full result is cropped by `head`.
Values file_transpose_conv(const testkit::VynFile& file, const Values& x) {
  const auto compute_layer = [&](const vynx::LayerT& layer, auto in, Array& out) {
    if (layer.type != vynx::Op::deconv2d) return false;
    const vynx::LayerT& filter_layer = file.layer(layer.inputs.at(1));
    Array filter = in(1);
    for (double& value : filter.v) value = real_of(value, filter_layer);
    testkit::add_deconv2d(layer, in(0), filter, out);
    return true;
  };
  const auto input_of = [&](const vynx::LayerT&) { return x; };
  return testkit::compute_layers(file, "y", input_of, compute_layer).v;
}

TEST(TransposeConvNumbers, SamePaddingCropsAsTfliteForOddEvenAndNegativeTotals) {
  struct Case {
    std::string label;
    int in, k, stride, out;
    bool int8;
  };
  std::vector<Case> cases{
      {"3x3 stride 2: total 1, the last row goes", 4, 3, 2, 8, false},
      {"5x5 stride 2: total 3", 4, 5, 2, 8, false},
      {"4x4 stride 2: total 2", 4, 4, 2, 8, false},
  };
  // Stride 4 over 3 rows: a 1x1 kernel asked for 9 to 12 rows leaves totals
  // 0 to -3 (nothing is cropped; the data starts at row 0), a 4x4 one asked
  // for 11 to 9 rows totals 1 to 3.
  for (const bool int8 : {false, true}) {
    for (int total = -3; total <= 3; ++total) {
      const int k = total <= 0 ? 1 : 4;
      cases.push_back({std::string(int8 ? "int8" : "float") + ", stride 4: total " +
                           std::to_string(total),
                       3, k, 4, 8 + k - total, int8});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const float scale = 0.25f;
    Values x(static_cast<std::size_t>(c.in * c.in));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 7) % 11) - 5.0;
    // Filter taps on the quantisation grid, so that int8 stores them exactly.
    Values w(static_cast<std::size_t>(c.k * c.k));
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = scale * static_cast<double>(i % 5 + 1);

    TfliteBuilder b;
    const int shape = int32_constant(b, "out_shape", {1, c.out, c.out, 1}, {4});
    const auto type = c.int8 ? TensorType::INT8 : TensorType::FLOAT32;
    const std::optional<Quant> unit =
        c.int8 ? std::optional<Quant>(Quant{{1.0f}, {0}, 0}) : std::nullopt;
    int filter;
    if (c.int8) {
      std::vector<std::int8_t> stored;
      for (const double v : w) stored.push_back(static_cast<std::int8_t>(std::lround(v / scale)));
      filter = b.add_constant("w", testkit::raw_bytes(stored), {1, c.k, c.k, 1}, type,
                              Quant{{scale}, {0}, 0});
    } else {
      filter = b.add_constant("w", Tensor::from_vector<double>(w, {1, c.k, c.k, 1})
                                       .astype(DType::float32));
    }
    const int data = b.add_input("x", {1, c.in, c.in, 1}, type, unit);
    // int8: an output scale of 1/4 holds every result exactly.
    const std::optional<Quant> output =
        c.int8 ? std::optional<Quant>(Quant{{scale}, {0}, 0}) : std::nullopt;
    const int y = b.add_tensor("y", {1, c.out, c.out, 1}, type, output);
    b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, filter, data}, {y},
                   transpose_conv_options(Padding::SAME, c.stride, c.stride));
    b.mark_output(y);

    const Converted converted = convert(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const Values want = tflite_transpose_conv(x, c.in, w, c.k, c.stride, c.out);
    const Values got = file_transpose_conv(converted.file, x);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LT(worst, 1e-9);
  }
}

// TensorFlow Lite pads a SAME transposed convolution as for the input a SAME
// convolution of the requested output takes. Over 2 input rows at stride 2
// that is the input itself for 3 or 4 rows, and the same padding for 6; for
// 2 and 5 rows its kernels place the data otherwise than the crop (int16: up
// to 28,288 steps off, both kernel sets alike), and such outputs are refused.
TEST(TransposeConvNumbers, AnOutputPaddedOtherwiseThanItsInputIsRefused) {
  for (const TensorType type : {TensorType::INT16, TensorType::INT8, TensorType::FLOAT32}) {
    for (const int out : {2, 3, 4, 5, 6}) {
      SCOPED_TRACE(std::string(tflite::EnumNameTensorType(type)) + ", " + std::to_string(out) +
                   " rows");
      TfliteBuilder b;
      const int shape = int32_constant(b, "out_shape", {1, out, out, 1}, {4});
      const bool quantised = type != TensorType::FLOAT32;
      const std::optional<Quant> unit =
          quantised ? std::optional<Quant>(Quant{{0.25f}, {0}, 0}) : std::nullopt;
      const int filter =
          quantised ? b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>(9, 2)),
                                     {1, 3, 3, 1}, TensorType::INT8, Quant{{0.25f}, {0}, 0})
                    : b.add_constant("w", Tensor::full(DType::float32, {1, 3, 3, 1}, 0.5));
      const int data = b.add_input("x", {1, 2, 2, 1}, type, unit);
      const int y = b.add_tensor("y", {1, out, out, 1}, type, unit);
      b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, filter, data}, {y},
                     transpose_conv_options(Padding::SAME, 2, 2));
      b.mark_output(y);
      if (out != 2 && out != 5) {
        EXPECT_TRUE(convert(b).file.ok());
        continue;
      }
      const std::string implied = std::to_string((out + 1) / 2);
      EXPECT_EQ(testkit::error_of([&] { convert(b); }).message(),
                "operator 0 (TRANSPOSE_CONV): its output's height " + std::to_string(out) +
                    " does not fit its input's 2 at stride 2 (SAME padding of " +
                    std::to_string(out) + " gives " + implied +
                    "); TensorFlow Lite's kernels pad it as for an input of " + implied);
    }
  }
}

}  // namespace
}  // namespace bryndal
