// Reshape, Squeeze and Transpose.

#include "ops_fixtures.h"

namespace bryndal::ir_test {
namespace ops_reshape_test {

using Keys = std::vector<std::string>;
// A squeeze is stored as a reshape to the squeezed shape, so the Reshape and Squeeze tests share
// this list. The order counts, since the keys are compared as vectors.
const Keys kReshapeKeys = {"op", "input", "shape", "output_shape", "maintain_format"};

// An open size in the recorded shape reads as 1, so {-1, 3136} becomes {1, 3136}, which matches 1
// * 7 * 7 * 64 = 3136 elements. An empty input shape counts as one element and may become {1}.
TEST(IrReshape, TargetIsTheRecordedShapeAndTheCountMustMatch) {
  struct Case {
    Ints input;
    Ints recorded;
    Ints target;
  };
  const std::vector<Case> cases = {
      {{-1, 7, 7, 64}, {-1, 3136}, {1, 3136}},
      {{}, {1}, {1}},
      {{-1, 1, 1, 10}, {-1, 10}, {1, 10}},
  };
  for (const auto& c : cases) {
    IrGraph g;
    // The consumer comes first, so the reshape is imported on demand and
    // again by the loop; a shape operand is neither read nor linked.
    g.add("out", "Relu", {"r"});
    g.add("r", "Reshape", {"x", "dims"}, c.recorded);
    g.input("x", c.input);
    // The constant stays the same in each case. For the targets {1} and {1, 10} it disagrees with
    // the recorded shape, so a handler that read it would fail here.
    g.ints("dims", {2}, {-1, 3136});
    const Outcome o = import_ok(g);
    const NodeAttributes& r = o.node("r");
    EXPECT_EQ(r.keys(), kReshapeKeys);
    EXPECT_EQ(r.ref("input"), "x");
    EXPECT_EQ(r.ints("shape"), c.target);
    EXPECT_EQ(r.output_shape(), c.target);
    EXPECT_FALSE(r.boolean("maintain_format"));
    EXPECT_EQ(o.graph().predecessors("r"), (std::vector<std::string>{"x"}));
    EXPECT_FALSE(o.has("dims")) << "the unread shape operand goes with the isolated nodes";
    // The reshape is reached twice, on demand and by the loop, and must still appear once.
    EXPECT_EQ(names_of(o.graph()), (std::vector<std::string>{"x", "r", "out"}));
  }
}

// The input holds 4 * 3 = 12 elements and the target, read as {1, 6}, holds 6.
TEST(IrReshape, ADifferentElementCountIsAShapeFailure) {
  IrGraph g;
  g.input("x", {4, 3});
  g.add("r", "Reshape", {"x"}, Ints{-1, 6});
  const Outcome o = import_graph(g);
  expect_shape_failure(o, "r", {"x"}, "");
  // The explanation goes to standard output, which import_graph captures. Comparing the whole text
  // also shows that nothing else was printed.
  EXPECT_EQ(o.printed,
            "Invalid reshape, number of elements in reshape does not match original shape\n");
}

// With no list, or an empty one, each dimension of size 1 goes; otherwise just the listed ones do,
// so {1, 1, 1, 10} with {1, 2} keeps its first 1. Repeats count once, {3, 0, 3} being the same as
// {0, 3}. Squeezing {1, 1} fully leaves the empty shape, which still stands for one element.
TEST(IrSqueeze, DropsTheListedOrEverySizeOneDimension) {
  struct Case {
    Ints input;
    std::optional<Ints> dims;
    Ints squeezed;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1, 10}, std::nullopt, {10}},
      {{1, 1, 1, 10}, Ints{}, {10}},
      {{1, 1, 1, 10}, Ints{1, 2}, {1, 10}},
      {{1, 2, 3, 1}, Ints{3, 0, 3}, {2, 3}},
      {{1, 1}, std::nullopt, {}},
      {{5}, std::nullopt, {5}},
      // Negative dimensions count from the end.
      {{1, 2, 2, 1}, Ints{-1}, {1, 2, 2}},
      {{1, 2, 2, 1}, Ints{-4, 3}, {2, 2}},
  };
  for (const auto& c : cases) {
    IrGraph g;
    g.input("x", c.input);
    ir::NodeDef& squeeze = g.add("s", "Squeeze", {"x"});
    if (c.dims) {
      // An empty list still creates the attribute here, which makes it a different case from
      // nullopt, where the node carries no squeeze_dims at all.
      auto& list = *(*squeeze.mutable_attr())["squeeze_dims"].mutable_list();
      for (const std::int64_t dim : *c.dims) list.add_i(dim);
    }
    const Outcome o = import_ok(g);
    EXPECT_EQ(o.node("s").keys(), kReshapeKeys);
    EXPECT_EQ(o.node("s").ints("shape"), c.squeezed) << shape_to_string(c.input);
    EXPECT_EQ(o.node("s").output_shape(), c.squeezed);
    EXPECT_EQ(o.graph().predecessors("s"), (std::vector<std::string>{"x"}));
  }
}

// The input has rank 4, so entries from -4 to 3 name a dimension. Entry 3 exists but has size 5,
// an assertion error; 4 and -5 lie outside and are value errors that quote the entry as it was
// given.
TEST(IrSqueeze, ADimensionThatIsNotOneOrNotThereIsRefused) {
  struct Case {
    Ints dims;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{3}, ErrorKind::assertion, "Cannot select an axis to squeeze which has size not equal to one"},
      {{4}, ErrorKind::value, "squeeze_dims entry 4 names no dimension of an input of shape"},
      {{-5}, ErrorKind::value, "squeeze_dims entry -5"},
  };
  for (const auto& c : cases) {
    IrGraph g;
    g.input("x", {1, 2, 2, 5});
    ir::NodeDef& squeeze = g.add("s", "Squeeze", {"x"});
    for (const std::int64_t dim : c.dims)
      (*squeeze.mutable_attr())["squeeze_dims"].mutable_list()->add_i(dim);
    expect_refusal(import_graph(g), "s", c.kind, c.text);
  }
}

// Output axis i takes the size of input axis permutation[i], so {0, 3, 1, 2} turns {1, 224, 224,
// 3} into {1, 3, 224, 224}. For rank 4 an entry of -1 is stored as 3. The constant is folded into
// the axes, and its node is gone afterwards.
TEST(IrTranspose, PermutesTheShapeAndFoldsThePermutation) {
  struct Case {
    Ints input;
    std::vector<int> permutation;
    Ints axes;
    Ints shape;
  };
  const std::vector<Case> cases = {
      {{1, 224, 224, 3}, {0, 3, 1, 2}, {0, 3, 1, 2}, {1, 3, 224, 224}},
      // Negative entries are stored counted from the front.
      {{1, 8, 8, 3}, {0, -1, 1, 2}, {0, 3, 1, 2}, {1, 3, 8, 8}},
      {{4, 5}, {1, 0}, {1, 0}, {5, 4}},
  };
  for (const auto& c : cases) {
    IrGraph g;
    g.input("x", c.input);
    g.ints("perm", {static_cast<std::int64_t>(c.permutation.size())}, c.permutation);
    g.add("t", "Transpose", {"x", "perm"});
    const Outcome o = import_ok(g);
    const NodeAttributes& t = o.node("t");
    EXPECT_EQ(t.keys(), (Keys{"op", "input", "axes", "output_shape"}));
    EXPECT_EQ(t.op(), "transpose");
    EXPECT_EQ(t.ints("axes"), c.axes);
    EXPECT_EQ(t.output_shape(), c.shape);
    EXPECT_FALSE(o.has("perm"));
  }
}

// Anything but a permutation of every dimension would give the layer a
// shape whose element count is not the input's.
TEST(IrTranspose, APermutationThatIsNotOneIsAShapeFailure) {
  struct Case {
    Ints input;
    std::vector<int> permutation;
  };
  // In order: too many entries, too few, an entry past the rank, repeated entries, one below
  // -rank, and an entry for an input without dimensions. With {0, 0, 1, 1} the shape {2, 3, 4, 5}
  // would become {2, 2, 3, 3}, 36 elements in place of 120.
  const std::vector<Case> cases = {
      {{4, 5}, {1, 0, 2}},
      {{2, 3, 4}, {1, 0}},
      {{2, 3, 4, 5}, {0, 4, 1, 2}},
      {{2, 3, 4, 5}, {0, 0, 1, 1}},
      {{2, 3, 4, 5}, {0, -5, 1, 2}},
      {{}, {0}},
  };
  for (const auto& c : cases) {
    IrGraph g;
    g.input("x", c.input);
    g.ints("perm", {static_cast<std::int64_t>(c.permutation.size())}, c.permutation);
    g.add("t", "Transpose", {"x", "perm"});
    const Outcome o = import_graph(g);
    expect_shape_failure(o, "t", {"x"}, "permutation");
    EXPECT_FALSE(o.has("perm")) << "the permutation was folded before the check";
  }
}

TEST(IrTranspose, APermutationOthersStillReadIsKept) {
  IrGraph g;
  g.input("x", {2, 2});
  g.ints("perm", {2}, {1, 0});
  // The sub reads the constant as an operand before the transposes fold it.
  g.add("s", "Sub", {"x", "perm"});
  g.add("t1", "Transpose", {"s", "perm"});
  g.add("t2", "Transpose", {"x", "perm"});
  const Outcome o = import_ok(g);
  EXPECT_TRUE(o.has("perm"));
  // Folding cuts the edges from the constant to the transposes, and the one to the sub remains. A
  // constant may be removed only once nothing reads it.
  EXPECT_EQ(o.graph().successors("perm"), (std::vector<std::string>{"s"}));
  EXPECT_EQ(o.node("t1").ref("input"), "s");
  EXPECT_EQ(o.node("t2").ints("axes"), (Ints{1, 0}));

  // Without a reader, two transposes of one permutation both fold it: the
  // second makes it again on demand, and it is gone at the end.
  IrGraph h;
  h.input("x", {2, 3});
  h.ints("perm", {2}, {1, 0});
  h.add("t1", "Transpose", {"x", "perm"});
  h.add("t2", "Transpose", {"x", "perm"});
  const Outcome p = import_ok(h);
  EXPECT_FALSE(p.has("perm"));
  EXPECT_TRUE(p.has("t1"));
  EXPECT_TRUE(p.has("t2"));
}

// Here perm is a graph input whose values are unknown at import time, so there is nothing to fold
// into axes. The refusal comes before t is added.
TEST(IrTranspose, APermutationThatIsNotAConstantIsRefused) {
  IrGraph g;
  g.input("x", {2, 3});
  g.input("perm", {2});
  g.add("t", "Transpose", {"x", "perm"});
  expect_refusal(import_graph(g), "t", ErrorKind::lookup,
                 "IR node 't': its permutation input must be a constant");
}

}  // namespace ops_reshape_test
}  // namespace bryndal::ir_test
