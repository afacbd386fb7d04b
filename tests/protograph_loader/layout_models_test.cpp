// Whole models through the layout passes, computed from the written file:
// values the model holds channels last, read by nodes that the conversion
// turns to NHWC, and per-axis quantised operands of lower rank that such a
// node broadcasts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/computed_layers.h"
#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "quant_fixture.h"

namespace bryndal::onnx_test {
namespace layout_models_test {

using testkit::Values;

// The fixture image: (k % 11) * 0.25 - 1 at flat index k.
Values image(std::size_t count) {
  Values values;
  for (std::size_t k = 0; k < count; ++k)
    values.push_back(static_cast<double>(k % 11) * 0.25 - 1.0);
  return values;
}

// The value of OnnxBuilder::weights at flat index k.
double weight(std::size_t k) { return static_cast<double>(k % 7) - 3.0; }

Values transposed(const Values& values, const Ints& shape, const Ints& perm) {
  const Shape dims(shape.begin(), shape.end());
  return Tensor::from_vector(values, dims).transpose(perm).as_doubles();
}

// The values of the file's one output, in the model's order: a
// four-dimensional output the file states channels last is read back to
// channels first.
Values model_order(const testkit::VynFile& file, const std::map<std::string, Values>& inputs,
                   const Ints& model_shape) {
  const auto& outputs = file.unpacked().outputs;
  if (outputs.size() != 1) {
    ADD_FAILURE() << "the file has " << outputs.size() << " outputs";
    return {};
  }
  const std::string& output = file.layer(outputs[0]).name;
  const std::optional<testkit::Array> got = testkit::computed_layer(file, inputs, output);
  if (!got) return {};
  const Ints shape(got->shape.begin(), got->shape.end());
  if (shape == model_shape) return got->v;
  const Ints last{model_shape[0], model_shape[2], model_shape[3], model_shape[1]};
  EXPECT_EQ(shape, last) << "the file holds '" << output << "' in neither order";
  return transposed(got->v, last, {0, 3, 1, 2});
}

void expect_near(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::abs(want[i]))) << i;
}

// x [1, 3, 4, 4] under --onnx-input-format nhwc -> Transpose(0, 2, 3, 1) ->
// Mul or Add with a per-axis dequantised operand of lower rank -> Transpose
// back: the element-wise node is laid out, and its operand widened to four
// dimensions, so the operand's scales run along the axis its entries move
// to. ONNX: d = (q - zero[a]) * scale[a] along the node's axis a, then
// broadcast from the right against t [1, 4, 4, 3].
TEST(OnnxLayoutModels, PerAxisScalesOfABroadcastOperandFollowItsEntries) {
  const struct {
    const char* label;
    Ints stored;          // q as stored
    Ints squeezed;        // the axes a Squeeze of q drops before the dequantise node; none if empty
    std::int64_t axis;    // the dequantise node's
    const char* op;
    bool graph_input;     // q a graph input rather than an initialiser
  } cases[] = {
      {"Mul by a constant [3]", {3}, {}, 0, "Mul", false},
      {"Mul by a graph input [3]", {3}, {}, 0, "Mul", true},
      {"Add of a constant [3]", {3}, {}, 0, "Add", false},
      {"Add of a graph input [3]", {3}, {}, -1, "Add", true},
      {"Mul by a constant [1, 3] squeezed", {1, 3}, {0}, 0, "Mul", false},
      {"Mul by a graph input [3, 1] squeezed", {3, 1}, {1}, 0, "Mul", true},
      {"Add of a graph input [3, 1] squeezed", {3, 1}, {1}, 0, "Add", true},
      {"Mul by a constant [4, 3] along its columns", {4, 3}, {}, 1, "Mul", false},
      {"Mul by a graph input [4, 3] along its rows", {4, 3}, {}, 0, "Mul", true},
      {"Add of a constant [4, 3] along axis -2", {4, 3}, {}, -2, "Add", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Ints read = c.stored;  // the dequantise node's operand
    for (auto it = c.squeezed.rbegin(); it != c.squeezed.rend(); ++it)
      read.erase(read.begin() + *it);
    const auto rank = static_cast<std::int64_t>(read.size());
    const auto along = static_cast<std::size_t>(c.axis < 0 ? c.axis + rank : c.axis);
    const auto count = static_cast<std::size_t>(read[along]);
    Floats scales;
    std::vector<std::int8_t> zeros;
    for (std::size_t k = 0; k < count; ++k) {
      scales.push_back(0.5f / static_cast<float>(k + 1));
      zeros.push_back(static_cast<std::int8_t>(3 * k) - 2);
    }
    std::vector<std::int8_t> q;
    for (std::int64_t k = 0; k < read[0] * (read.size() > 1 ? read[1] : 1); ++k)
      q.push_back(static_cast<std::int8_t>(k * 17 % 200 - 90));

    QuantFixture f;
    set_opset(f.b.model(), 13);
    f.b.input("x", dims_of({1, 3, 4, 4}));
    if (c.graph_input) f.b.input("q", dims_of(c.stored), P::INT8);
    else f.i8("q", q, c.stored);
    f.scale("s", scales, {std::int64_t(count)}).i8("z", zeros, {std::int64_t(count)});
    std::string dequantised = "q";
    if (!c.squeezed.empty()) {
      f.b.initializer(int64_tensor("axes", {std::int64_t(c.squeezed.size())}, c.squeezed));
      f.b.node("Squeeze", {"q", "axes"}, {"q_read"});
      dequantised = "q_read";
    }
    set_attribute(f.b.node("DequantizeLinear", {dequantised, "s", "z"}, {"d"}), "axis", c.axis);
    set_attribute(f.b.node("Transpose", {"x"}, {"t"}), "perm", Ints{0, 2, 3, 1});
    f.b.node(c.op, {"t", "d"}, {"m"});
    set_attribute(f.b.node("Transpose", {"m"}, {"y"}), "perm", Ints{0, 3, 1, 2});
    f.b.output("y");
    OptimizerOptions options;
    options.onnx_input_format = "nhwc";
    const testkit::Converted converted = testkit::convert(f.b.bytes(), options);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();

    const Values x = image(48);
    std::map<std::string, Values> inputs{{"x", x}};
    if (c.graph_input) inputs.emplace("q", Values(q.begin(), q.end()));
    // y[ch, h, w] = x[ch, h, w] op d at (w, ch) for d [4, 3], at ch for d [3].
    Values want;
    for (std::size_t ch = 0; ch < 3; ++ch)
      for (std::size_t h = 0; h < 4; ++h)
        for (std::size_t w = 0; w < 4; ++w) {
          const std::size_t entry = read.size() == 2 ? w * 3 + ch : ch;
          const std::size_t channel = read.size() == 2 ? (along == 0 ? w : ch) : ch;
          const double d = (q[entry] - zeros[channel]) * double(scales[channel]);
          const double value = x[(ch * 4 + h) * 4 + w];
          want.push_back(std::string(c.op) == "Mul" ? value * d : value + d);
        }
    expect_near(model_order(file, inputs, {1, 3, 4, 4}), want);
  }
}

// ONNX's convolution of an NCHW value with filter w [O, I, k, k] (the
// builder's weights), stride 1, `pad` on every side.
Values convolved(const Values& in, std::size_t channels, std::size_t height, std::size_t width,
                 std::size_t outputs, std::size_t k, std::size_t pad) {
  const std::size_t out_h = height + 2 * pad - k + 1;
  const std::size_t out_w = width + 2 * pad - k + 1;
  Values out(outputs * out_h * out_w, 0.0);
  for (std::size_t o = 0; o < outputs; ++o)
    for (std::size_t y = 0; y < out_h; ++y)
      for (std::size_t x = 0; x < out_w; ++x) {
        double sum = 0;
        for (std::size_t i = 0; i < channels; ++i)
          for (std::size_t r = 0; r < k; ++r)
            for (std::size_t s = 0; s < k; ++s) {
              const std::size_t row = y + r, column = x + s;
              if (row < pad || column < pad || row >= height + pad || column >= width + pad)
                continue;
              sum += in[(i * height + row - pad) * width + column - pad] *
                     weight(((o * channels + i) * k + r) * k + s);
            }
        out[(o * out_h + y) * out_w + x] = sum;
      }
  return out;
}

// x [1, 3, 6, 6] -> Conv (4 filters, padding 1) -> Transpose(0, 2, 3, 1):
// t [1, 6, 6, 4], which the model holds channels last, is read by a node
// that ONNX defines on channels first: a Conv, a Relu then a Conv, a
// pooling or a batch normalisation, each taking t's 6 rows as its
// channels. The node is laid out to NHWC like any other, reading t through
// a transpose of its own.
TEST(OnnxLayoutModels, AChannelsLastValueOfTheModelIsReadChannelsFirstByLayoutNodes) {
  const Values x = image(108);
  // t as ONNX reads it: channels 6 (c's rows), height 6, width 4.
  const Values t = transposed(convolved(x, 3, 6, 6, 4, 3, 1), {1, 4, 6, 6}, {0, 2, 3, 1});
  const Floats gamma{1.5f, 0.5f, 2.0f, 1.0f, 0.75f, 1.25f};
  const Floats beta{0.1f, -0.2f, 0.3f, 0.0f, 0.5f, -0.5f};
  const Floats mean{0.2f, 0.1f, -0.1f, 0.3f, 0.0f, 0.4f};
  const Floats variance{1.0f, 2.0f, 0.5f, 1.5f, 0.75f, 1.25f};
  const auto second_conv = [](OnnxBuilder& b, const std::string& from) {
    b.weights("w2", {2, 6, 2, 2});
    b.node("Conv", {from, "w2"}, {"y"});
  };
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> reader;  // t -> y
    Ints shape;
    std::function<Values()> expected;
  } cases[] = {
      {"Conv", [&](OnnxBuilder& b) { second_conv(b, "t"); }, {1, 2, 5, 3},
       [&] { return convolved(t, 6, 6, 4, 2, 2, 0); }},
      {"Relu then Conv",
       [&](OnnxBuilder& b) {
         b.node("Relu", {"t"}, {"r"});
         second_conv(b, "r");
       },
       {1, 2, 5, 3},
       [&] {
         Values r = t;
         for (double& v : r) v = std::max(v, 0.0);
         return convolved(r, 6, 6, 4, 2, 2, 0);
       }},
      {"MaxPool", [](OnnxBuilder& b) {
         set_attribute(b.node("MaxPool", {"t"}, {"y"}), "kernel_shape", Ints{2, 2});
       },
       {1, 6, 5, 3},
       [&] {
         Values y;
         for (std::size_t ch = 0; ch < 6; ++ch)
           for (std::size_t h = 0; h < 5; ++h)
             for (std::size_t w = 0; w < 3; ++w) {
               double largest = -INFINITY;
               for (std::size_t r = 0; r < 2; ++r)
                 for (std::size_t s = 0; s < 2; ++s)
                   largest = std::max(largest, t[(ch * 6 + h + r) * 4 + w + s]);
               y.push_back(largest);
             }
         return y;
       }},
      {"GlobalAveragePool", [](OnnxBuilder& b) { b.node("GlobalAveragePool", {"t"}, {"y"}); },
       {1, 6, 1, 1},
       [&] {
         Values y;
         for (std::size_t ch = 0; ch < 6; ++ch) {
           double sum = 0;
           for (std::size_t p = 0; p < 24; ++p) sum += t[ch * 24 + p];
           y.push_back(sum / 24);
         }
         return y;
       }},
      {"BatchNormalization",
       [&](OnnxBuilder& b) {
         b.initializer(float_tensor("gamma", {6}, gamma));
         b.initializer(float_tensor("beta", {6}, beta));
         b.initializer(float_tensor("mean", {6}, mean));
         b.initializer(float_tensor("variance", {6}, variance));
         b.node("BatchNormalization", {"t", "gamma", "beta", "mean", "variance"}, {"y"});
       },
       {1, 6, 6, 4},
       [&] {
         Values y;
         for (std::size_t ch = 0; ch < 6; ++ch)
           for (std::size_t p = 0; p < 24; ++p)
             y.push_back((t[ch * 24 + p] - mean[ch]) / std::sqrt(double(variance[ch]) + 1e-5) *
                             gamma[ch] +
                         beta[ch]);
         return y;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({1, 3, 6, 6}));
    b.weights("w1", {4, 3, 3, 3});
    set_attribute(b.node("Conv", {"x", "w1"}, {"c"}), "pads", Ints{1, 1, 1, 1});
    set_attribute(b.node("Transpose", {"c"}, {"t"}), "perm", Ints{0, 2, 3, 1});
    c.reader(b);
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    // The file takes x channels last, as the conversion says.
    const Values given = transposed(x, {1, 3, 6, 6}, {0, 2, 3, 1});
    expect_near(model_order(file, {{"x", given}}, c.shape), c.expected());
  }
}

}  // namespace layout_models_test
}  // namespace bryndal::onnx_test
