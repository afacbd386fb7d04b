// One quantisation a tensor: dequantise nodes that read a tensor with
// other parameters than it holds are refused, and the nodes that hand on
// stored integers (Relu, MaxPool, Concat, Slice, Split, Pad) hold their
// input's quantisation, so the file computes the model's values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "quant_fixture.h"

namespace bryndal::onnx_test {
namespace one_quantisation_test {

using testkit::Values;

// --- one tensor, several quantised readers --------------------------------------

struct SharedReaderCase {
  const char* label;
  bool second_agrees;
};

// x is read by two convolutions, the second stating x_scale through its own
// initialiser; conv output c1 is then read by an addition with the scale of
// that initialiser.
TEST(OnnxQuantHandlers, ATensorReadWithTwoQuantisationsIsRefusedNotOverwritten) {
  for (const SharedReaderCase& c : {SharedReaderCase{"agreeing copies", true},
                                    SharedReaderCase{"different scale", false}}) {
    SCOPED_TRACE(c.label);
    QuantFixture f = qlinear_conv();
    f.scale("xs_again", {c.second_agrees ? 0.5f : 0.25f});
    f.b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz"}, {"y1"});
    f.b.node("QLinearConv", {"x", "xs_again", "xz", "w", "ws", "wz", "ys", "yz"}, {"y2"});
    f.b.output("y1").output("y2");
    if (c.second_agrees) {
      auto loader = imported_nodes(f.b);
      EXPECT_EQ(scales_of(loader->nxgraph.node("x")), (Floats{0.5f}));
      EXPECT_TRUE(loader->nxgraph.has_node("y2"));
    } else {
      auto loader = loader_for(f.b);
      const Error error = error_of([&] { printed_by([&] { loader->run(); }); });
      const std::string message = error.what();
      EXPECT_NE(message.find("QLinearConv node 'y2': reads 'x' with scale"), std::string::npos)
          << message;
      EXPECT_NE(message.find("a tensor can hold only one quantisation"), std::string::npos)
          << message;
      // Nothing of the refused node was added.
      EXPECT_FALSE(loader->nxgraph.has_node("y2"));
    }
  }
  // A quantise node's own output parameters bind its readers too, and a
  // concatenation's triple may not differ from them either.
  for (const char* reader : {"QLinearAdd", "QLinearConcat"}) {
    SCOPED_TRACE(reader);
    QuantFixture f;
    f.b.input("x", dims_of({1, 2, 2, 2}));
    f.scale("s", {0.5f}).u8("z", {10}).u8("other_z", {11});
    f.b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
    if (std::string(reader) == "QLinearAdd")
      f.b.node(reader, {"q", "s", "other_z", "q", "s", "other_z", "s", "z"}, {"sum"});
    else
      f.b.node(reader, {"s", "z", "q", "s", "other_z"}, {"sum"});
    f.b.output("sum");
    auto loader = loader_for(f.b);
    const Error error = error_of([&] { printed_by([&] { loader->run(); }); });
    EXPECT_NE(std::string(error.what()).find(
                  "reads 'q' with scale float32[1] {0.5}, zero point uint8[1] {11}, but it "
                  "already has scale float32[1] {0.5}, zero point uint8[1] {10}"),
              std::string::npos)
        << error.what();
  }
}

// Dequantise nodes read a tensor's stored integers as real values: one that
// states other parameters than the tensor has (those its producer holds, or
// those a dequantise node read before it) means other values, which no
// layer of the file can give it, so the import ends naming the tensor and
// both quantisations. Readers that agree share the one quantisation, and
// each dequantise layer then carries its input's.
TEST(OnnxQuantHandlers, ADequantiseNodeReadingATensorWithOtherParametersIsRefused) {
  const char* const kOne = "; a tensor can hold only one quantisation";
  const struct {
    const char* label;
    std::function<void(QuantFixture&)> graph;
    std::string message;  // empty: it converts
  } cases[] = {
      {"two dequantise readers, one per convolution",
       [](QuantFixture& f) {
         f.b.input("x", dims_of({1, 1, 4, 4}), P::INT8);
         f.scale("s1", {0.1f}).scale("s2", {0.05f}).i8("z", {0});
         f.weights("w", {1, 1, 3, 3}).scale("ws", {0.02f}).scale("so", {0.2f});
         f.b.node("DequantizeLinear", {"x", "s1", "z"}, {"xa"});
         f.b.node("DequantizeLinear", {"x", "s2", "z"}, {"xb"});
         f.b.node("DequantizeLinear", {"w", "ws", "z"}, {"wd"});
         f.b.node("Conv", {"xa", "wd"}, {"ca"});
         f.b.node("Conv", {"xb", "wd"}, {"cb"});
         f.b.node("QuantizeLinear", {"ca", "so", "z"}, {"ya"});
         f.b.node("QuantizeLinear", {"cb", "so", "z"}, {"yb"});
         f.b.output("ya").output("yb");
       },
       std::string("model bytes: tensor 'x' is read with two quantisations: 'xa' reads it with "
                   "scale float32[1] {0.100000001}, zero point int8[1] {0}, 'xb' reads it "
                   "with scale float32[1] {0.0500000007}, zero point int8[1] {0}") + kOne},
      {"quantise, then dequantise at another scale",
       [](QuantFixture& f) {
         f.b.input("x", dims_of({1, 4}));
         f.scale("s1", {0.1f}).scale("s2", {0.05f}).u8("z", {128});
         f.b.node("QuantizeLinear", {"x", "s1", "z"}, {"q"});
         f.b.node("DequantizeLinear", {"q", "s2", "z"}, {"y"});
         f.b.output("y");
       },
       std::string("model bytes: tensor 'q' is read with two quantisations: it holds scale "
                   "float32[1] {0.100000001}, zero point uint8[1] {128}, 'y' reads it with "
                   "scale float32[1] {0.0500000007}, zero point uint8[1] {128}") + kOne},
      {"quantise, then dequantise at another zero point",
       [](QuantFixture& f) {
         f.b.input("x", dims_of({1, 4}));
         f.scale("s", {0.1f}).u8("z", {128}).u8("z2", {127});
         f.b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
         f.b.node("DequantizeLinear", {"q", "s", "z2"}, {"y"});
         f.b.output("y");
       },
       std::string("model bytes: tensor 'q' is read with two quantisations: it holds scale "
                   "float32[1] {0.100000001}, zero point uint8[1] {128}, 'y' reads it with "
                   "scale float32[1] {0.100000001}, zero point uint8[1] {127}") + kOne},
      {"a matrix product, then a dequantise of another scale",
       [](QuantFixture& f) {
         f.b.input("a", dims_of({2, 4}), P::UINT8);
         f.scale("as", {0.5f}).u8("az", {128});
         f.weights("b", {4, 3}).scale("bs", {0.1f}).i8("bz", {0});
         f.scale("ys", {0.25f}).u8("yz", {7}).scale("ds", {0.125f});
         f.b.node("QLinearMatMul", {"a", "as", "az", "b", "bs", "bz", "ys", "yz"}, {"p"});
         f.b.node("DequantizeLinear", {"p", "ds", "yz"}, {"y"});
         f.b.output("y");
       },
       std::string("model bytes: tensor 'p' is read with two quantisations: it holds scale "
                   "float32[1] {0.25}, zero point uint8[1] {7}, 'y' reads it with scale "
                   "float32[1] {0.125}, zero point uint8[1] {7}") + kOne},
      {"readers that agree",
       [](QuantFixture& f) {
         f.b.input("x", dims_of({1, 4}));
         f.scale("s", {0.1f}).scale("s_again", {0.1f}).u8("z", {128});
         f.b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
         f.b.node("DequantizeLinear", {"q", "s", "z"}, {"y"});
         f.b.node("DequantizeLinear", {"q", "s_again", "z"}, {"y2"});
         f.b.output("y").output("y2");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    c.graph(f);
    if (!c.message.empty()) {
      bool exported = false;
      const Error error = error_of([&] {
        testkit::convert(f.b.bytes());
        exported = true;
      });
      EXPECT_FALSE(exported);
      EXPECT_EQ(error.what(), c.message);
      continue;
    }
    const testkit::Converted converted = testkit::convert(f.b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    for (const char* name : {"y", "y2"}) {
      SCOPED_TRACE(name);
      const vynx::LayerT& dequant = file.layer(name);
      EXPECT_EQ(dequant.type, vynx::Op::dequant);
      const vynx::LayerT& input = file.layer(dequant.inputs.at(0));
      EXPECT_EQ(input.name, "q");
      EXPECT_EQ(dequant.scale, input.scale);
      EXPECT_EQ(dequant.zero, input.zero);
      EXPECT_EQ(input.scale, (Floats{0.1f}));
      EXPECT_EQ(input.zero, (std::vector<std::int32_t>{128}));
    }
  }
}

// Readers of 80 channel scales each: the line names the first few of each
// list and counts the rest, so that it keeps its reason.
TEST(OnnxQuantHandlers, ARefusalOfManyChannelScalesListsAFewOfEach) {
  QuantFixture f;
  f.b.input("x", dims_of({1, 80}), P::INT8);
  Floats first(80), second(80);
  for (std::size_t c = 0; c < 80; ++c) {
    first[c] = 0.125f * static_cast<float>(c + 1);
    second[c] = 0.25f * static_cast<float>(c + 1);
  }
  f.scale("s1", first, {80}).scale("s2", second, {80});
  f.i8("z", std::vector<std::int8_t>(80, 0), {80});
  for (const auto& [scale, out] : {std::pair{"s1", "xa"}, std::pair{"s2", "xb"}})
    set_attribute(f.b.node("DequantizeLinear", {"x", scale, "z"}, {out}), "axis", std::int64_t{1});
  f.b.output("xa").output("xb");
  const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
  EXPECT_EQ(std::string(error.what()),
            "model bytes: tensor 'x' is read with two quantisations: 'xa' reads it with scale "
            "float32[80] {0.125, 0.25, 0.375, 0.5, ... (76 more)}, zero point int8[80] {0, 0, 0, "
            "0, ... (76 more)} along axis 1, 'xb' reads it with scale float32[80] {0.25, 0.5, "
            "0.75, 1, ... (76 more)}, zero point int8[80] {0, 0, 0, 0, ... (76 more)} along axis "
            "1; a tensor can hold only one quantisation");
}

// Under uint8 activations a convolution with a fused relu turns uint8, its
// zero point moved by 128: the dequantise layer behind it states the moved
// zero point too, so the tensor still has one quantisation.
TEST(OnnxQuantHandlers, ADequantiseOfAnActivationTurnedUint8StatesItsInputsZeroPoint) {
  QuantFixture f = qlinear_conv();
  set_opset(f.b.model(), 14);
  // A Relu of stored integers is a relu of real values at zero point 0.
  f.i8("yz0", {0});
  f.b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz0", "b"}, {"c"});
  f.b.node("Relu", {"c"}, {"r"});
  f.b.node("DequantizeLinear", {"r", "ys", "yz0"}, {"y"});
  f.b.output("y");
  OptimizerOptions options;
  options.activation_datatype = "uint8";
  const testkit::Converted converted = testkit::convert(f.b.bytes(), options);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::LayerT& dequant = file.layer("y");
  ASSERT_EQ(dequant.type, vynx::Op::dequant);
  const vynx::LayerT& input = file.layer(dequant.inputs.at(0));
  EXPECT_EQ(input.datatype, vynx::Datatype::U8);
  EXPECT_EQ(input.zero, (std::vector<std::int32_t>{128}));
  EXPECT_EQ(dequant.zero, input.zero);
  EXPECT_EQ(dequant.scale, input.scale);
}

// QLinearConv -> Relu -> (MaxPool) -> Reshape or Flatten -> DequantizeLinear:
// the Relu's and the max pool's bytes are their input's, so the tensor
// keeps the convolution's quantisation through the transpose back to NCHW
// order and the reshape. Under uint8 activations the transpose and the
// reshape behind the convolution turn uint8 with it (the pool requantises
// into its own int8 form), and the file computes the model's values in
// both types.
TEST(OnnxQuantHandlers, AReluOrMaxPoolBehindAQuantisedConvolutionKeepsItsQuantisation) {
  // x [1, 2, 2, 2] in NCHW order, multiples of the input scale.
  const Values x{1.0, -0.5, 2.25, 0.75, -1.5, 0.5, 1.25, -2.0};
  const std::vector<std::int8_t> w{3, -1, 2, 4};  // [out 2, in 2, 1, 1]
  const std::vector<std::int32_t> bias{3, -4};
  const float xs = 0.25f, ws = 0.5f, ys = 0.3f;

  // ONNX: the convolution sums stored products, requantises (halves to
  // even) and clamps; the Relu keeps stored values at or above 0. `relu`
  // is [channel][cell], in NCHW order.
  Values relu;
  for (int o = 0; o < 2; ++o)
    for (int p = 0; p < 4; ++p) {
      double acc = bias[static_cast<std::size_t>(o)];
      for (int i = 0; i < 2; ++i)
        acc += w[static_cast<std::size_t>(o * 2 + i)] *
               std::nearbyint(x[static_cast<std::size_t>(i * 4 + p)] / xs);
      const double stored =
          std::clamp(std::nearbyint(acc * double(xs) * ws / ys), -128.0, 127.0);
      relu.push_back(std::max(stored, 0.0) * ys);
    }
  // A 2 x 2 max pool leaves one cell per channel.
  const Values pooled{*std::max_element(relu.begin(), relu.begin() + 4),
                      *std::max_element(relu.begin() + 4, relu.end())};

  // The input in the file's NHWC order.
  Values x_nhwc;
  for (int p = 0; p < 4; ++p)
    for (int c = 0; c < 2; ++c) x_nhwc.push_back(x[static_cast<std::size_t>(c * 4 + p)]);

  const struct {
    const char* label;
    bool pool;
    bool flatten;
    const Values* want;
  } tails[] = {
      {"Reshape", false, false, &relu},
      {"Flatten", false, true, &relu},
      {"MaxPool, Reshape", true, false, &pooled},
  };
  for (const auto& tail : tails) {
    for (const char* activations : {"none", "uint8"}) {
      SCOPED_TRACE(std::string(tail.label) + " " + activations);
      QuantFixture f;
      set_opset(f.b.model(), 14);
      f.b.input("xf", dims_of({1, 2, 2, 2}));
      f.scale("xs", {xs}).i8("xz", {0}).i8("w", w, {2, 2, 1, 1}).scale("ws", {ws});
      f.i8("wz", {0}).scale("ys", {ys}).i8("yz", {0}).i32("b", bias, {2});
      const std::int64_t count = static_cast<std::int64_t>(tail.want->size());
      f.b.initializer(int64_tensor("shape", {2}, {1, count}));
      f.b.node("QuantizeLinear", {"xf", "xs", "xz"}, {"x"});
      f.b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"}, {"c"});
      f.b.node("Relu", {"c"}, {"r"});
      std::string last = "r";
      if (tail.pool) {
        set_attribute(f.b.node("MaxPool", {"r"}, {"p"}), "kernel_shape", Ints{2, 2});
        last = "p";
      }
      if (tail.flatten)
        f.b.node("Flatten", {last}, {"rs"});
      else
        f.b.node("Reshape", {last, "shape"}, {"rs"});
      f.b.node("DequantizeLinear", {"rs", "ys", "yz"}, {"y"});
      f.b.output("y");
      OptimizerOptions options;
      options.activation_datatype = activations;
      const testkit::Converted converted = testkit::convert(f.b.bytes(), options);
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();

      const vynx::Datatype stored_type = std::string(activations) == "uint8"
                                             ? vynx::Datatype::U8
                                             : vynx::Datatype::I8;
      EXPECT_EQ(file.layer("c").datatype, stored_type);
      // The transpose and the reshape store their values as their inputs do.
      for (std::size_t i = 0; i < file.layer_count(); ++i) {
        const vynx::LayerT& layer = file.layer(i);
        if (layer.type != vynx::Op::shuffle && layer.type != vynx::Op::reshape) continue;
        SCOPED_TRACE(layer.name);
        const vynx::LayerT& input = file.layer(layer.inputs.at(0));
        EXPECT_EQ(layer.datatype, input.datatype);
        EXPECT_EQ(layer.scale, (Floats{ys}));
        EXPECT_EQ(layer.zero, input.zero);
      }
      const auto real_of = [&](const vynx::LayerT& layer) {
        Values v = testkit::numbers_of(*layer.params.at(0));
        for (double& each : v) each = (each - layer.zero.at(0)) * layer.scale.at(0);
        return v;
      };
      // Each layer's result as its stored form holds it, NHWC cells of two
      // channels.
      const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in,
                                     testkit::Array& out) {
        const Values& from = in(0).v;
        const std::size_t cells = from.size() / 2;
        if (layer.type == vynx::Op::quant || layer.type == vynx::Op::dequant) {
          out.v = from;
        } else if (layer.type == vynx::Op::conv2d) {
          // 1 x 1 filter [1, 1, in, out].
          const Values taps = real_of(file.layer(layer.inputs.at(1)));
          const Values add = real_of(file.layer(layer.inputs.at(2)));
          for (std::size_t p = 0; p < cells; ++p)
            for (std::size_t o = 0; o < 2; ++o) {
              double sum = add.at(o);
              for (std::size_t i = 0; i < 2; ++i) sum += from.at(p * 2 + i) * taps.at(i * 2 + o);
              out.v.at(p * 2 + o) = std::max(sum, 0.0);
            }
        } else if (layer.type == vynx::Op::pool2d) {
          // One window over every cell.
          for (std::size_t o = 0; o < 2; ++o) {
            out.v.at(o) = from.at(o);
            for (std::size_t p = 1; p < cells; ++p)
              out.v.at(o) = std::max(out.v.at(o), from.at(p * 2 + o));
          }
        } else if (layer.type == vynx::Op::shuffle) {
          // NHWC to NCHW.
          EXPECT_EQ(testkit::param_shape(layer, "axes"), (std::vector<std::int32_t>{0, 3, 1, 2}));
          for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t p = 0; p < cells; ++p) out.v.at(c * cells + p) = from.at(p * 2 + c);
        } else {
          return false;
        }
        if (layer.type != vynx::Op::dequant)
          for (double& v : out.v) v = testkit::stored_real(layer, v, true);
        return true;
      };
      const testkit::Array y = testkit::compute_layers(
          file, "y", [&](const vynx::LayerT&) { return x_nhwc; }, compute_layer);
      const Values& want = *tail.want;
      ASSERT_EQ(y.v.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y.v[i], want[i], 1e-6) << i;
    }
  }
}

// A Relu of stored integers keeps them at or above 0: a relu of the real
// values only at zero point 0. Any other zero point is refused.
TEST(OnnxQuantHandlers, AReluOfQuantisedIntegersAtAnotherZeroPointIsRefused) {
  QuantFixture f = qlinear_conv();
  set_opset(f.b.model(), 14);
  f.b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"}, {"c"});
  f.b.node("Relu", {"c"}, {"r"});
  f.b.node("DequantizeLinear", {"r", "ys", "yz"}, {"y"});
  f.b.output("y");
  const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
  EXPECT_EQ(std::string(error.what()),
            "model bytes: Relu node 'r': its input 'c' has the zero point int8[1] {-3}; a Relu "
            "of stored integers keeps them at or above 0, a relu of real values only at zero "
            "point 0");
}

// The values of the file's layer 'y' behind quant, concat and dequant
// layers: a quant rounds to its grid (halves to even, as ONNX does), a
// concat of two joins them, a dequant hands them on.
template <class InputOf>
testkit::Array joined_values(const testkit::VynFile& file, InputOf input_of) {
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, testkit::Array& out) {
    if (layer.type == vynx::Op::quant) {
      for (std::size_t i = 0; i < out.v.size(); ++i)
        out.v[i] = testkit::stored_real(layer, in(0).v.at(i), true);
    } else if (layer.type == vynx::Op::concat) {
      out.v = in(0).v;
      out.v.insert(out.v.end(), in(1).v.begin(), in(1).v.end());
    } else if (layer.type == vynx::Op::dequant) {
      out.v = in(0).v;
    } else {
      return false;
    }
    return true;
  };
  return testkit::compute_layers(file, "y", input_of, compute_layer);
}

// A plain Concat of quantised integers joins their bytes, which its readers
// then read under one quantisation: inputs that hold different ones are
// refused (requantising them would give other values than the model's),
// and inputs that agree give the concat their quantisation.
TEST(OnnxQuantHandlers, APlainConcatJoinsQuantisedIntegersOnlyOfOneQuantisation) {
  const Values a{0.31, -0.52, 1.04, 0.26};
  const Values b{-0.77, 0.12, 0.49, -1.33};
  const struct {
    const char* label;
    float b_scale;
    const char* message;
  } cases[] = {
      {"one quantisation", 0.1f, ""},
      {"two quantisations", 0.2f,
       "model bytes: Concat node 'j': joins 'qa', which holds scale float32[1] {0.100000001}, "
       "zero point int8[1] {0}, and 'qb', which holds scale float32[1] {0.200000003}, zero "
       "point int8[1] {0}; a Concat of stored integers joins their bytes, which then hold one "
       "quantisation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    set_opset(f.b.model(), 13);
    f.b.input("a", dims_of({1, 4})).input("b", dims_of({1, 4}));
    f.scale("as", {0.1f}).scale("bs", {c.b_scale}).i8("z", {0});
    f.b.node("QuantizeLinear", {"a", "as", "z"}, {"qa"});
    f.b.node("QuantizeLinear", {"b", "bs", "z"}, {"qb"});
    set_attribute(f.b.node("Concat", {"qa", "qb"}, {"j"}), "axis", std::int64_t{1});
    f.b.node("DequantizeLinear", {"j", "as", "z"}, {"y"});
    f.b.output("y");
    if (*c.message) {
      const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
      EXPECT_EQ(std::string(error.what()), c.message);
      continue;
    }
    const testkit::Converted converted = testkit::convert(f.b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& join = file.layer("j");
    EXPECT_EQ(join.scale, (Floats{0.1f}));
    for (const std::uint32_t input : join.inputs)
      EXPECT_EQ(file.layer(input).type, vynx::Op::quant);
    // ONNX: each value rounded to a tenth (halves to even), joined.
    Values want;
    for (const Values* part : {&a, &b})
      for (const double v : *part) want.push_back(std::nearbyint(v / 0.1f) * double(0.1f));
    const testkit::Array y =
        joined_values(file, [&](const vynx::LayerT& layer) { return layer.name == "a" ? a : b; });
    ASSERT_EQ(y.v.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y.v[i], want[i], 1e-6) << i;
  }
}

// The real values of an integer input's stored values, as the file's input
// layer holds them: the layer must state the quantisation they are read
// with, or the file would take them unscaled.
Values real_values_of(const vynx::LayerT& input, const std::vector<std::int8_t>& stored) {
  Values real;
  if (input.scale.size() != 1 || input.zero.size() != 1) return real;
  for (const std::int8_t q : stored) real.push_back((q - input.zero[0]) * double(input.scale[0]));
  return real;
}

// A Concat joins the bytes of an int8 graph input, which holds no
// quantisation of its own, with those of a quantise node, or of a second
// such input. A dequantise node then reads them all under one scale: the
// quantise node's, or the model is refused, as when it reads the quantise
// node's bytes directly at another scale. The inputs hold the quantisation
// they are read with, and the file computes ONNX's values.
TEST(OnnxQuantHandlers, AConcatOfAnIntegerGraphInputJoinsItsBytesUnderOneQuantisation) {
  const std::vector<std::int8_t> a{-7, 3, 0, 12};
  const std::vector<std::int8_t> a2{5, -2, 9, 1};
  const Values b{0.31, -0.52, 1.04, 0.26};
  const struct {
    const char* label;
    bool second_quantised;  // else a second int8 graph input
    float read_scale;
    std::int8_t zero;
    const char* message;
  } cases[] = {
      {"read at the quantise node's scale", true, 0.1f, 0, ""},
      {"read at another scale", true, 0.05f, 0,
       "model bytes: tensor 'j' is read with two quantisations: it holds scale float32[1] "
       "{0.100000001}, zero point int8[1] {0}, 'y' reads it with scale float32[1] "
       "{0.0500000007}, zero point int8[1] {0}; a tensor can hold only one quantisation"},
      {"two graph inputs", false, 0.1f, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    set_opset(f.b.model(), 13);
    f.b.input("a", dims_of({1, 4}), P::INT8);
    f.scale("bs", {0.1f}).scale("rs", {c.read_scale}).i8("z", {c.zero});
    if (c.second_quantised) {
      f.b.input("b", dims_of({1, 4}));
      f.b.node("QuantizeLinear", {"b", "bs", "z"}, {"qb"});
    } else {
      f.b.input("qb", dims_of({1, 4}), P::INT8);
    }
    set_attribute(f.b.node("Concat", {"a", "qb"}, {"j"}), "axis", std::int64_t{1});
    f.b.node("DequantizeLinear", {"j", "rs", "z"}, {"y"});
    f.b.output("y");
    if (*c.message) {
      const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
      EXPECT_EQ(std::string(error.what()), c.message);
      continue;
    }
    const testkit::Converted converted = testkit::convert(f.b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    // ONNX: the stored values joined, dequantised at the one scale; a
    // quantised half rounds halves to even.
    Values want;
    for (const std::int8_t q : a) want.push_back((q - c.zero) * double(c.read_scale));
    for (std::size_t i = 0; i < 4; ++i)
      want.push_back(c.second_quantised ? std::nearbyint(b[i] / 0.1f) * double(0.1f)
                                        : (a2[i] - c.zero) * double(c.read_scale));
    for (const char* name : {"a", "qb", "j"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(file.layer(name).scale, (Floats{c.read_scale}));
      EXPECT_EQ(file.layer(name).zero, (std::vector<std::int32_t>{c.zero}));
    }
    const testkit::Array y = joined_values(file, [&](const vynx::LayerT& layer) {
      if (layer.name == "b") return b;
      return real_values_of(layer, layer.name == "a" ? a : a2);
    });
    ASSERT_EQ(y.v.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y.v[i], want[i], 1e-6) << i;
  }
}

// An int8 graph input read by a Relu (and a reshape) and then by a
// dequantise node: the Relu keeps the stored values at or above 0, so
// only at zero point 0 is it a relu of real values; any other is refused
// as behind a quantised producer. At 0 the input holds the quantisation
// and the file computes max(q, 0) x scale.
TEST(OnnxQuantHandlers, AReluOfAnIntegerGraphInputIsARealReluOnlyAtZeroPoint0) {
  const std::vector<std::int8_t> a{-7, 3, 0, 2, -1, 12};
  for (const bool reshaped : {false, true}) {
    for (const std::int8_t zero : {std::int8_t{3}, std::int8_t{0}}) {
      SCOPED_TRACE(std::string(reshaped ? "reshaped" : "direct") + " at zero point " +
                   std::to_string(zero));
      QuantFixture f;
      set_opset(f.b.model(), 14);
      f.b.input("a", dims_of({1, 6}), P::INT8);
      f.scale("s", {0.1f}).i8("z", {zero});
      f.b.initializer(int64_tensor("shape", {2}, {2, 3}));
      f.b.node("Relu", {"a"}, {"r"});
      if (reshaped) f.b.node("Reshape", {"r", "shape"}, {"rs"});
      f.b.node("DequantizeLinear", {reshaped ? "rs" : "r", "s", "z"}, {"y"});
      f.b.output("y");
      if (zero != 0) {
        const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
        EXPECT_EQ(std::string(error.what()),
                  "model bytes: Relu node 'r': its input 'a' has the zero point int8[1] {3}; a "
                  "Relu of stored integers keeps them at or above 0, a relu of real values "
                  "only at zero point 0");
        continue;
      }
      const testkit::Converted converted = testkit::convert(f.b.bytes());
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      EXPECT_EQ(file.layer("a").scale, (Floats{0.1f}));
      const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in,
                                     testkit::Array& out) {
        if (layer.type == vynx::Op::relu) {
          for (std::size_t i = 0; i < out.v.size(); ++i) out.v[i] = std::max(in(0).v.at(i), 0.0);
        } else if (layer.type == vynx::Op::dequant) {
          out.v = in(0).v;
        } else {
          return false;
        }
        return true;
      };
      const testkit::Array y = testkit::compute_layers(
          file, "y", [&](const vynx::LayerT& layer) { return real_values_of(layer, a); },
          compute_layer);
      ASSERT_EQ(y.v.size(), a.size());
      for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(y.v[i], std::max<int>(a[i], 0) * double(0.1f), 1e-6) << i;
    }
  }
}

// A NaN scale equals no scale, itself included: a dequantised weight or a
// quantise-dequantise pair with one is refused for the scale, not as one
// tensor read with two quantisations.
TEST(OnnxQuantHandlers, ANanScaleIsRefusedAsSuchNotAsTwoQuantisations) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* label;
    std::function<void(QuantFixture&)> graph;
    const char* message;
  } cases[] = {
      {"dequantised weight",
       [](QuantFixture& f) {
         f.b.input("x", dims_of({1, 4}));
         f.weights("Wq", {4, 3}).i8("z", {0});
         f.b.node("DequantizeLinear", {"Wq", "s", "z"}, {"W"});
         f.b.node("MatMul", {"x", "W"}, {"y"});
       },
       "Model contains NaN/Inf scale values (node 'W')"},
      {"quantise-dequantise pair",
       [](QuantFixture& f) {
         f.b.input("x", dims_of({1, 4}));
         f.i8("z", {0});
         f.b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
         f.b.node("DequantizeLinear", {"q", "s", "z"}, {"y"});
       },
       "Model contains NaN/Inf scale values (node 'q')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    set_opset(f.b.model(), 13);
    f.scale("s", {nan});
    c.graph(f);
    f.b.output("y");
    const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
    EXPECT_EQ(std::string(error.what()), c.message);
  }
}

// A Slice, a Split and a Pad of quantised integers hand on their input's
// bytes (a pad adds stored fill values): each holds its input's
// quantisation, so a dequantise node that reads it at another scale is
// refused, as one reading the input itself is; at the same scale the layer
// states it.
TEST(OnnxQuantHandlers, SlicesAndPadsOfQuantisedIntegersHoldTheirInputsQuantisation) {
  const struct {
    const char* op;
    Names inputs;
  } ops[] = {
      {"Slice", {"q", "starts", "ends", "axes"}},
      {"Split", {"q", "sizes"}},
      {"Pad", {"q", "pads", "fill"}},
  };
  for (const auto& o : ops) {
    for (const float read_scale : {0.1f, 0.2f}) {
      SCOPED_TRACE(std::string(o.op) + " read at " + std::to_string(read_scale));
      QuantFixture f;
      set_opset(f.b.model(), 13);
      f.b.input("x", dims_of({1, 6}));
      f.scale("s", {0.1f}).scale("rs", {read_scale}).i8("z", {0}).i8("fill", {3});
      f.b.initializer(int64_tensor("starts", {1}, {1}));
      f.b.initializer(int64_tensor("ends", {1}, {4}));
      f.b.initializer(int64_tensor("axes", {1}, {1}));
      f.b.initializer(int64_tensor("sizes", {2}, {2, 4}));
      f.b.initializer(int64_tensor("pads", {4}, {0, 1, 0, 2}));
      f.b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
      Names outputs{"r"};
      if (std::string(o.op) == "Split") outputs.push_back("r2");
      onnx::NodeProto& node = f.b.node(o.op, o.inputs, outputs);
      if (std::string(o.op) == "Split") set_attribute(node, "axis", std::int64_t{1});
      f.b.node("DequantizeLinear", {"r", "rs", "z"}, {"y"});
      f.b.output("y");
      if (read_scale != 0.1f) {
        const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
        EXPECT_EQ(std::string(error.what()),
                  "model bytes: tensor 'r' is read with two quantisations: it holds scale "
                  "float32[1] {0.100000001}, zero point int8[1] {0}, 'y' reads it with scale "
                  "float32[1] {0.200000003}, zero point int8[1] {0}; a tensor can hold only "
                  "one quantisation");
        continue;
      }
      const testkit::Converted converted = testkit::convert(f.b.bytes());
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      const vynx::LayerT& layer = file.layer("r");
      EXPECT_EQ(layer.datatype, vynx::Datatype::I8);
      EXPECT_EQ(layer.scale, (Floats{0.1f}));
      EXPECT_EQ(layer.zero, (std::vector<std::int32_t>{0}));
      EXPECT_EQ(file.layer(layer.inputs.at(0)).name, "q");
    }
  }
}

}  // namespace one_quantisation_test
}  // namespace bryndal::onnx_test
