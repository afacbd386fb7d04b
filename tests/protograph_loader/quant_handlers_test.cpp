// The quantised-operator handlers, as the dispatch leaves their nodes:
// where each scale and zero point lands, the axes they run along, shapes,
// element types, and what is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace quant_handlers_test {

using Floats = std::vector<float>;
using Longs = std::vector<std::int64_t>;
using testkit::Values;

template <class T>
onnx::TensorProto raw_tensor(const std::string& name, std::int32_t type, Ints dims,
                             std::vector<T> values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(type);
  for (const auto d : dims) t.add_dims(d);
  set_raw(t, values);
  return t;
}

// Fixtures of quantised graphs: scales are float32 and zero points of the
// stated type, scalars unless dims are given.
struct QuantFixture {
  OnnxBuilder b;

  QuantFixture& scale(const std::string& name, Floats values, Ints dims = {}) {
    b.initializer(float_tensor(name, dims, values));
    return *this;
  }
  QuantFixture& u8(const std::string& name, std::vector<std::uint8_t> values, Ints dims = {}) {
    b.initializer(raw_tensor(name, P::UINT8, dims, values));
    return *this;
  }
  QuantFixture& i8(const std::string& name, std::vector<std::int8_t> values, Ints dims = {}) {
    b.initializer(raw_tensor(name, P::INT8, dims, values));
    return *this;
  }
  QuantFixture& i32(const std::string& name, std::vector<std::int32_t> values, Ints dims = {}) {
    b.initializer(raw_tensor(name, P::INT32, dims, values));
    return *this;
  }
  // Weights of the given shape, int8 values 1, 2, 3, ...
  QuantFixture& weights(const std::string& name, Ints dims) {
    std::int64_t count = 1;
    for (const auto d : dims) count *= d;
    std::vector<std::int8_t> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i % 100);
    return i8(name, values, dims);
  }
};

Floats scales_of(const NodeAttributes& record) {
  const std::vector<double> values = record.tensor("quant_scale").as_doubles();
  return Floats(values.begin(), values.end());
}

Longs zeros_of(const NodeAttributes& record) { return record.tensor("zero_point").as_int64s(); }

// --- QuantizeLinear and DequantizeLinear -------------------------------------

struct QdqCase {
  const char* label;
  const char* op_type;
  Ints input;                  // a uint8 input (dequantise) or float32 (quantise)
  Floats scale;                // one value: a scalar initialiser
  std::optional<std::int64_t> axis;
  bool zero_given;             // int8 zero points 1, 2, ... when given
  std::int64_t quant_axis;     // counted in output_shape
  Ints output_shape;
  bool base_shape;
  DType zero_type;
  DType datatype;
};

TEST(OnnxQuantHandlers, QuantiseAndDequantiseCountTheirAxisInTheShapeTheNodeEndsWith) {
  const QdqCase cases[] = {
      {"dequantise, defaults", "DequantizeLinear", {1, 16, 32, 32}, {0.5f}, std::nullopt, false,
       1, {1, 16, 32, 32}, false, DType::int32, DType::float32},
      {"dequantise, per-channel on axis 1 by default", "DequantizeLinear", {1, 3, 4, 4},
       {0.5f, 0.25f, 0.125f}, std::nullopt, true, 1, {1, 3, 4, 4}, false, DType::int8,
       DType::float32},
      {"quantise, axis -1", "QuantizeLinear", {1, 4, 4, 3}, {0.5f, 0.25f, 0.125f}, -1, true, 3,
       {1, 4, 4, 3}, false, DType::int8, DType::int8},
      // Without a zero point every scale has a uint8 zero of its own.
      {"quantise, no zero point", "QuantizeLinear", {1, 3, 2, 2}, {0.5f, 0.25f, 0.125f},
       std::nullopt, false, 1, {1, 3, 2, 2}, false, DType::uint8, DType::uint8},
      // The leading 1 goes, and the axis with it: -1 is the last entry of
      // the four the node keeps.
      {"quantise, five dimensions", "QuantizeLinear", {1, 2, 3, 4, 5},
       {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, -1, true, 3, {2, 3, 4, 5}, true, DType::int8, DType::int8},
      {"dequantise, five dimensions, one scale", "DequantizeLinear", {1, 2, 3, 4, 5}, {0.5f},
       std::nullopt, false, 0, {2, 3, 4, 5}, true, DType::int32, DType::float32},
      // One scale describes the whole tensor: an axis outside the shape
      // stands for nothing and is stored as 0.
      {"dequantise, axis 7 with one scale", "DequantizeLinear", {1, 2, 2, 2}, {0.5f}, 7, false,
       0, {1, 2, 2, 2}, false, DType::int32, DType::float32},
  };
  for (const QdqCase& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    const bool dequantise = std::string(c.op_type) == "DequantizeLinear";
    f.b.input("x", dims_of(c.input), dequantise ? P::UINT8 : P::FLOAT);
    const auto count = static_cast<std::int64_t>(c.scale.size());
    f.scale("s", c.scale, count == 1 ? Ints{} : Ints{count});
    Names inputs{"x", "s"};
    if (c.zero_given) {
      std::vector<std::int8_t> zeros;
      for (std::int64_t i = 0; i < count; ++i) zeros.push_back(static_cast<std::int8_t>(i + 1));
      f.i8("z", zeros, count == 1 ? Ints{} : Ints{count});
      inputs.push_back("z");
    }
    auto& node = f.b.node(c.op_type, inputs, {"q"});
    if (c.axis) set_attribute(node, "axis", *c.axis);
    f.b.output("q");
    auto loader = imported_nodes(f.b);
    const NodeAttributes& q = loader->nxgraph.node("q");
    EXPECT_EQ(q.op(), dequantise ? "dequant" : "quant");
    EXPECT_EQ(q.ref("x"), "x");
    EXPECT_EQ(q.integer("quant_axis"), c.quant_axis);
    EXPECT_EQ(q.output_shape(), c.output_shape);
    EXPECT_EQ(q.has("base_shape"), c.base_shape);
    if (c.base_shape) {
      EXPECT_EQ(q.ints("base_shape"), c.input);
    }
    EXPECT_EQ(q.datatype(), c.datatype);
    EXPECT_EQ(scales_of(q), c.scale);
    EXPECT_EQ(q.tensor("zero_point").dtype(), c.zero_type);
    Longs zeros;
    for (std::int64_t i = 0; i < count; ++i) zeros.push_back(c.zero_given ? i + 1 : 0);
    EXPECT_EQ(zeros_of(q), zeros);
    // The producer keeps what it had; the parameters get no edges.
    EXPECT_FALSE(loader->nxgraph.node("x").has("quant_scale"));
    EXPECT_EQ(in_edges(loader->nxgraph, "q"), (Names{"x"}));
  }
}

struct QdqErrorCase {
  const char* label;
  const char* op_type;
  Ints input;
  std::int64_t scales;
  std::int64_t axis;
  bool computed_scale;
  bool computed_zero;
  const char* message;  // the whole message, or a part of it
};

TEST(OnnxQuantHandlers, QuantiseAndDequantiseRefuseParametersTheyCannotPlace) {
  const QdqErrorCase cases[] = {
      {"zero point asked for first", "DequantizeLinear", {1, 4}, 1, 1, true, true,
       "Cannot retrieve zero point for node q."},
      {"computed scale", "QuantizeLinear", {1, 4}, 1, 1, true, false,
       "Cannot retrieve scale for node q."},
      {"several scales outside the shape", "DequantizeLinear", {1, 3, 2, 2}, 3, 7, false, false,
       "axis 7 is outside a rank-4 shape"},
      {"four scales along three entries", "QuantizeLinear", {1, 3, 2, 2}, 4, 1, false, false,
       "has 3 entries along axis 1 but 4 scales"},
  };
  for (const QdqErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    f.b.input("x", dims_of(c.input));
    if (c.computed_scale) f.b.input("s", dims_of({1}));
    else f.scale("s", Floats(static_cast<std::size_t>(c.scales), 0.5f), {c.scales});
    if (c.computed_zero) f.b.input("z", dims_of({1}), P::UINT8);
    else f.u8("z", std::vector<std::uint8_t>(static_cast<std::size_t>(c.scales), 0), {c.scales});
    set_attribute(f.b.node(c.op_type, {"x", "s", "z"}, {"q"}), "axis", c.axis);
    f.b.output("q");
    auto loader = loader_for(f.b);
    const Error error = error_of([&] { printed_by([&] { loader->run(); }); });
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

// --- QLinearConv ---------------------------------------------------------------

// x [1, 2, 7, 7] uint8 -> QLinearConv with four 2x2 int8 filters, scales
// per output channel, and the int32 bias b; y int8.
QuantFixture qlinear_conv() {
  QuantFixture f;
  f.b.input("x", dims_of({1, 2, 7, 7}), P::UINT8);
  f.scale("xs", {0.5f}).u8("xz", {128});
  f.weights("w", {4, 2, 2, 2}).scale("ws", {0.1f, 0.2f, 0.3f, 0.4f}, {4});
  f.i8("wz", {0, 0, 0, 0}, {4});
  f.scale("ys", {0.75f}).i8("yz", {-3});
  f.i32("b", {10, 20, 30, 40}, {4});
  return f;
}

TEST(OnnxQuantHandlers, QLinearConvPlacesEveryQuantisationAndScalesItsBias) {
  QuantFixture f = qlinear_conv();
  auto& conv = f.b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"}, {"y"});
  set_attribute(conv, "strides", Ints{2, 2});
  set_attribute(conv, "auto_pad", "SAME_UPPER");
  f.b.output("y");
  auto loader = imported_nodes(f.b);
  const ModelGraph& g = loader->nxgraph;
  const NodeAttributes& y = g.node("y");
  EXPECT_EQ(y.op(), "conv");
  // 7 over stride 2 gives 4 outputs of a 2-wide window: one padded entry,
  // after the data.
  EXPECT_EQ(y.ints("head"), (Ints{0, 0}));
  EXPECT_EQ(y.ints("tail"), (Ints{1, 1}));
  EXPECT_EQ(y.output_shape(), (Ints{1, 4, 4, 4}));
  // The result takes its zero point's element type, not the input's.
  EXPECT_EQ(y.datatype(), DType::int8);
  EXPECT_EQ(scales_of(y), (Floats{0.75f}));
  EXPECT_EQ(zeros_of(y), (Longs{-3}));
  EXPECT_EQ(in_edges(g, "y"), (Names{"x", "w", "b"}));
  EXPECT_EQ(scales_of(g.node("x")), (Floats{0.5f}));
  EXPECT_EQ(zeros_of(g.node("x")), (Longs{128}));
  EXPECT_EQ(scales_of(g.node("w")), (Floats{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(g.node("w").integer("quant_axis"), 0);
  // Bias scale = input scale x weight scale per channel, in float32.
  const NodeAttributes& b = g.node("b");
  EXPECT_EQ(scales_of(b), (Floats{0.5f * 0.1f, 0.5f * 0.2f, 0.5f * 0.3f, 0.5f * 0.4f}));
  EXPECT_EQ(b.tensor("quant_scale").dtype(), DType::float32);
  EXPECT_EQ(b.tensor("zero_point").dtype(), DType::int32);
  EXPECT_EQ(zeros_of(b), (Longs{0, 0, 0, 0}));
  EXPECT_EQ(b.integer("quant_axis"), 0);
}

// Three convolutions share the bias b, and a node b_1 exists already: the
// first quantises b itself, the others copies under the next free names,
// each with the scales of its own input.
TEST(OnnxQuantHandlers, ASharedBiasIsCopiedSoEveryConvolutionKeepsItsOwnBiasScale) {
  QuantFixture f = qlinear_conv();
  f.i32("b_1", {0}, {1});
  f.scale("xs3", {0.125f});
  // y1 has four channels, so the later convolutions filter four.
  f.weights("w4", {4, 4, 2, 2});
  f.b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"}, {"y1"});
  f.b.node("QLinearConv", {"y1", "ys", "yz", "w4", "ws", "wz", "ys", "yz", "b"}, {"y2"});
  f.b.node("QLinearConv", {"y1", "ys", "yz", "w4", "ws", "wz", "xs3", "yz", "b"}, {"y3"});
  f.b.output("y2").output("y3");
  auto loader = imported_nodes(f.b);
  const ModelGraph& g = loader->nxgraph;
  EXPECT_EQ(g.node("y1").ref("bias"), "b");
  EXPECT_EQ(g.node("y2").ref("bias"), "b_2");
  EXPECT_EQ(g.node("y3").ref("bias"), "b_3");
  EXPECT_EQ(scales_of(g.node("b")), (Floats{0.05f, 0.1f, 0.15f, 0.2f}));
  EXPECT_EQ(scales_of(g.node("b_2")), (Floats{0.75f * 0.1f, 0.75f * 0.2f, 0.75f * 0.3f, 0.75f * 0.4f}));
  EXPECT_EQ(scales_of(g.node("b_3")), scales_of(g.node("b_2")));
  EXPECT_TRUE(g.node("b_2").tensor("np_tensor").equal(g.node("b").tensor("np_tensor")));
  EXPECT_EQ(g.successors("b_2"), (Names{"y2"}));
  EXPECT_EQ(g.successors("b"), (Names{"y1"}));
  EXPECT_FALSE(g.node("b_1").has("quant_scale"));
}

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
    const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in,
                                   testkit::Array& out) {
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
    const testkit::Array y = testkit::compute_layers(
        file, "y", [&](const vynx::LayerT& layer) { return layer.name == "a" ? a : b; },
        compute_layer);
    ASSERT_EQ(y.v.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y.v[i], want[i], 1e-6) << i;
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

// --- QGemm -----------------------------------------------------------------------

struct QGemmCase {
  const char* label;
  bool trans_b;
  bool with_c;
  bool with_y;
  const char* op;
  std::int64_t b_axis;
};

// The layer adds C as one value per output column; a C of another length
// is the model's fault, named by its node.
TEST(OnnxQuantHandlers, QGemmWithABiasOfAnotherLengthIsRefused) {
  QuantFixture f;
  f.b.input("a", dims_of({1, 4}), P::UINT8);
  f.scale("as", {0.5f}).u8("az", {128});
  f.weights("w", {4, 3});
  f.scale("ws", {0.1f}).i8("wz", {0});
  f.i32("c", {1, 2}, {2}).scale("ys", {0.25f}).u8("yz", {7});
  f.b.node("QGemm", {"a", "as", "az", "w", "ws", "wz", "c", "ys", "yz"}, {"y"});
  f.b.output("y");
  const Error error = error_of([&] { imported_nodes(f.b); });
  EXPECT_EQ(error.kind(), ErrorKind::value);
  EXPECT_STREQ(error.what(),
               "model bytes: QGemm node 'y': the bias [2] does not hold one value for each of "
               "the 3 outputs");
}

TEST(OnnxQuantHandlers, QGemmKeepsItsBiasAndPutsPerColumnScalesOnTheColumnAxis) {
  const QGemmCase cases[] = {
      {"B [K, N]", false, true, true, "dense", 1},
      {"B [N, K] (transB)", true, true, true, "linear", 0},
      // C without an output scale: a real result that still adds C.
      {"C without y_scale", false, true, false, "dense", 1},
      {"no C", true, false, true, "matmul", 0},
  };
  for (const QGemmCase& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    f.b.input("a", dims_of({1, 4}), P::UINT8);
    f.scale("as", {0.5f}).u8("az", {128});
    f.weights("w", c.trans_b ? Ints{3, 4} : Ints{4, 3});
    f.scale("ws", {0.1f, 0.2f, 0.4f}, {3}).i8("wz", {0, 0, 0}, {3});
    f.i32("c", {1, 2, 3}, {3}).scale("ys", {0.25f}).u8("yz", {7});
    Names inputs{"a", "as", "az", "w", "ws", "wz"};
    if (c.with_c || c.with_y) inputs.push_back(c.with_c ? "c" : "");
    if (c.with_y) {
      inputs.push_back("ys");
      inputs.push_back("yz");
    }
    auto& node = f.b.node("QGemm", inputs, {"y"});
    if (c.trans_b) set_attribute(node, "transB", std::int64_t{1});
    f.b.output("y");
    auto loader = imported_nodes(f.b);
    const ModelGraph& g = loader->nxgraph;
    const NodeAttributes& y = g.node("y");
    EXPECT_EQ(y.op(), c.op);
    EXPECT_EQ(y.boolean("transposeB"), c.trans_b);
    EXPECT_EQ(y.output_shape(), (Ints{1, 3}));
    EXPECT_EQ(y.datatype(), c.with_y ? DType::uint8 : DType::float32);
    EXPECT_EQ(y.has("quant_scale"), c.with_y);
    if (c.with_y) {
      EXPECT_EQ(scales_of(y), (Floats{0.25f}));
    }
    EXPECT_EQ(scales_of(g.node("w")), (Floats{0.1f, 0.2f, 0.4f}));
    EXPECT_EQ(g.node("w").integer("quant_axis"), c.b_axis);
    EXPECT_EQ(zeros_of(g.node("a")), (Longs{128}));
    if (c.with_c) {
      EXPECT_EQ(y.ref("bias"), "c");
      EXPECT_EQ(in_edges(g, "y"), (Names{"a", "w", "c"}));
      EXPECT_EQ(scales_of(g.node("c")), (Floats{0.05f, 0.1f, 0.2f}));
      EXPECT_EQ(g.node("c").tensor("zero_point").dtype(), DType::int32);
    } else {
      EXPECT_FALSE(y.has("bias"));
      EXPECT_EQ(in_edges(g, "y"), (Names{"a", "w"}));
    }
  }
}

TEST(OnnxQuantHandlers, AScaledQGemmIsRefusedBeforeTheGraphChanges) {
  QuantFixture f;
  f.b.input("a", dims_of({1, 4}), P::UINT8);
  f.scale("s", {0.5f}).u8("z", {1}).weights("w", {4, 3});
  set_attribute(f.b.node("QGemm", {"a", "s", "z", "w", "s", "z"}, {"y"}), "alpha", 0.5f);
  f.b.output("y");
  auto loader = loader_for(f.b);
  const Error error = error_of([&] { printed_by([&] { loader->run(); }); });
  EXPECT_STREQ(error.what(), "Support not implemented for scaled QGemm calls");
  EXPECT_FALSE(loader->nxgraph.has_node("y"));
  EXPECT_FALSE(loader->nxgraph.node("a").has("quant_scale"));
}

// --- QLinearMatMul -----------------------------------------------------------------

TEST(OnnxQuantHandlers, QLinearMatMulDropsUnitBatchesAndTakesItsOutputsElementType) {
  QuantFixture f;
  f.b.input("a", dims_of({1, 8, 16}), P::UINT8);
  f.scale("as", {0.5f}).u8("az", {128});
  f.weights("b", {16, 4}).scale("bs", {0.1f, 0.2f, 0.3f, 0.4f}, {4}).i8("bz", {0, 0, 0, 0}, {4});
  f.scale("ys", {0.25f}).i8("yz", {-5});
  f.b.node("QLinearMatMul", {"a", "as", "az", "b", "bs", "bz", "ys", "yz"}, {"y"});
  f.b.output("y");
  auto loader = imported_nodes(f.b);
  const ModelGraph& g = loader->nxgraph;
  const NodeAttributes& reshaped = g.node("a_bd_matmul_reshape");
  EXPECT_EQ(reshaped.op(), "reshape");
  EXPECT_EQ(reshaped.output_shape(), (Ints{8, 16}));
  EXPECT_EQ(reshaped.datatype(), DType::uint8);
  const NodeAttributes& product = g.node("y_bd_batch_matmul");
  EXPECT_EQ(product.ref("A"), "a_bd_matmul_reshape");
  EXPECT_EQ(product.output_shape(), (Ints{8, 4}));
  // uint8 x int8 into int8: the product and its reshape are int8.
  EXPECT_EQ(product.datatype(), DType::int8);
  EXPECT_EQ(g.node("y").datatype(), DType::int8);
  EXPECT_EQ(g.node("y").output_shape(), (Ints{1, 8, 4}));
  EXPECT_EQ(zeros_of(g.node("y")), (Longs{-5}));
  // A's quantisation is A's own as well as its reshape's.
  for (const char* name : {"a", "a_bd_matmul_reshape"}) {
    EXPECT_EQ(scales_of(g.node(name)), (Floats{0.5f})) << name;
    EXPECT_EQ(zeros_of(g.node(name)), (Longs{128})) << name;
  }
  // Per-column scales run along B's last axis.
  EXPECT_EQ(g.node("b").integer("quant_axis"), 1);
}

// --- pooling ---------------------------------------------------------------------

struct QPoolCase {
  const char* label;
  Ints input;
  Ints kernel;
  Ints strides;
  std::optional<Ints> pads;
  const char* auto_pad;
  bool ceil_mode;
  Ints shape;
  Ints head;
  Ints tail;
};

TEST(OnnxQuantHandlers, QLinearAveragePoolHonoursCeilModeAndAutomaticPadding) {
  const QPoolCase cases[] = {
      {"explicit pads", {1, 8, 56, 56}, {3, 3}, {2, 2}, Ints{1, 1, 1, 1}, nullptr, false,
       {1, 8, 28, 28}, {1, 1}, {1, 1}},
      {"SAME_UPPER", {1, 8, 56, 56}, {3, 3}, {1, 1}, std::nullopt, "SAME_UPPER", false,
       {1, 8, 56, 56}, {1, 1}, {1, 1}},
      {"SAME_LOWER, odd padding before", {1, 2, 7, 7}, {4, 4}, {2, 2}, std::nullopt,
       "SAME_LOWER", false, {1, 2, 4, 4}, {2, 2}, {1, 1}},
      {"VALID", {1, 2, 6, 6}, {3, 3}, {1, 1}, std::nullopt, "VALID", false, {1, 2, 4, 4}, {0, 0},
       {0, 0}},
      // The last window starts inside the data and is cut at its end.
      {"ceil_mode", {1, 2, 5, 5}, {2, 2}, {2, 2}, std::nullopt, nullptr, true, {1, 2, 3, 3},
       {0, 0}, {1, 1}},
  };
  for (const QPoolCase& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    f.b.input("x", dims_of(c.input), P::UINT8);
    f.scale("xs", {0.5f}).u8("xz", {3}).scale("ys", {0.25f}).u8("yz", {4});
    auto& node = f.b.node("QLinearAveragePool", {"x", "xs", "xz", "ys", "yz"}, {"y"});
    set_attribute(node, "kernel_shape", c.kernel);
    set_attribute(node, "strides", c.strides);
    if (c.pads) set_attribute(node, "pads", *c.pads);
    if (c.auto_pad) set_attribute(node, "auto_pad", c.auto_pad);
    if (c.ceil_mode) set_attribute(node, "ceil_mode", std::int64_t{1});
    f.b.output("y");
    auto loader = imported_nodes(f.b);
    const NodeAttributes& y = loader->nxgraph.node("y");
    EXPECT_EQ(y.op(), "avg_pool");
    EXPECT_EQ(y.output_shape(), c.shape);
    EXPECT_EQ(y.ints("head"), c.head);
    EXPECT_EQ(y.ints("tail"), c.tail);
    EXPECT_EQ(scales_of(y), (Floats{0.25f}));
    EXPECT_EQ(zeros_of(y), (Longs{4}));
    EXPECT_EQ(scales_of(loader->nxgraph.node("x")), (Floats{0.5f}));
  }
}

TEST(OnnxQuantHandlers, PoolsRefuseWhatThePoolingLayerCannotComputeAndGlobalPoolsReadTheirLayout) {
  for (const char* refused : {"channels_last"}) {
    SCOPED_TRACE(refused);
    QuantFixture f;
    f.b.input("x", dims_of({1, 2, 4, 4}), P::UINT8);
    f.scale("s", {0.5f}).u8("z", {3});
    auto& node = f.b.node("QLinearAveragePool", {"x", "s", "z", "s", "z"}, {"y"});
    set_attribute(node, "kernel_shape", Ints{2, 2});
    set_attribute(node, "pads", Ints{1, 1, 1, 1});
    set_attribute(node, refused, std::int64_t{1});
    f.b.output("y");
    auto loader = loader_for(f.b);
    const Error error = error_of([&] { printed_by([&] { loader->run(); }); });
    EXPECT_NE(std::string(error.what()).find(refused), std::string::npos) << error.what();
  }
  struct GlobalCase {
    bool channels_last;
    Ints input;
    Ints size;
    Ints shape;
    const char* format;
  };
  for (const GlobalCase& c : {GlobalCase{false, {1, 512, 7, 7}, {7, 7}, {1, 512, 1, 1}, "nchw"},
                              GlobalCase{true, {1, 7, 5, 512}, {7, 5}, {1, 1, 1, 512}, "nhwc"}}) {
    SCOPED_TRACE(c.format);
    QuantFixture f;
    f.b.input("x", dims_of(c.input), P::UINT8);
    f.scale("s", {0.5f}).u8("z", {3});
    auto& node = f.b.node("QLinearGlobalAveragePool", {"x", "s", "z", "s", "z"}, {"y"});
    set_attribute(node, "channels_last", std::int64_t{c.channels_last ? 1 : 0});
    f.b.output("y");
    auto loader = imported_nodes(f.b, {.input_format = "nchw"});
    const NodeAttributes& y = loader->nxgraph.node("y");
    EXPECT_EQ(y.ints("size"), c.size);
    EXPECT_EQ(y.output_shape(), c.shape);
    EXPECT_EQ(y.text("format"), c.format);
  }
}

// --- element-wise and concatenation ---------------------------------------------------

TEST(OnnxQuantHandlers, QuantisedBinaryShapesBroadcastAndConcatenationChecksItsTriples) {
  struct BinaryCase {
    const char* op_type;
    Ints a;
    Ints b;
    Ints shape;
    const char* format;
  };
  for (const BinaryCase& c :
       {BinaryCase{"QLinearAdd", {1, 8, 1, 1}, {1, 1, 4, 4}, {1, 8, 4, 4}, "nchw"},
        BinaryCase{"QLinearMul", {1, 8, 4, 4}, {8, 1, 1}, {1, 8, 4, 4}, "nchw"}}) {
    SCOPED_TRACE(c.op_type);
    QuantFixture f;
    f.b.input("a", dims_of(c.a), P::UINT8).input("b", dims_of(c.b), P::UINT8);
    f.scale("as", {0.5f}).u8("az", {1}).scale("bs", {0.25f}).u8("bz", {2});
    f.scale("cs", {2.0f}).u8("cz", {3});
    f.b.node(c.op_type, {"a", "as", "az", "b", "bs", "bz", "cs", "cz"}, {"y"});
    f.b.output("y");
    auto loader = imported_nodes(f.b, {.input_format = "nchw"});
    const ModelGraph& g = loader->nxgraph;
    EXPECT_EQ(g.node("y").output_shape(), c.shape);
    EXPECT_EQ(g.node("y").text("format"), c.format);
    EXPECT_EQ(scales_of(g.node("y")), (Floats{2.0f}));
    EXPECT_EQ(zeros_of(g.node("a")), (Longs{1}));
    EXPECT_EQ(zeros_of(g.node("b")), (Longs{2}));
  }

  // Two tensors along axis -3, each with its own scale.
  {
    QuantFixture f;
    f.b.input("a", dims_of({1, 8, 4, 4}), P::UINT8).input("b", dims_of({1, 16, 4, 4}), P::UINT8);
    f.scale("as", {0.5f}).u8("az", {1}).scale("bs", {0.25f}).u8("bz", {2});
    f.scale("ys", {2.0f}).u8("yz", {3});
    set_attribute(f.b.node("QLinearConcat", {"ys", "yz", "a", "as", "az", "b", "bs", "bz"}, {"y"}),
                  "axis", std::int64_t{-3});
    f.b.output("y");
    auto loader = imported_nodes(f.b);
    const ModelGraph& g = loader->nxgraph;
    const NodeAttributes& y = g.node("y");
    EXPECT_EQ(y.op(), "concat");
    EXPECT_EQ(y.output_shape(), (Ints{1, 24, 4, 4}));
    EXPECT_EQ(y.integer("axis"), 1);
    EXPECT_EQ(scales_of(y), (Floats{2.0f}));
    EXPECT_EQ(zeros_of(y), (Longs{3}));
    EXPECT_EQ(scales_of(g.node("a")), (Floats{0.5f}));
    EXPECT_EQ(scales_of(g.node("b")), (Floats{0.25f}));
    EXPECT_EQ(in_edges(g, "y"), (Names{"a", "b"}));
  }
  struct RefusedConcat {
    const char* label;
    Names inputs;
    const char* message;
  };
  for (const RefusedConcat& c :
       {RefusedConcat{"incomplete triple", {"ys", "yz", "a", "as", "az", "b", "bs"},
                      "not 7 inputs"},
        RefusedConcat{"uint8 and int8", {"ys", "yz", "a", "as", "az", "s8", "as", "s8z"},
                      "joins uint8 and int8 tensors ('s8')"}}) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    f.b.input("a", dims_of({1, 2}), P::UINT8).input("b", dims_of({1, 2}), P::UINT8);
    f.b.input("s8", dims_of({1, 2}), P::INT8);
    f.scale("as", {0.5f}).u8("az", {1}).scale("bs", {0.25f}).scale("ys", {2.0f}).u8("yz", {3});
    f.i8("s8z", {0});
    set_attribute(f.b.node("QLinearConcat", c.inputs, {"y"}), "axis", std::int64_t{1});
    f.b.output("y");
    auto loader = loader_for(f.b);
    const Error error = error_of([&] { printed_by([&] { loader->run(); }); });
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

}  // namespace quant_handlers_test
}  // namespace bryndal::onnx_test
