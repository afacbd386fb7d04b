// ONNX operators whose layers lack a parameter of the operator (a dilation,
// a count of padded cells, a channel axis, a bias per row): each converts to
// layers that compute the operator exactly, checked by computing the
// written file on a small input against the operator's own definition, or
// is refused with one line and no file.

#include <algorithm>
#include <cmath>
#include <map>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "onnx_conversion_checks.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace exact_layers_test {

using testkit::Array;
using testkit::count_of;
using testkit::I32s;
using testkit::numbers_of;
using testkit::Values;

// The values of a parameter list, which the file keeps in the tensor's shape.
I32s list_of(const vynx::LayerT& layer, const std::string& name) {
  return testkit::param_shape(layer, name);
}

// NumPy broadcasting of two operands to the layer's shape.
Array broadcast(const Array& x, const Array& y, const I32s& shape, bool add) {
  Array out{shape, Values(count_of(shape))};
  const std::size_t rank = shape.size();
  for (const Array* operand : {&x, &y}) {
    const bool fits = operand->shape.size() <= rank && [&] {
      for (std::size_t d = 0; d < operand->shape.size(); ++d) {
        const auto extent = operand->shape[d];
        if (extent != 1 && extent != shape[d + rank - operand->shape.size()]) return false;
      }
      return true;
    }();
    if (!fits) {
      ADD_FAILURE() << testing::PrintToString(operand->shape) << " does not broadcast to "
                    << testing::PrintToString(shape);
      return out;
    }
  }
  auto index_in = [&](const Array& a, std::size_t flat) {
    std::size_t index = 0;
    std::size_t stride = 1;
    std::size_t rest = flat;
    const std::size_t offset = rank - a.shape.size();
    std::vector<std::size_t> coords(rank);
    for (std::size_t d = rank; d-- > 0;) {
      coords[d] = rest % static_cast<std::size_t>(shape[d]);
      rest /= static_cast<std::size_t>(shape[d]);
    }
    for (std::size_t d = a.shape.size(); d-- > 0;) {
      const auto extent = static_cast<std::size_t>(a.shape[d]);
      index += (extent == 1 ? 0 : coords[d + offset]) * stride;
      stride *= extent;
    }
    return index;
  };
  for (std::size_t i = 0; i < out.v.size(); ++i) {
    const double a = x.v[index_in(x, i)];
    const double b = y.v[index_in(y, i)];
    out.v[i] = add ? a + b : a * b;
  }
  return out;
}

// Computes every layer of the file in file order, with the meanings the
// layer writers give them (NHWC windows; a deconvolution's filter stored
// turned half a turn, one input and one output channel here), and returns
// the values of the named layer.
Array compute(const testkit::VynFile& file, const std::map<std::string, Values>& inputs,
              const std::string& wanted) {
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    const I32s& shape = layer.shape;
    switch (layer.type) {
      case vynx::Op::add:
      case vynx::Op::multiply:
        out = broadcast(in(0), in(1), shape, layer.type == vynx::Op::add);
        break;
      case vynx::Op::dense: {
        const Array& a = in(0);
        const Array& b = in(1);
        const std::size_t k = static_cast<std::size_t>(b.shape.at(0));
        const std::size_t n = static_cast<std::size_t>(b.shape.at(1));
        for (std::size_t r = 0; r < a.v.size() / k; ++r)
          for (std::size_t c = 0; c < n; ++c) {
            double sum = in(2).v.at(c);
            for (std::size_t j = 0; j < k; ++j) sum += a.v[r * k + j] * b.v[j * n + c];
            out.v[r * n + c] = sum;
          }
        break;
      }
      case vynx::Op::pad:
        testkit::pad_with_value(layer, in(0), out);
        break;
      case vynx::Op::pool2d:
        // The NHWC windows; an average over the cells inside the data only.
        testkit::average_pool(layer, in(0), out);
        break;
      case vynx::Op::conv2d: {
        // Its own padding reads zeros; the filter is [kh, kw, in, out].
        const Array& x = in(0);
        const Array& filter = in(1);
        const I32s strides = list_of(layer, "strides");
        const I32s head = list_of(layer, "head");
        const int kh = filter.shape[0];
        const int kw = filter.shape[1];
        for (int oy = 0; oy < shape[1]; ++oy)
          for (int ox = 0; ox < shape[2]; ++ox) {
            double sum = layer.inputs.size() > 2 ? in(2).v.at(0) : 0.0;
            for (int a = 0; a < kh; ++a)
              for (int b = 0; b < kw; ++b) {
                const int y = oy * strides[1] + a - head[1];
                const int xx = ox * strides[2] + b - head[2];
                if (y < 0 || y >= x.shape[1] || xx < 0 || xx >= x.shape[2]) continue;
                sum += x.v[static_cast<std::size_t>(y * x.shape[2] + xx)] *
                       filter.v[static_cast<std::size_t>(a * kw + b)];
              }
            out.v[static_cast<std::size_t>(oy * shape[2] + ox)] = sum;
          }
        break;
      }
      case vynx::Op::deconv2d: {
        testkit::add_deconv2d(layer, in(0), in(1), out);
        if (layer.inputs.size() > 2)
          for (auto& value : out.v) value += in(2).v.at(0);
        break;
      }
      default:
        return false;
    }
    return true;
  };
  const auto input_of = [&](const vynx::LayerT& layer) { return inputs.at(layer.name); };
  return testkit::compute_layers(file, wanted, input_of, compute_layer);
}

void expect_near(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << "at " << i;
}

Values ramp(std::size_t n, double step = 1.0) {
  Values v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::fmod(static_cast<double>(i) * step, 7.0) - 3.0;
  return v;
}

onnx::TensorProto float_values(const std::string& name, std::vector<std::int64_t> dims,
                               const Values& values) {
  return float_tensor(name, std::move(dims), std::vector<float>(values.begin(), values.end()));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- ConvTranspose with dilations ------------------------------------------

TEST(OnnxExactLayers, DilatedConvTransposeComputesWithTheKernelSpreadOut) {
  const struct {
    const char* label;
    Ints dilations;
    Ints strides;
    Ints pads;
  } cases[] = {
      {"dilation 2", {2, 2}, {1, 1}, {0, 0, 0, 0}},
      {"dilation 2x3, stride 2, padded", {2, 3}, {2, 2}, {1, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int h = 3;
    const int w = 4;
    const int k = 3;
    const Values x = ramp(h * w, 1.5);
    const Values weights = ramp(k * k, 2.0);
    OnnxBuilder b;
    b.input("x", dims_of({1, 1, h, w}));
    b.initializer(float_values("W", {1, 1, k, k}, weights));
    auto& node = b.node("ConvTranspose", {"x", "W"}, {"y"});
    set_attribute(node, "dilations", c.dilations);
    set_attribute(node, "strides", c.strides);
    set_attribute(node, "pads", c.pads);
    b.output("y");

    // ONNX: every input cell adds its value times tap (a, b) at
    // (i * stride + a * dilation - pad_begin), kept within the output.
    const int oh = c.strides[0] * (h - 1) + (k - 1) * static_cast<int>(c.dilations[0]) + 1 -
                   static_cast<int>(c.pads[0] + c.pads[2]);
    const int ow = c.strides[1] * (w - 1) + (k - 1) * static_cast<int>(c.dilations[1]) + 1 -
                   static_cast<int>(c.pads[1] + c.pads[3]);
    Values want(static_cast<std::size_t>(oh * ow), 0.0);
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j)
        for (int a = 0; a < k; ++a)
          for (int bb = 0; bb < k; ++bb) {
            const auto y = static_cast<int>(i * c.strides[0] + a * c.dilations[0] - c.pads[0]);
            const auto xx = static_cast<int>(j * c.strides[1] + bb * c.dilations[1] - c.pads[1]);
            if (y < 0 || y >= oh || xx < 0 || xx >= ow) continue;
            const double tap = weights[static_cast<std::size_t>(a * k + bb)];
            const double cell = x[static_cast<std::size_t>(i * w + j)];
            want[static_cast<std::size_t>(y * ow + xx)] += cell * tap;
          }

    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& deconv = file.layer("y");
    ASSERT_EQ(deconv.type, vynx::Op::deconv2d);
    EXPECT_EQ(deconv.shape, (I32s{1, oh, ow, 1}));
    // The filter holds the taps with zeros between them.
    EXPECT_EQ(file.layer(deconv.inputs.at(1)).shape,
              (I32s{static_cast<int>((k - 1) * c.dilations[0] + 1),
                    static_cast<int>((k - 1) * c.dilations[1] + 1), 1, 1}));
    expect_near(compute(file, {{"x", x}}, "y").v, want);
  }
}

// A transposed convolution's own padding crops its output, so a zero pad of
// its input is not padding it can take over: the pad stays a layer and the
// result is that of the pad and then the transposed convolution.
TEST(OnnxExactLayers, AZeroPadBeforeAConvTransposeStaysAPad) {
  const int h = 3;
  const int k = 2;
  const Values x = ramp(h * h, 1.5);
  const Values weights = ramp(k * k, 2.0);
  OnnxBuilder b;
  b.input("x", dims_of({1, 1, h, h}));
  b.initializer(float_values("W", {1, 1, k, k}, weights));
  set_attribute(b.node("Pad", {"x"}, {"p"}), "pads", Ints{0, 0, 1, 1, 0, 0, 1, 1});
  b.node("ConvTranspose", {"p", "W"}, {"y"});
  b.output("y");

  const int ph = h + 2;
  Values padded(static_cast<std::size_t>(ph * ph), 0.0);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < h; ++j)
      padded[static_cast<std::size_t>((i + 1) * ph + j + 1)] = x[static_cast<std::size_t>(i * h + j)];
  const int oh = ph + k - 1;
  Values want(static_cast<std::size_t>(oh * oh), 0.0);
  for (int i = 0; i < ph; ++i)
    for (int j = 0; j < ph; ++j)
      for (int a = 0; a < k; ++a)
        for (int bb = 0; bb < k; ++bb)
          want[static_cast<std::size_t>((i + a) * oh + j + bb)] +=
              padded[static_cast<std::size_t>(i * ph + j)] * weights[static_cast<std::size_t>(a * k + bb)];

  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  ASSERT_EQ(file.layer("y").shape, (I32s{1, oh, oh, 1}));
  expect_near(compute(file, {{"x", x}}, "y").v, want);
}

// A convolution pads with zeros: a pad filling another value stays a pad,
// and the border cells read that value.
TEST(OnnxExactLayers, APadFillingAnotherValueThanZeroBeforeAConvStaysAPad) {
  const int h = 3;
  const int k = 2;
  const double fill = 0.5;
  const Values x = ramp(h * h, 1.5);
  const Values weights = ramp(k * k, 2.0);
  OnnxBuilder b;
  b.input("x", dims_of({1, 1, h, h}));
  b.initializer(float_values("W", {1, 1, k, k}, weights));
  auto& pad = b.node("Pad", {"x"}, {"p"});
  set_attribute(pad, "pads", Ints{0, 0, 1, 1, 0, 0, 1, 1});
  set_attribute(pad, "value", static_cast<float>(fill));
  b.node("Conv", {"p", "W"}, {"y"});
  b.output("y");

  const int ph = h + 2;
  Values padded(static_cast<std::size_t>(ph * ph), fill);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < h; ++j)
      padded[static_cast<std::size_t>((i + 1) * ph + j + 1)] = x[static_cast<std::size_t>(i * h + j)];
  const int oh = ph - k + 1;
  Values want(static_cast<std::size_t>(oh * oh), 0.0);
  for (int i = 0; i < oh; ++i)
    for (int j = 0; j < oh; ++j)
      for (int a = 0; a < k; ++a)
        for (int bb = 0; bb < k; ++bb)
          want[static_cast<std::size_t>(i * oh + j)] +=
              padded[static_cast<std::size_t>((i + a) * ph + j + bb)] *
              weights[static_cast<std::size_t>(a * k + bb)];

  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  ASSERT_EQ(file.layer("y").type, vynx::Op::conv2d);
  expect_near(compute(file, {{"x", x}}, "y").v, want);
}

TEST(OnnxExactLayers, DilatedConvTransposeWhoseFilterOtherNodesReadIsRefused) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 1, 3, 3}));
  b.weights("W", {1, 1, 2, 2});
  set_attribute(b.node("ConvTranspose", {"x", "W"}, {"y"}), "dilations", Ints{2, 2});
  b.node("ConvTranspose", {"x", "W"}, {"z"});
  b.output("y").output("z");
  const std::string message = refusal_of(b);
  EXPECT_TRUE(contains(message, "dilated filter 'W'")) << message;
}

// A fully quantised dilated ConvTranspose (quantise-dequantise around it,
// an int8 filter behind a dequantise node, a quantised output): the stored
// filter is spread apart with stored zeros between its taps, which stand for
// 0 only where the filter's zero point is 0. At 0 the file computes what
// ONNX computes; at 3 it is refused as the float-output form is.
TEST(OnnxExactLayers, DilatedQuantisedConvTransposeComputesOnlyAtAFilterZeroPointOf0) {
  const int h = 3;
  const int k = 2;
  const std::vector<std::int8_t> taps{1, -2, 3, 4};
  for (const std::int8_t zero : {std::int8_t{0}, std::int8_t{3}}) {
    SCOPED_TRACE(static_cast<int>(zero));
    OnnxBuilder b;
    b.input("x", dims_of({1, 1, h, h}));
    b.initializer(float_tensor("xs", {}, {0.5f}))
        .initializer(int8_tensor("xz", {}, {0}))
        .initializer(int8_tensor("Wq", {1, 1, k, k}, taps))
        .initializer(float_tensor("ws", {}, {0.25f}))
        .initializer(int8_tensor("wz", {}, {zero}))
        .initializer(float_tensor("ys", {}, {0.125f}))
        .initializer(int8_tensor("yz", {}, {-3}));
    b.node("QuantizeLinear", {"x", "xs", "xz"}, {"xq"});
    b.node("DequantizeLinear", {"xq", "xs", "xz"}, {"xd"});
    b.node("DequantizeLinear", {"Wq", "ws", "wz"}, {"W"});
    set_attribute(b.node("ConvTranspose", {"xd", "W"}, {"yf"}), "dilations", Ints{2, 2});
    b.node("QuantizeLinear", {"yf", "ys", "yz"}, {"y"});
    b.output("y");
    if (zero != 0) {
      const std::string message = refusal_of(b);
      EXPECT_TRUE(contains(message, "dilated quantised filter 'Wq' whose zero point is not 0"))
          << message;
      continue;
    }
    // Inputs on the input's steps; every product is a multiple of the
    // output's step, so the stored result is exact.
    Values x(static_cast<std::size_t>(h * h));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5 * (static_cast<double>(i % 5) - 2.0);
    const int o = h - 1 + (k - 1) * 2 + 1;
    Values want(static_cast<std::size_t>(o * o), 0.0);
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < h; ++j)
        for (int a = 0; a < k; ++a)
          for (int c = 0; c < k; ++c)
            want[static_cast<std::size_t>((i + 2 * a) * o + j + 2 * c)] +=
                x[static_cast<std::size_t>(i * h + j)] * 0.25 * taps[static_cast<std::size_t>(a * k + c)];
    for (double& value : want) value = std::clamp(value / 0.125 - 3.0, -128.0, 127.0);

    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const std::optional<Array> got = testkit::computed_layer(file, {{"x", x}}, "y");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->v, want);
  }
}

// --- a filter that is not a constant -----------------------------------

TEST(OnnxExactLayers, AFilterFromAGraphInputIsNamedAsNotAConstant) {
  for (const char* op : {"Conv", "ConvTranspose"}) {
    SCOPED_TRACE(op);
    OnnxBuilder b;
    b.input("x", dims_of({1, 1, 4, 4})).input("W", dims_of({1, 1, 3, 3}));
    b.node(op, {"x", "W"}, {"y"});
    b.output("y");
    const std::string message = refusal_of(b);
    EXPECT_TRUE(contains(message, "model bytes: The ")) << message;
    EXPECT_FALSE(contains(message, "quantized")) << message;
    EXPECT_TRUE(contains(message, "'y' reads its filter 'W' from a graph input or a computed "
                                  "value, not from a constant of the model"))
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// --- AveragePool counting its padding --------------------------------------

// A filter stored in another element type and cast to float is a constant
// of the model: it is laid out and written like any other, for both
// convolutions, and the file computes with its values.
TEST(OnnxExactLayers, AFilterCastFromAConstantOfAnotherTypeIsWrittenAsItsValues) {
  // Whole numbers and halves: exact in every one of the three types.
  const Values taps{1, -2, 0.5, 3, 0, -1, 2, -0.5, 1};
  const Values whole{1, -2, 0, 3, 0, -1, 2, -1, 1};
  // IEEE half-precision bits of `taps`.
  const std::vector<std::uint16_t> half{0x3c00, 0xc000, 0x3800, 0x4200, 0x0000,
                                        0xbc00, 0x4000, 0xb800, 0x3c00};
  const struct {
    const char* label;
    std::int32_t type;
    const Values* values;
  } types[] = {
      {"float16", onnx::TensorProto::FLOAT16, &taps},
      {"float64", onnx::TensorProto::DOUBLE, &taps},
      {"int64", onnx::TensorProto::INT64, &whole},
  };
  const int h = 4;
  const int k = 3;
  const Values x = ramp(h * h, 1.5);
  for (const auto& t : types) {
    for (const char* op : {"Conv", "ConvTranspose"}) {
      SCOPED_TRACE(std::string(t.label) + " " + op);
      const Values& weights = *t.values;
      onnx::TensorProto stored;
      stored.set_name("W16");
      stored.set_data_type(t.type);
      for (const std::int64_t d : {1, 1, k, k}) stored.add_dims(d);
      if (t.type == onnx::TensorProto::FLOAT16) {
        set_raw(stored, half);
      } else if (t.type == onnx::TensorProto::DOUBLE) {
        set_raw(stored, weights);
      } else {
        set_raw(stored, std::vector<std::int64_t>(weights.begin(), weights.end()));
      }
      OnnxBuilder b;
      b.input("x", dims_of({1, 1, h, h}));
      b.initializer(stored);
      set_attribute(b.node("Cast", {"W16"}, {"W"}), "to",
                    std::int64_t{onnx::TensorProto::FLOAT});
      set_attribute(b.node(op, {"x", "W"}, {"y"}), "pads", Ints{1, 1, 1, 1});
      b.output("y");

      // ONNX, padding 1 on every side: a convolution sums x(i + a - 1,
      // j + b - 1) times tap (a, b); a transposed one adds x(i, j) times
      // tap (a, b) at (i + a - 1, j + b - 1). Both keep the 4 x 4 size.
      const bool transposed = std::string(op) == "ConvTranspose";
      Values want(static_cast<std::size_t>(h * h), 0.0);
      for (int i = 0; i < h; ++i)
        for (int j = 0; j < h; ++j)
          for (int a = 0; a < k; ++a)
            for (int bb = 0; bb < k; ++bb) {
              const int y = i + a - 1;
              const int xx = j + bb - 1;
              if (y < 0 || y >= h || xx < 0 || xx >= h) continue;
              const double tap = weights[static_cast<std::size_t>(a * k + bb)];
              if (transposed)
                want[static_cast<std::size_t>(y * h + xx)] +=
                    x[static_cast<std::size_t>(i * h + j)] * tap;
              else
                want[static_cast<std::size_t>(i * h + j)] +=
                    x[static_cast<std::size_t>(y * h + xx)] * tap;
            }

      const testkit::Converted converted = testkit::convert(b.bytes());
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      const vynx::LayerT& layer = file.layer("y");
      EXPECT_EQ(layer.type, transposed ? vynx::Op::deconv2d : vynx::Op::conv2d);
      EXPECT_EQ(file.layer(layer.inputs.at(1)).type, vynx::Op::constant);
      expect_near(compute(file, {{"x", x}}, "y").v, want);
    }
  }
}

TEST(OnnxExactLayers, AveragePoolCountingPaddedCellsReadsAnExplicitZeroPad) {
  const struct {
    const char* label;
    Ints kernel;
    Ints strides;
    Ints pads;
    bool ceil_mode;
  } cases[] = {
      {"3x3, pads 1", {3, 3}, {1, 1}, {1, 1, 1, 1}, false},
      {"asymmetric pads, stride 2", {3, 2}, {2, 2}, {2, 0, 1, 1}, false},
      // ceil_mode's extra end cells are not counted, as ONNX does.
      {"ceil_mode", {3, 3}, {2, 2}, {1, 1, 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int h = 5;
    const int w = 6;
    const Values x = ramp(h * w, 1.25);
    OnnxBuilder b;
    b.input("x", dims_of({1, 1, h, w}));
    auto& node = b.node("AveragePool", {"x"}, {"y"});
    set_attribute(node, "kernel_shape", c.kernel);
    set_attribute(node, "strides", c.strides);
    set_attribute(node, "pads", c.pads);
    set_attribute(node, "count_include_pad", std::int64_t{1});
    if (c.ceil_mode) set_attribute(node, "ceil_mode", std::int64_t{1});
    b.output("y");

    // ONNX: the sum over the window within the padded input, divided by
    // the window's cells within the padded input.
    const int ph = h + static_cast<int>(c.pads[0] + c.pads[2]);
    const int pw = w + static_cast<int>(c.pads[1] + c.pads[3]);
    auto out_size = [&](int padded, std::int64_t kernel, std::int64_t stride) {
      const auto room = static_cast<double>(padded - kernel) / static_cast<double>(stride);
      return static_cast<int>(c.ceil_mode ? std::ceil(room) : std::floor(room)) + 1;
    };
    const int oh = out_size(ph, c.kernel[0], c.strides[0]);
    const int ow = out_size(pw, c.kernel[1], c.strides[1]);
    Values want;
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox) {
        double sum = 0;
        int cells = 0;
        for (int a = 0; a < c.kernel[0]; ++a)
          for (int bb = 0; bb < c.kernel[1]; ++bb) {
            const auto y = static_cast<int>(oy * c.strides[0] + a);
            const auto xx = static_cast<int>(ox * c.strides[1] + bb);
            if (y >= ph || xx >= pw) continue;
            ++cells;
            const auto sy = static_cast<int>(y - c.pads[0]);
            const auto sx = static_cast<int>(xx - c.pads[1]);
            if (sy >= 0 && sy < h && sx >= 0 && sx < w)
              sum += x[static_cast<std::size_t>(sy * w + sx)];
          }
        want.push_back(sum / cells);
      }

    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& pool = file.layer("y");
    ASSERT_EQ(pool.type, vynx::Op::pool2d);
    EXPECT_EQ(file.layer(pool.inputs.at(0)).type, vynx::Op::pad);
    EXPECT_EQ(list_of(pool, "head"), (I32s{0, 0, 0, 0}));
    expect_near(compute(file, {{"x", x}}, "y").v, want);
  }
}

TEST(OnnxExactLayers, QuantisedAveragePoolCountingPaddingPadsAtTheInputZeroPoint) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 2, 4, 4}), P::UINT8);
  b.initializer(float_tensor("xs", {}, {0.5f})).initializer(float_tensor("ys", {}, {0.25f}));
  onnx::TensorProto xz;
  xz.set_name("xz");
  xz.set_data_type(P::UINT8);
  set_raw(xz, std::vector<std::uint8_t>{3});
  onnx::TensorProto yz = xz;
  yz.set_name("yz");
  set_raw(yz, std::vector<std::uint8_t>{4});
  b.initializer(xz).initializer(yz);
  auto& node = b.node("QLinearAveragePool", {"x", "xs", "xz", "ys", "yz"}, {"y"});
  set_attribute(node, "kernel_shape", Ints{3, 3});
  set_attribute(node, "pads", Ints{1, 0, 1, 2});
  set_attribute(node, "count_include_pad", std::int64_t{1});
  b.output("y");
  const auto loader = imported_nodes(b);
  const ModelGraph& g = loader->nxgraph;
  const NodeAttributes& y = g.node("y");
  ASSERT_EQ(y.ref("input"), "y_count_pad_bd");
  EXPECT_EQ(y.ints("head"), (Ints{0, 0}));
  EXPECT_EQ(y.ints("tail"), (Ints{0, 0}));
  EXPECT_EQ(y.output_shape(), (Ints{1, 2, 4, 4}));
  const NodeAttributes& pad = g.node("y_count_pad_bd");
  EXPECT_EQ(pad.op(), "pad");
  EXPECT_EQ(pad.ints("head"), (Ints{0, 0, 1, 0}));
  EXPECT_EQ(pad.ints("tail"), (Ints{0, 0, 1, 2}));
  EXPECT_EQ(pad.output_shape(), (Ints{1, 2, 6, 6}));
  // The fill is the stored value of a real 0, and the pad carries the
  // input's quantisation.
  EXPECT_EQ(std::get<std::int64_t>(pad.at("value")), 3);
  EXPECT_EQ(pad.tensor("quant_scale").as_doubles(), (Values{0.5}));
  EXPECT_EQ(pad.tensor("zero_point").as_int64s(), (Ints{3}));
  EXPECT_EQ(loader->nxgraph.predecessors("y"), (Names{"y_count_pad_bd"}));
}

// --- BatchNormalization on ranks other than 4 ------------------------------

TEST(OnnxExactLayers, BatchNormalizationScalesTheChannelAxisAtEveryRank) {
  const struct {
    const char* label;
    Ints shape;
  } cases[] = {
      // The last extent equals the channel count: a last-axis reading would
      // compute without complaint, and wrongly.
      {"[N, C, L] with L = C", {2, 4, 4}},
      {"[N, C, L]", {1, 3, 5}},
      {"[N, C, D, H, W]", {1, 3, 2, 2, 2}},
      {"[N, C]", {2, 3}},
      {"[N, C, H, W]", {1, 3, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto channels = static_cast<std::size_t>(c.shape[1]);
    const Values scale = {1.5, -0.5, 2.0, 0.25};
    const Values offset = {0.5, 1.0, -2.0, 3.0};
    const Values mean = {0.1, -0.2, 0.3, 1.0};
    const Values variance = {1.0, 4.0, 0.25, 2.0};
    auto first = [&](const Values& v) { return Values(v.begin(), v.begin() + channels); };
    const auto c64 = static_cast<std::int64_t>(channels);
    OnnxBuilder b;
    b.input("x", dims_of(c.shape));
    b.initializer(float_values("s", {c64}, first(scale)));
    b.initializer(float_values("o", {c64}, first(offset)));
    b.initializer(float_values("m", {c64}, first(mean)));
    b.initializer(float_values("v", {c64}, first(variance)));
    b.node("BatchNormalization", {"x", "s", "o", "m", "v"}, {"y"});
    b.output("y");

    std::size_t count = 1;
    for (const auto d : c.shape) count *= static_cast<std::size_t>(d);
    std::size_t inner = count / static_cast<std::size_t>(c.shape[0]) / channels;
    const Values x = ramp(count, 0.75);
    // ONNX, in the source order: channel = axis 1.
    Values want(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t ch = (i / inner) % channels;
      want[i] = (x[i] - mean[ch]) / std::sqrt(variance[ch] + 1e-5) * scale[ch] + offset[ch];
    }
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    // Every layer carries its element type, the fold's product and sum too.
    for (std::size_t i = 0; i < file.layer_count(); ++i)
      EXPECT_TRUE(file.layer(i).datatype.has_value()) << file.layer(i).name;
    Values x_in = x;
    Values got;
    if (c.shape.size() == 4) {
      // The file computes NHWC: feed and read in that order.
      const std::size_t hw = inner;
      Values nhwc(count);
      for (std::size_t ch = 0; ch < channels; ++ch)
        for (std::size_t p = 0; p < hw; ++p) nhwc[p * channels + ch] = x[ch * hw + p];
      const Values out = compute(file, {{"x", nhwc}}, "y").v;
      got.resize(count);
      for (std::size_t ch = 0; ch < channels; ++ch)
        for (std::size_t p = 0; p < hw; ++p) got[ch * hw + p] = out[p * channels + ch];
    } else {
      got = compute(file, {{"x", x_in}}, "y").v;
    }
    expect_near(got, want);
  }
}

TEST(OnnxExactLayers, BatchNormalizationParametersNotOnePerChannelAreRefused) {
  {
    // On three dimensions the parameters are reshaped at import.
    OnnxBuilder b;
    b.input("x", dims_of({1, 3, 5})).input("s", dims_of({3}));
    for (const char* p : {"o", "m", "v"}) b.weights(p, {3});
    b.node("BatchNormalization", {"x", "s", "o", "m", "v"}, {"y"});
    b.output("y");
    const std::string message = refusal_of(b);
    EXPECT_TRUE(contains(message, "BatchNormalization node 'y': the scale 's' is not a constant"))
        << message;
  }
  {
    // Statistics per element, as the spatial 0 form holds them.
    OnnxBuilder b;
    b.input("x", dims_of({1, 3, 2, 2}));
    b.weights("s", {3, 2, 2});
    for (const char* p : {"o", "m", "v"}) b.weights(p, {3});
    auto& node = b.node("BatchNormalization", {"x", "s", "o", "m", "v"}, {"y"});
    set_attribute(node, "spatial", std::int64_t{0});
    b.output("y");
    const std::string message = refusal_of(b);
    EXPECT_TRUE(contains(message, "the scale 's' has shape [3, 2, 2], not one value for each of "
                                  "the 3 channels"))
        << message;
  }
}

// --- Gemm bias that is not one row ---------------------------------------

TEST(OnnxExactLayers, GemmBiasTheSameInEveryRowBecomesOneRowOfNValues) {
  const struct {
    const char* label;
    std::vector<std::int64_t> dims;
    Values c;
  } cases[] = {
      {"scalar", {}, {0.75}},
      {"one value", {1}, {-1.5}},
      {"[1, 1]", {1, 1}, {2.0}},
      {"[M, 1] of one value", {2, 1}, {0.5, 0.5}},
      {"[M, N] of equal rows", {2, 3}, {1, 2, 3, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Values a = ramp(8, 1.0);
    const Values w = ramp(12, 2.5);
    OnnxBuilder b;
    b.input("a", dims_of({2, 4}));
    b.initializer(float_values("B", {4, 3}, w)).initializer(float_values("C", c.dims, c.c));
    b.node("Gemm", {"a", "B", "C"}, {"y"});
    b.output("y");
    Values want;
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t col = 0; col < 3; ++col) {
        double sum = c.c.size() == 6 ? c.c[r * 3 + col] : c.c[c.c.size() == 2 ? r : 0];
        for (std::size_t k = 0; k < 4; ++k) sum += a[r * 4 + k] * w[k * 3 + col];
        want.push_back(sum);
      }
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& dense = file.layer("y");
    ASSERT_EQ(dense.type, vynx::Op::dense);
    EXPECT_EQ(file.layer(dense.inputs.at(2)).shape, (I32s{3}));
    expect_near(compute(file, {{"a", a}}, "y").v, want);
  }
}

TEST(OnnxExactLayers, GemmBiasThatDiffersBetweenRowsOrIsComputedIsRefused) {
  {
    OnnxBuilder b;
    b.input("a", dims_of({2, 4}));
    b.weights("B", {4, 3});
    b.initializer(float_values("C", {2, 3}, {1, 2, 3, 4, 5, 6}));
    b.node("Gemm", {"a", "B", "C"}, {"y"});
    b.output("y");
    const std::string message = refusal_of(b);
    EXPECT_TRUE(contains(message, "Gemm node 'y': the bias 'C' of shape [2, 3] differs between "
                                  "rows"))
        << message;
  }
  {
    OnnxBuilder b;
    b.input("a", dims_of({2, 4})).input("C", {});
    b.weights("B", {4, 3});
    b.node("Gemm", {"a", "B", "C"}, {"y"});
    b.output("y");
    const std::string message = refusal_of(b);
    EXPECT_TRUE(contains(message, "Gemm node 'y': the bias 'C' of shape [] is not a constant"))
        << message;
  }
}

// --- Pad of an open batch -----------------------------------------------

// The batch fills an open extent when the import ends; a pad of it pads
// that extent, so the layer's output holds the padded batch rows too. ONNX
// Runtime gives [2, 3, 6, 6] for x [N, 3, 4, 4] with N = 1 and these pads.
TEST(OnnxExactLayers, APadOfAnOpenBatchPadsTheBatchThatFillsIt) {
  OnnxBuilder b;
  b.input("x", {std::string("N"), 3, 4, 4});
  b.initializer(int64_tensor("pads", {8}, {1, 0, 1, 1, 0, 0, 1, 1}));
  b.node("Pad", {"x", "pads"}, {"y"});
  b.output("y");

  const I32s out_shape{2, 3, 6, 6};
  const Values x = ramp(3 * 4 * 4, 1.5);
  Values want(count_of(out_shape), 0.0);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        want[static_cast<std::size_t>(((1 * 3 + c) * 6 + i + 1) * 6 + j + 1)] =
            x[static_cast<std::size_t>((c * 4 + i) * 4 + j)];

  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::LayerT& pad = file.layer("y");
  ASSERT_EQ(file.layer("x").shape, (I32s{1, 3, 4, 4}));
  ASSERT_EQ(pad.shape, out_shape);
  EXPECT_EQ(list_of(pad, "head"), (I32s{1, 0, 1, 1}));
  EXPECT_EQ(list_of(pad, "tail"), (I32s{0, 0, 1, 1}));
  expect_near(compute(file, {{"x", x}}, "y").v, want);
}

}  // namespace exact_layers_test
}  // namespace bryndal::onnx_test
