// Cleaning passes 1 and 2 on hand-built graphs: folded nodes become
// constants, constant convolution filters take the layout their groups say.

#include <array>

#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

// Each element holds its own flat index, so an equality check also catches a wrong permutation
// that leaves the shape right: swapping the two 3s of {8, 3, 3, 4} shows only in the values. The
// size is taken before the shape is moved away.
Tensor iota_floats(Shape shape) {
  std::vector<float> values(static_cast<std::size_t>(shape_size(shape)));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  return Tensor::from_vector<float>(values, std::move(shape));
}

// Type and shape are read from the tensor, so the record starts out consistent with its value; a
// pass that rearranges np_tensor has to update output_shape with it.
NodeAttributes constant_record(const Tensor& value) {
  return {{"op", text("constant")},
          {"datatype", value.dtype()},
          {"output_shape", Ints(value.shape())},
          {"np_tensor", value}};
}

// Carries neither groups nor output_shape; tests that need them set them afterwards, and without
// them it is the bare record of the layout table.
NodeAttributes conv_record(const char* op, const char* input, const char* filter) {
  return {{"op", text(op)}, {"input", NodeRef{input}}, {"filter", NodeRef{filter}},
          {"activation", text("linear")}};
}

TEST(ModifyToConstants, AFoldedNodeKeepsItsValueTypeShapeAndQuantisationOnly) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  // The folded value 1 + 2, 2 + 3 is put on the node by hand, so the test covers only the
  // conversion of a node that already has np_tensor, not the arithmetic.
  const Tensor sum = Tensor::from_vector<std::int8_t>({3, 5}, {2});
  g.add_node("a", constant_record(Tensor::from_vector<std::int8_t>({1, 2}, {2})));
  g.add_node("b", constant_record(Tensor::from_vector<std::int8_t>({2, 3}, {2})));
  g.add_node("sum", {{"op", text("add")},
                     {"x", NodeRef{"a"}},
                     {"y", NodeRef{"b"}},
                     {"activation", text("relu")},
                     {"datatype", DType::int8},
                     {"output_shape", Ints{2}},
                     {"np_tensor", sum},
                     {"quant_scale", Tensor::from_vector<float>({0.5f}, {1})},
                     {"zero_point", Tensor::from_vector<std::int64_t>({0}, {1})},
                     {"quant_axis", std::int64_t{0}}});
  g.add_node("use", {{"op", text("relu")}, {"x", NodeRef{"sum"}}});
  g.add_edge("a", "sum");
  g.add_edge("b", "sum");
  g.add_edge("sum", "use");
  // An attribute outside the list that a folded node keeps; it shows that a node which is a
  // constant already is left as it is.
  g.node("a").set("stray", text("kept on a constant"));
  // Has a constant input but no np_tensor of its own, so it must stay an operator.
  g.add_node("live", {{"op", text("relu")}, {"x", NodeRef{"a"}}});

  loader->modify_to_constants();
  const NodeAttributes& folded = g.node("sum");
  // The operands x and y and the activation are gone, while the three quantisation attributes
  // stay, since the stored integers mean nothing without them.
  EXPECT_EQ(folded.keys(), (Names{"op", "datatype", "output_shape", "np_tensor", "quant_scale",
                                  "zero_point", "quant_axis"}));
  EXPECT_EQ(folded.op(), "constant");
  EXPECT_TRUE(folded.tensor("np_tensor").equal(sum));
  // A constant reads nothing, so the edges from a and b go; the edge to the consumer must stay or
  // "use" would lose its operand.
  EXPECT_TRUE(g.in_edges("sum").empty());
  EXPECT_EQ(g.out_edges("sum"), (std::vector<Edge>{{"sum", "use"}}));
  EXPECT_TRUE(g.node("a").has("stray"));
  EXPECT_EQ(g.node("live").op(), "relu");
}

TEST(CleanFilters, FilterLayoutFollowsGroupsAndTheChannelAxisMoves) {
  // groups 1 gives [H, W, I, O]; any other count [H, W, O, I/groups].
  constexpr std::array<std::int64_t, 4> kOutputLast{1, 2, 3, 0};
  // Both names tell where stored dimension 0 lands, which need not be the output count: {1, 3, 3,
  // 32} with 16 groups becomes {3, 3, 32, 1} by kOutputLast, with the 32 outputs in third place.
  constexpr std::array<std::int64_t, 4> kOutputThird{1, 2, 0, 3};
  struct Case {
    const char* what;
    const char* op;
    Shape shape;
    std::optional<std::int64_t> axis;
    // The conv's groups and output channels; none for a bare record.
    std::optional<std::int64_t> groups;
    std::int64_t out_channels;
    Shape after;
    std::array<std::int64_t, 4> perm;
    std::optional<std::int64_t> axis_after;
  };
  // Dimension i of the result is stored dimension perm[i], and the new quantisation axis is the
  // position of the old one in perm: axis 0 under {1, 2, 3, 0} becomes 3, axis 3 becomes 2. With 1
  // group and 8 outputs, {1, 10, 8, 8} already has its outputs last, so only the leading 1 moves,
  // to the input place, and axis 3 stays 3.
  const Case cases[] = {
      {"float filter", "conv", {8, 3, 3, 4}, std::nullopt, 1, 8, {3, 3, 4, 8}, kOutputLast,
       std::nullopt},
      {"per channel along O", "conv", {8, 3, 3, 4}, 0, 1, 8, {3, 3, 4, 8}, kOutputLast, 3},
      {"bare record", "conv", {8, 3, 3, 4}, 0, std::nullopt, 0, {3, 3, 4, 8}, kOutputLast, 3},
      {"depthwise along C", "conv", {1, 3, 3, 32}, 3, 16, 32, {3, 3, 32, 1}, kOutputLast, 2},
      {"depthwise over one channel", "conv", {1, 10, 8, 8}, 3, 1, 8, {10, 8, 1, 8},
       kOutputThird, 3},
      {"grouped CONV_2D", "conv", {6, 3, 3, 4}, 0, 2, 6, {3, 3, 6, 4}, kOutputThird, 2},
      {"axis 1", "conv", {2, 3, 5, 7}, 1, 1, 2, {3, 5, 7, 2}, kOutputLast, 0},
      {"axis 2", "conv", {2, 3, 5, 7}, 2, 1, 2, {3, 5, 7, 2}, kOutputLast, 1},
      {"transposed convolution", "transpose_conv", {8, 3, 3, 4}, 0, std::nullopt, 0,
       {3, 3, 4, 8}, kOutputLast, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    const Tensor stored = iota_floats(c.shape);
    g.add_node("w", constant_record(stored));
    if (c.axis) g.node("w").set("quant_axis", *c.axis);
    g.add_node("x", {{"op", text("external")}});
    g.add_node("conv", conv_record(c.op, "x", "w"));
    // Only the last dimension of the output shape varies between the cases; it gives the number of
    // output channels.
    if (c.groups) {
      g.node("conv").set("groups", *c.groups);
      g.node("conv").set("output_shape", Ints{1, 5, 5, c.out_channels});
    }
    // A constant filter can be rearranged, so the warning about filters that are no constant must
    // not appear.
    EXPECT_EQ(printed_by([&] { loader->clean_filters(); }), Lines{});
    const NodeAttributes& w = g.node("w");
    EXPECT_TRUE(w.tensor("np_tensor").equal(
        stored.transpose(std::vector<std::int64_t>(c.perm.begin(), c.perm.end()))));
    EXPECT_EQ(w.output_shape(), c.after);
    // The axis may only move: a filter without one must not gain it, and one that has it must not
    // lose it.
    EXPECT_EQ(w.has("quant_axis"), c.axis_after.has_value());
    if (c.axis_after) {
      EXPECT_EQ(w.integer("quant_axis"), *c.axis_after);
    }
  }
}

// Two convolutions of different kinds name the same filter, so the pass meets w twice. A second
// turn by {1, 2, 3, 0} would take {3, 3, 2, 4} on to {3, 2, 4, 3}, which both the shape and the
// value check would catch.
TEST(CleanFilters, ASharedFilterIsRearrangedOnce) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  const Tensor stored = iota_floats({4, 3, 3, 2});
  g.add_node("w", constant_record(stored));
  g.add_node("x", {{"op", text("external")}});
  g.add_node("c1", conv_record("conv", "x", "w"));
  g.add_node("c2", conv_record("transpose_conv", "x", "w"));
  loader->clean_filters();
  EXPECT_EQ(g.node("w").output_shape(), (Ints{3, 3, 2, 4}));
  EXPECT_TRUE(g.node("w").tensor("np_tensor").equal(stored.transpose({1, 2, 3, 0})));
}

TEST(CleanFilters, AFilterThatIsNoConstantWarnsForEachConvolution) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  g.add_node("x", {{"op", text("external")}});
  // The filter comes from another operator, so there is no stored value to rearrange.
  g.add_node("w", {{"op", text("dequant")}, {"output_shape", Ints{4, 3, 3, 2}}});
  g.add_node("c1", conv_record("conv", "x", "w"));
  g.add_node("c2", conv_record("conv", "x", "w"));
  // The message is one printed line: runs of 21 spaces stand where its text breaks, so each
  // warning counts as a single entry of Lines.
  const std::string gap(21, ' ');
  const auto warning = [&](const std::string& node) {
    return "WARNING: The filter for node " + node + " is not a" + gap +
           "constant, so we cannot guarantee the correct" + gap +
           "filter shape. Additional op calculations may" + gap + "be needed.";
  };
  // One warning for each convolution in graph order, although both share the filter.
  EXPECT_EQ(printed_by([&] { loader->clean_filters(); }), (Lines{warning("c1"), warning("c2")}));
  // The shape still describes what the producer delivers, so it must not be turned without the
  // data.
  EXPECT_EQ(g.node("w").output_shape(), (Ints{4, 3, 3, 2}));
}

TEST(CleanFilters, FiltersItCannotRearrangeAreValueErrors) {
  struct Case {
    const char* what;
    Shape shape;
    std::int64_t axis;
  };
  // Each case has one flaw only: axis 0 is valid for the three-dimensional filter, and 4 is the
  // first axis outside a four-dimensional one, whose axes run from 0 to 3.
  const Case cases[] = {{"three dimensions", {4, 3, 3}, 0}, {"axis outside", {4, 3, 3, 2}, 4}};
  for (const Case& c : cases) {
    const auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    g.add_node("w", constant_record(iota_floats(c.shape)));
    g.node("w").set("quant_axis", c.axis);
    g.add_node("x", {{"op", text("external")}});
    g.add_node("conv", conv_record("conv", "x", "w"));
    try {
      loader->clean_filters();
      ADD_FAILURE() << c.what << ": rearranged";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value) << c.what;
      // The error names the filter's node, where the bad shape or axis is stored, and not the
      // convolution that uses it.
      EXPECT_EQ(e.subject(), "w") << c.what;
    }
    // A refusal must come before the tensor is replaced, so that a caller who catches the error
    // still has the filter as it was.
    EXPECT_EQ(g.node("w").tensor("np_tensor").shape(), c.shape) << c.what << ": changed";
  }
}

}  // namespace
}  // namespace bryndal::loader_test
