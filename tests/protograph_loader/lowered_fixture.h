#pragma once

// What the tests of the ONNX operators lowered onto other layers share: the
// operator between two 1x1 convolutions, so that the layout pass turns it
// with their NCHW region, the reference values of that model computed in
// NCHW order, and the values the written file computes, read back in that
// order.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test::lowered {

using testkit::I32s;
using testkit::Values;

// Values spread over [-scale, scale] with no pattern a wrong order could
// keep; float32 numbers, which a float32 file holds as they are.
inline Values spread(std::size_t count, double scale = 2.0, double phase = 0.4) {
  Values v(count);
  for (std::size_t i = 0; i < count; ++i)
    v[i] = static_cast<float>(scale * std::sin(1.3 * static_cast<double>(i) + phase));
  return v;
}

inline std::size_t count_of(const Ints& shape) {
  std::size_t n = 1;
  for (const auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// NCHW values in NHWC order, and (`back`) NHWC values in NCHW order.
inline Values nchw_to_nhwc(const Values& v, const Ints& nchw, bool back = false) {
  const std::int64_t n = nchw[0], c = nchw[1], h = nchw[2], w = nchw[3];
  Values out(v.size());
  for (std::int64_t a = 0; a < n; ++a)
    for (std::int64_t k = 0; k < c; ++k)
      for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
          const auto nhwc = static_cast<std::size_t>(((a * h + y) * w + x) * c + k);
          const auto source = static_cast<std::size_t>(((a * c + k) * h + y) * w + x);
          if (back) out[source] = v[nhwc];
          else out[nhwc] = v[source];
        }
  return out;
}

// A 1x1 convolution of NCHW values of `shape` by weights [O, C] (row-major).
inline Values pointwise(const Values& x, const Ints& shape, const Values& weights,
                        std::int64_t outputs) {
  const std::int64_t n = shape[0], c = shape[1], plane = shape[2] * shape[3];
  Values out(static_cast<std::size_t>(n * outputs * plane), 0.0);
  for (std::int64_t a = 0; a < n; ++a)
    for (std::int64_t o = 0; o < outputs; ++o)
      for (std::int64_t i = 0; i < c; ++i)
        for (std::int64_t p = 0; p < plane; ++p)
          out[static_cast<std::size_t>((a * outputs + o) * plane + p)] +=
              weights[static_cast<std::size_t>(o * c + i)] *
              x[static_cast<std::size_t>((a * c + i) * plane + p)];
  return out;
}

// x [input] -> Conv 1x1 to `channels` -> the operator `add` makes from "a"
// to "b", of the NCHW shape `made` -> Conv 1x1 to 2 channels -> y.
struct Sandwich {
  Ints input;
  std::int64_t channels;
  Ints made;

  static constexpr std::int64_t kOutputs = 2;

  Values first_weights() const {
    return spread(static_cast<std::size_t>(channels * input[1]), 1.0, 0.9);
  }
  Values second_weights() const {
    return spread(static_cast<std::size_t>(kOutputs * made[1]), 1.0, 2.1);
  }
  Ints into_operator() const { return {input[0], channels, input[2], input[3]}; }
  Ints output() const { return {made[0], kOutputs, made[2], made[3]}; }

  OnnxBuilder model(const std::function<void(OnnxBuilder&)>& add, std::int64_t opset = 17) const {
    OnnxBuilder b;
    set_opset(b.model(), opset);
    b.input("x", dims_of(input));
    const Values w1 = first_weights();
    const Values w2 = second_weights();
    b.initializer(float_tensor("w1", {channels, input[1], 1, 1}, {w1.begin(), w1.end()}));
    b.initializer(float_tensor("w2", {kOutputs, made[1], 1, 1}, {w2.begin(), w2.end()}));
    b.node("Conv", {"x", "w1"}, {"a"});
    add(b);
    b.node("Conv", {"b", "w2"}, {"y"});
    b.output("y");
    return b;
  }

  // The reference: the convolutions around `op`, which maps the values of
  // "a" to those of "b".
  Values reference(const Values& x, const std::function<Values(const Values&)>& op) const {
    const Values made_values = op(pointwise(x, input, first_weights(), channels));
    return pointwise(made_values, made, second_weights(), kOutputs);
  }
};

// The values of the file's layer `output`, computed from NCHW `x` fed to
// the input "x", both read in the order the file holds them (NHWC when the
// layer's shape is the NHWC one).
inline Values file_values(const testkit::VynFile& file, const Values& x, const Ints& input,
                          const std::string& output, const Ints& nchw_output) {
  const auto is_nhwc = [](const I32s& held, const Ints& nchw) {
    return held == I32s{static_cast<int>(nchw[0]), static_cast<int>(nchw[2]),
                        static_cast<int>(nchw[3]), static_cast<int>(nchw[1])};
  };
  const bool nhwc_in = is_nhwc(file.layer("x").shape, input);
  const testkit::Array got = testkit::compute_float_layers(
      file, {{"x", nhwc_in ? nchw_to_nhwc(x, input) : x}}, output);
  return is_nhwc(file.layer(output).shape, nchw_output) ? nchw_to_nhwc(got.v, nchw_output, true)
                                                        : got.v;
}

// Within `relative` of each wanted value (or of 1 for the small ones).
inline void expect_close(const Values& got, const Values& want, double relative) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], relative * std::max(1.0, std::abs(want[i]))) << "at " << i;
}

// The conversion of `b` fails with one line that names the node 'y' of
// type `op` and holds `expected`.
inline void expect_refusal(const OnnxBuilder& b, const std::string& op,
                           const std::string& expected) {
  const Error error = error_of([&] { testkit::convert(b.bytes()); });
  const std::string message = error.what();
  EXPECT_NE(message.find(op + " node 'y'"), std::string::npos) << message;
  EXPECT_NE(message.find(expected), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

inline std::size_t layers_of_type(const testkit::VynFile& file, vynx::Op type) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < file.layer_count(); ++i) count += file.layer(i).type == type;
  return count;
}

}  // namespace bryndal::onnx_test::lowered
