// The stand-alone output-shape rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bryndal/binary_shape.h"
#include "bryndal/dim_rules.h"
#include "bryndal/error.h"

namespace bryndal::dim_rules_test {
namespace {

// Checks rules that derive a layer's output shape from the shapes of its operands, with no tensor
// data involved. Some rules read the shape from the output_shape attribute of a record, which this
// helper builds, while others take plain lists. Tests run tables of inputs and expected shapes.
// The error kind matters where it is checked: operands that do not broadcast raise an assertion
// error, while a missing attribute or a bad concatenation axis raises a lookup error.
NodeAttributes shaped(Ints shape) { return {{"output_shape", std::move(shape)}}; }

TEST(BroadcastRule, GivesTheTrueBroadcastShape) {
  struct Case {
    Ints x, y, shape;
  };
  // Shapes are aligned at their last axis and missing leading axes count as 1. So {2, 1} with {1,
  // 3} takes 2 from one side and 3 from the other, and a known 4 replaces -1.
  const Case cases[] = {
      {{1, 224, 224, 3}, {1, 224, 224, 3}, {1, 224, 224, 3}},
      {{1, 224, 224, 3}, {1, 1, 1, 3}, {1, 224, 224, 3}},
      {{1, 1, 1, 3}, {1, 224, 224, 3}, {1, 224, 224, 3}},
      {{1}, {2, 3}, {2, 3}},
      {{2, 3}, {1}, {2, 3}},
      {{3}, {2, 3}, {2, 3}},
      // Neither operand whole, and never fewer entries than the longer one.
      {{2, 1}, {1, 3}, {2, 3}},
      {{3}, {1, 3}, {1, 3}},
      {{}, {}, {}},
      {{}, {5}, {5}},
      // An empty dimension stays empty; -1 is a size not known yet.
      {{0, 3}, {1, 3}, {0, 3}},
      {{-1, 3}, {3}, {-1, 3}},
      {{-1, 3}, {4, 3}, {4, 3}},
  };
  for (const Case& c : cases) {
    const NodeAttributes x = shaped(c.x), y = shaped(c.y);
    EXPECT_EQ(define_elementwise_binary_output_shape(x, y), c.shape)
        << shape_to_string(c.x) << " with " << shape_to_string(c.y);
    EXPECT_EQ(calc_binary_output(x, y), c.shape);
    // The importers' rule is the same one.
    EXPECT_EQ(calc_binary_shape(c.x, c.y), c.shape);
    // The rules must leave their operands as they were, since the same records are passed to more
    // than one rule.
    EXPECT_EQ(x.output_shape(), c.x);
    EXPECT_EQ(y.output_shape(), c.y);
  }
}

TEST(BroadcastRule, OperandsThatCannotBroadcastFailWithTheRuleMessage) {
  struct Case {
    Ints x, y;
    std::string shapes;
  };
  // The first pair fails although both begin with 2, because alignment at the end sets 2 against
  // 3. In the last pair the unknown extent does no harm; 3 against 4 does.
  const Case cases[] = {{{2}, {2, 3}, "[2], [2, 3]"},
                        {{2, 3}, {2, 4}, "[2, 3], [2, 4]"},
                        {{2, 3}, {4}, "[2, 3], [4]"},
                        {{-1, 3}, {4}, "[-1, 3], [4]"}};
  for (const Case& c : cases) {
    for (auto rule : {&define_elementwise_binary_output_shape, &calc_binary_output}) {
      try {
        rule(shaped(c.x), shaped(c.y));
        // Reached when the rule returns instead of raising. It records the failure and lets the
        // remaining cases run.
        ADD_FAILURE() << c.shapes << " broadcast";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::assertion);
        EXPECT_EQ(std::string(e.what()),
                  "Binary operands could not be broadcast together with shapes " + c.shapes);
      }
    }
  }
  try {
    // Without the attribute there is no shape to compare, so the error kind differs from a failed
    // broadcast.
    define_elementwise_binary_output_shape(NodeAttributes{}, shaped({1}));
    ADD_FAILURE() << "a record without output_shape";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::lookup);
  }
}

TEST(LayerShapeRules, FullyConnectedDropsTheInnerExtents) {
  struct Case {
    Ints input, weights, shape;
  };
  // The result is the input without its last extent followed by the weights without their first:
  // {1, 7, 7, 64} and {64, 10} give {1, 7, 7, 10}. An empty list adds nothing. The two dropped
  // extents are not compared, as 100 against 512 shows.
  const Case cases[] = {{{1, 512}, {512, 10}, {1, 10}}, {{1, 7, 7, 64}, {64, 10}, {1, 7, 7, 10}},
                        {{512}, {512, 10}, {10}},        {{}, {512, 10}, {10}},
                        {{1, 512}, {512}, {1}},          {{}, {}, {}},
                        {{1, 100}, {512, 10}, {1, 10}}};
  for (const Case& c : cases)
    EXPECT_EQ(fully_connected_shape(shaped(c.input), shaped(c.weights)), c.shape)
        << shape_to_string(c.input) << " with " << shape_to_string(c.weights);
}

TEST(LayerShapeRules, SplitTakesTheDifferenceAtItsAxisOnly) {
  struct Case {
    Ints begin, end;
    std::int64_t axis;
    Ints shape;
  };
  // At the split axis the extent is end minus begin, 3 - 1 = 2; elsewhere the end is taken as it
  // is and begin is ignored. An axis of -1 or 4 matches no position, so the end comes back
  // unchanged. Crossed bounds are not clamped: 5 - 6 gives -1.
  const Case cases[] = {{{0, 0, 0, 1}, {1, 8, 8, 3}, 3, {1, 8, 8, 2}},
                        {{}, {}, 0, {}},
                        {{0, 0, 0, 1}, {1, 8, 8, 3}, -1, {1, 8, 8, 3}},
                        {{0, 0, 0, 1}, {1, 8, 8, 3}, 4, {1, 8, 8, 3}},
                        {{0, 5}, {1, 5}, 1, {1, 0}},
                        {{0, 6}, {1, 5}, 1, {1, -1}}};
  for (const Case& c : cases) EXPECT_EQ(split_shape(c.begin, c.end, c.axis), c.shape);
  // Begin and end must have the same length.
  EXPECT_THROW(split_shape({0}, {1, 5}, 1), Error);
}

TEST(LayerShapeRules, ConcatAddsTheExtentsAtItsAxis) {
  const std::vector<NodeAttributes> nodes = {shaped({1, 8, 8, 3}), shaped({1, 8, 8, 5}),
                                             shaped({1, 8, 8, 2})};
  EXPECT_EQ(concat_shape(nodes, 3), (Ints{1, 8, 8, 10}));
  EXPECT_EQ(concat_shape(nodes, -1), (Ints{1, 8, 8, 10}));
  EXPECT_EQ(concat_shape({shaped({2, 3})}, 0), (Ints{2, 3}));
  // The sum must not be accumulated in the first node's own record.
  EXPECT_EQ(nodes[0].output_shape(), (Ints{1, 8, 8, 3}));
  // For rank 4 the valid axes run from -4 to 3, so 4 and -5 lie just outside; the empty list has
  // no shape to start from.
  for (auto [list, axis] : {std::pair<std::vector<NodeAttributes>, std::int64_t>{{}, 0},
                            {nodes, 4}, {nodes, -5}}) {
    try {
      concat_shape(list, axis);
      ADD_FAILURE() << "axis " << axis << " of " << list.size() << " nodes";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::lookup);
    }
  }
}

TEST(LayerShapeRules, SliceGivesEachSlicedAxisItsExtent) {
  struct Case {
    Shape input;
    Ints axes;
    std::vector<double> begin, end;
    Shape shape;
  };
  // A sliced axis gets end minus begin, cut to a whole number after subtracting: 2.5 - 0.6 = 1.9
  // gives 1, whereas cutting the bounds first would give 2. Bounds beyond the number of axes are
  // ignored, and a negative difference becomes 0.
  const Case cases[] = {
      {{1, 10, 10, 3}, {0, 1, 2, 3}, {0, 2, 2, 0}, {1, 8, 8, 3}, {1, 6, 6, 3}},
      {{1, 10, 10, 3}, {}, {}, {}, {1, 10, 10, 3}},
      {{1, 10, 10, 3}, {0, 1}, {0, 2, 2, 0}, {1, 8, 8, 3}, {1, 6, 10, 3}},
      // An empty slice has no elements, whichever way its bounds cross.
      {{1, 10, 10, 3}, {0, 1, 2, 3}, {0, 5, 0, 0}, {1, 5, 10, 3}, {1, 0, 10, 3}},
      {{1, 10, 10, 3}, {0, 1, 2, 3}, {0, 5, 0, 0}, {1, 2, 10, 3}, {1, 0, 10, 3}},
      {{10}, {0}, {0.6}, {2.5}, {1}},
      {{10}, {0}, {0}, {0.5}, {0}},
      {{10}, {0}, {-3}, {-1}, {2}},
      // The extent belongs to the axis named, not to the pair's position.
      {{1, 10, 10, 3}, {2}, {1}, {4}, {1, 10, 3, 3}},
      {{1, 10, 10, 3}, {-1}, {0}, {2}, {1, 10, 10, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slice_shape(c.input, c.axes, c.begin, c.end), c.shape)
        << shape_to_string(c.input) << " axes " << shape_to_string(c.axes);
  }
  // Two axes with a single pair of bounds cannot be matched up; in the next check axis 1 does not
  // exist for rank 1.
  EXPECT_THROW(slice_shape({10}, {0, 1}, {0}, {1}), Error);
  EXPECT_THROW(slice_shape({10}, {1}, {0}, {1}), Error);
}

}  // namespace
}  // namespace bryndal::dim_rules_test
