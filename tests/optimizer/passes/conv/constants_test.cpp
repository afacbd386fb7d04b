// The passes that give convolutions constants of their own and store them
// as the runtime reads them: shared filter and bias splitting, zero biases,
// transposed-convolution rotation and panel shuffling.

#include "conv_fixtures.h"
#include "kit/emitter_fixture.h"
#include "kit/loader_fixtures.h"

namespace bryndal::conv_passes_test::constants_test {
namespace {

using passes_test::scale_of;
using passes_test::zero_of;

// The tests run one pass at a time by these names and read run_pass's result as whether the graph
// was changed: true once something is split, added, turned or shuffled, false when the pass is
// switched off or finds nothing to do.
constexpr const char* kSplitFilter = "shared_filter_split_optimization";
constexpr const char* kSplitBias = "shared_bias_split_optimization";
constexpr const char* kZeroBias = "conv_add_zero_bias";
constexpr const char* kRotate = "transpose_conv_rotation_optimization";
constexpr const char* kPanel = "panel_shuffle_optimization";

// Builds the record only, so the graph must hold nodes named x and the filter, or the caller must
// set its own input. The output shape is fixed at two channels and is not derived from the filter;
// a test where that matters overrides it.
NodeAttributes conv_reading(const std::string& filter, std::optional<std::string> bias = {},
                            const char* kind = "conv") {
  NodeAttributes record = op(kind, {{"input", operand("x")}, {"filter", operand(filter)}});
  // Without a bias argument the key is absent, which is a different case from a key holding 0.0 or
  // no value; tests that need those set them on the returned record.
  if (bias) record.set("bias", operand(*bias));
  record.set("groups", std::int64_t{1});
  record.set("datatype", DType::float32);
  record.set("output_shape", Ints{1, 4, 4, 2});
  return record;
}

TEST(SharedFilterSplit, LaterConsumersGetCopiesNamedPastTakenNames) {
  // The filters are listed in the order of their readers: the first conv keeps W itself and each
  // later one takes the next copy number. A clash changes only the name that clashed, so C still
  // gets W_copy2 when B had to move on to W_copy1_1.
  const struct {
    const char* what;
    Names taken;
    Names filters;  // of A, B, C
  } cases[] = {
      {"no copy names in use", {}, {"W", "W_copy1", "W_copy2"}},
      // A taken name is numbered on, as every name the converter makes.
      {"W_copy1 in use", {"W_copy1"}, {"W", "W_copy1_1", "W_copy2"}},
      {"W_copy2 in use", {"W_copy2"}, {"W", "W_copy1", "W_copy2_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphFixture f;
    f.input("x", {1, 4, 4, 3});
    // The taken names are planted as unrelated input nodes, so a clash with a node of another kind
    // must be noticed too.
    for (const std::string& name : c.taken) f.input(name, {1});
    // Besides the three quantisation keys W carries a format key, there to show below which
    // attributes a copy takes along.
    f.constant("W", floats({1, 2, 3, 4, 5, 6}, {1, 1, 3, 2}),
               {{"quant_scale", floats({0.5f, 0.25f}, {2})},
                {"zero_point", Tensor::zeros(DType::int64, {2})},
                {"quant_axis", std::int64_t{0}},
                {"format", std::string("hwio")}});
    f.node("A", conv_reading("W")).node("B", conv_reading("W")).node("C", conv_reading("W"));
    f.output("A").output("B").output("C");
    auto d = f.driver();
    EXPECT_TRUE(d->run_pass(kSplitFilter));
    Names filters;
    for (const char* conv : {"A", "B", "C"}) filters.push_back(rec(*d, conv).ref("filter"));
    EXPECT_EQ(filters, c.filters);
    // Checks the graph from the filter's side as well as the conv's own record: B and C must have
    // left W's readers, or W would still count three.
    for (const std::string& filter : filters) EXPECT_EQ(consumers(*d, filter).size(), 1u) << filter;
    const NodeAttributes& copy = rec(*d, c.filters[1]);
    // The quantisation keys follow W into the copy, while format does not.
    EXPECT_EQ(copy.keys(), (Names{"op", "output_shape", "datatype", "quant_scale", "zero_point",
                                  "quant_axis"}));
    EXPECT_EQ(copy.output_shape(), (Ints{1, 1, 3, 2}));
    EXPECT_TRUE(copy.tensor("quant_scale").equal(rec(*d, "W").tensor("quant_scale")));
    EXPECT_TRUE(value(*d, c.filters[2]).equal(value(*d, "W")));
    // The split must leave no entry here: W keeps its name, and the copies are new nodes, not
    // renamed ones.
    EXPECT_TRUE(d->relabeled_names.empty());
    expect_consistent(*d);
  }
}

// The copies can add much to a file: the user hears, once, how much and of
// the key that keeps one filter.
TEST(SharedFilterSplit, TheCopiesAreSaidOnceWithTheBytesTheyAdd) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 3});
  // 16 x 16 x 3 x 2 is 1536 floats, or 6144 bytes, while V below has 6 floats, or 24 bytes. Two
  // filters of such different sizes show that the message sums over filters and does not report
  // each one.
  f.constant("W", Tensor::zeros(DType::float32, {16, 16, 3, 2}));
  f.constant("V", Tensor::zeros(DType::float32, {1, 1, 3, 2}));
  f.node("A", conv_reading("W")).node("B", conv_reading("W")).node("C", conv_reading("W"));
  f.node("D", conv_reading("V")).node("E", conv_reading("V"));
  auto d = f.driver();
  using loader_test::Lines;
  using loader_test::printed_by;
  // 12312 / 1024 is a little over 12 and the message says 13, so a started KiB counts as a whole
  // one.
  const Lines printed = printed_by([&] { EXPECT_TRUE(d->run_pass(kSplitFilter)); });
  // Two copies of W (6144 bytes each) and one of V (24 bytes): 12312 bytes.
  EXPECT_EQ(printed, (Lines{"shared filters: 3 copies add 13 KiB to the file, one filter for each "
                            "convolution so that each folds on its own; --skip-optimizations "
                            "+shared_const_split keeps one copy"}));
  // By now each conv has a filter of its own, so the second run makes no copy and must stay
  // silent.
  const Lines none = printed_by([&] { EXPECT_FALSE(d->run_pass(kSplitFilter)); });
  EXPECT_TRUE(none.empty());

  // One copy is said as one.
  GraphFixture two;
  two.input("x", {1, 4, 4, 3});
  two.constant("W", Tensor::zeros(DType::float32, {16, 16, 3, 2}));
  two.node("A", conv_reading("W")).node("B", conv_reading("W"));
  auto one = two.driver();
  // 6144 bytes are exactly 6 KiB, which shows that the rounding adds nothing to a whole number.
  EXPECT_EQ(printed_by([&] { EXPECT_TRUE(one->run_pass(kSplitFilter)); }),
            (Lines{"shared filters: 1 copy adds 6 KiB to the file, one filter for each "
                   "convolution so that each folds on its own; --skip-optimizations "
                   "+shared_const_split keeps one copy"}));
}

TEST(SharedFilterSplit, AFilterWithAScaleButNoZeroPointGetsPlainCopies) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 3});
  f.constant("W", floats({1, 2}, {1, 1, 1, 2}), {{"quant_scale", scale_of(0.5f)}});
  f.node("A", conv_reading("W")).node("B", conv_reading("W"));
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass(kSplitFilter));
  // The lone scale does not reach the copy, unlike the filter with scale, zero point and axis
  // above, which passed on all three.
  EXPECT_EQ(rec(*d, "W_copy1").keys(), (Names{"op", "output_shape", "datatype"}));
}

// A filter that another kind of node reads ends the pass: it and the filters
// met after it stay shared, those met before are split.
TEST(SharedFilterSplit, AFilterReadByANonConvEndsThePass) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 3});
  // The three filters have the same values and shape, so only their readers and their order can
  // explain why they are treated differently.
  for (const char* w : {"W1", "W2", "W3"}) f.constant(w, floats({1, 2}, {1, 1, 1, 2}));
  f.node("a1", conv_reading("W1")).node("b1", conv_reading("W1"));
  // Here a2 is a plain conv, so W2 is collected like W1; its second reader t2 is what stops the
  // pass.
  f.node("a2", conv_reading("W2")).node("t2", conv_reading("W2", {}, "transpose_conv"));
  f.node("a3", conv_reading("W3")).node("b3", conv_reading("W3"));
  // Filters only transposed convolutions share are never collected.
  f.constant("W4", floats({1, 2}, {1, 1, 1, 2}));
  f.node("t4", conv_reading("W4", {}, "transpose_conv"))
      .node("u4", conv_reading("W4", {}, "transpose_conv"));
  auto d = f.driver();
  // The result is still true, because W1 was split before the pass reached W2.
  EXPECT_TRUE(d->run_pass(kSplitFilter));
  EXPECT_EQ(rec(*d, "b1").ref("filter"), "W1_copy1");
  EXPECT_EQ(consumers(*d, "W2"), (Names{"a2", "t2"}));
  // W3 has two plain convs as readers, just as W1 had, and would have been split had the pass gone
  // on.
  EXPECT_EQ(consumers(*d, "W3"), (Names{"a3", "b3"}));
  EXPECT_EQ(consumers(*d, "W4"), (Names{"t4", "u4"}));
}

// A and B share filter W (per-channel scales [0.5, 0.25]) and int32 bias K
// (scales [0.25, 0.125]); A's input scale is 0.5, B's 0.25. B's copy of K
// is stored at B's own scale, 0.25 x [0.5, 0.25], so its values double to
// keep the real bias K stands for.
TEST(SharedBiasSplit, AQuantisedCopyIsStoredAtItsConvsScaleWithTheSameRealValues) {
  GraphFixture f;
  // Two inputs are needed because the convs share both constants: only different input scales can
  // make their bias scales differ.
  f.input("xa", {1, 4, 4, 2}).input("xb", {1, 4, 4, 2});
  f.constant("W", Tensor::from_vector<std::int8_t>({1, 2, 3, 4}, {1, 1, 2, 2}),
             {{"quant_scale", floats({0.5f, 0.25f}, {2})},
              {"zero_point", Tensor::zeros(DType::int64, {2})},
              {"quant_axis", std::int64_t{3}}});
  f.constant("K", Tensor::from_vector<std::int32_t>({10, -7}, {2}),
             {{"quant_scale", floats({0.25f, 0.125f}, {2})},
              {"zero_point", Tensor::zeros(DType::int64, {2})},
              {"quant_axis", std::int64_t{0}}});
  NodeAttributes a = conv_reading("W", "K");
  NodeAttributes b = conv_reading("W", "K");
  a.set("input", operand("xa"));
  b.set("input", operand("xb"));
  f.node("A", a).node("B", b);
  auto d = f.driver();
  // The input scales go onto the graph nodes after the driver is built and must be in place before
  // the bias pass runs, since the copy's scale is worked out from them.
  d->qz_nx_graph.node("xa").set("quant_scale", scale_of(0.5f));
  d->qz_nx_graph.node("xb").set("quant_scale", scale_of(0.25f));
  // Once this has run, B reads W_copy1 and no longer W, so the copy must have brought W's scales
  // along for B's bias scale to come out right.
  EXPECT_TRUE(d->run_pass(kSplitFilter));
  EXPECT_TRUE(d->run_pass(kSplitBias));
  EXPECT_EQ(rec(*d, "B").ref("filter"), "W_copy1");
  EXPECT_EQ(rec(*d, "B").ref("bias"), "K_copy1");
  const NodeAttributes& copy = rec(*d, "K_copy1");
  // Per channel, 0.25 x 0.5 = 0.125 and 0.25 x 0.25 = 0.0625.
  EXPECT_TRUE(copy.tensor("quant_scale").equal(floats({0.125f, 0.0625f}, {2})));
  EXPECT_TRUE(copy.tensor("zero_point").equal(Tensor::zeros(DType::int64, {2})));
  EXPECT_EQ(copy.integer("quant_axis"), 0);
  // The real values agree: 10 x 0.25 = 20 x 0.125 = 2.5, and -7 x 0.125 = -14 x 0.0625 = -0.875.
  EXPECT_TRUE(value(*d, "K_copy1").equal(Tensor::from_vector<std::int32_t>({20, -14}, {2})));
  // A keeps K as it was.
  EXPECT_TRUE(rec(*d, "K").tensor("quant_scale").equal(floats({0.25f, 0.125f}, {2})));
  EXPECT_TRUE(value(*d, "K").equal(Tensor::from_vector<std::int32_t>({10, -7}, {2})));
  expect_consistent(*d);
}

TEST(SharedBiasSplit, FloatBiasesAreCopiedAndConvsWithoutOneArePassedOver) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 3});
  f.constant("W", floats({1, 2}, {1, 1, 1, 2})).constant("W2", floats({1, 2}, {1, 1, 1, 2}));
  f.constant("K", floats({1.5f, -2}, {2}));
  // A and B read different filters, so the bias is split for being shared itself, whether or not
  // the filters are.
  f.node("A", conv_reading("W", "K")).node("B", conv_reading("W2", "K"));
  NodeAttributes no_bias = conv_reading("W");
  // C's bias key holds a number and names no node, so the pass must not take it for a reference; D
  // has no bias key at all.
  no_bias.set("bias", 0.0);
  f.node("C", no_bias).node("D", conv_reading("W"));
  auto d = f.driver(skipping({}));
  EXPECT_TRUE(d->run_pass(kSplitBias));
  EXPECT_EQ(rec(*d, "B").ref("bias"), "K_copy1");
  EXPECT_EQ(rec(*d, "K_copy1").keys(), (Names{"op", "output_shape", "datatype"}));
  EXPECT_TRUE(value(*d, "K_copy1").equal(value(*d, "K")));
  EXPECT_EQ(rec(*d, "C").number("bias"), 0.0);
  // The filter pass was not run: W stays shared by C and D.
  EXPECT_EQ(consumers(*d, "W"), (Names{"A", "C", "D"}));
}

TEST(SharedConstSplit, TheSkipKeySwitchesBothOff) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 3});
  f.constant("W", floats({1, 2}, {1, 1, 1, 2})).constant("K", floats({1, 2}, {2}));
  f.node("A", conv_reading("W", "K")).node("B", conv_reading("W", "K"));
  // One key governs both passes, and it is the key that the filter pass's message tells the user
  // about.
  auto d = f.driver(skipping({"shared_const_split"}));
  EXPECT_FALSE(d->run_pass(kSplitFilter));
  EXPECT_FALSE(d->run_pass(kSplitBias));
  EXPECT_EQ(consumers(*d, "W"), (Names{"A", "B"}));
}

// --- zero biases ------------------------------------------------------------

TEST(ZeroBias, EveryConvWithoutANamedBiasGetsZerosOfItsType) {
  const struct {
    const char* what;
    std::optional<Value> bias;          // none: no bias key
    std::optional<DType> datatype;      // none: no datatype key (IR graphs)
    // The type of the stored zeros, kept apart from datatype because the two differ for a
    // quantised conv: int8 on the record, int32 in the tensor.
    DType tensor_type;
    bool quantised;
  } cases[] = {
      {"float32, no bias key", std::nullopt, DType::float32, DType::float32, false},
      {"bias holding no value", Value(None{}), DType::float32, DType::float32, false},
      {"bias 0.0 as the IR importer writes", Value(0.0), DType::float32, DType::float32, false},
      {"float16", std::nullopt, DType::float16, DType::float16, false},
      {"no datatype: float32 like the IR weights", Value(0.0), std::nullopt, DType::float32, false},
      {"int8: int32 zeros at input x filter scale", std::nullopt, DType::int8, DType::int32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphFixture f;
    f.input("x", {1, 56, 56, 3});
    f.constant("w", floats(std::vector<float>(3 * 4), {1, 1, 3, 4}),
               {{"quant_scale", floats({0.5f, 0.25f, 1, 2}, {4})},
                {"zero_point", Tensor::zeros(DType::int64, {4})}});
    NodeAttributes conv = conv_reading("w");
    // Keeps the conv in step with its four-channel filter; the expected bias has one zero for each
    // of these channels.
    conv.set("output_shape", Ints{1, 56, 56, 4});
    if (c.bias) conv.set("bias", *c.bias);
    if (c.datatype) {
      conv.set("datatype", *c.datatype);
    } else {
      // The helper sets a datatype on every record, so the case without one has to take it away
      // again.
      conv.erase("datatype");
    }
    f.node("conv1", conv);
    auto d = f.driver();
    // Input and filter have scales in the float cases too, so the check on quant_scale below shows
    // that the conv's type decides whether the zeros get one.
    d->qz_nx_graph.node("x").set("quant_scale", scale_of(0.5f));
    EXPECT_TRUE(d->run_pass(kZeroBias));
    EXPECT_EQ(rec(*d, "conv1").ref("bias"), "conv1_zero_bias");
    const NodeAttributes& bias = rec(*d, "conv1_zero_bias");
    EXPECT_EQ(bias.op(), "constant");
    EXPECT_EQ(bias.ints("shape"), (Ints{4}));
    EXPECT_EQ(bias.output_shape(), (Ints{4}));
    // The bias record repeats the conv's own datatype, even where the tensor behind it is int32.
    EXPECT_EQ(bias.datatype(), c.datatype.value_or(DType::float32));
    EXPECT_TRUE(value(*d, "conv1_zero_bias").equal(Tensor::zeros(c.tensor_type, {4})));
    // The new constant comes third, after the input and the filter.
    EXPECT_EQ(producers(*d, "conv1"), (Names{"x", "w", "conv1_zero_bias"}));
    EXPECT_EQ(bias.has("quant_scale"), c.quantised);
    if (c.quantised) {
      // Input scale times filter scale, channel by channel: 0.5 x [0.5, 0.25, 1, 2] = [0.25,
      // 0.125, 0.5, 1].
      EXPECT_TRUE(bias.tensor("quant_scale").equal(floats({0.25f, 0.125f, 0.5f, 1}, {4})));
      // These zero points are int32, although the filter's own are int64.
      EXPECT_TRUE(bias.tensor("zero_point").equal(Tensor::zeros(DType::int32, {4})));
      EXPECT_EQ(bias.integer("quant_axis"), 0);
    }
    // A second run finds every conv with its bias.
    EXPECT_FALSE(d->run_pass(kZeroBias));
    expect_consistent(*d);
  }
}

// Zeros mean zero at any scale, so a filter without one needs none.
TEST(ZeroBias, AQuantisedConvWhoseFilterHasNoScaleGetsUnscaledZeros) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 2});
  f.constant("w", Tensor::zeros(DType::int8, {1, 1, 2, 2}));
  NodeAttributes conv = conv_reading("w");
  conv.set("datatype", DType::uint8);
  f.node("c", conv);
  auto d = f.driver();
  // The input does have a scale, so the filter's missing one is the only reason for the bias to go
  // without.
  d->qz_nx_graph.node("x").set("quant_scale", scale_of(0.5f));
  EXPECT_TRUE(d->run_pass(kZeroBias));
  EXPECT_FALSE(rec(*d, "c_zero_bias").has("quant_scale"));
  // The missing scale does not change the storage type: a uint8 conv still gets int32 zeros.
  EXPECT_TRUE(value(*d, "c_zero_bias").equal(Tensor::zeros(DType::int32, {2})));
}

TEST(ZeroBias, TransposedConvsToo_NamedBiasesAndOtherOpsNever_NamesNeverClash) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 2});
  f.constant("w", floats({1, 2, 3, 4}, {1, 1, 2, 2})).constant("b", floats({1, 2}, {2}));
  f.node("t", conv_reading("w", {}, "transpose_conv"));
  f.node("named", conv_reading("w", "b"));
  f.node("dense", op("dense", {{"input", operand("x")}, {"output_shape", Ints{1, 2}}}));
  // Takes the very name the pass would give to c's bias, so c has to end up with c_zero_bias_1.
  f.input("c_zero_bias", {1});
  f.node("c", conv_reading("w"));
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass(kZeroBias));
  EXPECT_EQ(rec(*d, "t").ref("bias"), "t_zero_bias");
  EXPECT_EQ(rec(*d, "named").ref("bias"), "b");
  EXPECT_FALSE(rec(*d, "dense").has("bias"));
  EXPECT_EQ(rec(*d, "c").ref("bias"), "c_zero_bias_1");
  // The input that held the name must not be wired in as a bias by mistake.
  EXPECT_EQ(consumers(*d, "c_zero_bias"), Names{});
  expect_consistent(*d);
}

// --- transposed-convolution rotation ----------------------------------------

TEST(TransposeConvRotation, TurnsEveryKernelPlaneHalfATurnOncePerFilter) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 1});
  // [3, 3, 1, 2]: plane o=0 holds 1..9, plane o=1 holds 10..90.
  std::vector<float> square;
  // The output axis is the last, so the two planes interleave in memory: 1, 10, 2, 20 and so on.
  for (int i = 1; i <= 9; ++i) {
    square.push_back(static_cast<float>(i));
    square.push_back(static_cast<float>(10 * i));
  }
  // Both t1 and t2 read this filter. Turning it once for each reader would bring it back to where
  // it began, so the check below fails if the pass counts readers instead of filters.
  f.constant("sq", floats(square, {3, 3, 1, 2}));
  // With unequal height and width, a turn differs visibly from a flip of one axis: rows 1 2 3 / 4
  // 5 6 become 6 5 4 / 3 2 1, where flipping only the rows would give 4 5 6 / 1 2 3.
  f.constant("wide", floats({1, 2, 3, 4, 5, 6}, {2, 3, 1, 1}));
  f.constant("plain", floats({1, 2, 3, 4}, {2, 2, 1, 1}));
  f.node("t1", conv_reading("sq", {}, "transpose_conv"));
  f.node("t2", conv_reading("sq", {}, "transpose_conv"));
  f.node("t3", conv_reading("wide", {}, "transpose_conv"));
  f.node("c", conv_reading("plain"));
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass(kRotate));
  std::vector<float> turned;
  // Counting down moves the weight at (row, column) to (2 - row, 2 - column), yet i still comes
  // before 10 * i: the planes turn but do not change places.
  for (int i = 9; i >= 1; --i) {
    turned.push_back(static_cast<float>(i));
    turned.push_back(static_cast<float>(10 * i));
  }
  EXPECT_TRUE(value(*d, "sq").equal(floats(turned, {3, 3, 1, 2}))) << value(*d, "sq").to_string();
  EXPECT_TRUE(value(*d, "wide").equal(floats({6, 5, 4, 3, 2, 1}, {2, 3, 1, 1})));
  EXPECT_TRUE(value(*d, "plain").equal(floats({1, 2, 3, 4}, {2, 2, 1, 1})));
}

TEST(TransposeConvRotation, QuantisedFiltersTurnAndKeepTheirScales) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 1});
  // With a height of 1 the half turn just reverses the width.
  f.constant("q", Tensor::from_vector<std::int8_t>({1, 2, 3, 4}, {1, 4, 1, 1}),
             {{"quant_scale", scale_of(0.5f)}, {"zero_point", zero_of(0)}});
  f.node("t", conv_reading("q", {}, "transpose_conv"));
  auto d = f.driver();
  // Held by value, so that any change the pass makes to the stored record shows up in the
  // comparison at the end.
  const NodeAttributes before = rec(*d, "q");
  EXPECT_TRUE(d->run_pass(kRotate));
  EXPECT_TRUE(value(*d, "q").equal(Tensor::from_vector<std::int8_t>({4, 3, 2, 1}, {1, 4, 1, 1})));
  EXPECT_TRUE(rec(*d, "q") == before);
}

TEST(TransposeConvRotation, TheSkipKeyLeavesFiltersAsStored) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 1});
  f.constant("w", floats({1, 2}, {1, 2, 1, 1}));
  f.node("t", conv_reading("w", {}, "transpose_conv"));
  // The skip key is a name of its own and not the name of the pass.
  auto d = f.driver(skipping({"transpose_conv_rotate"}));
  EXPECT_FALSE(d->run_pass(kRotate));
  EXPECT_TRUE(value(*d, "w").equal(floats({1, 2}, {1, 2, 1, 1})));
}

// --- panel shuffling --------------------------------------------------------

std::unique_ptr<BryndalOptimizer> panel_driver(const std::string& target, Shape filter,
                                               const char* consumer_kind = "conv") {
  GraphFixture f;
  // The input's channels follow the filter's third axis; a filter with fewer axes falls back to 1.
  f.input("x", {1, 4, 4, filter.size() > 2 ? filter[2] : 1});
  const std::int64_t count = shape_size(filter);
  // Each weight's value is its row-major position before the pass, so a shuffled tensor shows
  // directly where every weight came from.
  std::vector<float> values;
  for (std::int64_t i = 0; i < count; ++i) values.push_back(static_cast<float>(i));
  f.constant("w", floats(values, filter));
  f.node("c", conv_reading("w", {}, consumer_kind));
  OptimizerOptions options;
  options.panel_shuffle = target;
  return f.driver(options);
}

TEST(PanelShuffle, TheWidestTargetWidthThatDividesTheOutputChannels) {
  // No panel means that the pass must decline. For armv7, 12 channels are not a multiple of 8 and
  // fall to 4, while 8 channels take 8. Targets are matched as written: "AVX2" and "on" get 4 for
  // 32 channels, although 16 would divide them, where "avx2" gets 16 for 48.
  const struct {
    const char* target;
    Shape filter;
    std::optional<std::int64_t> panel;
  } cases[] = {
      {"avx2", {3, 3, 16, 48}, 16},  {"armv7", {1, 1, 8, 12}, 4}, {"armv8", {3, 3, 8, 64}, 16},
      {"AVX2", {1, 1, 2, 32}, 4},    {"on", {1, 1, 2, 32}, 4},    {"avx2", {1, 1, 2, 6}, {}},
      {"armv8", {1, 1, 2, 1}, {}},   {"armv7", {1, 1, 2, 8}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + shape_to_string(c.filter));
    auto d = panel_driver(c.target, c.filter);
    const Tensor before = value(*d, "w");
    EXPECT_EQ(d->run_pass(kPanel), c.panel.has_value());
    EXPECT_EQ(rec(*d, "w").has("panel"), c.panel.has_value());
    if (c.panel) {
      EXPECT_EQ(rec(*d, "w").integer("panel"), *c.panel);
    }
    // Shuffling changes only the order of the weights; the shape stays that of the filter, so the
    // panel attribute is what tells the two layouts apart.
    EXPECT_EQ(value(*d, "w").shape(), c.filter);
    // One panel as wide as the filter keeps the order.
    if (!c.panel || *c.panel == c.filter[3]) {
      EXPECT_TRUE(value(*d, "w").equal(before));
    }
  }
}

// Rows a0..a7 (input channel 0) and b0..b7 (input channel 1), panels of 4.
TEST(PanelShuffle, StoresPanelAfterPanel) {
  auto d = panel_driver("neon", {1, 1, 2, 8});
  EXPECT_TRUE(d->run_pass(kPanel));
  // Row a is 0..7 and row b is 8..15. The first panel holds channels 0 to 3 of both rows, the
  // second channels 4 to 7. Weight (i, o) lands at (o / 4) * 8 + i * 4 + o % 4: weight 9, with i =
  // 1 and o = 1, goes to position 5.
  const std::vector<float> panels{0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};
  EXPECT_TRUE(value(*d, "w").equal(floats(panels, {1, 1, 2, 8}))) << value(*d, "w").to_string();
}

TEST(PanelShuffle, OnlyFiltersWhoseFirstReaderIsAConv) {
  auto transposed = panel_driver("avx2", {1, 1, 2, 8}, "transpose_conv");
  EXPECT_FALSE(transposed->run_pass(kPanel));
  GraphFixture f;
  f.input("x", {1, 4, 4, 2});
  f.constant("w", floats(std::vector<float>(16), {1, 1, 2, 8}));
  // A conv is this constant's first reader as well, but reads it as a bias, which must not earn it
  // a panel.
  f.constant("b", floats(std::vector<float>(8), {8}));
  // Added before the conv, so that neg is the first reader of w; the conv that follows does not
  // make up for it.
  f.node("n", op("neg", {{"x", operand("w")}}));
  f.node("c", conv_reading("w", "b"));
  f.constant("lonely", floats(std::vector<float>(16), {1, 1, 2, 8}));
  OptimizerOptions options;
  options.panel_shuffle = "avx2";
  auto d = f.driver(options);
  EXPECT_FALSE(d->run_pass(kPanel));
  for (const char* name : {"w", "b", "lonely"}) EXPECT_FALSE(rec(*d, name).has("panel")) << name;
  // An empty target means that no shuffling was asked for, even for a filter that "neon" would
  // split.
  auto not_requested = panel_driver("", {1, 1, 2, 8});
  EXPECT_FALSE(not_requested->run_pass(kPanel));
}

TEST(PanelShuffle, AFilterOfThreeAxesIsReportedAndLeft) {
  auto d = panel_driver("avx2", {3, 3, 16});
  // Capturing starts once the driver is built, so only what the pass itself prints is compared.
  test::StdoutCapture capture;
  EXPECT_FALSE(d->run_pass(kPanel));
  // The layer is printed with its keys in the order conv_reading sets them, so reordering or
  // adding keys there changes this text.
  EXPECT_EQ(capture.take(),
            "Cannot panel optimize constant w for layer {op: conv, input: x, filter: w, groups: 1, "
            "datatype: float32, output_shape: [1, 4, 4, 2]} which has shape [3, 3, 16]\n");
  EXPECT_FALSE(rec(*d, "w").has("panel"));
}

}  // namespace
}  // namespace bryndal::conv_passes_test::constants_test
