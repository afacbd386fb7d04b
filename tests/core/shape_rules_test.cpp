// The shared shape rules, and the check of a finished graph that applies
// them to every layer.

#include <gtest/gtest.h>

#include <functional>

#include "bryndal/error.h"
#include "bryndal/graph.h"
#include "bryndal/graph_shape_check.h"
#include "bryndal/shape_rules.h"

namespace bryndal {
namespace {

// One row of the rule table: the label that marks a failure, a call of one shape rule, and the
// exact text that call must give. The extents sit inside the lambda, so rules with quite different
// parameter lists fit one table, and the rule runs only when the loop reaches its row.
struct RuleCase {
  const char* label;
  std::function<ShapeProblem()> rule;
  const char* problem;  // null: the extents agree
};

// A rule answers with an empty ShapeProblem when the extents agree, and also when an extent of -1
// leaves nothing to compare: [2, -1] against [8, 5] passes, because the -1 may turn out to be 8.
// Messages are compared in full, so a change in a rule's wording has to be made here as well.
TEST(ShapeRules, EachRuleAgreesOrNamesTheShapes) {
  // Window rows follow (input + padding - window) / stride + 1, rounded down: 6 with window 3 at
  // stride 1 makes 4, and 7 + 2 with window 3 at stride 2 makes 4 too. With an open batch, a
  // reshape fits when the target's count is a multiple of the known extents: 4 * 5 = 20 divides 40
  // but not 36. The group overflow row multiplies 2^40 by 2^40, which no std::int64_t holds, and
  // still has to be reported as a mismatch with 4.
  const RuleCase cases[] = {
      {"matmul", [] { return matmul_extents_problem({1, 4, 8, 8}, {3, 5}); },
       "the inner extents of [1, 4, 8, 8] and [3, 5] differ (8 against 3)"},
      {"matmul agrees", [] { return matmul_extents_problem({2, 4, 8}, {8, 5}); }, nullptr},
      {"matmul unknown extent", [] { return matmul_extents_problem({2, -1}, {8, 5}); }, nullptr},
      {"matmul batch", [] { return matmul_extents_problem({2, 3, 4}, {5, 4, 6}); },
       "the batch extents of [2, 3, 4] and [5, 4, 6] cannot be broadcast together"},
      {"dense", [] { return dense_extents_problem(256, {3, 5}, false); },
       "rows of 256 features do not fit the weights [3, 5], which take 3"},
      {"dense units first", [] { return dense_extents_problem(5, {3, 5}, true); }, nullptr},
      {"bias", [] { return bias_length_problem(4, {3}); },
       "the bias [3] does not hold one value for each of the 4 outputs"},
      {"bias as a row", [] { return bias_length_problem(4, {1, 4}); }, nullptr},
      {"conv", [] { return conv_channels_problem(3, 2, 1, 4); },
       "the input's 3 channels are not the filter's 2 input channels times 1 group"},
      {"conv groups", [] { return conv_channels_problem(4, 2, 2, 3); },
       "2 groups do not divide the filter's 3 output channels"},
      {"depthwise", [] { return conv_channels_problem(8, 1, 8, 16); }, nullptr},
      {"conv group overflow",
       [] { return conv_channels_problem(4, std::int64_t{1} << 40, std::int64_t{1} << 40, 4); },
       "the input's 4 channels are not the filter's 1099511627776 input channels times "
       "1099511627776 groups"},
      {"transposed conv", [] { return transposed_conv_channels_problem(3, 2, 1); },
       "the input's 3 channels are not the filter's 2 input channels"},
      {"transposed conv groups", [] { return transposed_conv_channels_problem(6, 6, 4); },
       "4 groups do not divide the filter's 6 input channels"},
      {"transposed conv input rank",
       [] { return transposed_conv_images_problem({}, {3, 4, 64, 64}, {1, 3, 12, 64}); },
       "the input [], the filter [3, 4, 64, 64] and the output [1, 3, 12, 64] are not all "
       "four-dimensional"},
      {"transposed conv output rank",
       [] { return transposed_conv_images_problem({1, 2, 2, 3}, {3, 3, 3, 4}, {1, 4, 4}); },
       "the input [1, 2, 2, 3], the filter [3, 3, 3, 4] and the output [1, 4, 4] are not all "
       "four-dimensional"},
      {"transposed conv batch",
       [] { return transposed_conv_images_problem({1, 1, 5, 64}, {3, 4, 64, 64}, {3, 1, 12, 64}); },
       "the input [1, 1, 5, 64] and the output [3, 1, 12, 64] differ in batch (1 against 3)"},
      {"transposed conv unknown batch",
       [] { return transposed_conv_images_problem({-1, 2, 2, 3}, {3, 3, 3, 4}, {1, 4, 4, 4}); },
       nullptr},
      {"normalisation", [] { return channel_parameter_problem(4, {3}, "mean"); },
       "the mean [3] does not hold one value for each of the 4 channels"},
      {"concat", [] { return concat_extents_problem({{1, 4, 8, 8}, {1, 2, 3, 3}}, 1); },
       "the operands [1, 4, 8, 8] and [1, 2, 3, 3] differ off the concatenation axis 1 (8 "
       "against 3 on axis 2)"},
      {"concat rank", [] { return concat_extents_problem({{1, 4}, {1, 4, 1}}, -1); },
       "the operands [1, 4] and [1, 4, 1] differ in rank"},
      {"concat empty extent counts", [] { return concat_extents_problem({{1, 0}, {2, 3}}, 0); },
       "the operands [1, 0] and [2, 3] differ off the concatenation axis 0 (0 against 3 on axis "
       "1)"},
      {"concat unknown batch", [] { return concat_extents_problem({{-1, 4}, {1, 2}}, 1); },
       nullptr},
      {"broadcast", [] { return broadcast_problem({2, 3}, {2, 4}); },
       "the operands [2, 3] and [2, 4] cannot be broadcast together"},
      {"broadcast agrees", [] { return broadcast_problem({2, 1, 4}, {3, 1}); }, nullptr},
      {"split sizes", [] { return split_sizes_problem(4, {1, 2}); },
       "the split sizes [1, 2] add up to 3, not the axis's 4"},
      {"split size negative", [] { return split_sizes_problem(4, {5, -1}); },
       "the split size -1 is negative"},
      {"split count", [] { return split_count_problem(4, 6); },
       "6 outputs are more than the axis's 4 elements"},
      {"reshape two open", [] { return reshape_target_problem({1, 4, 8, 8}, {-1, -1}); },
       "the target [-1, -1] has more than one open extent"},
      {"reshape count", [] { return reshape_target_problem({2, 3, 4}, {4, 3}); },
       "the input [2, 3, 4] of 24 elements does not reshape to [4, 3]"},
      {"reshape open", [] { return reshape_target_problem({2, 3, 4}, {-1, 6}); }, nullptr},
      {"reshape open leaves a rest", [] { return reshape_target_problem({1, 24}, {5, -1}); },
       "the input [1, 24] of 24 elements does not reshape to [5, -1]"},
      {"reshape below -1", [] { return reshape_open_extents_problem({2, -3}); },
       "the target [2, -3] has the extent -3"},
      {"pool", [] { return pool_window_problem({2, 2}, {3, 3}); },
       "the window [3, 3] is larger than the padded input [2, 2]"},
      {"pool fits", [] { return pool_window_problem({3, 9}, {3, 3}); }, nullptr},
      {"reshape of an open batch",
       [] { return reshape_target_problem({-1, 4, 5, 1}, {1, 2, 2, 3, 3}); },
       "the input [-1, 4, 5, 1], whose known extents hold 20 elements, does not reshape to "
       "[1, 2, 2, 3, 3]"},
      {"reshape of an open batch to a multiple",
       [] { return reshape_target_problem({-1, 4, 5}, {2, 20}); }, nullptr},
      {"window",
       [] { return window_output_problem({1, 6, 6, 2}, {0, 0}, {3, 3}, {1, 1}, {1, 6, 6, 4}); },
       "the window [3, 3] at the stride [1, 1] over the padded input [6, 6] makes [4, 4], not "
       "the output's [6, 6]"},
      {"window at a stride",
       [] { return window_output_problem({1, 7, 7, 2}, {2, 2}, {3, 3}, {2, 2}, {1, 4, 4, 2}); },
       nullptr},
      {"window batch",
       [] { return window_output_problem({1, 6, 6, 2}, {}, {}, {}, {8, 4, 4, 2}); },
       "the output [8, 4, 4, 2] does not keep the batch of the input [1, 6, 6, 2]"},
      {"window rank",
       [] { return window_output_problem({1, 1, 6, 6, 2}, {}, {}, {}, {1, 4, 4, 2}); },
       "the input [1, 1, 6, 6, 2] and the output [1, 4, 4, 2] are not both four-dimensional "
       "(NHWC)"},
      {"window unknown extent",
       [] { return window_output_problem({-1, -1, 6, 2}, {0, 0}, {3, 3}, {1, 1}, {1, 9, 4, 2}); },
       nullptr},
  };
  for (const RuleCase& c : cases) {
    // All rows share the assertions below, so the label is what tells which row failed. It is
    // dropped at the end of each pass.
    SCOPED_TRACE(c.label);
    // The rule runs once per row, and the tests and messages below all read this one result.
    const ShapeProblem problem = c.rule();
    if (!c.problem) {
      // The dereference is evaluated only when the expectation fails, which is when there is a
      // text to print; an empty problem is not read.
      EXPECT_FALSE(problem) << *problem;
      // A row that expects agreement ends here, as the assertion below demands a problem.
      continue;
    }
    // ASSERT rather than EXPECT, because the next line reads the text. A failure leaves the whole
    // test, so the rows after it do not run.
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, c.problem);
  }
}

// A small finished graph: in [1, 8, 8, 4] -> conv (filter [3, 3, 4, 6],
// bias [6]) -> add with a [6] constant -> concat with itself on the
// channels -> the last four channels.
class FinishedGraph : public ::testing::Test {
 protected:
  // Nodes are added operands first, so a reference names a node that is already there. The
  // googletest framework runs this before each test of the fixture, and the table test also calls
  // it by hand for each row. Layer names have to stay one letter long, since that test cuts the
  // name out of the fault text by position.
  void SetUp() override {
    graph_.add_node("in", {{"op", std::string("external")}, {"output_shape", Ints{1, 8, 8, 4}}});
    // The filter's extents are height, width, input channels and output channels: its 4 matches
    // the channels of 'in', and its 6 is what the bias and the output of 'c' must match.
    graph_.add_node("w", {{"op", std::string("constant")}, {"output_shape", Ints{3, 3, 4, 6}}});
    graph_.add_node("b", {{"op", std::string("constant")}, {"output_shape", Ints{6}}});
    // One element of padding before and after height and width keeps the image size: (8 + 1 + 1 -
    // 3) / 1 + 1 = 8. With one group, the filter's 4 input channels must equal the input's 4.
    graph_.add_node("c", {{"op", std::string("conv")},
                          {"input", NodeRef{"in"}},
                          {"filter", NodeRef{"w"}},
                          {"bias", NodeRef{"b"}},
                          {"groups", std::int64_t{1}},
                          {"format", std::string("nhwc")},
                          {"stride", Ints{1, 1}},
                          {"dilation", Ints{1, 1}},
                          {"head", Ints{0, 1, 1, 0}},
                          {"tail", Ints{0, 1, 1, 0}},
                          {"output_shape", Ints{1, 8, 8, 6}}});
    // A constant apart from the bias 'b', though of the same shape, so that a test can spoil the
    // addition and leave the convolution sound.
    graph_.add_node("k", {{"op", std::string("constant")}, {"output_shape", Ints{6}}});
    // The [6] operand lines up with the last axis and is broadcast over the other three, so the
    // sum keeps the shape of 'c'.
    graph_.add_node("s", {{"op", std::string("add")},
                          {"x", NodeRef{"c"}},
                          {"y", NodeRef{"k"}},
                          {"output_shape", Ints{1, 8, 8, 6}}});
    // The same node is given twice, so the channels add up to 6 + 6 = 12 while the other axes
    // agree by construction.
    graph_.add_node("j", {{"op", std::string("concat")},
                          {"values", NodeRefs{{"s"}, {"s"}}},
                          {"axis", std::int64_t{3}},
                          {"output_shape", Ints{1, 8, 8, 12}}});
    // The first part of a split; the end may lie past the extent.
    graph_.add_node("p", {{"op", std::string("slice")},
                          {"input", NodeRef{"j"}},
                          {"axes", Ints{3}},
                          {"begin", Ints{8}},
                          {"end", Ints{20}},
                          {"output_shape", Ints{1, 8, 8, 4}}});
    // in -> a 2x2 pool at stride 2.
    graph_.add_node("q", {{"op", std::string("avg_pool")},
                          {"input", NodeRef{"in"}},
                          {"size", Ints{1, 2, 2, 1}},
                          {"stride", Ints{1, 2, 2, 1}},
                          {"head", Ints{0, 0, 0, 0}},
                          {"tail", Ints{0, 0, 0, 0}},
                          {"output_shape", Ints{1, 4, 4, 4}}});
  }
  // Each test gets a new fixture object and so an empty graph to fill; changes made by one test do
  // not reach another.
  ModelGraph graph_;
};

// The baseline for the tests below: they change one attribute of this same graph, so a fault found
// there comes from that change. It also shows that the slice's end of 20 is cut to the 12
// channels, leaving 12 - 8 = 4, and that the pool makes (8 - 2) / 2 + 1 = 4.
TEST_F(FinishedGraph, ASoundGraphHasNoFault) {
  EXPECT_EQ(find_layer_shape_fault(graph_), std::nullopt);
  // The throwing form has to agree with the search above on the same graph.
  EXPECT_NO_THROW(check_layer_shapes(graph_));
}

// A wrong constant is reported at the layer that reads it: changing 'w' or 'b' names 'c'. Some
// changes upset a later layer as well. With 7 output channels on 'c', the [6] operand of 's' no
// longer broadcasts either, yet the fault must name 'c', which comes first.
TEST_F(FinishedGraph, TheFirstLayerThatDoesNotFitIsNamed) {
  // A row overwrites the attribute `key` of `node` with `value`; `fault` is the bare text, without
  // what check_layer_shapes puts around it. Dropping the convolution's head leaves its tail, so
  // the padded input is 8 + 0 + 1 = 9 and the window makes 9 - 3 + 1 = 7. The pool at stride 1
  // makes 8 - 2 + 1 = 7. The slice from 7 runs to the clipped end 12 and makes 5 channels.
  const struct {
    const char* label;
    const char* node;
    const char* key;
    Value value;
    const char* fault;
  } cases[] = {
      {"filter channels", "w", "output_shape", Ints{3, 3, 5, 6},
       "the layer 'c' (conv) does not fit its operands: the input's 4 channels are not the "
       "filter's 5 input channels times 1 group"},
      {"bias", "b", "output_shape", Ints{5},
       "the layer 'c' (conv) does not fit its operands: the bias [5] does not hold one value for "
       "each of the 6 outputs"},
      {"conv output", "c", "output_shape", Ints{1, 8, 8, 7},
       "the layer 'c' (conv) does not fit its operands: the filter [3, 3, 4, 6] does not make "
       "its 7 output channels"},
      {"conv window", "c", "head", Ints{0, 0, 0, 0},
       "the layer 'c' (conv) does not fit its operands: the window [3, 3] at the stride [1, 1] "
       "over the padded input [9, 9] makes [7, 7], not the output's [8, 8]"},
      {"conv batch", "c", "output_shape", Ints{2, 8, 8, 6},
       "the layer 'c' (conv) does not fit its operands: the output [2, 8, 8, 6] does not keep "
       "the batch of the input [1, 8, 8, 4]"},
      {"pool window", "q", "stride", Ints{1, 1, 1, 1},
       "the layer 'q' (avg_pool) does not fit its operands: the window [2, 2] at the stride "
       "[1, 1] over the padded input [8, 8] makes [7, 7], not the output's [4, 4]"},
      {"broadcast", "k", "output_shape", Ints{5},
       "the layer 's' (add) does not fit its operands: the operands [1, 8, 8, 6] and [5] cannot "
       "be broadcast together"},
      {"element-wise output", "s", "output_shape", Ints{1, 4, 4, 6},
       "the layer 's' (add) does not fit its operands: its operands make [1, 8, 8, 6], not its "
       "shape [1, 4, 4, 6]"},
      {"slice", "p", "begin", Ints{7},
       "the layer 'p' (slice) does not fit its operands: its operands make [1, 8, 8, 5], not its "
       "shape [1, 8, 8, 4]"},
      {"concat output", "j", "output_shape", Ints{1, 8, 8, 6},
       "the layer 'j' (concat) does not fit its operands: its operands make [1, 8, 8, 12], not "
       "its shape [1, 8, 8, 6]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fixture object lasts for the whole test, so without a new graph the change of one row
    // would still be there in the next.
    graph_ = ModelGraph();
    // Called by hand because googletest calls it once per test, not once per row. It has to come
    // before the change below, as it writes the sound values.
    SetUp();
    graph_.node(c.node).set(c.key, c.value);
    // The expected text is wrapped in an optional, so a search that finds nothing shows up as a
    // plain mismatch.
    EXPECT_EQ(find_layer_shape_fault(graph_), std::optional<std::string>(c.fault));
    try {
      check_layer_shapes(graph_);
      // Reached only if the check returns normally. It records a failure without leaving the test,
      // so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      // A mismatch in a finished graph counts as the converter's own fault, hence the assertion
      // kind and the message's prefix.
      EXPECT_EQ(error.kind(), ErrorKind::assertion);
      EXPECT_EQ(std::string(error.what()),
                std::string("converter fault: ") + c.fault + "; no model file is made");
      // The text before the name, "the layer '", is 11 characters long, so position 11 holds the
      // one-letter name. A layer with a longer name would need another way to get at it.
      EXPECT_EQ(error.subject(), std::string(c.fault).substr(11, 1));
    }
  }
}

// A transposed convolution makes one image for each of its input's.
TEST(FinishedGraphTransposeConv, ABatchOtherThanTheInputsIsAFault) {
  // The batch of 1 matches the input and acts as the control: it shows that the rest of the graph
  // fits, so the fault at 3 is due to the batch alone.
  for (const std::int64_t batch : {1, 3}) {
    ModelGraph graph;
    graph.add_node("in", {{"op", std::string("external")}, {"output_shape", Ints{1, 4, 4, 2}}});
    graph.add_node("w", {{"op", std::string("constant")}, {"output_shape", Ints{3, 3, 2, 6}}});
    // No stride, head or tail is given, and the graph with batch 1 must still pass, so their
    // absence is not a fault here.
    graph.add_node("t", {{"op", std::string("transpose_conv")},
                         {"input", NodeRef{"in"}},
                         {"filter", NodeRef{"w"}},
                         {"format", std::string("nhwc")},
                         {"output_shape", Ints{batch, 8, 8, 6}}});
    SCOPED_TRACE(batch);
    // Both arms become std::optional<std::string>. The fault text has the 3 written out, so a
    // further batch in the list would need its own text.
    EXPECT_EQ(find_layer_shape_fault(graph),
              batch == 1 ? std::nullopt
                         : std::optional<std::string>(
                               "the layer 't' (transpose_conv) does not fit its operands: the "
                               "input [1, 4, 4, 2] and the output [3, 8, 8, 6] differ in batch "
                               "(1 against 3)"));
  }
}

// The optional second argument picks the ops to check by name; a layer whose op it turns down is
// passed over even if its operands do not fit.
TEST_F(FinishedGraph, OpsTheCallerLeavesOutAreNotChecked) {
  // The same change as the table's broadcast row, which is a fault at 's' when the addition is
  // checked.
  graph_.node("k").set("output_shape", Ints{5});
  const CheckedOp all_but_add = [](std::string_view op) { return op != "add"; };
  // The other layers are still checked. They fit because 's' keeps its stated shape [1, 8, 8, 6],
  // which is what the concat reads.
  EXPECT_EQ(find_layer_shape_fault(graph_, all_but_add), std::nullopt);
}

}  // namespace
}  // namespace bryndal
