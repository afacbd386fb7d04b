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
#include "quant_fixture.h"

namespace bryndal::onnx_test {
namespace quant_handlers_test {

using testkit::Values;

// --- QuantizeLinear and DequantizeLinear -------------------------------------

struct QdqCase {
  // Passed to SCOPED_TRACE, so a failing check in the shared loop says which case it belongs to.
  const char* label;
  const char* op_type;
  Ints input;                  // a uint8 input (dequantise) or float32 (quantise)
  Floats scale;                // one value: a scalar initialiser
  // When unset, the attribute is left off the node and ONNX's default axis, 1, applies.
  std::optional<std::int64_t> axis;
  bool zero_given;             // int8 zero points 1, 2, ... when given
  std::int64_t quant_axis;     // counted in output_shape
  Ints output_shape;
  // True where the node drops a leading 1 from its shape; it then has to keep the input's full
  // shape under this name.
  bool base_shape;
  // The element type of the stored zero points, which exist even when the model gives none.
  DType zero_type;
  DType datatype;
};

TEST(OnnxQuantHandlers, QuantiseAndDequantiseCountTheirAxisInTheShapeTheNodeEndsWith) {
  // A missing zero point is stored as int32 zeros by a dequantise and as uint8 zeros by a
  // quantise. For a quantise the zero point's type is also the type of the result. In the
  // five-dimensional quantise, axis -1 is entry 4 of [1, 2, 3, 4, 5] and becomes entry 3 once the
  // leading 1 is gone.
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
    // ONNX tells the two forms apart by rank: a scalar scale covers the whole tensor, a
    // one-dimensional one holds a value per entry of the axis.
    f.scale("s", c.scale, count == 1 ? Ints{} : Ints{count});
    Names inputs{"x", "s"};
    if (c.zero_given) {
      std::vector<std::int8_t> zeros;
      // The values differ from one another and from 0, so zero points that were reordered or
      // replaced by the default would show.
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
    // One zero is expected per scale even if the model has no zero point: three scales without one
    // give 0, 0, 0.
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
  // The length of both the scale and the zero point. They are one-dimensional here even for a
  // single value.
  std::int64_t scales;
  std::int64_t axis;
  // Makes s a graph input instead of an initialiser, so its value is not known when the model is
  // converted.
  bool computed_scale;
  bool computed_zero;
  const char* message;  // the whole message, or a part of it
};

TEST(OnnxQuantHandlers, QuantiseAndDequantiseRefuseParametersTheyCannotPlace) {
  // The third case is the counterpart of axis 7 with one scale in the test above: three scales
  // need a real axis to run along, so they cannot fall back to 0. In the fourth the axis exists,
  // but [1, 3, 2, 2] has 3 entries there for 4 scales.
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

TEST(OnnxQuantHandlers, QLinearConvPlacesEveryQuantisationAndScalesItsBias) {
  QuantFixture f = qlinear_conv();
  // The operand order is ONNX's: data, scale and zero point for x, the same for w, then the
  // output's scale and zero point, and the optional bias last.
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
  // The padding along each axis is (4 - 1) * 2 + 2 - 7 = 1. SAME_UPPER puts an odd entry after the
  // data, so it lands in tail and head stays 0.
  EXPECT_EQ(y.ints("tail"), (Ints{1, 1}));
  EXPECT_EQ(y.output_shape(), (Ints{1, 4, 4, 4}));
  // The result takes its zero point's element type, not the input's.
  EXPECT_EQ(y.datatype(), DType::int8);
  EXPECT_EQ(scales_of(y), (Floats{0.75f}));
  EXPECT_EQ(zeros_of(y), (Longs{-3}));
  // Nine operands leave three edges. The six scales and zero points become attributes of x, w and
  // y, so they must not appear as producers of the convolution.
  EXPECT_EQ(in_edges(g, "y"), (Names{"x", "w", "b"}));
  EXPECT_EQ(scales_of(g.node("x")), (Floats{0.5f}));
  EXPECT_EQ(zeros_of(g.node("x")), (Longs{128}));
  EXPECT_EQ(scales_of(g.node("w")), (Floats{0.1f, 0.2f, 0.3f, 0.4f}));
  // The weights are [4, 2, 2, 2] with the output channels first, so the four scales run along axis
  // 0.
  EXPECT_EQ(g.node("w").integer("quant_axis"), 0);
  // Bias scale = input scale x weight scale per channel, in float32.
  const NodeAttributes& b = g.node("b");
  // With this scale an int32 bias counts in the same unit as the products of x and w and can be
  // added to their sum without rescaling. For the first channel that is 0.5 * 0.1 = 0.05.
  EXPECT_EQ(scales_of(b), (Floats{0.5f * 0.1f, 0.5f * 0.2f, 0.5f * 0.3f, 0.5f * 0.4f}));
  EXPECT_EQ(b.tensor("quant_scale").dtype(), DType::float32);
  EXPECT_EQ(b.tensor("zero_point").dtype(), DType::int32);
  // The bias is symmetric: its zero point is 0 in each channel, and there are as many zeros as
  // scales.
  EXPECT_EQ(zeros_of(b), (Longs{0, 0, 0, 0}));
  EXPECT_EQ(b.integer("quant_axis"), 0);
}

// Three convolutions share the bias b, and a node b_1 exists already: the
// first quantises b itself, the others copies under the next free names,
// each with the scales of its own input.
TEST(OnnxQuantHandlers, ASharedBiasIsCopiedSoEveryConvolutionKeepsItsOwnBiasScale) {
  QuantFixture f = qlinear_conv();
  // This initialiser is read by no node. It occupies the first name a copy of b would take, so the
  // copies have to move on to b_2 and b_3.
  f.i32("b_1", {0}, {1});
  f.scale("xs3", {0.125f});
  // y1 has four channels, so the later convolutions filter four.
  f.weights("w4", {4, 4, 2, 2});
  f.b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"}, {"y1"});
  f.b.node("QLinearConv", {"y1", "ys", "yz", "w4", "ws", "wz", "ys", "yz", "b"}, {"y2"});
  // xs3 stands in the output scale's place, so y3 differs from y2 only in its own result. Both
  // read y1 at scale 0.75, and the output scale plays no part in the bias scale.
  f.b.node("QLinearConv", {"y1", "ys", "yz", "w4", "ws", "wz", "xs3", "yz", "b"}, {"y3"});
  f.b.output("y2").output("y3");
  auto loader = imported_nodes(f.b);
  const ModelGraph& g = loader->nxgraph;
  EXPECT_EQ(g.node("y1").ref("bias"), "b");
  EXPECT_EQ(g.node("y2").ref("bias"), "b_2");
  EXPECT_EQ(g.node("y3").ref("bias"), "b_3");
  // The comparison is exact. Halving a float loses nothing, so 0.5f * 0.1f is the same number as
  // 0.05f and the short spelling is enough.
  EXPECT_EQ(scales_of(g.node("b")), (Floats{0.05f, 0.1f, 0.15f, 0.2f}));
  // A product with 0.75f may round, so the expectation repeats the multiplication instead of
  // writing 0.075f, which could differ in the last bit.
  EXPECT_EQ(scales_of(g.node("b_2")), (Floats{0.75f * 0.1f, 0.75f * 0.2f, 0.75f * 0.3f, 0.75f * 0.4f}));
  // The two copies carry equal scales but are separate nodes: a copy is made per convolution, not
  // per distinct scale.
  EXPECT_EQ(scales_of(g.node("b_3")), scales_of(g.node("b_2")));
  // Only the quantisation differs between the copies; the stored integers are those of b.
  EXPECT_TRUE(g.node("b_2").tensor("np_tensor").equal(g.node("b").tensor("np_tensor")));
  EXPECT_EQ(g.successors("b_2"), (Names{"y2"}));
  // The later convolutions must have let go of b. If they still read it, they would apply y1's
  // bias scale of 0.5 * ws instead of 0.75 * ws.
  EXPECT_EQ(g.successors("b"), (Names{"y1"}));
  EXPECT_FALSE(g.node("b_1").has("quant_scale"));
}


// --- QGemm -----------------------------------------------------------------------

struct QGemmCase {
  const char* label;
  // Chooses the layout of w as well as the attribute: [3, 4] when transposed, [4, 3] when not.
  bool trans_b;
  bool with_c;
  // Whether the output's scale and zero point are given. Without them the result is float32 and
  // carries no quantisation.
  bool with_y;
  // The expected operator follows from the other flags: matmul without C, and with C either linear
  // for a transposed B or dense for one that is not.
  const char* op;
  // The axis of w that holds the three output columns, where its three scales belong.
  std::int64_t b_axis;
};

// The layer adds C as one value per output column; a C of another length
// is the model's fault, named by its node.
TEST(OnnxQuantHandlers, QGemmWithABiasOfAnotherLengthIsRefused) {
  // a is [1, 4] and w is [4, 3], so the product has three columns, while c brings only two values.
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
  // The whole text is compared, so the message has to name the source, the node, the bias shape
  // and the expected count.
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
    // These initialisers are added in each case, even if the node does not read them. The list of
    // operands below decides what is used.
    f.i32("c", {1, 2, 3}, {3}).scale("ys", {0.25f}).u8("yz", {7});
    Names inputs{"a", "as", "az", "w", "ws", "wz"};
    // Operands are found by position. When an output scale follows but C is left out, an empty
    // name has to hold C's place, or ys would be read as the bias.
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
    // With an output scale the result takes the uint8 of yz; without one it is a real value.
    EXPECT_EQ(y.datatype(), c.with_y ? DType::uint8 : DType::float32);
    EXPECT_EQ(y.has("quant_scale"), c.with_y);
    if (c.with_y) {
      EXPECT_EQ(scales_of(y), (Floats{0.25f}));
    }
    EXPECT_EQ(scales_of(g.node("w")), (Floats{0.1f, 0.2f, 0.4f}));
    // The same three scales land on axis 1 of [4, 3] or axis 0 of [3, 4], in both cases the side
    // with three entries.
    EXPECT_EQ(g.node("w").integer("quant_axis"), c.b_axis);
    EXPECT_EQ(zeros_of(g.node("a")), (Longs{128}));
    if (c.with_c) {
      EXPECT_EQ(y.ref("bias"), "c");
      EXPECT_EQ(in_edges(g, "y"), (Names{"a", "w", "c"}));
      // The bias scale is a's 0.5 times w's scale for each column: 0.5 * 0.4 = 0.2 for the last.
      EXPECT_EQ(scales_of(g.node("c")), (Floats{0.05f, 0.1f, 0.2f}));
      EXPECT_EQ(g.node("c").tensor("zero_point").dtype(), DType::int32);
    } else {
      EXPECT_FALSE(y.has("bias"));
      // In this case c is still in the model as an initialiser, but the empty name must not tie it
      // to the product.
      EXPECT_EQ(in_edges(g, "y"), (Names{"a", "w"}));
    }
  }
}

TEST(OnnxQuantHandlers, AScaledQGemmIsRefusedBeforeTheGraphChanges) {
  QuantFixture f;
  f.b.input("a", dims_of({1, 4}), P::UINT8);
  f.scale("s", {0.5f}).u8("z", {1}).weights("w", {4, 3});
  // An alpha other than 1 is what makes the call a scaled one. Both operands share s and z, which
  // is fine for a model that is refused anyway.
  set_attribute(f.b.node("QGemm", {"a", "s", "z", "w", "s", "z"}, {"y"}), "alpha", 0.5f);
  f.b.output("y");
  // The loader is kept outside the callback because its graph is inspected after the error.
  auto loader = loader_for(f.b);
  const Error error = error_of([&] { printed_by([&] { loader->run(); }); });
  EXPECT_STREQ(error.what(), "Support not implemented for scaled QGemm calls");
  EXPECT_FALSE(loader->nxgraph.has_node("y"));
  // The refusal has to come before the operands' quantisation is written. Otherwise a would be
  // left with a scale from a node that was never made.
  EXPECT_FALSE(loader->nxgraph.node("a").has("quant_scale"));
}

// --- QLinearMatMul -----------------------------------------------------------------

TEST(OnnxQuantHandlers, QLinearMatMulDropsUnitBatchesAndTakesItsOutputsElementType) {
  QuantFixture f;
  // Only a has a batch dimension, and it is 1, so the product can be computed as [8, 16] by [16,
  // 4] and the 1 put back afterwards.
  f.b.input("a", dims_of({1, 8, 16}), P::UINT8);
  f.scale("as", {0.5f}).u8("az", {128});
  f.weights("b", {16, 4}).scale("bs", {0.1f, 0.2f, 0.3f, 0.4f}, {4}).i8("bz", {0, 0, 0, 0}, {4});
  f.scale("ys", {0.25f}).i8("yz", {-5});
  f.b.node("QLinearMatMul", {"a", "as", "az", "b", "bs", "bz", "ys", "yz"}, {"y"});
  f.b.output("y");
  auto loader = imported_nodes(f.b);
  const ModelGraph& g = loader->nxgraph;
  // The import splits the operator in three: this reshape drops the leading 1 of a, the product
  // works on two dimensions, and the node y restores [1, 8, 4]. The model's output name stays on
  // the last of them, so readers of y see the shape they expect.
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
  // Left unset, the node has no pads attribute; explicit pads and auto_pad are not combined in
  // these cases.
  std::optional<Ints> pads;
  const char* auto_pad;
  bool ceil_mode;
  Ints shape;
  // Padding before the data, one value for each spatial axis; tail holds the padding after it.
  Ints head;
  Ints tail;
};

TEST(OnnxQuantHandlers, QLinearAveragePoolHonoursCeilModeAndAutomaticPadding) {
  // Explicit pads give (56 + 1 + 1 - 3) / 2 = 27 rounded down, plus 1, so 28 outputs. SAME_LOWER
  // on 7 entries at stride 2 gives 4 outputs and needs (4 - 1) * 2 + 4 - 7 = 3 entries of padding,
  // 2 before and 1 after. With ceil_mode, (5 - 2) / 2 rounds up to 2, so there are 3 outputs; the
  // last window covers entries 4 and 5 of data that ends at 4, hence a tail of 1.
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
    // The operator's first scale describes its input and is stored on x, while the pool's own node
    // carries the output's.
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
    // The attribute under test is set to 1, and the error has to mention it by the same name so
    // the user can find it in the model.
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
  // The pool covers the whole spatial area, so its size is read from axes 2 and 3 when channels
  // come second and from axes 1 and 2 when they come last. The 7 by 5 input is not square, so
  // swapped or misplaced axes would show.
  for (const GlobalCase& c : {GlobalCase{false, {1, 512, 7, 7}, {7, 7}, {1, 512, 1, 1}, "nchw"},
                              GlobalCase{true, {1, 7, 5, 512}, {7, 5}, {1, 1, 1, 512}, "nhwc"}}) {
    SCOPED_TRACE(c.format);
    QuantFixture f;
    f.b.input("x", dims_of(c.input), P::UINT8);
    f.scale("s", {0.5f}).u8("z", {3});
    auto& node = f.b.node("QLinearGlobalAveragePool", {"x", "s", "z", "s", "z"}, {"y"});
    set_attribute(node, "channels_last", std::int64_t{c.channels_last ? 1 : 0});
    f.b.output("y");
    // Both cases import with nchw as the input format. The second still has to report nhwc, so the
    // node's channels_last attribute outweighs the option.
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
  // The first pair stretches both sides: the 8 comes from a and the 4 by 4 from b. In the second,
  // [8, 1, 1] has one dimension fewer and is aligned from the right, so its 8 meets the 8 of a.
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
    // The operands have different zero points, 1 and 2, so parameters assigned to the wrong
    // operand would be noticed.
    EXPECT_EQ(zeros_of(g.node("a")), (Longs{1}));
    EXPECT_EQ(zeros_of(g.node("b")), (Longs{2}));
  }

  // Two tensors along axis -3, each with its own scale.
  {
    QuantFixture f;
    f.b.input("a", dims_of({1, 8, 4, 4}), P::UINT8).input("b", dims_of({1, 16, 4, 4}), P::UINT8);
    f.scale("as", {0.5f}).u8("az", {1}).scale("bs", {0.25f}).u8("bz", {2});
    f.scale("ys", {2.0f}).u8("yz", {3});
    // Unlike the other operators here, QLinearConcat takes the output's scale and zero point
    // first, followed by a tensor, scale and zero point for each input.
    set_attribute(f.b.node("QLinearConcat", {"ys", "yz", "a", "as", "az", "b", "bs", "bz"}, {"y"}),
                  "axis", std::int64_t{-3});
    f.b.output("y");
    auto loader = imported_nodes(f.b);
    const ModelGraph& g = loader->nxgraph;
    const NodeAttributes& y = g.node("y");
    EXPECT_EQ(y.op(), "concat");
    // Axis -3 of a rank-4 shape is -3 + 4 = 1, so the channel counts add up, 8 + 16 = 24. The node
    // stores the axis in its non-negative form.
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
  // A complete list has two operands for the output and three per tensor, so two tensors make 8.
  // The first case stops at 7, with b lacking its zero point. In the second the counts are right
  // and the shapes agree, but a is uint8 and s8 is int8, which one output type cannot hold; the
  // message names the tensor that does not fit.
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
