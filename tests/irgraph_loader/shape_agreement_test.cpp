// IR graphs whose shapes disagree with what their layers compute are
// refused with one line naming the IR node and the shapes.

#include <limits>

#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace shape_agreement_test {

// The vector needs as many values as the shape holds: [3, 3, 2, 4] takes 72 ones. The tests
// compare messages about shapes, so the values play no part.
Tensor ones(Shape shape) {
  return Tensor::from_vector<float>(std::vector<float>(static_cast<std::size_t>(shape_size(shape)), 1.0f),
                                    shape);
}

// Creates the attribute if the node lacks it and then appends, so a second call with the same key
// would lengthen the list instead of replacing it.
void set_ints(ir::NodeDef& node, const std::string& key, const Ints& values) {
  auto* list = (*node.mutable_attr())[key].mutable_list();
  for (const std::int64_t v : values) list->add_i(v);
}

// Imports g, which must fail, and returns the message for the caller to compare. The loader gets
// no plug-in handlers, so the refusals come from its own code. The weights have to be in place
// before the import starts.
std::string refusal(IrGraph& g, IrWeights weights) {
  auto loader = loader_for(g);
  loader->weights = std::move(weights);
  ImportResult result;
  const Error error = testkit::error_of([&] { import_quietly(*loader, &result); });
  const std::string message = error.what();
  EXPECT_EQ(error.kind(), ErrorKind::value) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  return message;
}

// x [1, 6, 6, channels] -> Conv with a [3, 3, 2, 4] filter of `group`.
TEST(IrShapeAgreement, AConvolutionWhoseInputChannelsMissItsFilterIsRefused) {
  // The first case has 3 channels against 2 * 1 = 2, the second 2 against 2 * 2 = 4. The second
  // would pass if the group were ignored.
  const struct {
    std::int64_t channels;
    std::int64_t group;
    const char* message;
  } cases[] = {
      {3, 1, "IR node 'c': the input's 3 channels are not the filter's 2 input channels times 1 "
             "group"},
      {2, 2, "IR node 'c': the input's 2 channels are not the filter's 2 input channels times 2 "
             "groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    IrGraph g;
    g.input("x", {1, 6, 6, c.channels});
    // The recorded output is right for this filter, (6 - 3) / 1 + 1 = 4 per side and 4 channels,
    // which leaves the input's channels as the one mismatch.
    ir::NodeDef& node = g.add("c", "Conv", {"x"}, Ints{1, 4, 4, 4});
    set_ints(node, "strides", {1, 1, 1, 1});
    set_ints(node, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
    (*node.mutable_attr())["group"].set_i(c.group);
    (*node.mutable_attr())["use_bias"].set_b(false);
    EXPECT_EQ(refusal(g, {{"c", {{"weights", ones({3, 3, 2, 4})}}}}), c.message);
  }
}

// With these numbers (2 - 3) / 2 + 1 is 1 in C++ integers, because the division truncates toward
// zero, and that agrees with the recorded 1 by 1 output. A check of the output size alone could
// therefore miss the oversized window.
TEST(IrShapeAgreement, APoolWindowWiderThanItsPaddedInputIsRefused) {
  IrGraph g;
  g.input("x", {1, 2, 2, 3});
  ir::NodeDef& pool = g.add("pl", "Pool", {"x"}, Ints{1, 1, 1, 3});
  (*pool.mutable_attr())["pooling_type"].set_s("AVG");
  set_ints(pool, "kernel_shape", {1, 3, 3, 1});
  set_ints(pool, "strides", {1, 2, 2, 1});
  set_ints(pool, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(refusal(g, {}),
            "IR node 'pl': the window [3, 3] is larger than the padded input [2, 2]");
}

// x [1, 6, 6, 2] -> Conv with a [3, 3, 2, 4] filter, strides 1 and the
// given pads, recording `output`; a 5-D input records it too.
TEST(IrShapeAgreement, AConvolutionWhoseRecordedOutputItsFilterDoesNotMakeIsRefused) {
  const struct {
    Ints input;
    // Four leading sides and then four trailing ones, both in NHWC order. {0, 1, 1, 0, 0, 1, 0, 0}
    // adds 1 + 1 to the height and 1 + 0 to the width, so 6 by 6 becomes 8 by 7 and the window
    // makes 6 by 5.
    Ints pads;
    // In the row with a pad of -1 the output would not fit either, as a width of 6 - 1 = 5 makes 3
    // and not 4; the negative pad is what must be reported.
    Ints output;
    const char* message;
  } cases[] = {
      {{1, 6, 6, 2}, {0, 0, 0, 0, 0, 0, 0, 0}, {2, 4, 4, 4},
       "IR node 'c': the output [2, 4, 4, 4] does not keep the batch of the input [1, 6, 6, 2]"},
      {{1, 6, 6, 2}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 6, 6, 4},
       "IR node 'c': the window [3, 3] at the stride [1, 1] over the padded input [6, 6] makes "
       "[4, 4], not the output's [6, 6]"},
      {{1, 6, 6, 2}, {0, 1, 1, 0, 0, 1, 0, 0}, {1, 6, 6, 4},
       "IR node 'c': the window [3, 3] at the stride [1, 1] over the padded input [8, 7] makes "
       "[6, 5], not the output's [6, 6]"},
      {{1, 6, 6, 2}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 4, 4, 2},
       "IR node 'c': the filter [3, 3, 2, 4] does not make its 2 output channels"},
      {{1, 6, 6, 2}, {0, 0, 0, 0, 0, 1, -1, 0}, {1, 4, 4, 4},
       "IR node 'c': pads [0, 0, 0, 0, 0, 1, -1, 0] hold a negative padding"},
      // Two sides whose sum overflows, as a damaged file can hold them.
      {{1, 6, 6, 2}, {0, 0, 1, 0, 0, 0, std::numeric_limits<std::int64_t>::max(), 0},
       {1, 4, 4, 4}, "IR node 'c': the width padding overflows 64 bits (1 + 9223372036854775807)"},
      {{1, 1, 6, 6, 2}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 4, 4, 4},
       "IR node 'c': the input [1, 1, 6, 6, 2] and the output [1, 4, 4, 4] are not both "
       "four-dimensional (NHWC)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    IrGraph g;
    g.input("x", c.input);
    ir::NodeDef& node = g.add("c", "Conv", {"x"}, c.output);
    set_ints(node, "strides", {1, 1, 1, 1});
    set_ints(node, "pads", c.pads);
    (*node.mutable_attr())["use_bias"].set_b(false);
    EXPECT_EQ(refusal(g, {{"c", {{"weights", ones({3, 3, 2, 4})}}}}), c.message);
  }
}

// x [1, 4, 4, 3] -> 2x2 Pool at stride 2, recording `output`.
TEST(IrShapeAgreement, APoolWhoseRecordedOutputItsWindowDoesNotMakeIsRefused) {
  const struct {
    // The right output is [1, 2, 2, 3], since (4 - 2) / 2 + 1 = 2, and each row departs from it in
    // one place: batch, width or channels.
    Ints output;
    const char* message;
  } cases[] = {
      {{3, 2, 2, 3},
       "IR node 'pl': the output [3, 2, 2, 3] does not keep the batch of the input [1, 4, 4, 3]"},
      {{1, 2, 1, 3},
       "IR node 'pl': the window [2, 2] at the stride [2, 2] over the padded input [4, 4] makes "
       "[2, 2], not the output's [2, 1]"},
      {{1, 2, 2, 6},
       "IR node 'pl': the output [1, 2, 2, 6] does not keep the channels of the input "
       "[1, 4, 4, 3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    IrGraph g;
    g.input("x", {1, 4, 4, 3});
    ir::NodeDef& pool = g.add("pl", "Pool", {"x"}, c.output);
    (*pool.mutable_attr())["pooling_type"].set_s("MAX");
    set_ints(pool, "kernel_shape", {1, 2, 2, 1});
    set_ints(pool, "strides", {1, 2, 2, 1});
    set_ints(pool, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(refusal(g, {}), c.message);
  }
}

// [5, 1] holds as many elements as the right [1, 5], so comparing element counts would let it
// through. The [8, 5] weights agree with the 8 inputs and 5 units.
TEST(IrShapeAgreement, ADenseLayerWhoseRecordedOutputLosesTheBatchIsRefused) {
  IrGraph g;
  g.input("x", {1, 8});
  ir::NodeDef& fc = g.add("fc", "FullyConnected", {"x"}, Ints{5, 1});
  (*fc.mutable_attr())["units"].set_i(5);
  (*fc.mutable_attr())["use_bias"].set_b(false);
  EXPECT_EQ(refusal(g, {{"fc", {{"weights", ones({8, 5})}}}}),
            "IR node 'fc': the recorded output shape [5, 1] does not keep the input's batch of 1");
}

// Two nodes of one name: the second would replace the record that the
// readers of the first were shaped from (here a sum of [2, 1] and [1, 3]
// against a second 'a' of [7]).
TEST(IrShapeAgreement, AGraphWithTwoNodesOfOneNameIsRefused) {
  const struct {
    const char* op;
    const char* message;
  } cases[] = {
      {"AddV2", "IR node 'a': the graph holds more than one node of this name"},
      {"Pow", "IR node 'a': the graph holds more than one node of this name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    IrGraph g;
    // The reader comes first in the file, ahead of both inputs. [2, 1] and [1, 3] broadcast to the
    // recorded [2, 3], so with the first 'a' alone the shapes agree and the repeated name is what
    // gets refused.
    g.add("s", c.op, {"a", "b"}, Ints{2, 3});
    g.input("b", {1, 3});
    g.input("a", {2, 1});
    g.input("a", {7});
    EXPECT_EQ(refusal(g, {}), c.message);
  }
}

}  // namespace shape_agreement_test
}  // namespace bryndal::ir_test
