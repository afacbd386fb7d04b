// An integer graph input holds no quantisation of its own: the node that
// first reads its bytes as quantised values states it. Bytes that reach
// that reader only moved (a ReduceMax or ReduceMin picks stored values, a
// DepthToSpace or SpaceToDepth rearranges them, a Reshape keeps them, a
// Resize samples or blends them, a Gather or an Expand picks or repeats
// them), so
// the input must hold the reader's quantisation, or the file would read
// the input under none while the layers after it state one. Bytes a
// quantise node made keep its quantisation through every such node.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/computed_layers.h"
#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "quant_fixture.h"

namespace bryndal::onnx_test {
namespace moved_bytes_quant_test {

using testkit::Values;

constexpr float kScale = 0.1f;
constexpr std::int8_t kZero = 2;

double real(std::int8_t stored) { return (stored - kZero) * double(kScale); }

// The stored values of the input: 0, 1, ... minus 7, so that some are
// below the zero point.
std::vector<std::int8_t> stored_values(std::size_t count) {
  std::vector<std::int8_t> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<std::int8_t>(int(i) * 3 - 7);
  return values;
}

// The file computed in real values: an integer input's from its layer's own
// quantisation of `stored`, a float input's the real values of `stored`. A
// quantise layer rounds to its grid (halves to even, as ONNX does), the
// dequantise layer hands the values on.
testkit::Array computed(const testkit::VynFile& file, const std::vector<std::int8_t>& stored) {
  const auto input_of = [&](const vynx::LayerT& layer) {
    Values values;
    const bool quantised = layer.scale.size() == 1 && layer.zero.size() == 1;
    if (layer.datatype != vynx::Datatype::F32 && !quantised) return values;
    for (const std::int8_t q : stored)
      values.push_back(quantised ? (q - layer.zero[0]) * double(layer.scale[0]) : real(q));
    return values;
  };
  const auto compute_layer = [](const vynx::LayerT& layer, const auto& in, testkit::Array& out) {
    if (layer.type == vynx::Op::quant) {
      for (std::size_t i = 0; i < out.v.size(); ++i)
        out.v[i] = testkit::stored_real(layer, in(0).v.at(i), true);
      return true;
    }
    if (layer.type == vynx::Op::dequant) {
      out.v = in(0).v;
      return true;
    }
    return testkit::compute_float_layer(layer, in, out);
  };
  return testkit::compute_layers(file, "y", input_of, compute_layer);
}

struct MovedCase {
  const char* label;
  Ints input;
  std::function<void(OnnxBuilder&)> node;  // a -> m
  // The model's values of y from the input's real values.
  std::function<Values(const std::vector<std::int8_t>&)> expected;
  // The input's stored values; stored_values when empty.
  std::vector<std::int8_t> stored = {};
};

// ONNX's Resize of a [1, 1, 2, 2] image to [1, 1, 4, 4] under half-pixel
// coordinates: output index o samples input (o + 0.5) / 2 - 0.5, nearest
// rounding halves down, linear blending the neighbours clamped into the
// image.
Values resized_by_2(const std::vector<std::int8_t>& a, bool linear) {
  const auto source = [](int o) { return (o + 0.5) / 2 - 0.5; };
  const auto at = [&](double y, double x) {
    const auto index = [](double v) { return static_cast<std::size_t>(std::clamp(v, 0.0, 1.0)); };
    return real(a[index(y) * 2 + index(x)]);
  };
  Values y;
  for (int oy = 0; oy < 4; ++oy)
    for (int ox = 0; ox < 4; ++ox) {
      const double sy = source(oy), sx = source(ox);
      if (!linear) {
        const auto nearest = [](double v) {
          return v - std::floor(v) == 0.5 ? std::floor(v) : std::round(v);
        };
        y.push_back(at(nearest(sy), nearest(sx)));
        continue;
      }
      const double y0 = std::floor(sy), x0 = std::floor(sx);
      const double dy = sy - y0, dx = sx - x0;
      y.push_back((at(y0, x0) * (1 - dx) + at(y0, x0 + 1) * dx) * (1 - dy) +
                  (at(y0 + 1, x0) * (1 - dx) + at(y0 + 1, x0 + 1) * dx) * dy);
    }
  return y;
}

// A Resize of `a` by 2 on both image axes, nearest or linear.
std::function<void(OnnxBuilder&)> resize_node(const char* mode) {
  return [mode](OnnxBuilder& b) {
    b.initializer(float_tensor("scales", {4}, {1.0f, 1.0f, 2.0f, 2.0f}));
    set_attribute(b.node("Resize", {"a", "", "scales"}, {"m"}), "mode", mode);
  };
}

// Nodes that move the bytes of `a` into `m`, and what they give.
std::vector<MovedCase> moved_cases() {
  const auto reduce = [](const char* op) {
    return [op](OnnxBuilder& b) {
      onnx::NodeProto& node = b.node(op, {"a"}, {"m"});
      set_attribute(node, "axes", Ints{1});
      set_attribute(node, "keepdims", std::int64_t{0});
    };
  };
  const auto rows = [](bool largest) {
    return [largest](const std::vector<std::int8_t>& a) {
      Values y;
      for (std::size_t r = 0; r < 2; ++r) {
        const auto first = a.begin() + static_cast<std::ptrdiff_t>(r * 3);
        y.push_back(real(largest ? *std::max_element(first, first + 3)
                                 : *std::min_element(first, first + 3)));
      }
      return y;
    };
  };
  const auto block_node = [](const char* op) {
    return [op](OnnxBuilder& b) {
      set_attribute(b.node(op, {"a"}, {"m"}), "blocksize", std::int64_t{2});
    };
  };
  // Between [1, 4, 2, 2] and [1, 1, 4, 4] by blocks of 2: space position
  // (2h + i, 2w + j) is depth position (2i + j, h, w).
  const auto block_moved = [](bool to_space) {
    return [to_space](const std::vector<std::int8_t>& a) {
      Values y(16);
      for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 2; ++w)
          for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
              const auto space = static_cast<std::size_t>((2 * h + i) * 4 + 2 * w + j);
              const auto depth = static_cast<std::size_t>(((2 * i + j) * 2 + h) * 2 + w);
              y[to_space ? space : depth] = real(a[to_space ? depth : space]);
            }
      return y;
    };
  };
  return std::vector<MovedCase>{
      {"ReduceMax", {2, 3}, reduce("ReduceMax"), rows(true)},
      {"ReduceMin", {2, 3}, reduce("ReduceMin"), rows(false)},
      // [1, 4, 2, 2] to [1, 1, 4, 4] and back.
      {"DepthToSpace", {1, 4, 2, 2}, block_node("DepthToSpace"), block_moved(true)},
      {"SpaceToDepth", {1, 1, 4, 4}, block_node("SpaceToDepth"), block_moved(false)},
      {"Resize nearest", {1, 1, 2, 2}, resize_node("nearest"),
       [](const auto& a) { return resized_by_2(a, false); }},
      // Stored values 16 apart, so that the blends (sixteenths) are stored
      // values too: ONNX Runtime truncates a blend of integers, the layer
      // rounds it.
      {"Resize linear", {1, 1, 2, 2}, resize_node("linear"),
       [](const auto& a) { return resized_by_2(a, true); }, {2, 34, -46, 114}},
      {"Gather", {1, 1, 2, 2},
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("index", {}, {1}));
         set_attribute(b.node("Gather", {"a", "index"}, {"m"}), "axis", std::int64_t{3});
       },
       [](const auto& a) { return Values{real(a[1]), real(a[3])}; }},
      {"Expand", {1, 1, 2, 2},
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("shape", {4}, {2, 1, 2, 2}));
         b.node("Expand", {"a", "shape"}, {"m"});
       },
       [](const auto& a) {
         Values y;
         for (int copy = 0; copy < 2; ++copy)
           for (const std::int8_t q : a) y.push_back(real(q));
         return y;
       }},
  };
}

// Within float32's precision of the value: the file computes in float32.
void expect_near(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-6 * std::max(1.0, std::abs(want[i]))) << i;
}

// The file of case `c` computes what the case expects of its stored values.
void expect_computes(const testkit::VynFile& file, const MovedCase& c) {
  std::int64_t count = 1;
  for (const std::int64_t d : c.input) count *= d;
  const std::vector<std::int8_t> a =
      c.stored.empty() ? stored_values(static_cast<std::size_t>(count)) : c.stored;
  expect_near(computed(file, a).v, c.expected(a));
}

TEST(OnnxMovedBytes, AnIntegerInputReadThroughMovedBytesHoldsItsReadersQuantisation) {
  for (const MovedCase& c : moved_cases()) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    set_opset(f.b.model(), 13);
    f.b.input("a", dims_of(c.input), P::INT8);
    f.scale("s", {kScale}).i8("z", {kZero});
    c.node(f.b);
    f.b.node("DequantizeLinear", {"m", "s", "z"}, {"y"});
    f.b.output("y");
    const testkit::Converted converted = testkit::convert(f.b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer("a").scale, (Floats{kScale}));
    EXPECT_EQ(file.layer("a").zero, (std::vector<std::int32_t>{kZero}));
    expect_computes(file, c);
  }
}

// Bytes that a quantise node made and that only moved keep its
// quantisation: a dequantise node that reads them at another scale reads
// other real values, which no layer gives, and is refused as one reading
// the quantise node itself is; at its scale the file computes the model.
TEST(OnnxMovedBytes, MovedBytesOfAQuantiseNodeAreReadOnlyWithItsQuantisation) {
  for (const MovedCase& c : moved_cases()) {
    for (const float read_scale : {kScale, 2 * kScale}) {
      SCOPED_TRACE(std::string(c.label) + " read at " + std::to_string(read_scale));
      QuantFixture f;
      set_opset(f.b.model(), 13);
      f.b.input("x", dims_of(c.input));
      f.scale("s", {kScale}).scale("rs", {read_scale}).i8("z", {kZero});
      f.b.node("QuantizeLinear", {"x", "s", "z"}, {"a"});
      c.node(f.b);
      f.b.node("DequantizeLinear", {"m", "rs", "z"}, {"y"});
      f.b.output("y");
      if (read_scale != kScale) {
        const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
        EXPECT_EQ(std::string(error.what()),
                  "model bytes: tensor 'm' is read with two quantisations: it holds scale "
                  "float32[1] {0.100000001}, zero point int8[1] {2}, 'y' reads it with scale "
                  "float32[1] {0.200000003}, zero point int8[1] {2}; a tensor can hold only "
                  "one quantisation");
        continue;
      }
      const testkit::Converted converted = testkit::convert(f.b.bytes());
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      EXPECT_EQ(file.layer("m").scale, (Floats{kScale}));
      expect_computes(file, c);
    }
  }
}

// A QLinearConv reads the bytes of an int8 input through a Resize under the
// quantisation it states: the input and the resize hold it, and the file
// computes the convolution (1x1, weight 1: the resized values) of the
// input's real values.
TEST(OnnxMovedBytes, AQLinearConvReadingAnInputThroughAResizeGivesTheInputItsQuantisation) {
  for (const char* mode : {"nearest", "linear"}) {
    SCOPED_TRACE(mode);
    QuantFixture f;
    set_opset(f.b.model(), 13);
    f.b.input("a", dims_of({1, 1, 2, 2}), P::INT8);
    f.scale("s", {kScale}).i8("z", {kZero});
    f.i8("w", {1}, {1, 1, 1, 1}).scale("ws", {1.0f}).i8("wz", {0});
    resize_node(mode)(f.b);
    f.b.node("QLinearConv", {"m", "s", "z", "w", "ws", "wz", "s", "z"}, {"c"});
    f.b.node("DequantizeLinear", {"c", "s", "z"}, {"y"});
    f.b.output("y");
    const testkit::Converted converted = testkit::convert(f.b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    for (const char* name : {"a", "m"}) {
      EXPECT_EQ(file.layer(name).scale, (Floats{kScale})) << name;
      EXPECT_EQ(file.layer(name).zero, (std::vector<std::int32_t>{kZero})) << name;
    }
    const std::vector<std::int8_t> a{2, 34, -46, 114};
    expect_near(computed(file, a).v, resized_by_2(a, std::string(mode) == "linear"));
  }
}

// A quantised operator reads its input's bytes under the quantisation it
// states, through a Reshape as much as directly.
TEST(OnnxMovedBytes, AQGemmReadingAnInputThroughAReshapeGivesTheInputItsQuantisation) {
  QuantFixture f;
  f.b.input("a", dims_of({1, 2, 2}), P::UINT8);
  f.b.initializer(int64_tensor("shape", {2}, {1, 4}));
  f.scale("as", {0.5f}).u8("az", {128});
  f.weights("w", {4, 3});
  f.scale("ws", {0.1f}).i8("wz", {0});
  f.i32("c", {1, 2, 3}, {3}).scale("ys", {0.25f}).u8("yz", {7});
  f.b.node("Reshape", {"a", "shape"}, {"r"});
  f.b.node("QGemm", {"r", "as", "az", "w", "ws", "wz", "c", "ys", "yz"}, {"y"});
  f.b.output("y");
  const testkit::Converted converted = testkit::convert(f.b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  for (const char* name : {"a", "r"}) {
    SCOPED_TRACE(name);
    if (!file.layer_index(name)) continue;
    EXPECT_EQ(file.layer(name).datatype, vynx::Datatype::U8);
    EXPECT_EQ(file.layer(name).scale, (Floats{0.5f}));
    EXPECT_EQ(file.layer(name).zero, (std::vector<std::int32_t>{128}));
  }
}

// Scales along an axis belong to the entries along it: an int8 input whose
// bytes reach a per-axis dequantise node through a Squeeze, a Reshape or a
// pair of transposes holds those scales along the axis of its own shape
// that carries the entries, so the file reads each entry at its channel's
// scale (ONNX: (q - zero[c]) x scale[c]). The float values after the
// dequantise node hold no quantisation of their own, reshaped or not.
TEST(OnnxMovedBytes, ScalesAlongAnAxisGoBackToTheAxisOfTheInputThatCarriesThem) {
  const Floats scales{0.5f, 0.1f, 0.02f};
  const std::vector<std::int8_t> zeros{3, -2, 7};
  const Values stored{-7, 20, 100};
  const auto squeeze = [](OnnxBuilder& b) {
    b.initializer(int64_tensor("axes", {3}, {0, 2, 3}));
    b.node("Squeeze", {"a", "axes"}, {"m"});
  };
  const auto reshape = [](OnnxBuilder& b) {
    b.initializer(int64_tensor("to", {1}, {3}));
    b.node("Reshape", {"a", "to"}, {"m"});
  };
  const auto transposes = [](OnnxBuilder& b) {
    set_attribute(b.node("Transpose", {"a"}, {"t"}), "perm", Ints{0, 2, 3, 1});
    set_attribute(b.node("Transpose", {"t"}, {"m"}), "perm", Ints{0, 3, 1, 2});
  };
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> moved;  // a -> m
    std::int64_t axis;
    const char* after;  // "": y is the dequantised value; else a float reshape, then Relu
  } cases[] = {
      {"Squeeze", squeeze, 0, ""},
      {"Reshape", reshape, 0, ""},
      {"a cancelling transpose pair", transposes, 1, ""},
      {"Squeeze, then a float reshape to four dimensions", squeeze, 0, "reshape"},
      {"Reshape, then a float reshape to four dimensions", reshape, 0, "reshape"},
  };
  for (const auto& c : cases) {
    for (const bool nhwc : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (nhwc ? " under nhwc" : ""));
      QuantFixture f;
      set_opset(f.b.model(), 13);
      f.b.input("a", dims_of({1, 3, 1, 1}), P::INT8);
      f.scale("s", scales, {3}).i8("z", zeros, {3});
      c.moved(f.b);
      const bool reshaped = *c.after != '\0';
      set_attribute(f.b.node("DequantizeLinear", {"m", "s", "z"}, {reshaped ? "d" : "y"}), "axis",
                    c.axis);
      if (reshaped) {
        f.b.initializer(int64_tensor("four", {4}, {1, 1, 1, 3}));
        f.b.node("Reshape", {"d", "four"}, {"d4"});
        f.b.node("Relu", {"d4"}, {"y"});
      }
      f.b.output("y");
      OptimizerOptions options;
      if (nhwc) options.onnx_input_format = "nhwc";
      const testkit::Converted converted = testkit::convert(f.b.bytes(), options);
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      EXPECT_EQ(file.layer("a").scale, scales);
      // One extent of 3 in every shape: each order lists the channels alike.
      const std::optional<testkit::Array> y = testkit::computed_layer(file, {{"a", stored}}, "y");
      ASSERT_TRUE(y);
      Values want;
      for (std::size_t k = 0; k < 3; ++k) {
        const double real = (stored[k] - zeros[k]) * double(scales[k]);
        want.push_back(reshaped ? std::max(real, 0.0) : real);
      }
      expect_near(y->v, want);
    }
  }
}

// Where the bytes reach the dequantise node on an axis the input does not
// have (a reshape of [1, 6] to [2, 3] makes its three columns of the six
// entries), no quantisation of the input gives each entry its column's
// scale: the model is refused in one line naming the reshape.
TEST(OnnxMovedBytes, ScalesAlongAnAxisTheMovedBytesDoNotKeepAreRefused) {
  QuantFixture f;
  set_opset(f.b.model(), 13);
  f.b.input("a", dims_of({1, 6}), P::INT8);
  f.scale("s", {0.5f, 0.1f, 0.02f}, {3}).i8("z", {3, -2, 7}, {3});
  f.b.initializer(int64_tensor("to", {2}, {2, 3}));
  f.b.node("Reshape", {"a", "to"}, {"m"});
  f.b.node("DequantizeLinear", {"m", "s", "z"}, {"y"});
  f.b.output("y");
  const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
  EXPECT_EQ(std::string(error.what()),
            "model bytes: the stored integers of reshape node 'm' are read with scale "
            "float32[3] {0.5, 0.100000001, 0.0199999996}, zero point int8[3] {3, -2, 7} along "
            "axis 1, but it reshapes 'a' of shape [1, 6] to [2, 3], which makes that axis of "
            "other ones; scales along an axis are read only where the bytes keep that axis "
            "from the graph input or constant they come from");
}

// --- the byte movers: reshapes, squeezes, identities and transposes -------------

// The file's y, computed through the evaluator from `inputs`, is `want`.
void expect_y(const testkit::VynFile& file, const std::map<std::string, Values>& inputs,
              const Values& want) {
  const std::optional<testkit::Array> y = testkit::computed_layer(file, inputs, "y");
  ASSERT_TRUE(y);
  expect_near(y->v, want);
}

// A chain of nodes that only move the bytes of `a` [1, 2, 4] into `m`, and
// where each entry of m comes from: m[i] = a[order[i]].
struct MoverChain {
  const char* label;
  std::function<void(OnnxBuilder&)> nodes;
  std::vector<std::size_t> order;
};

std::vector<MoverChain> mover_chains() {
  // Each step reads the one before it: a -> m1 -> m2 ... -> m.
  const auto chain = [](std::vector<MoverStep> steps) {
    return [steps](OnnxBuilder& b) { add_mover_chain(b, steps, "a", "m"); };
  };
  const std::vector<std::size_t> kept{0, 1, 2, 3, 4, 5, 6, 7};
  // [1, 2, 4] -> [1, 4, 2]: entry (c, r) of the output is (r, c) of the input.
  const std::vector<std::size_t> swapped{0, 4, 1, 5, 2, 6, 3, 7};
  return {
      {"Reshape", chain({{"Reshape", {1, -1}}}), kept},
      {"Flatten", chain({{"Flatten", {}}}), kept},
      {"Squeeze", chain({{"Squeeze", {0}}}), kept},
      {"Unsqueeze", chain({{"Unsqueeze", {0}}}), kept},
      {"Identity", chain({{"Identity", {}}}), kept},
      {"Transpose", chain({{"Transpose", {}, {0, 2, 1}}}), swapped},
      {"Identity, Flatten", chain({{"Identity", {}}, {"Flatten", {}}}), kept},
      {"Flatten, Identity", chain({{"Flatten", {}}, {"Identity", {}}}), kept},
      {"Identity, Reshape", chain({{"Identity", {}}, {"Reshape", {8}}}), kept},
      {"Transpose, Reshape", chain({{"Transpose", {}, {0, 2, 1}}, {"Reshape", {2, 4}}}), swapped},
      {"Reshape, Transpose", chain({{"Reshape", {1, 4, 2}}, {"Transpose", {}, {0, 2, 1}}}),
       {0, 2, 4, 6, 1, 3, 5, 7}},
      {"Squeeze, Transpose, Unsqueeze",
       chain({{"Squeeze", {0}}, {"Transpose", {}, {1, 0}}, {"Unsqueeze", {0}}}), swapped},
  };
}

// A quantise node's bytes, moved and dequantised. ONNX reads the stored
// integers under the dequantise node's parameters: under the quantise
// node's own the file computes the rounded values; under others (scale
// 0.04, zero point 5 behind scale 0.02, zero point 0) the model means other
// real values, which a requantising layer would not give, so it is refused
// in one line naming the tensor and both quantisations, whatever moved the
// bytes. An int8 graph input read the same way holds the reader's one
// quantisation and converts.
TEST(OnnxMovedBytes, EveryByteMoverKeepsItsInputsOneQuantisation) {
  constexpr float kStep = 0.02f;
  // x / 0.02 = 0.65 k: no ties, stored -3 ... 2.
  testkit::Values x;
  for (int k = -4; k < 4; ++k) x.push_back(0.013 * k);
  const testkit::Values stored_input = {-128, -7, -1, 0, 1, 5, 6, 127};
  for (const MoverChain& c : mover_chains()) {
    for (const char* form : {"quantised, read alike", "quantised, read otherwise", "int8 input"}) {
      SCOPED_TRACE(std::string(c.label) + ", " + form);
      const bool from_input = std::string(form) == "int8 input";
      const bool alike = std::string(form) == "quantised, read alike";
      QuantFixture f;
      set_opset(f.b.model(), 13);
      f.scale("s", {kStep}).i8("z", {0}).scale("s2", {0.04f}).i8("z2", {5});
      if (from_input) {
        f.b.input("a", dims_of({1, 2, 4}), P::INT8);
      } else {
        f.b.input("x", dims_of({1, 2, 4}));
        f.b.node("QuantizeLinear", {"x", "s", "z"}, {"a"});
      }
      c.nodes(f.b);
      if (alike)
        f.b.node("DequantizeLinear", {"m", "s", "z"}, {"y"});
      else
        f.b.node("DequantizeLinear", {"m", "s2", "z2"}, {"y"});
      f.b.output("y");
      if (!alike && !from_input) {
        bool written = false;
        const Error error = error_of([&] {
          testkit::convert(f.b.bytes());
          written = true;
        });
        EXPECT_FALSE(written);
        const std::string message = error.what();
        EXPECT_NE(message.find("' is read with two quantisations: it holds scale float32[1] "
                               "{0.0199999996}, zero point int8[1] {0}, '"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("with scale float32[1] {0.0399999991}, zero point int8[1] {5}; a "
                               "tensor can hold only one quantisation"),
                  std::string::npos)
            << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        continue;
      }
      const testkit::Converted converted = testkit::convert(f.b.bytes());
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      testkit::Values want;
      for (const std::size_t i : c.order)
        want.push_back(from_input ? (stored_input[i] - 5) * double(0.04f)
                                  : std::nearbyint(x[i] / kStep) * double(kStep));
      expect_y(file, {{from_input ? "a" : "x", from_input ? stored_input : x}}, want);
    }
  }
}

// Scales along an axis: a flatten that merges their axis leaves the moved
// bytes with no quantisation of their own, but they are still the quantise
// node's, so one scale read there is refused as a second quantisation of
// the quantise node's tensor. Where the movers keep the axis, the same
// scales along it compute the model.
TEST(OnnxMovedBytes, ScalesAlongAnAxisOfAQuantiseNodeGoThroughMoversThatKeepTheAxisOnly) {
  const Floats scales{0.02f, 0.03f};
  testkit::Values x;
  for (int k = -4; k < 4; ++k) x.push_back(0.013 * k);
  const struct {
    const char* label;
    std::function<void(QuantFixture&)> tail;  // q -> y
    std::vector<std::size_t> order;            // empty: refused
  } cases[] = {
      {"Flatten, then one scale",
       [](QuantFixture& f) {
         f.b.node("Flatten", {"q"}, {"m"});
         f.b.node("DequantizeLinear", {"m", "one", "zero"}, {"y"});
       },
       {}},
      {"Reshape keeping the axis, the same scales",
       [](QuantFixture& f) {
         f.b.initializer(int64_tensor("to", {4}, {1, 2, 2, 2}));
         f.b.node("Reshape", {"q", "to"}, {"m"});
         f.b.node("DequantizeLinear", {"m", "s", "z"}, {"y"});
       },
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"Transpose, the same scales along the moved axis",
       [](QuantFixture& f) {
         set_attribute(f.b.node("Transpose", {"q"}, {"m"}), "perm", Ints{0, 2, 1});
         set_attribute(f.b.node("DequantizeLinear", {"m", "s", "z"}, {"y"}), "axis",
                       std::int64_t{2});
       },
       {0, 4, 1, 5, 2, 6, 3, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    set_opset(f.b.model(), 13);
    f.b.input("x", dims_of({1, 2, 4}));
    f.scale("s", scales, {2}).i8("z", {0, 0}, {2}).scale("one", {0.02f}).i8("zero", {0});
    f.b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
    c.tail(f);
    f.b.output("y");
    if (c.order.empty()) {
      const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
      EXPECT_EQ(std::string(error.what()),
                "model bytes: tensor 'q' is read with two quantisations: it holds scale "
                "float32[2] {0.0199999996, 0.0299999993}, zero point int8[2] {0, 0} along axis "
                "1, its bytes in 'm' are read with scale float32[1] {0.0199999996}, zero point "
                "int8[1] {0}; a tensor can hold only one quantisation");
      continue;
    }
    const testkit::Converted converted = testkit::convert(f.b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    testkit::Values want;
    for (const std::size_t i : c.order) {
      const double step = scales[i / 4];
      want.push_back(std::nearbyint(x[i] / step) * step);
    }
    expect_y(file, {{"x", x}}, want);
  }
}

// An int8 graph input of five extents [1, 1, 4, 2, 2] keeps them all in the
// file, while its readers drop the leading 1: scales along an axis that a
// DequantizeLinear states, directly or behind a Relu of the stored
// integers, go onto the input's own axis, one higher than the reader's.
TEST(OnnxMovedBytes, AFiveDimensionalInt8InputHoldsScalesAlongItsOwnAxis) {
  const Ints shape{1, 1, 4, 2, 2};
  const testkit::Values stored = {-128, -9, -3, -1, 0, 1, 2, 3,
                                  4,    5,  7,  9,  11, 40, 90, 127};
  const struct {
    const char* label;
    std::int64_t axis;  // as the model states it
    bool relu;
  } cases[] = {
      {"along the channels", 2, false},
      {"along the channels, counted from the end", -3, false},
      {"along the last axis", 4, false},
      {"along the channels, behind a Relu", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t axis = static_cast<std::size_t>((c.axis + 5) % 5);
    const auto count = static_cast<std::size_t>(shape[axis]);
    Floats scales;
    std::vector<std::int8_t> zeros;
    for (std::size_t k = 0; k < count; ++k) {
      scales.push_back(0.1f * float(k + 1));
      zeros.push_back(c.relu ? 0 : static_cast<std::int8_t>(k * 3));
    }
    QuantFixture f;
    set_opset(f.b.model(), 14);
    f.b.input("x", dims_of(shape), P::INT8);
    f.scale("s", scales, {std::int64_t(count)}).i8("z", zeros, {std::int64_t(count)});
    if (c.relu) f.b.node("Relu", {"x"}, {"r"});
    set_attribute(f.b.node("DequantizeLinear", {c.relu ? "r" : "x", "s", "z"}, {"y"}), "axis",
                  c.axis);
    f.b.output("y");
    const testkit::Converted converted = testkit::convert(f.b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    // Entry i lies at index i / inner % count along the axis.
    std::size_t inner = 1;
    for (std::size_t d = axis + 1; d < shape.size(); ++d) inner *= static_cast<std::size_t>(shape[d]);
    testkit::Values want;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::size_t k = i / inner % count;
      const double q = c.relu ? std::max(stored[i], 0.0) : stored[i];
      want.push_back((q - zeros[k]) * double(scales[k]));
    }
    expect_y(file, {{"x", stored}}, want);
  }
}

}  // namespace moved_bytes_quant_test
}  // namespace bryndal::onnx_test
