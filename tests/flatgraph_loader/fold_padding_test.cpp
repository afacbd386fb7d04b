// Cleaning pass 3 on hand-built graphs: which pads fold into the
// convolution behind them, and which must stay.

#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

using Edges = std::vector<Edge>;

// Amounts are given per dimension in the order batch, height, width, channels. The defaults add
// one row and one column on each side with a zero fill, which is the plain foldable case that the
// tests vary.
struct PadAmounts {
  Ints head{0, 1, 1, 0};
  Ints tail{0, 1, 1, 0};
  double value = 0.0;
};

// x -> pad -> conv (with filter w and bias b), as the PAD and CONV_2D
// handlers build them.
void add_pad_and_conv(ModelGraph& g, const PadAmounts& pad, Ints conv_head = {0, 0, 0, 0},
                      Ints conv_tail = {0, 0, 0, 0}) {
  g.add_node("x", {{"op", text("external")}, {"output_shape", Ints{1, 8, 8, 3}}});
  g.add_node("w", {{"op", text("constant")}});
  g.add_node("b", {{"op", text("constant")}});
  g.add_node("pad", {{"op", text("pad")},
                     {"input", NodeRef{"x"}},
                     {"head", pad.head},
                     {"tail", pad.tail},
                     {"value", pad.value}});
  g.add_node("conv", {{"op", text("conv")},
                      {"input", NodeRef{"pad"}},
                      {"filter", NodeRef{"w"}},
                      {"bias", NodeRef{"b"}},
                      {"head", conv_head},
                      {"tail", conv_tail},
                      {"groups", std::int64_t{1}}});
  // The order of these calls shows in the edge lists checked later: pad comes before w and b among
  // the edges into conv.
  g.add_edge("x", "pad");
  g.add_edge("pad", "conv");
  g.add_edge("w", "conv");
  g.add_edge("b", "conv");
}

TEST(FoldPadding, AZeroSpatialPadBecomesPartOfTheConvolution) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  add_pad_and_conv(g, PadAmounts{});
  // A second reader of x checks that rewiring around the pad leaves the other edges of x alone.
  g.add_node("other", {{"op", text("relu")}, {"x", NodeRef{"x"}}});
  g.add_edge("x", "other");
  EXPECT_EQ(printed_by([&] { loader->fold_padding(); }), Lines{});
  EXPECT_FALSE(g.has_node("pad"));
  const NodeAttributes& conv = g.node("conv");
  EXPECT_EQ(conv.ints("head"), (Ints{0, 1, 1, 0}));
  EXPECT_EQ(conv.ints("tail"), (Ints{0, 1, 1, 0}));
  EXPECT_EQ(conv.ref("input"), "x");
  // The edge from x to conv is a new one, so it stands last in both lists, although the edge from
  // pad that it replaces stood first among the inputs of conv.
  EXPECT_EQ(g.out_edges("x"), (Edges{{"x", "other"}, {"x", "conv"}}));
  EXPECT_EQ(g.in_edges("conv"), (Edges{{"w", "conv"}, {"b", "conv"}, {"x", "conv"}}));
}

TEST(FoldPadding, AddsToPaddingTheConvolutionAlreadyHas) {
  const auto loader = empty_loader();
  // The amounts differ between head and tail so that a mix-up would show. For the width, the head
  // becomes 2 + 1 = 3 and the tail 1 + 1 = 2.
  add_pad_and_conv(loader->nxgraph, PadAmounts{{0, 2, 2, 0}, {0, 2, 1, 0}}, {0, 1, 1, 0},
                   {0, 1, 1, 0});
  loader->fold_padding();
  EXPECT_EQ(loader->nxgraph.node("conv").ints("head"), (Ints{0, 3, 3, 0}));
  EXPECT_EQ(loader->nxgraph.node("conv").ints("tail"), (Ints{0, 3, 2, 0}));
}

// Each case starts from the foldable graph and breaks one condition, so a failure points at the
// condition that the pass no longer checks.
TEST(FoldPadding, LeavesPadsTheConvolutionCouldNotReproduce) {
  struct Case {
    const char* what;
    PadAmounts pad;
    // A plain function pointer is enough because the lambdas capture nothing. The change is
    // applied after the graph is built and before the pass runs.
    void (*change)(ModelGraph&);
  };
  const auto none = [](ModelGraph&) {};
  const std::vector<Case> cases{
      {"channel padding", {{0, 0, 0, 2}, {0, 0, 0, 0}}, none},
      {"batch padding", {{1, 0, 0, 0}, {0, 0, 0, 0}}, none},
      {"non-zero fill", {{0, 1, 1, 0}, {0, 1, 1, 0}, 3.0}, none},
      {"three-dimensional pad", {{0, 1, 0}, {0, 1, 0}}, none},
      {"pad with two consumers",
       {},
       [](ModelGraph& g) {
         // The relu reads the padded tensor itself. Removing the pad for the convolution's sake
         // would leave this second reader without its input.
         g.add_node("also", {{"op", text("relu")}, {"x", NodeRef{"pad"}}});
         g.add_edge("pad", "also");
       }},
      {"pad feeding nothing", {}, [](ModelGraph& g) { g.remove_edge("pad", "conv"); }},
      {"transposed convolution", {}, [](ModelGraph& g) { g.node("conv").set("op", text("transpose_conv")); }},
      {"pad feeding the filter",
       {},
       [](ModelGraph& g) {
         // An edge from pad to conv still exists here, so the edge alone does not show that the
         // pad can fold. What counts is that the convolution's input reference names the pad; here
         // its filter does.
         g.node("conv").set("input", NodeRef{"x"});
         g.node("conv").set("filter", NodeRef{"pad"});
         g.add_edge("x", "conv");
       }},
  };
  for (const Case& c : cases) {
    const auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    add_pad_and_conv(g, c.pad);
    c.change(g);
    // This is a copy taken before the pass, so that the later comparison catches a pass that keeps
    // the pad but still adds its amounts to the convolution, padding twice.
    const Ints conv_head = g.node("conv").ints("head");
    loader->fold_padding();
    EXPECT_TRUE(g.has_node("pad")) << c.what;
    EXPECT_EQ(g.node("conv").ints("head"), conv_head) << c.what;
  }
}

// A convolution pads a quantised input with its zero point, the stored value
// of a real 0: a pad folds only when it fills the same.
TEST(FoldPadding, AQuantisedPadFoldsOnlyWhenItFillsTheZeroPoint) {
  const struct {
    const char* what;
    std::int64_t fill;
    std::int64_t zero_point;
    bool folds;
  } cases[] = {
      {"the zero point", -128, -128, true},
      {"stored 0, zero point -128", 0, -128, false},
      {"zero point 0", 0, 0, true},
  };
  for (const auto& c : cases) {
    const auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    add_pad_and_conv(g, PadAmounts{});
    NodeAttributes& pad = g.node("pad");
    // The fill is now an integer in the stored domain and replaces the default 0.0. With scale 0.5
    // and zero point -128, a stored 0 stands for 0.5 * (0 + 128) = 64, so that pad does not fill
    // with real zeros and has to stay.
    pad.set("value", c.fill);
    pad.set("datatype", DType::int8);
    pad.set("quant_scale", Tensor::from_vector<float>({0.5f}, {1}));
    pad.set("zero_point", Tensor::from_vector<std::int64_t>({c.zero_point}, {1}));
    loader->fold_padding();
    EXPECT_EQ(!g.has_node("pad"), c.folds) << c.what;
    EXPECT_EQ(g.node("conv").ints("head"), c.folds ? (Ints{0, 1, 1, 0}) : (Ints{0, 0, 0, 0}))
        << c.what;
  }
}

// Folding would leave the model without that output.
TEST(FoldPadding, APadThatIsAModelOutputStays) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  add_pad_and_conv(g, PadAmounts{});
  // The pad has a single consumer and a zero fill, so being listed here is the one thing that
  // keeps it from folding.
  loader->output_names = {"conv", "pad"};
  loader->fold_padding();
  EXPECT_TRUE(g.has_node("pad"));
  EXPECT_EQ(g.node("conv").ref("input"), "pad");
  EXPECT_EQ(g.node("conv").ints("head"), (Ints{0, 0, 0, 0}));
}

TEST(FoldPadding, OfTwoPadsInARowOnlyTheSecondFolds) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  add_pad_and_conv(g, PadAmounts{});
  // x -> first -> pad -> conv
  g.add_node("first", {{"op", text("pad")},
                       {"input", NodeRef{"x"}},
                       {"head", Ints{0, 1, 1, 0}},
                       {"tail", Ints{0, 1, 1, 0}},
                       {"value", 0.0}});
  // The new pad is spliced in by changing the edges and the reference together. Leaving the input
  // of pad at x would make the two disagree.
  g.remove_edge("x", "pad");
  g.add_edge("x", "first");
  g.add_edge("first", "pad");
  g.node("pad").set("input", NodeRef{"first"});
  // Three groups match the three channels of x.
  g.node("conv").set("groups", std::int64_t{3});  // depthwise folds alike
  loader->fold_padding();
  EXPECT_FALSE(g.has_node("pad"));
  // Once pad is gone, first feeds the convolution directly and has amounts that could fold, yet
  // one call leaves it in place. The head checked below is therefore 1 in each spatial dimension,
  // not 2.
  EXPECT_TRUE(g.has_node("first"));
  EXPECT_EQ(g.node("conv").ref("input"), "first");
  EXPECT_EQ(g.out_edges("first"), (Edges{{"first", "conv"}}));
  EXPECT_EQ(g.node("conv").ints("head"), (Ints{0, 1, 1, 0}));
}

}  // namespace
}  // namespace bryndal::loader_test
