// Batch-normalisation removal, channel padding with its restoring slice,
// and padding folding.

#include "conv_fixtures.h"

namespace bryndal::conv_passes_test::rewrite_test {
namespace {

// run_pass finds the passes under these names, and the tests below run them one at a time.
constexpr const char* kRemoval = "batchnorm_removal_optimization";
constexpr const char* kChannels = "conv_padding_slice_optimization";
constexpr const char* kPad = "fold_padding_optimization";

// x -> max_pool p -> batch_normalization b -> relu r, one channel per entry.
GraphFixture pool_norm_relu(const std::vector<float>& scale, const std::vector<float>& variance,
                            float epsilon, const std::vector<float>& mean,
                            const std::vector<float>& offset) {
  // The channel count comes from `scale`. The other three lists are given the same shape and so
  // need the same length.
  const auto channels = static_cast<std::int64_t>(scale.size());
  GraphFixture f;
  f.input("x", {1, 2, 2, channels});
  f.node("p", op("max_pool", {{"input", operand("x")}, {"output_shape", Ints{1, 2, 2, channels}}}));
  f.constant("mean", floats(mean, {channels})).constant("var", floats(variance, {channels}));
  f.constant("scale", floats(scale, {channels})).constant("offset", floats(offset, {channels}));
  f.constant("eps", floats({epsilon}, {1}));
  f.node("b", op("batch_normalization",
                 {{"input", operand("p")}, {"mean", operand("mean")}, {"variance", operand("var")},
                  {"scale", operand("scale")}, {"offset", operand("offset")},
                  {"epsilon", operand("eps")}, {"output_shape", Ints{1, 2, 2, channels}}}));
  // The relu gives b a reader that has to be moved to the new addition, and keeps b itself from
  // being the output.
  f.node("r", op("relu", {{"x", operand("b")}, {"output_shape", Ints{1, 2, 2, channels}}}));
  f.output("r");
  return f;
}

// Scale 2, variance 3, epsilon 1, mean 0.5, offset 1: v x 1 + 0.5 equals
// 2 x (v - 0.5) / 2 + 1 for every v.
TEST(BatchNormRemoval, BecomesAMulAndAnAddWithPrecomputedConstants) {
  // Arguments are scale, variance, epsilon, mean and offset, in that order. The factor is 2 /
  // sqrt(3 + 1) = 1 and the shift is 1 - 0.5 x 1 = 0.5.
  auto d = pool_norm_relu({2}, {3}, 1, {0.5f}, {1}).driver();
  EXPECT_TRUE(d->run_pass(kRemoval));
  const NodeAttributes& mul = rec(*d, "b");
  // The normalisation's node is reused: it keeps the name b and becomes the multiplication. Its
  // old operand keys have to go, or the record would still name removed constants.
  EXPECT_EQ(mul.op(), "mul");
  EXPECT_EQ(mul.ref("x"), "p");
  EXPECT_EQ(mul.ref("y"), "scale");
  for (const char* key : {"input", "mean", "variance", "scale", "offset", "epsilon"})
    EXPECT_FALSE(mul.has(key)) << key;
  const NodeAttributes& add = rec(*d, "b_add");
  // The full list of keys shows that the addition is built from scratch and carries nothing over
  // from the normalisation.
  EXPECT_EQ(add.keys(), (Names{"op", "output_shape", "x", "y"}));
  EXPECT_EQ(add.op(), "add");
  EXPECT_EQ(add.ref("x"), "b");
  EXPECT_EQ(add.ref("y"), "offset");
  // The reader has to move to the addition, in its operand and in its edge. Left on b it would get
  // the product without the shift.
  EXPECT_EQ(rec(*d, "r").ref("x"), "b_add");
  EXPECT_EQ(producers(*d, "r"), (Names{"b_add"}));
  EXPECT_EQ(consumers(*d, "b"), (Names{"b_add"}));
  // The constant nodes scale and offset keep their names but now hold the factor and the shift.
  // That is allowed because b was their single reader.
  EXPECT_TRUE(value(*d, "scale").equal(floats({1}, {1})));
  EXPECT_TRUE(value(*d, "offset").equal(floats({0.5f}, {1})));
  for (const char* gone : {"mean", "var", "eps"}) {
    EXPECT_FALSE(has(*d, gone)) << gone;
    EXPECT_TRUE(d->tensor_dict.count(gone)) << gone;
  }
  // The name b still exists, but the value it used to stand for is now computed by b_add, and that
  // is what the pair records.
  EXPECT_EQ(d->relabeled_names,
            (std::vector<std::pair<std::string, std::string>>{{"b", "b_add"}}));
  expect_consistent(*d);
}

TEST(BatchNormRemoval, MulThenAddGivesTheNormalisedValues) {
  // Negative factors and shifts and an epsilon above zero. For channel 1 the factor is about -0.5
  // / 2 = -0.25 and the shift about 3 - (-2 x -0.25) = 2.5.
  const std::vector<float> scale{2, -0.5f, 1.5f}, variance{0.25f, 4, 1}, mean{1, -2, 0.5f},
      offset{0, 3, -1};
  const float epsilon = 1e-3f;
  auto d = pool_norm_relu(scale, variance, epsilon, mean, offset).driver();
  EXPECT_TRUE(d->run_pass(kRemoval));
  // Read after the pass, when the two constants hold the precomputed factor and shift.
  const Values factor = value(*d, "scale").as_doubles();
  const Values shift = value(*d, "offset").as_doubles();
  // With v = 0 the result is the shift alone, while the other two values, of opposite sign, bring
  // in the factor.
  for (const double v : {-1.0, 0.0, 2.5}) {
    for (std::size_t c = 0; c < 3; ++c) {
      const double expected = scale[c] * (v - mean[c]) / std::sqrt(variance[c] + epsilon) + offset[c];
      // A tolerance is needed because the constants are stored as float32 while the sum is done in
      // double.
      EXPECT_NEAR(v * factor[c] + shift[c], expected, 1e-5) << "channel " << c << ", v " << v;
    }
  }
}

// The add node takes over the output's name (the pass sequence keeps output
// names), and the multiplication is renamed.
TEST(BatchNormRemoval, TheAddNodeBearsTheOutputsName_AndAChainFeedsThrough) {
  GraphFixture f = pool_norm_relu({2}, {3}, 1, {0.5f}, {1});
  // The second normalisation has scale 1, variance 1 and zeros elsewhere, so it changes no value.
  // This test is about names and wiring.
  f.constant("m2", floats({0}, {1})).constant("v2", floats({1}, {1}));
  f.constant("s2", floats({1}, {1})).constant("o2", floats({0}, {1})).constant("e2", floats({0}, {1}));
  // b2 reads b, which is itself rewritten in the same run. Its operand has to end up at b's
  // addition and not at b, which is only the multiplication by then.
  f.node("b2", op("batch_normalization",
                  {{"input", operand("b")}, {"mean", operand("m2")}, {"variance", operand("v2")},
                   {"scale", operand("s2")}, {"offset", operand("o2")}, {"epsilon", operand("e2")},
                   {"output_shape", Ints{1, 2, 2, 1}}}));
  // The concat reads b2 twice through a list operand, so a name that appears more than once in a
  // list has to stay right too.
  f.node("cat", op("concat", {{"values", refs({"b2", "b2"})}, {"axis", std::int64_t{3}}}));
  f.output("b2");
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass(kRemoval));
  EXPECT_EQ(d->orig_outputs, (Names{"r", "b2"}));
  // For an output the names go the other way round than for b: the addition is called b2 and the
  // multiplication gets the new name b2_mul.
  EXPECT_EQ(rec(*d, "b2").op(), "add");
  EXPECT_EQ(rec(*d, "b2").ref("x"), "b2_mul");
  EXPECT_EQ(rec(*d, "b2_mul").ref("x"), "b_add");
  // The first addition feeds both former readers of b: the relu and the second multiplication.
  EXPECT_EQ(consumers(*d, "b_add"), (Names{"r", "b2_mul"}));
  EXPECT_EQ(rec(*d, "cat").refs("values"), refs({"b2", "b2"}));
  // The operand list names b2 twice, yet the producer is listed once.
  EXPECT_EQ(producers(*d, "cat"), (Names{"b2"}));
  expect_consistent(*d);
}

// Constants another node reads keep their values and their nodes.
TEST(BatchNormRemoval, SharedConstantsAreNeitherOverwrittenNorRemoved) {
  GraphFixture f = pool_norm_relu({2}, {3}, 1, {0.5f}, {1});
  // A further reader for scale, offset and mean. The first two can't be overwritten with the
  // factor and shift, and the third can't be removed. Variance and epsilon get no such reader.
  for (const char* shared : {"scale", "offset", "mean"})
    f.node(std::string("reads_") + shared, op("neg", {{"x", operand(shared)}}));
  f.input("b_add", {1});  // the add node's name is taken
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass(kRemoval));
  // The shared constants still hold 2 and 1, the values the extra readers expect.
  EXPECT_TRUE(value(*d, "scale").equal(floats({2}, {1})));
  EXPECT_TRUE(value(*d, "offset").equal(floats({1}, {1})));
  const NodeAttributes& mul = rec(*d, "b");
  // The factor goes into a new constant named after the normalisation, and the multiplication
  // reads that one.
  EXPECT_EQ(mul.ref("y"), "b_scale");
  EXPECT_TRUE(value(*d, "b_scale").equal(floats({1}, {1})));
  // The name b_add belongs to an input here, so the addition gets a suffix. The relu has to follow
  // the name really given.
  EXPECT_EQ(rec(*d, "r").ref("x"), "b_add_1");
  EXPECT_EQ(rec(*d, "b_add_1").ref("y"), "b_offset");
  EXPECT_TRUE(value(*d, "b_offset").equal(floats({0.5f}, {1})));
  // The edge from mean to the normalisation is gone while its node stays for the other reader. The
  // variance had no other reader and leaves the graph.
  EXPECT_EQ(consumers(*d, "mean"), (Names{"reads_mean"}));
  EXPECT_FALSE(has(*d, "var"));
  expect_consistent(*d);
}

// --- channel padding --------------------------------------------------------

OptimizerOptions channel_padding_on() { return skipping({}); }

// Readers of two kinds: a relu with a single operand and a concat that names the same value twice.
// With pool_consumer a max_pool stands between them and the conv, as the conv's single reader.
GraphFixture six_channel_conv(const ConvSpec& spec, bool pool_consumer) {
  GraphFixture f;
  f.input("x", {1, 56, 56, spec.in});
  add_conv(f, "c1", "x", spec);
  if (pool_consumer) {
    f.node("p", op("max_pool", {{"input", operand("c1")}, {"output_shape", Ints{1, 28, 28, spec.out}}}));
    f.node("r", op("relu", {{"x", operand("p")}}));
    f.node("k", op("concat", {{"values", refs({"p", "p"})}, {"axis", std::int64_t{3}}}));
  } else {
    f.node("r", op("relu", {{"x", operand("c1")}}));
    f.node("k", op("concat", {{"values", refs({"c1", "c1"})}, {"axis", std::int64_t{3}}}));
  }
  return f;
}

// Six is no multiple of four, so it gets padded to eight. The spec has to set the output shape
// itself to agree with `out`; a test that changes one has to change the other.
ConvSpec six_channels() {
  ConvSpec spec;
  spec.in = 2;
  spec.out = 6;
  spec.bias = {1, 2, 3, 4, 5, 6};
  spec.output_shape = {1, 56, 56, 6};
  return spec;
}

TEST(ChannelPadding, WidensToEightChannelsBehindASlice) {
  auto d = six_channel_conv(six_channels(), false).driver(channel_padding_on());
  // Computed from the narrow filter and bias before the pass replaces them. The two inputs 1 and
  // -1 match the conv's two input channels.
  const Values before = conv_pixel({1, -1}, value(*d, "c1_w"), value(*d, "c1_b"), 1);
  EXPECT_TRUE(d->run_pass(kChannels));
  // The shape is kept twice, on the record and in the tensor, and the two have to agree. The
  // records of conv, filter and bias are checked first and the filter's tensor after them.
  EXPECT_EQ(rec(*d, "c1").output_shape(), (Ints{1, 56, 56, 8}));
  EXPECT_EQ(rec(*d, "c1_w").output_shape(), (Ints{1, 1, 2, 8}));
  EXPECT_EQ(rec(*d, "c1_b").output_shape(), (Ints{8}));
  EXPECT_EQ(value(*d, "c1_w").shape(), (Shape{1, 1, 2, 8}));
  // The first six channels compute what they did; the two new ones give 0.
  Values widened = conv_pixel({1, -1}, value(*d, "c1_w"), value(*d, "c1_b"), 1);
  EXPECT_EQ(widened[6], 0.0);
  EXPECT_EQ(widened[7], 0.0);
  // The two added channels have been checked, so they are cut off to compare the rest with the six
  // old values.
  widened.resize(6);
  expect_close(widened, before, "kept channels");
  const NodeAttributes& slice = rec(*d, "c1_slice");
  EXPECT_EQ(slice.keys(), (Names{"op", "input", "axes", "begin", "end", "output_shape"}));
  EXPECT_EQ(slice.ref("input"), "c1");
  EXPECT_EQ(slice.ints("end"), (Ints{0, 0, 0, 6}));
  EXPECT_EQ(slice.output_shape(), (Ints{1, 56, 56, 6}));
  // The slice is now the conv's single reader. A reader left on the conv would see eight channels
  // instead of six.
  EXPECT_EQ(consumers(*d, "c1"), (Names{"c1_slice"}));
  EXPECT_EQ(consumers(*d, "c1_slice"), (Names{"r", "k"}));
  // Both entries of the concat's list have to move to the slice, not just the first.
  EXPECT_EQ(rec(*d, "k").refs("values"), refs({"c1_slice", "c1_slice"}));
  expect_consistent(*d);
}

// Pooling treats channels separately, so it can run on eight channels and give the same first six.
// The slice then cuts the pool's 28 x 28 result and not the conv's 56 x 56 one.
TEST(ChannelPadding, ASinglePoolConsumerRunsWideAndTheSliceFollowsIt) {
  auto d = six_channel_conv(six_channels(), true).driver(channel_padding_on());
  EXPECT_TRUE(d->run_pass(kChannels));
  EXPECT_EQ(rec(*d, "p").output_shape(), (Ints{1, 28, 28, 8}));
  // The slice is named after the conv, c1_slice, although it reads the pool.
  EXPECT_EQ(rec(*d, "c1_slice").ref("input"), "p");
  EXPECT_EQ(rec(*d, "c1_slice").output_shape(), (Ints{1, 28, 28, 6}));
  EXPECT_EQ(consumers(*d, "c1"), (Names{"p"}));
  // The concat used to name the pool twice; both entries now name the slice.
  EXPECT_EQ(rec(*d, "k").refs("values"), refs({"c1_slice", "c1_slice"}));
  expect_consistent(*d);
}

// The slice takes over the output and its name (the pass sequence keeps
// output names); the conv is renamed.
TEST(ChannelPadding, AnOutputConvHandsItsEntryAndNameToTheSlice) {
  for (const bool pool_consumer : {false, true}) {
    GraphFixture f = six_channel_conv(six_channels(), pool_consumer);
    // The conv's six-channel result is now a model output, so the wide conv may not be what the
    // model returns under that name.
    f.output("c1");
    auto d = f.driver(channel_padding_on());
    EXPECT_TRUE(d->run_pass(kChannels));
    // With a pool the slice still follows the conv: the listed output is the
    // conv's own.
    EXPECT_EQ(d->orig_outputs, (Names{"c1"}));
    EXPECT_EQ(rec(*d, "c1").op(), "slice");
    // The wide conv goes on under c1_conv, and the slice that cuts it back to six channels answers
    // to c1.
    EXPECT_EQ(rec(*d, "c1").ref("input"), "c1_conv");
    expect_consistent(*d);
  }
}

// Four and eight channels are multiples of four already. In the depthwise case the six outputs are
// tied to six groups, so an output can't be added without a matching input.
TEST(ChannelPadding, MustNotFireTable) {
  const struct {
    const char* what;
    void (*change)(ConvSpec&);
  } cases[] = {
      {"four channels", [](ConvSpec& s) { s.out = 4; s.bias.resize(4); s.output_shape = {1, 56, 56, 4}; }},
      {"eight channels", [](ConvSpec& s) { s.out = 8; s.bias.resize(8); s.output_shape = {1, 56, 56, 8}; }},
      {"depthwise", [](ConvSpec& s) { s.in = 6; s.groups = 6; }},
      {"int8", [](ConvSpec& s) { s.datatype = DType::int8; }},
  };
  for (const auto& c : cases) {
    ConvSpec spec = six_channels();
    c.change(spec);
    auto d = six_channel_conv(spec, false).driver(channel_padding_on());
    EXPECT_FALSE(d->run_pass(kChannels)) << c.what;
    EXPECT_FALSE(has(*d, "c1_slice")) << c.what;
  }
  // The default skip list holds conv_mul4.
  auto d = six_channel_conv(six_channels(), false).driver(OptimizerOptions{});
  // Set on the driver itself, so conv_mul4 is the single key in force and the refusal is its
  // doing.
  d->skip_optimizations = {"conv_mul4"};
  EXPECT_FALSE(d->run_pass(kChannels));
}

// --- padding folding --------------------------------------------------------

NodeAttributes pad_of(const std::string& input, Ints head, Ints tail, double fill = 0.0) {
  return op("pad", {{"input", operand(input)}, {"head", std::move(head)}, {"tail", std::move(tail)},
                    {"value", fill}, {"output_shape", Ints{1, 8, 8, 3}}});
}

// The pad as an int8 tensor of that zero point.
NodeAttributes quantised(NodeAttributes pad, std::int64_t zero_point) {
  pad.set("datatype", DType::int8);
  pad.set("quant_scale", floats({0.5f}, {1}));
  pad.set("zero_point", Tensor::from_vector<std::int64_t>({zero_point}, {1}));
  return pad;
}

// A node that has padding amounts of its own, which is where a fold puts the pad's. It carries no
// filter; the conv gets one only in the test that sets it.
NodeAttributes padded_reader(const char* kind, const std::string& input, Ints head = {0, 0, 0, 0},
                             Ints tail = {0, 0, 0, 0}) {
  return op(kind, {{"input", operand(input)}, {"head", std::move(head)}, {"tail", std::move(tail)},
                   {"output_shape", Ints{1, 8, 8, 3}}});
}

// Amounts are added axis by axis. In the second case the head 0, 1, 0, 0 plus 0, 1, 1, 0 gives 0,
// 2, 1, 0, and the tail 0, 0, 3, 0 plus 0, 2, 2, 0 gives 0, 2, 5, 0.
TEST(PadFold, AddsThePadsAmountsToTheConvsAndReadsItsInput) {
  const struct {
    const char* what;
    Ints conv_head, conv_tail, head, tail;
  } cases[] = {
      {"a conv without padding", {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 1, 0}, {0, 2, 2, 0}},
      {"a conv that pads already", {0, 1, 0, 0}, {0, 0, 3, 0}, {0, 2, 1, 0}, {0, 2, 5, 0}},
  };
  for (const auto& c : cases) {
    GraphFixture f;
    f.input("x", {1, 5, 5, 3});
    f.node("pad", pad_of("x", {0, 1, 1, 0}, {0, 2, 2, 0}));
    // Nine zero weights in a 3 x 3 shape. No output is computed here, so the values don't matter.
    f.constant("w", floats(std::vector<float>(9), {1, 1, 3, 3}));
    NodeAttributes conv = padded_reader("conv", "pad", c.conv_head, c.conv_tail);
    conv.set("filter", operand("w"));
    f.node("c", conv);
    auto d = f.driver();
    EXPECT_TRUE(d->run_pass(kPad)) << c.what;
    EXPECT_FALSE(has(*d, "pad")) << c.what;
    EXPECT_EQ(rec(*d, "c").ints("head"), c.head) << c.what;
    EXPECT_EQ(rec(*d, "c").ints("tail"), c.tail) << c.what;
    // Amounts and operand have to change together: a conv that still read the pad would pad twice,
    // and one with the old amounts not enough.
    EXPECT_EQ(rec(*d, "c").ref("input"), "x") << c.what;
    expect_consistent(*d);
  }
}

// Pad a -> pad b -> conv, a met first: b takes a's amounts, the conv both.
TEST(PadFold, AChainOfZeroPadsEndsInTheConv) {
  // The heads add up to 0, 1 + 0, 0 + 2, 0 and the tails to 0, 0 + 1, 1 + 0, 0. The two pads work
  // on different axes, so a lost amount shows at once.
  GraphFixture f;
  f.input("x", {1, 5, 5, 3});
  f.node("a", pad_of("x", {0, 1, 0, 0}, {0, 0, 1, 0}));
  f.node("b", pad_of("a", {0, 0, 2, 0}, {0, 1, 0, 0}));
  f.node("c", padded_reader("conv", "b"));
  auto d = f.driver();
  // A single run has to clear the whole chain.
  EXPECT_TRUE(d->run_pass(kPad));
  EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "c"}));
  EXPECT_EQ(rec(*d, "c").ints("head"), (Ints{0, 1, 2, 0}));
  EXPECT_EQ(rec(*d, "c").ints("tail"), (Ints{0, 1, 1, 0}));
  EXPECT_EQ(rec(*d, "c").ref("input"), "x");
}

TEST(PadFold, MustNotFireTable) {
  // The last two columns cover padded values needed elsewhere: by a second reader, or as a model
  // result. Removing the pad would take them away.
  const struct {
    const char* what;
    NodeAttributes pad;
    const char* consumer;
    bool second_consumer;
    bool pad_is_output;
  } cases[] = {
      {"non-zero fill", pad_of("x", {0, 1, 1, 0}, {0, 1, 1, 0}, -1.0), "conv", false, false},
      // An average leaves padding out of its count; a maximum over negative
      // values would pick the zeros.
      {"into an avg_pool", pad_of("x", {0, 1, 1, 0}, {0, 1, 1, 0}), "avg_pool", false, false},
      {"into a max_pool", pad_of("x", {0, 1, 1, 0}, {0, 1, 1, 0}), "max_pool", false, false},
      {"into a transpose_conv", pad_of("x", {0, 1, 1, 0}, {0, 1, 1, 0}), "transpose_conv", false,
       false},
      {"into a node without padding", pad_of("x", {0, 1, 1, 0}, {0, 1, 1, 0}), "relu", false, false},
      {"two consumers", pad_of("x", {0, 1, 1, 0}, {0, 1, 1, 0}), "conv", true, false},
      {"a model output", pad_of("x", {0, 1, 1, 0}, {0, 1, 1, 0}), "conv", false, true},
      {"channel padding", pad_of("x", {0, 0, 0, 1}, {0, 0, 0, 0}), "conv", false, false},
      {"fewer axes than the conv's lists", pad_of("x", {1, 1}, {1, 1}), "conv", false, false},
      // Stored 0 stands for a real 64 there; the conv pads with a real 0.
      {"int8, stored 0 of zero point -128", quantised(pad_of("x", {0, 1, 1, 0}, {0, 1, 1, 0}), -128),
       "conv", false, false},
  };
  for (const auto& c : cases) {
    GraphFixture f;
    f.input("x", {1, 5, 5, 3});
    f.node("pad", c.pad);
    // The relu takes its operand as x and has no padding lists; the other consumers read `input`
    // and have lists of zeros.
    f.node("q", std::string(c.consumer) == "relu" ? op("relu", {{"x", operand("pad")}})
                                                  : padded_reader(c.consumer, "pad"));
    if (c.second_consumer) f.node("other", op("neg", {{"x", operand("pad")}}));
    if (c.pad_is_output) f.output("pad");
    auto d = f.driver();
    EXPECT_FALSE(d->run_pass(kPad)) << c.what;
    // The pad has to remain in the graph, besides the pass reporting no change.
    EXPECT_TRUE(has(*d, "pad")) << c.what;
  }
}

TEST(PadFold, AQuantisedPadFillingItsZeroPointFolds) {
  GraphFixture f;
  f.input("x", {1, 5, 5, 3});
  // Fill and zero point are both -40, so the padding is (-40 + 40) x 0.5 = 0 in real terms, the
  // same value the conv pads with.
  f.node("pad", quantised(pad_of("x", {0, 1, 1, 0}, {0, 2, 2, 0}, -40), -40));
  f.node("c", padded_reader("conv", "pad"));
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass(kPad));
  EXPECT_FALSE(has(*d, "pad"));
  EXPECT_EQ(rec(*d, "c").ints("head"), (Ints{0, 1, 1, 0}));

  // Into another pad only when both fill the same real 0 of one zero point.
  for (const std::int64_t second : {std::int64_t{-40}, std::int64_t{-128}}) {
    // Each pad fills its own zero point, so both write a real 0. With -40 and -128 the stored
    // numbers differ, though, and one merged pad has a single fill.
    GraphFixture g;
    g.input("x", {1, 5, 5, 3});
    g.node("a", quantised(pad_of("x", {0, 1, 0, 0}, {0, 0, 1, 0}, -40), -40));
    g.node("b", quantised(pad_of("a", {0, 0, 1, 0}, {0, 1, 0, 0}, static_cast<double>(second)),
                          second));
    // The second pad is read by a relu, which can't take padding, so the only fold possible here
    // is the first pad into the second.
    g.node("r", op("relu", {{"x", operand("b")}}));
    auto driver = g.driver();
    EXPECT_EQ(driver->run_pass(kPad), second == -40) << second;
    EXPECT_EQ(has(*driver, "a"), second != -40) << second;
  }
}

// Between two pads the batch and channel axes may be padded as well, unlike in a fold into a conv.
// The heads give 0, 1 + 1, 1, 1 and the tails 1, 0, 0, 2 + 1.
TEST(PadFold, APadIntoAZeroPadAddsUpAndTheSkipKeyStopsIt) {
  GraphFixture f;
  f.input("x", {1, 5, 5, 3});
  f.node("a", pad_of("x", {0, 1, 1, 1}, {1, 0, 0, 2}));
  f.node("b", pad_of("a", {0, 1, 0, 0}, {0, 0, 0, 1}));
  f.node("r", op("relu", {{"x", operand("b")}}));
  // With the key fold_pad the same pattern is left alone.
  auto skipped = f.driver(skipping({"fold_pad"}));
  EXPECT_FALSE(skipped->run_pass(kPad));

  // The same graph built again, so the second run starts from a state the first has not touched.
  GraphFixture g;
  g.input("x", {1, 5, 5, 3});
  g.node("a", pad_of("x", {0, 1, 1, 1}, {1, 0, 0, 2}));
  g.node("b", pad_of("a", {0, 1, 0, 0}, {0, 0, 0, 1}));
  g.node("r", op("relu", {{"x", operand("b")}}));
  auto d = g.driver();
  EXPECT_TRUE(d->run_pass(kPad));
  EXPECT_EQ(rec(*d, "b").ints("head"), (Ints{0, 2, 1, 1}));
  EXPECT_EQ(rec(*d, "b").ints("tail"), (Ints{1, 0, 0, 3}));
  // The surviving pad reads x directly and keeps its name, so the relu behind it needs no change.
  EXPECT_EQ(rec(*d, "b").ref("input"), "x");
  EXPECT_FALSE(has(*d, "a"));
}

}  // namespace
}  // namespace bryndal::conv_passes_test::rewrite_test
