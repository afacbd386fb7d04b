// Constant folding of rsqrt, add, sub, mul and reshape nodes, and the
// squishing of vector constants.

#include "pass_fixtures.h"

namespace bryndal::passes_test::fold_test {
namespace {

constexpr const char* kFold = "const_unary_binary_optimization";

// The reference points into the driver's own dictionary, and at() throws for a name that has no
// value.
const Tensor& value(const BryndalOptimizer& d, const std::string& name) {
  return d.tensor_dict.at(name);
}

// c -> rsqrt r -> reshape s, added in either order: both end as one
// constant [[0.5]], whatever the number of scans.
TEST(ConstantFolding, ChainCollapsesIntoOneConstantInEitherOrder) {
  // With reshape_first, s is added before the r it reads. A scan in that order meets s while its
  // operand is still an rsqrt, so s can fold only on a later look, after r has become 1 / sqrt(4)
  // = 0.5.
  for (const bool reshape_first : {false, true}) {
    GraphFixture f;
    f.constant("c", floats({4.0f}, {1}));
    const NodeAttributes r = op("rsqrt", {{"x", operand("c")}, {"output_shape", Ints{1}}});
    const NodeAttributes s = op("reshape", {{"input", operand("r")}, {"output_shape", Ints{1, 1}}});
    if (reshape_first) {
      f.node("s", s).node("r", r);
    } else {
      f.node("r", r).node("s", s);
    }
    // neg is not among the folded operations, so out remains as a reader of s and shows that the
    // folded node can still be used under its name.
    f.node("out", op("neg", {{"x", operand("s")}, {"output_shape", Ints{1, 1}}})).output("out");
    auto d = f.driver();
    EXPECT_TRUE(d->run_pass(kFold));
    // A fold turns the node itself into the constant and keeps its name, so s survives while its
    // former operands r and c go.
    EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"s", "out"}));
    EXPECT_EQ(rec(*d, "s").op(), "constant");
    EXPECT_EQ(rec(*d, "s").output_shape(), (Ints{1, 1}));
    EXPECT_TRUE(value(*d, "s").equal(floats({0.5f}, {1, 1}))) << value(*d, "s").to_string();
    // Values of removed operands stay.
    EXPECT_TRUE(d->tensor_dict.count("c") && d->tensor_dict.count("r"));
    // Nothing is left to fold, so a second run must report no change.
    EXPECT_FALSE(d->run_pass(kFold));
    expect_consistent(*d);
  }
}

TEST(ConstantFolding, ArithmeticTakesTheBroadcastShape) {
  const struct {
    const char* what;
    const char* op;
    Tensor x, y, expected;
  } cases[] = {
      {"sub is x minus y", "sub", floats({5}, {1}), floats({2}, {1}), floats({3}, {1})},
      {"mul", "mul", floats({1, 2, 3, 4}, {1, 1, 1, 4}), floats({2}, {1}),
       floats({2, 4, 6, 8}, {1, 1, 1, 4})},
      // Both broadcast: neither operand's shape is the value's.
      {"both broadcast", "add", floats({0, 1, 2, 3, 4, 5, 6, 7}, {1, 1, 1, 8}),
       floats({10, 20}, {2, 1, 1, 1}),
       floats({10, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 26, 27}, {2, 1, 1, 8})},
  };
  for (const auto& c : cases) {
    GraphFixture f;
    f.constant("x", c.x).constant("y", c.y);
    // The recorded output shape is copied from x, which is wrong when both operands broadcast: [1,
    // 1, 1, 8] with [2, 1, 1, 1] gives [2, 1, 1, 8]. The fold must therefore take the shape from
    // the computed value and overwrite the attribute.
    f.node("n", op(c.op, {{"x", operand("x")}, {"y", operand("y")}, {"output_shape", Ints(c.x.shape())}}));
    auto d = f.driver();
    d->run_pass(kFold);
    EXPECT_EQ(rec(*d, "n").op(), "constant") << c.what;
    EXPECT_TRUE(value(*d, "n").equal(c.expected)) << c.what << ": " << value(*d, "n").to_string();
    EXPECT_EQ(rec(*d, "n").output_shape(), Ints(c.expected.shape())) << c.what;
    EXPECT_FALSE(has(*d, "x") || has(*d, "y")) << c.what;
  }
}

// c has two readers and may go only after both r1 and a have folded. The sum a is 4 + 1 / sqrt(16)
// = 4.25 and must wait for r2, which is added after it. twice names k in both operands, so k must
// be removed once and not looked for again. q is a model output and stays even with no reader
// left.
TEST(ConstantFolding, SharedOperandsStayAndOutputsAreNeverRemoved) {
  GraphFixture f;
  f.constant("c", floats({4}, {1})).constant("c2", floats({16}, {1}));
  f.node("r1", op("rsqrt", {{"x", operand("c")}}));
  f.node("a", op("add", {{"x", operand("c")}, {"y", operand("r2")}}));
  f.node("r2", op("rsqrt", {{"x", operand("c2")}}));
  f.node("twice", op("add", {{"x", operand("k")}, {"y", operand("k")}}));
  f.constant("k", floats({3}, {1}));
  f.constant("q", floats({1}, {1}));
  f.node("r3", op("rsqrt", {{"x", operand("q")}}));
  f.output("q").output("r1").output("a").output("twice").output("r3");
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass(kFold));
  EXPECT_TRUE(value(*d, "r1").equal(floats({0.5f}, {1})));
  EXPECT_TRUE(value(*d, "a").equal(floats({4.25f}, {1})));
  EXPECT_TRUE(value(*d, "twice").equal(floats({6}, {1})));
  EXPECT_FALSE(has(*d, "c") || has(*d, "c2") || has(*d, "r2") || has(*d, "k"));
  EXPECT_TRUE(has(*d, "q"));
  EXPECT_TRUE(consumers(*d, "q").empty());
  expect_consistent(*d);
}

// Stored integers of a quantised constant are not its numbers, and only
// constants fold.
TEST(ConstantFolding, LeavesQuantisedAndNonConstantOperandsAlone) {
  GraphFixture f;
  // Each constant is really 100 * 0.5 = 50, so the sum is 100. Adding the stored integers would
  // give 200, which is neither that number nor one an int8 can hold.
  const Tensor q = Tensor::from_vector<std::int8_t>({100}, {1});
  f.constant("q1", q, {{"quant_scale", scale_of(0.5f)}, {"zero_point", zero_of(0)}});
  f.constant("q2", q, {{"quant_scale", scale_of(0.5f)}, {"zero_point", zero_of(0)}});
  f.constant("c", floats({1}, {1}));
  f.input("x", {1});
  f.node("v", op("variable", {{"output_shape", Ints{1}}}));
  f.node("qadd", op("add", {{"x", operand("q1")}, {"y", operand("q2")}, {"datatype", DType::int8}}));
  f.node("mixed", op("mul", {{"x", operand("c")}, {"y", operand("x")}}));
  f.node("rv", op("rsqrt", {{"x", operand("v")}}));
  // Even a reshape, which changes no number, is left alone when its operand is quantised.
  f.node("qr", op("reshape", {{"input", operand("q1")}, {"output_shape", Ints{1, 1}}}));
  auto d = f.driver();
  EXPECT_FALSE(d->run_pass(kFold));
  for (const char* name : {"qadd", "mixed", "rv", "qr"})
    EXPECT_NE(rec(*d, name).op(), "constant") << name;
  // One constant operand is not enough to fold mixed, so c must keep its reader.
  EXPECT_EQ(consumers(*d, "c"), (Names{"mixed"}));
}

TEST(SquishConstants, FlattensOnlyWhereBroadcastingStaysTheSame) {
  // A constant may be flattened when at most its last entry differs from 1, since broadcasting
  // lines shapes up from the last axis: [1, 1, 1, 4] and [4] then act alike. Its readers must also
  // be elementwise arithmetic with at least as many axes. In the last case [1, 1, 4] lends its
  // leading axes to the result, and [4] would not.
  const struct {
    const char* what;
    Ints shape;
    const char* consumer;
    Ints consumer_shape;
    Ints expected;
  } cases[] = {
      {"channel vector", {1, 1, 1, 4}, "add", {1, 2, 2, 4}, {4}},
      {"no dimensions", {}, "mul", {1, 2, 2, 4}, {1}},
      {"ones", {1, 1}, "sub", {2, 4}, {1}},
      {"already flat", {4}, "add", {1, 2, 2, 4}, {4}},
      {"two non-unit entries", {1, 2, 2, 1}, "add", {1, 2, 2, 4}, {1, 2, 2, 1}},
      // [1, 4, 1, 1] broadcasts along axis 1; [4] would along the last.
      {"non-unit entry not last", {1, 4, 1, 1}, "add", {1, 4, 2, 2}, {1, 4, 1, 1}},
      {"read by a relu", {1, 1, 1, 4}, "relu", {1, 2, 2, 4}, {1, 1, 1, 4}},
      // The result would lose its leading axis.
      {"consumer of fewer axes", {1, 1, 4}, "div", {4}, {1, 1, 4}},
  };
  for (const auto& c : cases) {
    GraphFixture f;
    f.input("x", c.consumer_shape);
    // The size of a shape without dimensions is 1, the empty product, so that case still holds one
    // value and can become [1].
    const auto count = shape_size(Shape(c.shape.begin(), c.shape.end()));
    std::vector<float> data(static_cast<std::size_t>(count));
    // The values 1, 2, 3 and so on are distinct, so a change of their order would show in the last
    // check.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i + 1);
    f.constant("k", floats(data, Shape(c.shape.begin(), c.shape.end())));
    f.node("n", op(c.consumer, {{"x", operand("x")}, {"y", operand("k")}, {"output_shape", c.consumer_shape}}));
    auto d = f.driver();
    d->squish_constants_optimization();
    // The node's attribute and the stored tensor both carry the shape and have to change together,
    // while the data stays as it was.
    EXPECT_EQ(rec(*d, "k").output_shape(), c.expected) << c.what;
    EXPECT_EQ(d->tensor_dict.at("k").shape(), Shape(c.expected.begin(), c.expected.end())) << c.what;
    EXPECT_EQ(d->tensor_dict.at("k").values<float>(), data) << c.what;
  }
}

// A convolution reads the axes of its filter by position, so [1, 1, 1, 3] must not become [3]
// although its shape alone would allow it. lone has no reader that could depend on its axes, so
// nothing holds it back.
TEST(SquishConstants, KeepsConvFiltersAndUnreadVectorsGoFlat) {
  GraphFixture f;
  f.input("x", {1, 1, 1, 3});
  f.constant("w", floats({1, 2, 3}, {1, 1, 1, 3}));
  f.constant("lone", floats({1, 2, 3}, {1, 1, 3}));
  f.node("conv", op("conv", {{"input", operand("x")}, {"filter", operand("w")}, {"output_shape", Ints{1, 1, 1, 3}}}));
  auto d = f.driver();
  EXPECT_TRUE(d->squish_constants_optimization());
  EXPECT_EQ(rec(*d, "w").output_shape(), (Ints{1, 1, 1, 3}));
  EXPECT_EQ(rec(*d, "lone").output_shape(), (Ints{3}));
  // The first call returned true because of lone. Now lone is flat and w is still refused, so the
  // second call must report no change.
  EXPECT_FALSE(d->squish_constants_optimization());
}

}  // namespace
}  // namespace bryndal::passes_test::fold_test
