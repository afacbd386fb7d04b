// The square-power, PReLU-to-ReLU, ReLU6 and rsqrt-epsilon rewrites.

#include <cmath>
#include <limits>

#include "pass_fixtures.h"

namespace bryndal::passes_test::algebraic_test {
namespace {

// --- pow(x, 2) -> mul(x, x) -----------------------------------------------

TEST(PowToMul, OnlyAScalarConstantTwoMatches) {
  // Each case pairs one exponent with the answer expected of the pass. A match needs a one-element
  // tensor of shape [1] whose real value is 2, stored as float or integer. A 2 of shape [] or [1,
  // 1] must stay a pow, and so must 2.001, so neither shape nor value is matched loosely.
  const struct {
    const char* what;
    Tensor exponent;
    Ints shape;
    bool quantised;
    bool rewritten;
  } cases[] = {
      {"float 2", floats({2}, {1}), {1}, false, true},
      {"integer 2", Tensor::from_vector<std::int32_t>({2}, {1}), {1}, false, true},
      {"3", floats({3}, {1}), {1}, false, false},
      {"0.5", floats({0.5f}, {1}), {1}, false, false},
      {"-2", floats({-2}, {1}), {1}, false, false},
      {"2.001", floats({2.001f}, {1}), {1}, false, false},
      {"shape []", floats({2}, {}), {}, false, false},
      {"shape [1, 1]", floats({2}, {1, 1}), {1, 1}, false, false},
      {"[2, 2]", floats({2, 2}, {2}), {2}, false, false},
      // Stored 2 with scale 0.5 is the real number 1.
      {"quantised stored 2", Tensor::from_vector<std::int8_t>({2}, {1}), {1}, true, false},
  };
  for (const auto& c : cases) {
    GraphFixture f;
    f.input("x", {1, 4});
    // A quantised constant stands for (stored - zero_point) * scale. Here (2 - 0) * 0.5 = 1, so
    // the node is x to the power 1, and a test of the stored integer alone would wrongly turn it
    // into x * x.
    if (c.quantised) {
      f.constant("e", c.exponent,
                 {{"output_shape", c.shape}, {"quant_scale", scale_of(0.5f)}, {"zero_point", zero_of(0)}});
    } else {
      f.constant("e", c.exponent, {{"output_shape", c.shape}});
    }
    f.node("p", op("pow", {{"x", operand("x")}, {"y", operand("e")}, {"output_shape", Ints{1, 4}}}));
    f.output("p");
    auto d = f.driver();
    EXPECT_EQ(d->run_pass("pow_to_mult_optimization"), c.rewritten) << c.what;
    if (c.rewritten) {
      EXPECT_EQ(rec(*d, "p").op(), "mul") << c.what;
      EXPECT_EQ(rec(*d, "p").ref("x"), "x");
      EXPECT_EQ(rec(*d, "p").ref("y"), "x");
      // p was the only reader of e, so the constant must go once both operands of the mul name x.
      EXPECT_FALSE(has(*d, "e")) << c.what;
    } else {
      EXPECT_EQ(rec(*d, "p").op(), "pow") << c.what;
    }
    expect_consistent(*d);
  }
}

// An exponent may be removed only when nothing reads it any more. The constant two goes once p1
// and p2 are both rewritten, while kept must outlive p3 because the add still reads it. self uses
// kept as base and exponent: pow(2, 2) becomes mul(2, 2), so its exponent is dropped but its base
// is not.
TEST(PowToMul, SharedAndSelfExponents) {
  GraphFixture f;
  f.input("x", {1});
  f.constant("two", floats({2}, {1})).constant("kept", floats({2}, {1}));
  f.node("p1", op("pow", {{"x", operand("x")}, {"y", operand("two")}}));
  f.node("p2", op("pow", {{"x", operand("x")}, {"y", operand("two")}}));
  f.node("p3", op("pow", {{"x", operand("x")}, {"y", operand("kept")}}));
  f.node("a", op("add", {{"x", operand("x")}, {"y", operand("kept")}}));
  f.node("self", op("pow", {{"x", operand("kept")}, {"y", operand("kept")}}));
  auto d = f.driver();
  d->run_pass("pow_to_mult_optimization");
  for (const char* name : {"p1", "p2", "p3", "self"}) EXPECT_EQ(rec(*d, name).op(), "mul") << name;
  EXPECT_FALSE(has(*d, "two"));
  // p3 has given up its edge. self keeps one, since both operands of its mul name kept; removing
  // the edge along with the exponent would cut the node from an input it still reads.
  EXPECT_EQ(consumers(*d, "kept"), (Names{"a", "self"}));
  EXPECT_EQ(rec(*d, "self").ref("y"), "kept");
  expect_consistent(*d);

}

// --- prelu with zero slopes -> relu ----------------------------------------

TEST(PreluToRelu, ZeroSlopesAsRealNumbers) {
  // NaN is not equal to zero, so one NaN slope must block the rewrite: for a negative input prelu
  // gives NaN there, where relu would give 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // For a negative x, prelu returns slope * x, so it can become a relu when the real slopes are
  // all zero. Negative zero compares equal to zero and passes; a tensor of no elements has no
  // slope that breaks the rule and passes too. One 0.25 among zeros is enough to refuse.
  const struct {
    const char* what;
    Tensor slopes;
    std::optional<std::int64_t> zero_point;
    bool rewritten;
  } cases[] = {
      {"zeros and negative zeros", floats({0.0f, -0.0f, 0.0f}, {3}), std::nullopt, true},
      {"no elements", floats({}, {0}), std::nullopt, true},
      {"one non-zero", floats({0, 0.25f, 0}, {3}), std::nullopt, false},
      {"NaN", floats({0, nan, 0}, {3}), std::nullopt, false},
      {"quantised, zero point 0", Tensor::from_vector<std::int8_t>({0, 0, 0}, {3}), 0, true},
      // Stored zeros under zero point 5 are the slope -5 x scale.
      {"quantised, zero point 5", Tensor::from_vector<std::int8_t>({0, 0, 0}, {3}), 5, false},
  };
  for (const auto& c : cases) {
    GraphFixture f;
    f.input("x", {1, 3});
    // The optional is tested for presence, not for its value, so zero point 0 also builds a
    // quantised constant. With scale 0.1, zero point 5 makes each slope (0 - 5) * 0.1 = -0.5.
    if (c.zero_point) {
      f.constant("s", c.slopes, {{"quant_scale", scale_of(0.1f)}, {"zero_point", zero_of(*c.zero_point)}});
    } else {
      f.constant("s", c.slopes);
    }
    f.node("p", op("prelu", {{"x", operand("x")}, {"scales", operand("s")}, {"output_shape", Ints{1, 3}},
                             {"datatype", DType::float32}}));
    auto d = f.driver();
    EXPECT_EQ(d->run_pass("prelu_to_relu_optimization"), c.rewritten) << c.what;
    EXPECT_EQ(rec(*d, "p").op(), c.rewritten ? "relu" : "prelu") << c.what;
    // The operand must leave together with the change of op: a relu that still named s would refer
    // to a constant that has been removed.
    EXPECT_EQ(rec(*d, "p").has("scales"), !c.rewritten) << c.what;
    EXPECT_EQ(has(*d, "s"), !c.rewritten) << c.what;
    expect_consistent(*d);
  }
}

// zeros loses its last reader when p1 and p2 are both rewritten, and kept is held by the add. self
// reads kept as input and as slopes, so dropping scales must leave the edge for x. The slopes of
// p4 come from a neg rather than a constant, so it has to stay a prelu.
TEST(PreluToRelu, SharedSlopesGoWithTheLastReaderAndNonConstantsStay) {
  GraphFixture f;
  f.input("x", {1, 2});
  f.constant("zeros", floats({0, 0}, {2})).constant("kept", floats({0, 0}, {2}));
  f.node("p1", op("prelu", {{"x", operand("x")}, {"scales", operand("zeros")}}));
  f.node("p2", op("prelu", {{"x", operand("x")}, {"scales", operand("zeros")}}));
  f.node("p3", op("prelu", {{"x", operand("x")}, {"scales", operand("kept")}}));
  f.node("a", op("add", {{"x", operand("x")}, {"y", operand("kept")}}));
  f.node("self", op("prelu", {{"x", operand("kept")}, {"scales", operand("kept")}}));
  f.node("computed", op("neg", {{"x", operand("x")}}));
  f.node("p4", op("prelu", {{"x", operand("x")}, {"scales", operand("computed")}}));
  auto d = f.driver();
  d->run_pass("prelu_to_relu_optimization");
  for (const char* name : {"p1", "p2", "p3", "self"}) EXPECT_EQ(rec(*d, name).op(), "relu") << name;
  EXPECT_EQ(rec(*d, "p4").op(), "prelu");
  EXPECT_FALSE(has(*d, "zeros"));
  EXPECT_EQ(consumers(*d, "kept"), (Names{"a", "self"}));
  expect_consistent(*d);
}

// --- relu -> min(6) -> relu6 -----------------------------------------------

struct Relu6Graph {
  // Tests reach into the fixture to add consumers and outputs around the pair before they ask for
  // the driver. The constructor marks no output, because whether r or m is one changes what the
  // pass may do.
  GraphFixture f;
  explicit Relu6Graph(const Tensor& six = floats({6}, {1}), bool six_in_x = false) {
    f.input("x", {1, 4});
    f.node("r", op("relu", {{"x", operand("x")}, {"output_shape", Ints{1, 4}}}));
    f.constant("six", six);
    // min gives the same result with its operands swapped, so the six may stand on either side and
    // the pass has to accept both.
    if (six_in_x)
      f.node("m", op("min", {{"x", operand("six")}, {"y", operand("r")}, {"output_shape", Ints{1, 4}}}));
    else
      f.node("m", op("min", {{"x", operand("r")}, {"y", operand("six")}, {"output_shape", Ints{1, 4}}}));
  }
};

TEST(Relu6, MergesThePairAndMovesTheMinsConsumers) {
  for (const bool six_in_x : {false, true}) {
    Relu6Graph g(floats({6}, {1}), six_in_x);
    // A concat names its inputs in a list, so the renaming has to reach list operands as well as
    // single ones. x must stay first while m is replaced by r in its own place.
    g.f.node("c", op("concat", {{"values", refs({"x", "m"})}, {"axis", std::int64_t{1}}}));
    g.f.output("c");
    auto d = g.f.driver();
    EXPECT_TRUE(d->run_pass("relu6_optimization"));
    EXPECT_EQ(rec(*d, "r").op(), "relu6");
    EXPECT_FALSE(has(*d, "m") || has(*d, "six"));
    EXPECT_EQ(rec(*d, "c").refs("values"), refs({"x", "r"}));
    // The merged node goes by the name r, so relabeled_names has to map the vanished m to it.
    EXPECT_EQ(d->relabeled_names, (std::vector<std::pair<std::string, std::string>>{{"m", "r"}}));
    expect_consistent(*d);
  }
}

// The min is the model output and also has a consumer: the relu6 bears the
// min's name, and the consumer names it under that name.
TEST(Relu6, AnOutputMinGivesItsNameAndItsConsumersFollow) {
  Relu6Graph g;
  g.f.node("after", op("neg", {{"x", operand("m")}, {"output_shape", Ints{1, 4}}}));
  g.f.output("m").output("after");
  auto d = g.f.driver();
  d->run_pass("relu6_optimization");
  // This time r is the name that disappears, since dropping m would rename a model output. The
  // merged node takes over the relu's input x, and the order of the outputs is unchanged.
  EXPECT_FALSE(has(*d, "r"));
  EXPECT_EQ(rec(*d, "m").op(), "relu6");
  EXPECT_EQ(rec(*d, "m").ref("x"), "x");
  EXPECT_EQ(rec(*d, "after").ref("x"), "m");
  EXPECT_EQ(d->orig_outputs, (Names{"m", "after"}));
  expect_consistent(*d);
}

TEST(Relu6, MustNotFire) {
  // Each case breaks one condition of the pair and leaves the rest intact. The second consumer
  // shows why the min must be the relu's only reader: for x = 8, other gets 8 from r and gives -8,
  // but from a relu6 it would give -6.
  const struct {
    const char* what;
    std::function<void(GraphFixture&)> change;
    Tensor six;
  } cases[] = {
      {"5.0", [](GraphFixture&) {}, floats({5}, {1})},
      {"6.5", [](GraphFixture&) {}, floats({6.5f}, {1})},
      {"shape [1, 1]", [](GraphFixture&) {}, floats({6}, {1, 1})},
      {"relu with a second consumer",
       [](GraphFixture& f) { f.node("other", op("neg", {{"x", operand("r")}})); }, floats({6}, {1})},
      // The relu's own output must stay unclipped.
      {"relu is a model output", [](GraphFixture& f) { f.output("r"); }, floats({6}, {1})},
  };
  for (const auto& c : cases) {
    Relu6Graph g(c.six);
    c.change(g.f);
    auto d = g.f.driver();
    EXPECT_FALSE(d->run_pass("relu6_optimization")) << c.what;
    EXPECT_EQ(rec(*d, "r").op(), "relu") << c.what;
    EXPECT_TRUE(has(*d, "m")) << c.what;
  }

  Relu6Graph quantised(Tensor::from_vector<std::int8_t>({6}, {1}));
  auto d = quantised.f.driver();
  // Relu6Graph builds the constant without quantisation attributes, so they are set on the
  // driver's node before the pass runs. The real bound is (6 - 0) * 0.5 = 3, where a relu6 would
  // clip at 6.
  d->qz_nx_graph.node("six").set("quant_scale", scale_of(0.5f));
  d->qz_nx_graph.node("six").set("zero_point", zero_of(0));
  EXPECT_FALSE(d->run_pass("relu6_optimization")) << "stored 6 is the real 3";

}

// Both mins read one six, so the first merge must leave it in place for the second. It stays in
// the graph even after its last reader is gone, unlike the shared exponent and slopes above, which
// are removed.
TEST(Relu6, SharedSixStaysAndAMinNotReadingTheReluIsAnError) {
  GraphFixture f;
  f.input("x", {1});
  f.constant("six", floats({6}, {1}));
  f.node("r1", op("relu", {{"x", operand("x")}}));
  f.node("m1", op("min", {{"x", operand("r1")}, {"y", operand("six")}}));
  f.node("r2", op("relu", {{"x", operand("x")}}));
  f.node("m2", op("min", {{"x", operand("r2")}, {"y", operand("six")}}));
  auto d = f.driver();
  d->run_pass("relu6_optimization");
  EXPECT_EQ(rec(*d, "r1").op(), "relu6");
  EXPECT_EQ(rec(*d, "r2").op(), "relu6");
  EXPECT_TRUE(has(*d, "six"));
  EXPECT_TRUE(consumers(*d, "six").empty());

  GraphFixture bad;
  bad.input("x", {1}).input("z", {1});
  bad.constant("six", floats({6}, {1}));
  bad.node("r", op("relu", {{"x", operand("x")}}));
  bad.node("m", op("min", {{"x", operand("z")}, {"y", operand("six")}}));
  auto b = bad.driver();
  // The edge makes m a consumer of r although neither operand of m names r. With edges and
  // operands in disagreement there is no relu operand to merge, so the pass has to raise an error.
  b->qz_nx_graph.add_edge("r", "m");
  try {
    b->run_pass("relu6_optimization");
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Node r does not exist as an input to the min node m");
    EXPECT_EQ(error.kind(), ErrorKind::value);
  }
  EXPECT_EQ(rec(*b, "r").op(), "relu") << "checked before the first change";
}

// --- max(v, eps) -> rsqrt(v, epsilon) --------------------------------------

TEST(RsqrtEpsilon, TheGuardBecomesAPlainRealEpsilon) {
  GraphFixture f;
  f.input("v", {1, 4});
  f.constant("eps", floats({1e-6f}, {1}));
  f.node("mx", op("max", {{"x", operand("v")}, {"y", operand("eps")}}));
  // The rsqrt already carries an epsilon of 0.5. The guard's value must replace it, so reading 0.5
  // after the pass would mean that the old attribute survived.
  f.node("r", op("rsqrt", {{"x", operand("mx")}, {"epsilon", 0.5}, {"output_shape", Ints{1, 4}}}));
  f.output("r");
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass("rsqrt_eps_optimization"));
  EXPECT_EQ(rec(*d, "r").ref("x"), "v");
  // A double, not a one-element array: the layer writer takes numbers.
  const Value& epsilon = rec(*d, "r").at("epsilon");
  // std::get throws when the variant holds another type, so this check has to end the test first.
  ASSERT_TRUE(std::holds_alternative<double>(epsilon)) << describe(epsilon);
  // 1e-6f widened to double differs from the double literal 1e-6, so the expected number is
  // widened from the float as well and exact equality can be asked for.
  EXPECT_EQ(std::get<double>(epsilon), static_cast<double>(1e-6f));
  EXPECT_FALSE(has(*d, "mx") || has(*d, "eps"));
  // Only the graph node is removed; its value stays in tensor_dict.
  EXPECT_TRUE(d->tensor_dict.count("eps"));
  expect_consistent(*d);
}

// mx1 and mx2 share eps, so removing one guard must not take the constant from the other, nor from
// the guards that stay.
TEST(RsqrtEpsilon, SharedConstantsAndMustNotFire) {
  GraphFixture f;
  f.input("v", {1});
  f.constant("eps", floats({1e-3f}, {1})).constant("c", floats({4}, {1}));
  f.node("mx1", op("max", {{"x", operand("v")}, {"y", operand("eps")}}));
  f.node("r1", op("rsqrt", {{"x", operand("mx1")}}));
  f.node("mx2", op("max", {{"x", operand("v")}, {"y", operand("eps")}}));
  f.node("r2", op("rsqrt", {{"x", operand("mx2")}}));
  // Both operands constant: y gives the epsilon, x the input.
  f.node("mx3", op("max", {{"x", operand("c")}, {"y", operand("c")}}));
  // For max(4, 4), y supplies the epsilon 4.0 and x becomes the input of r3. c therefore loses its
  // role as guard but must remain in the graph as that input.
  f.node("r3", op("rsqrt", {{"x", operand("mx3")}}));
  // Not rewritten: two consumers, a consumer that is no rsqrt, a vector
  // guard, an output max.
  f.node("mx4", op("max", {{"x", operand("v")}, {"y", operand("eps")}}));
  f.node("r4", op("rsqrt", {{"x", operand("mx4")}}));
  // n4 needs the clamped value itself, which would no longer exist if mx4 were merged into r4.
  f.node("n4", op("neg", {{"x", operand("mx4")}}));
  f.node("mx5", op("max", {{"x", operand("v")}, {"y", operand("eps")}}));
  f.node("n5", op("neg", {{"x", operand("mx5")}}));
  f.constant("vec", floats({1, 1}, {2}));
  f.node("mx6", op("max", {{"x", operand("v")}, {"y", operand("vec")}}));
  f.node("r6", op("rsqrt", {{"x", operand("mx6")}}));
  f.node("mx7", op("max", {{"x", operand("v")}, {"y", operand("eps")}}));
  f.node("r7", op("rsqrt", {{"x", operand("mx7")}}));
  // As a model output, mx7 must stay a node of its own although its only reader is an rsqrt.
  f.output("mx7");
  auto d = f.driver();
  d->run_pass("rsqrt_eps_optimization");
  EXPECT_FALSE(has(*d, "mx1") || has(*d, "mx2") || has(*d, "mx3"));
  EXPECT_EQ(rec(*d, "r3").ref("x"), "c");
  EXPECT_EQ(std::get<double>(rec(*d, "r3").at("epsilon")), 4.0);
  EXPECT_TRUE(has(*d, "c"));
  for (const char* name : {"mx4", "mx5", "mx6", "mx7"}) EXPECT_TRUE(has(*d, name)) << name;
  // mx6 is absent because it reads vec, and mx1 and mx2 took their edges with them.
  EXPECT_EQ(consumers(*d, "eps"), (Names{"mx4", "mx5", "mx7"}));
  expect_consistent(*d);
}

}  // namespace
}  // namespace bryndal::passes_test::algebraic_test
