// A transposed convolution whose filter is dequantised at run time, as
// quantisation tools write one for a float input: the file keeps the int8
// weights, turned for the deconvolution layer, behind a dequant layer. Each
// written file is computed and checked against the model's numbers.

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "kit/computed_layers.h"
#include "kit/conversion_fixtures.h"
#include "kit/error_capture.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "kit/stored_layers.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test::dequantised_filters {
namespace {

using testkit::Array;
using testkit::I32s;
using testkit::Values;

constexpr std::int64_t kIn = 2, kOut = 3, kH = 3, kW = 4, kK = 3;

// The dequant layer's values from its stored input: (stored - zero) x scale,
// one pair or one per index along the stored layer's axis.
Values dequantised(const vynx::LayerT& stored, const Values& values) {
  Values out = values;
  const std::size_t axis = stored.scale.size() == 1 ? 0 : static_cast<std::size_t>(*stored.axis);
  const std::size_t inner = testkit::strides_of(stored.shape).at(axis);
  for (std::size_t flat = 0; flat < out.size(); ++flat) {
    const std::size_t channel = flat / inner % stored.scale.size();
    out[flat] = (out[flat] - stored.zero.at(channel)) * stored.scale.at(channel);
  }
  return out;
}

// The file's layers: dequant, and deconv2d on NHWC data with a [kH, kW, C, M]
// filter stored turned half a turn, the full result cropped by `head`.
Array compute_file(const testkit::VynFile& file, const Values& x, const std::string& wanted) {
  const auto compute_layer = [&](const vynx::LayerT& layer, auto in, Array& out) {
    if (layer.type == vynx::Op::dequant) {
      out.v = dequantised(file.layer(layer.inputs.at(0)), in(0).v);
      return true;
    }
    const Array& data = in(0);
    const Array& filter = in(1);
    if (layer.type == vynx::Op::conv2d) {
      // Depthwise, one output a channel, stride 1, no padding.
      EXPECT_EQ(filter.shape[3], 1) << layer.name;
      for (std::size_t o = 0; o < out.v.size(); ++o) {
        const auto at = testkit::coordinates(o, layer.shape);
        double sum = layer.inputs.size() > 2 ? in(2).v.at(at[3]) : 0;
        for (std::size_t a = 0; a < static_cast<std::size_t>(filter.shape[0]); ++a)
          for (std::size_t b = 0; b < static_cast<std::size_t>(filter.shape[1]); ++b)
            sum += testkit::value_at(data, {at[0], at[1] + a, at[2] + b, at[3]}) *
                   testkit::value_at(filter, {a, b, at[3], 0});
        out.v[o] = sum;
      }
      return true;
    }
    if (layer.type != vynx::Op::deconv2d) return false;
    const int outputs = filter.shape[3];
    for (std::size_t o = 0; o < out.v.size(); ++o)
      out.v[o] = layer.inputs.size() > 2 ? in(2).v.at(o % static_cast<std::size_t>(outputs)) : 0;
    testkit::add_deconv2d(layer, data, filter, out);
    return true;
  };
  const auto input_of = [&](const vynx::LayerT&) { return x; };
  return testkit::compute_layers(file, wanted, input_of, compute_layer);
}

struct Quantisation {
  std::vector<float> scales;
  std::vector<std::int8_t> zeros;
  std::int64_t axis;
};

// ONNX's transposed convolution of x [1, C, H, W] by the filter wq [C, M, k, k]
// dequantised by `q`, stride `s`, no padding, in NHWC order.
Values model_numbers(const Values& x, const std::vector<std::int8_t>& wq, const Quantisation& q,
                     std::int64_t s) {
  const std::int64_t oh = (kH - 1) * s + kK, ow = (kW - 1) * s + kK;
  Values y(static_cast<std::size_t>(oh * ow * kOut), 0.0);
  for (std::int64_t c = 0; c < kIn; ++c)
    for (std::int64_t m = 0; m < kOut; ++m)
      for (std::int64_t a = 0; a < kK; ++a)
        for (std::int64_t b = 0; b < kK; ++b) {
          const std::int64_t index[] = {c, m, a, b};
          const auto channel = q.scales.size() == 1 ? 0 : static_cast<std::size_t>(index[q.axis]);
          const std::int64_t flat = ((c * kOut + m) * kK + a) * kK + b;
          const double w =
              (wq[static_cast<std::size_t>(flat)] - q.zeros[channel]) * q.scales[channel];
          for (std::int64_t iy = 0; iy < kH; ++iy)
            for (std::int64_t ix = 0; ix < kW; ++ix)
              y[static_cast<std::size_t>((((iy * s + a) * ow) + ix * s + b) * kOut + m)] +=
                  x[static_cast<std::size_t>((c * kH + iy) * kW + ix)] * w;
        }
  return y;
}

// Int8 weights spread over their whole range, and inputs over [-1.5, 0.8].
std::vector<std::int8_t> spread_weights(std::size_t count) {
  std::vector<std::int8_t> stored;
  for (std::size_t i = 0; i < count; ++i)
    stored.push_back(static_cast<std::int8_t>((i * 37) % 201 - 100));
  return stored;
}

Values spread_inputs(std::size_t count) {
  Values x;
  for (std::size_t i = 0; i < count; ++i) x.push_back(-1.5 + 0.23 * static_cast<double>(i % 11));
  return x;
}

TEST(OnnxDequantisedFilters, ATransposedConvolutionComputesWithItsDequantisedFilter) {
  const std::vector<std::int8_t> wq = spread_weights(static_cast<std::size_t>(kIn * kOut * kK * kK));
  const Values x = spread_inputs(static_cast<std::size_t>(kIn * kH * kW));
  const struct {
    const char* label;
    Quantisation q;
    std::int64_t stride;
    bool two_readers;
  } cases[] = {
      {"one scale", {{0.02f}, {0}, 1}, 1, false},
      {"one scale, a zero point, stride 2", {{0.02f}, {3}, 1}, 2, false},
      {"a scale per output channel", {{0.02f, 0.05f, 0.01f}, {0, 1, -2}, 1}, 1, false},
      {"a scale per input channel", {{0.03f, 0.01f}, {0, 0}, 0}, 2, false},
      {"two transposed convolutions read it", {{0.02f, 0.05f, 0.01f}, {0, 0, 0}, 1}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Quantisation& q = c.q;
    const auto count = static_cast<std::int64_t>(q.scales.size());
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({1, kIn, kH, kW}));
    b.initializer(int8_tensor("wq", {kIn, kOut, kK, kK}, wq));
    b.initializer(float_tensor("ws", count == 1 ? Ints{} : Ints{count}, q.scales));
    b.initializer(int8_tensor("wz", count == 1 ? Ints{} : Ints{count}, q.zeros));
    set_attribute(b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"wf"}), "axis", q.axis);
    set_attribute(b.node("ConvTranspose", {"x", "wf"}, {"y"}), "strides", Ints{c.stride, c.stride});
    b.output("y");
    if (c.two_readers) {
      b.node("ConvTranspose", {"x", "wf"}, {"z"});
      b.output("z");
    }
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    // The file takes x in NHWC.
    Values x_nhwc(x.size());
    for (std::int64_t ch = 0; ch < kIn; ++ch)
      for (std::int64_t p = 0; p < kH * kW; ++p)
        x_nhwc[static_cast<std::size_t>(p * kIn + ch)] =
            x[static_cast<std::size_t>(ch * kH * kW + p)];
    const std::int64_t oh = (kH - 1) * c.stride + kK, ow = (kW - 1) * c.stride + kK;
    const Array got = compute_file(file, x_nhwc, "y");
    EXPECT_EQ(got.shape, (I32s{1, static_cast<std::int32_t>(oh), static_cast<std::int32_t>(ow),
                               static_cast<std::int32_t>(kOut)}));
    const Values want = model_numbers(x, wq, q, c.stride);
    ASSERT_EQ(got.v.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got.v[k], want[k], 1e-4) << k;
    if (c.two_readers) {
      const Values other = compute_file(file, x_nhwc, "z").v;
      EXPECT_EQ(other, got.v);
    }
  }
}

// A float filter [2, 1, 3, 3] that a transposed convolution and a depthwise
// convolution both read: the deconvolution's copy is turned, the
// convolution's is not.
TEST(OnnxDequantisedFilters, AFilterADepthwiseConvolutionReadsTooIsTurnedOnlyForTheTransposedOne) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.input("x", dims_of({1, 2, 3, 4}));
  b.weights("w", {2, 1, 3, 3});
  b.node("ConvTranspose", {"x", "w"}, {"y"});
  set_attribute(b.node("Conv", {"x", "w"}, {"z"}), "group", std::int64_t{2});
  b.output("y").output("z");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  Values x;
  for (std::size_t i = 0; i < 24; ++i) x.push_back(-1.5 + 0.23 * static_cast<double>(i % 11));
  const auto w = [](std::size_t c, std::size_t a, std::size_t b) {
    return static_cast<double>((c * 9 + a * 3 + b) % 7) - 3.0;
  };
  const auto x_at = [&](std::size_t c, std::size_t h, std::size_t v) {
    return x[(c * 3 + h) * 4 + v];
  };
  Values x_nhwc(24);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t p = 0; p < 12; ++p) x_nhwc[p * 2 + c] = x[c * 12 + p];
  // y [1, 1, 5, 6]: the sum over both channels of each input value's
  // spread; z [1, 2, 1, 2]: each channel's own window sums, NHWC.
  Values want_y(30, 0.0);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t h = 0; h < 3; ++h)
      for (std::size_t v = 0; v < 4; ++v)
        for (std::size_t a = 0; a < 3; ++a)
          for (std::size_t bb = 0; bb < 3; ++bb)
            want_y[(h + a) * 6 + v + bb] += x_at(c, h, v) * w(c, a, bb);
  Values want_z(4, 0.0);
  for (std::size_t v = 0; v < 2; ++v)
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t bb = 0; bb < 3; ++bb)
          want_z[v * 2 + c] += x_at(c, a, v + bb) * w(c, a, bb);
  for (const auto& [name, want] : {std::pair{"y", want_y}, std::pair{"z", want_z}}) {
    SCOPED_TRACE(name);
    const Values got = compute_file(file, x_nhwc, name).v;
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-4) << k;
  }
}

// Scales along a kernel axis would have to turn with the weights: such a
// filter is refused with a line naming the node and the cause.
TEST(OnnxDequantisedFilters, ScalesAlongAKernelAxisAreRefusedWithTheCause) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.input("x", dims_of({1, kIn, kH, kW}));
  b.initializer(int8_tensor("wq", {kIn, kOut, kK, kK}, std::vector<std::int8_t>(18 * kK, 5)));
  b.initializer(float_tensor("ws", {kK}, {0.1f, 0.2f, 0.3f}));
  b.initializer(int8_tensor("wz", {kK}, {0, 0, 0}));
  set_attribute(b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"wf"}), "axis", std::int64_t{2});
  b.node("ConvTranspose", {"x", "wf"}, {"y"});
  b.output("y");
  const std::string message = error_of([&] { testkit::convert(b.bytes()); }).what();
  EXPECT_EQ(message,
            "the transposed convolution 'y' reads its filter 'wf' dequantised from 'wq', whose "
            "scales run along a kernel axis, so its turned kernel cannot be stored");
}

// --- filters read as ONNX defines their scales ---------------------------------

// Three channels in and out and a 3x3 kernel: every axis of the filter has
// the extent of the scales, so scales left on the wrong axis would still
// fit the file and only the numbers tell.
constexpr std::size_t kC = 3, kSide = 4, kTap = 3;

struct FilterModel {
  bool transposed;                  // ConvTranspose, else Conv
  std::vector<std::int8_t> stored;  // [M, C, k, k], or [C, M, k, k] transposed
  std::vector<float> scales;
  std::int64_t axis;
};

double filter_value(const FilterModel& f, std::size_t flat) {
  std::size_t index[4];
  for (std::size_t d = 4, rest = flat; d-- > 0; rest /= kTap) index[d] = rest % kTap;
  return f.stored[flat] * double(f.scales[index[f.axis]]);
}

// ONNX's Conv or ConvTranspose of x [1, 3, 4, 4] (stride 1, no padding) by
// the dequantised filter, in NHWC order.
Values convolved(const FilterModel& f, const Values& x) {
  const std::size_t out = f.transposed ? kSide + kTap - 1 : kSide - kTap + 1;
  Values y(out * out * kC, 0.0);
  for (std::size_t m = 0; m < kC; ++m)
    for (std::size_t c = 0; c < kC; ++c)
      for (std::size_t a = 0; a < kTap; ++a)
        for (std::size_t b = 0; b < kTap; ++b) {
          const std::size_t flat = (((f.transposed ? c : m) * kC + (f.transposed ? m : c)) * kTap +
                                    a) * kTap + b;
          const double w = filter_value(f, flat);
          for (std::size_t i = 0; i < (f.transposed ? kSide : out); ++i)
            for (std::size_t j = 0; j < (f.transposed ? kSide : out); ++j) {
              if (f.transposed)
                y[((i + a) * out + j + b) * kC + m] += x[(c * kSide + i) * kSide + j] * w;
              else
                y[(i * out + j) * kC + m] += x[(c * kSide + i + a) * kSide + j + b] * w;
            }
        }
  return y;
}

Values nhwc_of(const Values& x) {
  Values nhwc(x.size());
  for (std::size_t c = 0; c < kC; ++c)
    for (std::size_t p = 0; p < kSide * kSide; ++p) nhwc[p * kC + c] = x[c * kSide * kSide + p];
  return nhwc;
}

// The graph input x [1, 3, 4, 4] and the filter's weights w, dequantised
// along the model's axis `written_axis` as wd.
OnnxBuilder filter_model(const FilterModel& f, std::int64_t written_axis) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  const auto count = static_cast<std::int64_t>(kC), tap = static_cast<std::int64_t>(kTap);
  b.input("x", dims_of({1, count, 4, 4}));
  b.initializer(int8_tensor("w", {count, count, tap, tap}, f.stored));
  b.initializer(float_tensor("ws", {count}, f.scales));
  set_attribute(b.node("DequantizeLinear", {"w", "ws"}, {"wd"}), "axis", written_axis);
  return b;
}

// A filter dequantised with one scale per output channel and read through
// an Identity holds its scales on the output channels when it is laid out
// for the file, as it does read directly: the file computes ONNX's values.
TEST(OnnxDequantisedFilters, AFilterReadThroughAnIdentityKeepsItsScalesOnTheOutputChannels) {
  const Values x = spread_inputs(kC * kSide * kSide);
  for (const bool transposed : {false, true}) {
    for (const bool identity : {false, true}) {
      SCOPED_TRACE(std::string(transposed ? "ConvTranspose" : "Conv") +
                   (identity ? " through an Identity" : " directly"));
      const FilterModel f{transposed, spread_weights(kC * kC * kTap * kTap), {0.02f, 0.05f, 0.01f},
                          transposed ? 1 : 0};
      OnnxBuilder b = filter_model(f, f.axis);
      if (identity) b.node("Identity", {"wd"}, {"wi"});
      b.node(transposed ? "ConvTranspose" : "Conv", {"x", identity ? "wi" : "wd"}, {"y"});
      b.output("y");
      const testkit::Converted converted = testkit::convert(b.bytes());
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      const std::optional<Array> y = testkit::computed_layer(file, {{"x", nhwc_of(x)}}, "y");
      ASSERT_TRUE(y);
      const Values want = convolved(f, x);
      ASSERT_EQ(y->v.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(y->v[k], want[k], 1e-4) << k;
    }
  }
}

// One dequantised filter read by two convolutions, directly or through a
// Transpose of the dequantised weights (stored [C, M, k, k], scales along
// their axis 1, which the transpose makes the output channels): both read
// the one dequant layer, and each computes ONNX's values of its own input.
TEST(OnnxDequantisedFilters, AFilterReadByTwoConvolutionsIsDequantisedOnceForBoth) {
  const Values x1 = spread_inputs(kC * kSide * kSide);
  const Values x2(x1.rbegin(), x1.rend());
  const std::vector<std::int8_t> stored = spread_weights(kC * kC * kTap * kTap);
  const std::vector<float> scales{0.02f, 0.05f, 0.01f};
  for (const bool through_transpose : {false, true}) {
    SCOPED_TRACE(through_transpose ? "through a Transpose" : "directly");
    // The filter the convolutions read, [M, C, k, k] with scales along M.
    FilterModel f{false, stored, scales, 0};
    if (through_transpose)
      for (std::size_t m = 0; m < kC; ++m)
        for (std::size_t c = 0; c < kC; ++c)
          for (std::size_t t = 0; t < kTap * kTap; ++t)
            f.stored[(m * kC + c) * kTap * kTap + t] = stored[(c * kC + m) * kTap * kTap + t];
    OnnxBuilder b = filter_model({false, stored, scales, 0}, through_transpose ? 1 : 0);
    b.input("x2", dims_of({1, std::int64_t{kC}, 4, 4}));
    if (through_transpose)
      set_attribute(b.node("Transpose", {"wd"}, {"t0"}), "perm", Ints{1, 0, 2, 3});
    const char* filter = through_transpose ? "t0" : "wd";
    b.node("Conv", {"x", filter}, {"y1"});
    b.node("Conv", {"x2", filter}, {"y2"});
    b.output("y1").output("y2");
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    for (const auto& [name, x] : {std::pair{"y1", &x1}, std::pair{"y2", &x2}}) {
      SCOPED_TRACE(name);
      const std::optional<Array> y =
          testkit::computed_layer(file, {{"x", nhwc_of(x1)}, {"x2", nhwc_of(x2)}}, name);
      ASSERT_TRUE(y);
      const Values want = convolved(f, *x);
      ASSERT_EQ(y->v.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(y->v[k], want[k], 1e-4) << k;
    }
  }
}

// A quantise-dequantise convolution whose weight scales run along another
// axis than the output channels (input channels, a kernel column) is kept
// in float between its dequantise and quantise nodes, where the filter is
// read at the scales ONNX gives each entry; a transposed convolution's
// kernel column is refused, since its turned kernel would reverse them.
TEST(OnnxDequantisedFilters, QuantisedConvolutionScalesAlongAnotherAxisAreReadAsOnnxReadsThem) {
  constexpr float kXs = 0.02f, kYs = 0.05f;
  const Values x = spread_inputs(kC * kSide * kSide);
  const struct {
    const char* label;
    bool transposed;
    std::int64_t axis;  // as written in the model
    const char* message;  // empty: it converts
  } cases[] = {
      {"Conv along its input channels", false, 1, ""},
      {"Conv along a kernel column", false, 3, ""},
      {"ConvTranspose along its input channels", true, 0, ""},
      {"ConvTranspose along a kernel column", true, 3,
       "the transposed convolution 'c' reads its filter 'wd' dequantised from 'w', whose "
       "scales run along a kernel axis, so its turned kernel cannot be stored"},
      {"ConvTranspose along the last axis, counted from the end", true, -1,
       "the transposed convolution 'c' reads its filter 'wd' dequantised from 'w', whose "
       "scales run along a kernel axis, so its turned kernel cannot be stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const FilterModel f{c.transposed, spread_weights(kC * kC * kTap * kTap),
                        {0.004f, 0.011f, 0.007f}, (c.axis + 4) % 4};
    OnnxBuilder b = filter_model(f, c.axis);
    b.initializer(float_tensor("xs", {}, {kXs}));
    b.initializer(float_tensor("ys", {}, {kYs}));
    b.initializer(int8_tensor("z", {}, {0}));
    b.node("QuantizeLinear", {"x", "xs", "z"}, {"xq"});
    b.node("DequantizeLinear", {"xq", "xs", "z"}, {"xd"});
    b.node(c.transposed ? "ConvTranspose" : "Conv", {"xd", "wd"}, {"c"});
    b.node("QuantizeLinear", {"c", "ys", "z"}, {"yq"});
    b.node("DequantizeLinear", {"yq", "ys", "z"}, {"y"});
    b.output("y");
    if (*c.message) {
      EXPECT_EQ(std::string(error_of([&] { testkit::convert(b.bytes()); }).what()), c.message);
      continue;
    }
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    // A graph input that a QuantizeLinear reads keeps the model's order.
    const bool channels_last = file.layer("x").shape.back() == static_cast<std::int32_t>(kC);
    const std::optional<Array> y =
        testkit::computed_layer(file, {{"x", channels_last ? nhwc_of(x) : x}}, "y");
    ASSERT_TRUE(y);
    // ONNX: x and the result on their int8 grids, halves to even.
    const auto on_grid = [](double v, float scale) {
      return std::clamp(std::nearbyint(v / scale), -128.0, 127.0) * double(scale);
    };
    Values xq;
    for (const double v : x) xq.push_back(on_grid(v, kXs));
    Values want = convolved(f, xq);
    for (double& v : want) v = on_grid(v, kYs);
    ASSERT_EQ(y->v.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(y->v[k], want[k], 1e-6) << k;
  }
}

}  // namespace
}  // namespace bryndal::onnx_test::dequantised_filters
