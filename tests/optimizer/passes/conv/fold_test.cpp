// Folds into a convolution: multiplication, bias addition, batch
// normalisation and activation. Each fold is checked by its numbers: the
// folded conv's output equals the unfolded graph's, computed from the
// constants before the pass.

#include "conv_fixtures.h"

namespace bryndal::conv_passes_test::fold_test {
namespace {

// run_pass takes a pass by its name, so a test can run one fold alone and look at the graph before
// another pass touches it.
constexpr const char* kMul = "conv_mul_fold_optimization";
constexpr const char* kAdd = "conv_add_bias_optimization";
constexpr const char* kBatchNorm = "conv_batchnorm_folding_optimization";
constexpr const char* kActivation = "conv_activation_folding_optimization";

// One input value per channel of the three-channel convs below. Signs and sizes differ, so a fold
// that mixes up channels gives a different output.
const Values kPixel{1.5, -2.0, 0.75};

// The three biases differ and one is negative: a factor or addend applied to the wrong channel
// changes a result. The filter is left to the spec's default here.
ConvSpec biased_conv() {
  ConvSpec spec;
  spec.in = 3;
  spec.out = 3;
  spec.bias = {1.0f, -2.0f, 0.5f};
  return spec;
}

// With three groups on three channels each output reads a single input, so the filter needs just
// three weights. The biases stay those of biased_conv.
ConvSpec depthwise_conv() {
  ConvSpec spec = biased_conv();
  spec.groups = 3;
  spec.filter = {2.0f, -1.0f, 0.5f};
  return spec;
}

// x -> conv c -> `op` n (c and the constant k, on the side asked) -> neg r.
GraphFixture conv_then(const ConvSpec& spec, const std::string& binary, Tensor k,
                       bool constant_first = false) {
  // The node names x, c, k, n and r are fixed, since conv_before and expect_folded_away look nodes
  // up by them.
  GraphFixture f;
  f.input("x", {1, 1, 1, spec.in});
  add_conv(f, "c", "x", spec);
  f.constant("k", std::move(k));
  // Multiplication and addition commute, so a fold has to find the constant under either operand
  // key. The flag swaps the two operands and nothing else.
  const auto first = operand(constant_first ? "k" : "c");
  const auto second = operand(constant_first ? "c" : "k");
  f.node("n", op(binary, {{"x", first}, {"y", second}, {"output_shape", Ints{1, 1, 1, spec.out}}}));
  // The reader r keeps n from being the model output. The conv then keeps its own name after a
  // fold, and r's operand shows whether the readers of n were redirected.
  f.node("r", op("neg", {{"x", operand("n")}, {"output_shape", Ints{1, 1, 1, spec.out}}}));
  f.output("r");
  return f;
}

// Call this before run_pass: it reads c_w and c_b from the driver, and the folds rewrite those
// tensors. Called afterwards, it would return the folded result and the comparison would prove
// nothing.
Values conv_before(const BryndalOptimizer& d, const ConvSpec& spec) {
  return conv_pixel(kPixel, value(d, "c_w"), value(d, "c_b"), spec.groups);
}

// Checks the graph side of a fold on a conv_then fixture: `absorbed` and k have left the graph,
// and r is the single reader of c both by operand and by edge. It holds only where nothing else
// reads k or c and r is the output.
void expect_folded_away(const BryndalOptimizer& d, const std::string& absorbed) {
  EXPECT_FALSE(has(d, absorbed));
  EXPECT_FALSE(has(d, "k"));
  EXPECT_TRUE(d.tensor_dict.count("k")) << "a removed constant keeps its value";
  EXPECT_EQ(rec(d, "r").ref("x"), "c");
  EXPECT_EQ(consumers(d, "c"), (Names{"r"}));
  expect_consistent(d);
}

TEST(ConvMulFold, ScalesFilterAndBiasPerChannelOnEitherSide) {
  // The factor -0.5 covers a sign change. With biases 1, -2 and 0.5 the folded biases are 2, 1 and
  // 1.5.
  const Tensor k = floats({2.0f, -0.5f, 3.0f}, {3});
  for (const ConvSpec& spec : {biased_conv(), depthwise_conv()}) {
    for (const bool constant_first : {false, true}) {
      SCOPED_TRACE(std::string(spec.groups == 1 ? "ordinary" : "depthwise") +
                   (constant_first ? ", constant as x" : ", constant as y"));
      // A new driver for each combination, because the pass changes the graph and its tensors.
      auto d = conv_then(spec, "mul", k, constant_first).driver();
      Values expected = conv_before(*d, spec);
      // The factor applies to the finished output, bias included. Channel 1 becomes (conv(x) - 2)
      // x -0.5, which is -0.5 x conv(x) + 1.
      for (std::size_t o = 0; o < expected.size(); ++o) expected[o] *= k.as_doubles()[o];
      EXPECT_TRUE(d->run_pass(kMul));
      // The bias is scaled too: (conv(x) + b) x k = conv_k(x) + b x k.
      expect_close(conv_output(*d, "c", kPixel), expected, "folded output");
      // Scaling has to leave the element type and the shape alone, since the conv's record and its
      // groups still describe the filter as it was.
      EXPECT_EQ(value(*d, "c_w").dtype(), DType::float32);
      EXPECT_EQ(value(*d, "c_w").shape(), filter_shape(spec));
      expect_folded_away(*d, "n");
    }
  }
}

// A multiplier shared by two folded multiplications stays for the second.
TEST(ConvMulFold, SharedMultiplierFoldsIntoBothAndStays) {
  // Both convs start from equal filters and biases but have their own constants, so one fold can't
  // disturb the other. The multiplier k is the y operand of m1 and the x operand of m2.
  GraphFixture f;
  f.input("x", {1, 1, 1, 3});
  add_conv(f, "c1", "x", biased_conv());
  add_conv(f, "c2", "x", biased_conv());
  f.constant("k", floats({2, 3, 4}, {3}));
  f.node("m1", op("mul", {{"x", operand("c1")}, {"y", operand("k")}}));
  f.node("m2", op("mul", {{"x", operand("k")}, {"y", operand("c2")}}));
  f.node("s", op("add", {{"x", operand("m1")}, {"y", operand("m2")}}));
  auto d = f.driver();
  // One run of the pass handles both multiplications.
  EXPECT_TRUE(d->run_pass(kMul));
  EXPECT_FALSE(has(*d, "m1") || has(*d, "m2"));
  EXPECT_TRUE(has(*d, "k"));
  // The sum keeps its operand order: x now reads the first conv and y the second.
  EXPECT_EQ(rec(*d, "s").ref("x"), "c1");
  EXPECT_EQ(rec(*d, "s").ref("y"), "c2");
  // Biases 1, -2 and 0.5 times 2, 3 and 4 give 2, -6 and 2. The second fold thus still used the
  // unchanged values of k.
  EXPECT_TRUE(value(*d, "c2_b").equal(floats({2, -6, 2}, {3})));
}

// Each change to the conv -> mul(k) (or add(k)) fixture would make a fold
// give another result, or change a constant or output another node reads.
enum class Change {
  int8_conv,
  fused_relu,
  two_consumers,
  shared_filter,
  shared_bias,
  conv_is_output,
  wrong_length,
  one_value,
  quantised_constant,
  not_constant,
};

// Builds conv c -> `binary` n -> neg r with exactly one thing changed, so a refusal can be put
// down to that change. The changes to the conv and to k's values must come before the nodes are
// added; the extra readers and the extra output come after.
GraphFixture build_refusal(Change change, const std::string& binary) {
  ConvSpec spec = biased_conv();
  Tensor k = floats({2.0f, -0.5f, 3.0f}, {3});
  // These changes alter the spec or the constant before the graph exists. Two values can't cover
  // three channels, while one value could be broadcast, which is why the two are separate cases.
  if (change == Change::int8_conv) spec.datatype = DType::int8;
  if (change == Change::fused_relu) spec.activation = "relu";
  if (change == Change::wrong_length) k = floats({2.0f, 3.0f}, {2});
  if (change == Change::one_value) k = floats({2.0f}, {1});
  GraphFixture f;
  f.input("x", {1, 1, 1, 3});
  add_conv(f, "c", "x", spec);
  if (change == Change::quantised_constant) {
    // At scale 0.5 and zero point 0 the stored 2, 3 and 4 stand for 1, 1.5 and 2. Folding the
    // stored numbers as they are would scale or shift by the wrong amounts.
    f.constant("k", Tensor::from_vector<std::int8_t>({2, 3, 4}, {3}),
               {{"quant_scale", passes_test::scale_of(0.5f)}, {"zero_point", passes_test::zero_of(0)}});
  } else if (change == Change::not_constant) {
    // As a graph input k has a fitting shape but no value while the optimizer runs, so there is
    // nothing to fold.
    f.input("k", {3});
  } else {
    f.constant("k", k);
  }
  f.node("n", op(binary, {{"x", operand("c")}, {"y", operand("k")}}));
  f.node("r", op("neg", {{"x", operand("n")}}));
  f.output("r");
  // The extra node reads the conv, its filter or its bias. A fold would change what that node
  // receives, although its own operand stays the same.
  if (change == Change::two_consumers) f.node("other", op("neg", {{"x", operand("c")}}));
  if (change == Change::shared_filter) f.node("other", op("neg", {{"x", operand("c_w")}}));
  if (change == Change::shared_bias) f.node("other", op("neg", {{"x", operand("c_b")}}));
  // The conv becomes a model output beside r, so its unscaled values are themselves a result that
  // has to survive.
  if (change == Change::conv_is_output) f.output("c");
  return f;
}

// The two verdicts differ where the folds write different tensors: a multiplication rewrites
// filter and bias, an addition the bias alone. A filter with another reader therefore stops the
// first and not the second.
const struct {
  const char* what;
  Change change;
  bool mul_refuses;
  bool add_refuses;
} kRefusals[] = {
    {"int8 conv", Change::int8_conv, true, true},
    // relu(y) x k differs from relu(y x k) for k < 0; relu(y) + k from relu(y + k).
    {"fused relu", Change::fused_relu, true, true},
    {"conv with two consumers", Change::two_consumers, true, true},
    {"filter read by another node", Change::shared_filter, true, false},
    {"bias read by another node", Change::shared_bias, true, true},
    {"conv is a model output", Change::conv_is_output, true, true},
    {"two values for three channels", Change::wrong_length, true, true},
    // A single multiplier is refused (not a vector of C values); a single
    // addend adds to every channel.
    {"one value", Change::one_value, true, false},
    {"quantised constant", Change::quantised_constant, true, true},
    {"operand that is no constant", Change::not_constant, true, true},
};

// Runs each row once per operation. Rows that do fold are checked here for the return value and a
// consistent graph; their numbers are the business of the tests for the single folds.
TEST(ConvMulAndAddFold, MustNotFireTable) {
  for (const auto& c : kRefusals) {
    for (const char* binary : {"mul", "add"}) {
      const bool refuses = std::string(binary) == "mul" ? c.mul_refuses : c.add_refuses;
      auto d = build_refusal(c.change, binary).driver();
      // Node names and bias are read before the pass, to be compared after a refusal.
      const Names before = d->qz_nx_graph.node_names();
      const Tensor bias = value(*d, "c_b");
      // run_pass returns whether the pass changed something, so a refusal has to return false.
      EXPECT_EQ(d->run_pass(std::string(binary) == "mul" ? kMul : kAdd), !refuses)
          << c.what << " (" << binary << ")";
      // A refusal must leave no half-done work: same nodes in the same order and the same bias
      // values.
      if (refuses) {
        EXPECT_EQ(d->qz_nx_graph.node_names(), before) << c.what << " (" << binary << ")";
        EXPECT_TRUE(value(*d, "c_b").equal(bias)) << c.what << " (" << binary << ")";
      }
      expect_consistent(*d);
    }
  }
}

// The `added` column spells out by hand what broadcasting the addend gives per channel: a single 2
// becomes 2, 2, 2. The expected output thus doesn't rely on the pass's own broadcasting.
TEST(ConvAddFold, AddsPerChannelSingleAndBroadcastAddendsOnEitherSide) {
  const struct {
    const char* what;
    Tensor k;
    Values added;
  } cases[] = {
      {"three values", floats({0.5f, 1.0f, -4.0f}, {3}), {0.5, 1.0, -4.0}},
      {"one value", floats({2.0f}, {1}), {2, 2, 2}},
      {"a scalar", Tensor::scalar<float>(-1.0f), {-1, -1, -1}},
      {"[1, 1, 1, C]", floats({1.0f, 2.0f, 3.0f}, {1, 1, 1, 3}), {1, 2, 3}},
  };
  for (const auto& c : cases) {
    for (const bool constant_first : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (constant_first ? ", constant as x" : ""));
      auto d = conv_then(biased_conv(), "add", c.k, constant_first).driver();
      // Taken before the pass, which writes the sums into c_b. For the first row the biases 1, -2
      // and 0.5 become 1.5, -1 and -3.5.
      Values expected = conv_before(*d, biased_conv());
      for (std::size_t o = 0; o < expected.size(); ++o) expected[o] += c.added[o];
      EXPECT_TRUE(d->run_pass(kAdd));
      expect_close(conv_output(*d, "c", kPixel), expected, "folded output");
      // The bias keeps its record's shape and its element type.
      EXPECT_EQ(value(*d, "c_b").shape(), (Shape{3}));
      // The shape matters most for the [1, 1, 1, C] addend: plain broadcasting against three
      // biases would give a result of four axes, which the bias record doesn't describe.
      EXPECT_EQ(value(*d, "c_b").dtype(), DType::float32);
      // The pair reads from old to new: the value once found under n is now found under c.
      EXPECT_EQ(d->relabeled_names, (std::vector<std::pair<std::string, std::string>>{{"n", "c"}}));
      expect_folded_away(*d, "n");
    }
  }
}

// The addend has shape [1, 2, 1, 3]: the first row of the image gets 1, 2, 3 and the second 4, 5,
// 6. A bias holds one value per channel for all positions and can't express that.
TEST(ConvAddFold, RefusesAnAddendThatVariesOverPositions) {
  auto d = conv_then(biased_conv(), "add", floats({1, 2, 3, 4, 5, 6}, {1, 2, 1, 3})).driver();
  EXPECT_FALSE(d->run_pass(kAdd));
  EXPECT_TRUE(has(*d, "n"));
}

// The operands of n are z and k, so c has no reader until the edge is added by hand. That edge
// makes n look like the conv's single consumer, and the pass then finds no operand of n that names
// c.
TEST(ConvAddFold, AnAdditionThatDoesNotNameTheConvIsAValueError) {
  GraphFixture f;
  f.input("x", {1, 1, 1, 3}).input("z", {1, 1, 1, 3});
  add_conv(f, "c", "x", biased_conv());
  f.constant("k", floats({1, 2, 3}, {3}));
  f.node("n", op("add", {{"x", operand("z")}, {"y", operand("k")}}));
  auto d = f.driver();
  d->qz_nx_graph.add_edge("c", "n");  // edges and operand keys disagree
  try {
    // The call is expected to throw; the line after it is reached only if it returns. The message
    // has to name both nodes.
    d->run_pass(kAdd);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_EQ(std::string(error.what()), "Node c does not exist as an input to the add node n");
  }
}

// conv -> mul -> add, both folded by their passes in sequence order: the
// addition follows the conv once the multiplication is folded.
TEST(ConvMulAndAddFold, ChainFoldsIntoOneConvThatTakesTheOutputName) {
  GraphFixture f;
  f.input("x", {1, 1, 1, 3});
  add_conv(f, "c", "x", biased_conv());
  // Three distinct factors and three distinct addends. The final biases are 1 x 2 + 0.25 = 2.25,
  // -2 x -1 + 1 = 3 and 0.5 x 0.5 - 3 = -2.75.
  f.constant("k", floats({2, -1, 0.5f}, {3})).constant("a", floats({0.25f, 1, -3}, {3}));
  f.node("m", op("mul", {{"x", operand("c")}, {"y", operand("k")}, {"output_shape", Ints{1, 1, 1, 3}}}));
  // The addition reads the product as y and its constant as x, so the first fold has to redirect
  // the y operand and the second has to look for the conv there.
  f.node("s", op("add", {{"x", operand("a")}, {"y", operand("m")}, {"output_shape", Ints{1, 1, 1, 3}}}));
  f.output("s");
  auto d = f.driver();
  Values expected = conv_before(*d, biased_conv());
  const Values k{2, -1, 0.5}, a{0.25, 1, -3};
  // The order counts: the product comes first and the addend is not scaled. Adding first would
  // give (y + a) x k.
  for (std::size_t o = 0; o < 3; ++o) expected[o] = expected[o] * k[o] + a[o];
  EXPECT_TRUE(d->run_pass(kMul));
  EXPECT_FALSE(has(*d, "m"));
  // After the first pass the addition reads the conv directly. Without this step the second pass
  // would have no conv -> add pair to match.
  EXPECT_EQ(rec(*d, "s").ref("y"), "c");
  EXPECT_TRUE(d->run_pass(kAdd));
  // s is the model output and its name has to survive, so the conv moves to that name and c
  // disappears. The constants k and a are gone as well.
  EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "c_w", "c_b", "s"}));
  EXPECT_EQ(rec(*d, "s").op(), "conv");
  expect_close(conv_output(*d, "s", kPixel), expected, "conv, mul and add in one");
  expect_consistent(*d);
}

// --- batch normalisation ----------------------------------------------------

struct NormConstants {
  std::vector<float> mean, variance, scale, offset;
  float epsilon;
};

// With norm_is_output the normalisation b is the model output and a fold has to keep that name.
// Otherwise a relu r reads b, and the conv keeps the name c after a fold.
GraphFixture conv_then_norm(const ConvSpec& spec, const NormConstants& n, bool norm_is_output) {
  GraphFixture f;
  f.input("x", {1, 1, 1, spec.in});
  add_conv(f, "c", "x", spec);
  const Shape channels{spec.out};
  f.constant("mean", floats(n.mean, channels)).constant("var", floats(n.variance, channels));
  f.constant("scale", floats(n.scale, channels)).constant("offset", floats(n.offset, channels));
  // Epsilon is a constant node like the others, a tensor of one element, so a fold has to read it
  // and drop it from the graph too.
  f.constant("eps", floats({n.epsilon}, {1}));
  f.node("b", op("batch_normalization", {{"input", operand("c")}, {"mean", operand("mean")},
                                         {"variance", operand("var")}, {"scale", operand("scale")},
                                         {"offset", operand("offset")}, {"epsilon", operand("eps")},
                                         {"output_shape", Ints{1, 1, 1, spec.out}}}));
  if (norm_is_output) {
    f.output("b");
  } else {
    f.node("r", op("relu", {{"x", operand("b")}, {"output_shape", Ints{1, 1, 1, spec.out}}}));
    f.output("r");
  }
  return f;
}

// The reference formula, applied to finished conv outputs. Multiplied out it is y x factor +
// delta, with factor = scale / sqrt(variance + epsilon) and delta = offset - mean x factor, which
// is why a conv can absorb it.
Values normalised(const Values& y, const NormConstants& n) {
  Values out(y.size());
  for (std::size_t o = 0; o < y.size(); ++o)
    out[o] = n.scale[o] * (y[o] - n.mean[o]) / std::sqrt(n.variance[o] + n.epsilon) + n.offset[o];
  return out;
}

// Variance 3, epsilon 1, scale 4, mean 1, offset 3: std 2, factor 2 and
// delta 1. The conv's own bias 0.25 is normalised too: 0.25 x 2 + 1.
TEST(ConvBatchNormFold, WorkedExampleDoublesTheFilterAndTheBiasAndAddsOne) {
  ConvSpec spec;
  spec.in = 1;
  spec.out = 1;
  spec.filter = {1.5f};
  spec.bias = {0.25f};
  auto d = conv_then_norm(spec, {{1}, {3}, {4}, {3}, 1}, false).driver();
  EXPECT_TRUE(d->run_pass(kBatchNorm));
  // Exact equality is possible because the numbers have no rounding: sqrt(3 + 1) is 2, the filter
  // 1.5 x 2 is 3, and the bias 0.25 x 2 + 1 is 1.5.
  EXPECT_TRUE(value(*d, "c_w").equal(floats({3.0f}, {1, 1, 1, 1})));
  EXPECT_TRUE(value(*d, "c_b").equal(floats({1.5f}, {1})));
  EXPECT_EQ(rec(*d, "r").ref("x"), "c");
  // The constants leave the graph but keep their entries in tensor_dict. The node b is an
  // operation without a stored value, hence the exception.
  for (const char* gone : {"b", "mean", "var", "scale", "offset", "eps"}) {
    EXPECT_FALSE(has(*d, gone)) << gone;
    if (std::string(gone) != "b") {
      EXPECT_TRUE(d->tensor_dict.count(gone)) << gone;
    }
  }
  EXPECT_EQ(d->relabeled_names, (std::vector<std::pair<std::string, std::string>>{{"b", "c"}}));
  expect_consistent(*d);
}

TEST(ConvBatchNormFold, FoldedOutputEqualsTheNormalisedOutput) {
  // Epsilon is small but not zero, and scale, mean and offset include negative values. In channel
  // 1 the factor is about -0.25 and the delta about 0.75, so the bias -2 becomes about 1.25.
  const NormConstants n{{0.5f, -1, 2}, {0.25f, 4, 1.5f}, {2, -0.5f, 1}, {0, 1, -2}, 1e-3f};
  for (const ConvSpec& spec : {biased_conv(), depthwise_conv()}) {
    SCOPED_TRACE(spec.groups == 1 ? "ordinary" : "depthwise");
    auto d = conv_then_norm(spec, n, true).driver();
    // Computed from the constants as they are before the pass overwrites filter and bias.
    const Values expected = normalised(conv_before(*d, spec), n);
    EXPECT_TRUE(d->run_pass(kBatchNorm));
    // The batch normalisation was the output: the conv carries its name.
    EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "c_w", "c_b", "b"}));
    EXPECT_EQ(rec(*d, "b").op(), "conv");
    // The conv is looked up under b, its new name. The comparison is approximate, as the square
    // roots here don't come out even.
    expect_close(conv_output(*d, "b", kPixel), expected, "normalised");
    EXPECT_EQ(value(*d, "c_w").dtype(), DType::float32);
    expect_consistent(*d);
  }
}

TEST(ConvBatchNormFold, MustNotFireTable) {
  // With these constants the normalisation is 2 x y + 1, so it is no identity that could be
  // dropped without effect.
  const NormConstants n{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}, 0};
  // The lambdas capture nothing and so convert to plain function pointers. Each changes one
  // property of an otherwise foldable conv.
  const struct {
    const char* what;
    void (*change)(ConvSpec&);
  } cases[] = {
      {"output height differs from width", [](ConvSpec& s) { s.output_shape = {1, 2, 1, 3}; }},
      {"fused relu runs before the normalisation", [](ConvSpec& s) { s.activation = "relu6"; }},
      {"integer filter", [](ConvSpec& s) { s.datatype = DType::int8; }},
  };
  for (const auto& c : cases) {
    ConvSpec spec = biased_conv();
    c.change(spec);
    GraphFixture f = conv_then_norm(spec, n, false);
    auto d = f.driver();
    // The datatype on the record is not enough for this case: the filter tensor itself is replaced
    // by int8 zeros of the same shape, after the driver exists and before the pass runs.
    if (spec.datatype == DType::int8)
      d->tensor_dict.insert_or_assign("c_w", Tensor::zeros(DType::int8, filter_shape(spec)));
    EXPECT_FALSE(d->run_pass(kBatchNorm)) << c.what;
    EXPECT_TRUE(has(*d, "b")) << c.what;
  }
  // The conv is an output, or reads into a second node besides the norm.
  for (const bool second_reader : {false, true}) {
    // In both rounds the conv's own values are needed elsewhere, by another node or as a model
    // result. After a fold they would arrive there normalised.
    GraphFixture f = conv_then_norm(biased_conv(), n, false);
    if (second_reader) {
      f.node("other", op("neg", {{"x", operand("c")}}));
    } else {
      f.output("c");
    }
    auto d = f.driver();
    EXPECT_FALSE(d->run_pass(kBatchNorm)) << (second_reader ? "two readers" : "conv output");
  }
}

TEST(ConvBatchNormFold, AConstantSharedWithAnotherNormStays) {
  const NormConstants n{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}, 0};
  GraphFixture f = conv_then_norm(biased_conv(), n, false);
  f.input("z", {1, 1, 1, 3});
  // The second normalisation reads the input z, not a conv, so it can't be folded and goes on
  // needing the five constants.
  f.node("b2", op("batch_normalization", {{"input", operand("z")}, {"mean", operand("mean")},
                                          {"variance", operand("var")}, {"scale", operand("scale")},
                                          {"offset", operand("offset")}, {"epsilon", operand("eps")}}));
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass(kBatchNorm));
  EXPECT_FALSE(has(*d, "b"));
  for (const char* kept : {"mean", "var", "scale", "offset", "eps"}) {
    EXPECT_TRUE(has(*d, kept)) << kept;
    // The nodes stay, but their edges to the folded b must be gone, leaving b2 as the single
    // reader.
    EXPECT_EQ(consumers(*d, kept), (Names{"b2"})) << kept;
  }
  expect_consistent(*d);
}

// --- activations -----------------------------------------------------------

TEST(ConvActivationFold, FoldsTheFourActivationsUnlessQuantisedTanhOrSigmoid) {
  const struct {
    const char* activation;
    std::optional<DType> datatype;  // none: the conv records no datatype
    const char* existing;           // the conv's own activation
    bool folds;
  } cases[] = {
      {"relu", DType::float32, "linear", true},   {"relu6", DType::float32, "linear", true},
      {"tanh", DType::float32, "linear", true},   {"sigmoid", std::nullopt, "linear", true},
      {"relu", DType::int8, "linear", true},      {"relu6", DType::uint8, "linear", true},
      {"tanh", DType::int8, "linear", false},     {"sigmoid", DType::uint8, "linear", false},
      {"relu6", DType::float32, "relu", false},   {"leaky_relu", DType::float32, "linear", false},
      {"softmax", DType::float32, "linear", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.activation) + " after " + c.existing);
    GraphFixture f;
    f.input("x", {1, 1, 1, 3});
    ConvSpec spec = biased_conv();
    spec.activation = c.existing;
    add_conv(f, "c", "x", spec);
    f.node("a", op(c.activation, {{"x", operand("c")}, {"output_shape", Ints{1, 1, 1, 3}}}));
    // The pool reads the activation through `input` and not `x`, so redirecting the reader has to
    // work for a different operand key.
    f.node("p", op("max_pool", {{"input", operand("a")}, {"output_shape", Ints{1, 1, 1, 3}}}));
    f.output("p");
    auto d = f.driver();
    // Set on the finished graph, so the table's datatype replaces whatever the fixture wrote.
    // Erasing the key tests an absent datatype, which is not the same as a float32 one.
    if (c.datatype) {
      d->qz_nx_graph.node("c").set("datatype", *c.datatype);
    } else {
      d->qz_nx_graph.node("c").erase("datatype");
    }
    EXPECT_EQ(d->run_pass(kActivation), c.folds);
    EXPECT_EQ(has(*d, "a"), !c.folds);
    if (c.folds) {
      EXPECT_EQ(rec(*d, "c").text("activation"), c.activation);
      EXPECT_EQ(rec(*d, "p").ref("input"), "c");
      EXPECT_EQ(d->relabeled_names, (std::vector<std::pair<std::string, std::string>>{{"a", "c"}}));
    } else {
      // A refusal must not have touched the conv's own activation.
      EXPECT_EQ(rec(*d, "c").text("activation"), c.existing);
    }
    expect_consistent(*d);
  }
}

// Here r is both a model output and the operand of z. The conv takes over the name r, so z needs
// no new operand.
TEST(ConvActivationFold, AnOutputActivationGivesTheConvItsNameAndQuantisation) {
  GraphFixture f;
  f.input("x", {1, 1, 1, 3});
  add_conv(f, "c", "x", biased_conv());
  f.node("r", op("relu", {{"x", operand("c")}, {"output_shape", Ints{1, 1, 1, 3}}}));
  f.node("z", op("relu6", {{"x", operand("r")}}));
  f.output("r").output("z");
  auto d = f.driver();
  // This reference is used only up to the pass, which moves the conv's record to another name.
  NodeAttributes& conv = d->qz_nx_graph.node("c");
  conv.set("datatype", DType::int8);
  // The conv's range [0, 63.75] reaches the relu's top, 63.5, in finer steps.
  QuantParams{passes_test::scale_of(0.25f), passes_test::zero_of(-128), 0}.write(conv);
  // At scale 0.5 and zero point 0 the largest int8 value 127 stands for 63.5, the top named above.
  QuantParams{passes_test::scale_of(0.5f), passes_test::zero_of(0), 0}.write(
      d->qz_nx_graph.node("r"));
  EXPECT_TRUE(d->run_pass(kActivation));
  // The renamed conv stands at the end, after its reader z. Code that walks these names can't take
  // their order for the order of execution.
  EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "c_w", "c_b", "z", "r"}));
  EXPECT_EQ(rec(*d, "r").op(), "conv");
  EXPECT_EQ(rec(*d, "z").ref("x"), "r");
  // The fused layer writes the activated values, at the activation's scale.
  EXPECT_TRUE(rec(*d, "r").tensor("quant_scale").equal(passes_test::scale_of(0.5f)));
  EXPECT_TRUE(rec(*d, "r").tensor("zero_point").equal(passes_test::zero_of(0)));
  // The pair still names the conv c, as it was called before it took the output's name.
  EXPECT_EQ(d->relabeled_names, (std::vector<std::pair<std::string, std::string>>{{"r", "c"}}));
  expect_consistent(*d);
}

// The model has to deliver the values before and after the relu. A fused conv produces only the
// second.
TEST(ConvActivationFold, AConvThatIsAnOutputKeepsItsActivationNode) {
  GraphFixture f;
  f.input("x", {1, 1, 1, 3});
  add_conv(f, "c", "x", biased_conv());
  f.node("r", op("relu", {{"x", operand("c")}}));
  f.output("c").output("r");
  auto d = f.driver();
  EXPECT_FALSE(d->run_pass(kActivation));
  EXPECT_TRUE(has(*d, "r"));
}

// --- skip keys ---------------------------------------------------------------

GraphFixture plain_norm_fixture() {
  return conv_then_norm(biased_conv(), {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}, 0}, false);
}

// Runs each pass without the key, where it has to fire, and then with it, where it must not. The
// first run shows that the fixture really holds the pattern, so the second can't pass for lack of
// a match.
TEST(ConvFoldSkipKeys, EachKeyLeavesItsPatternInPlace) {
  const struct {
    const char* key;
    const char* pass;
    // A function and not a finished graph, because each run needs a new one.
    GraphFixture (*fixture)();
    const char* kept;
  } cases[] = {
      {"conv_mul", kMul, [] { return conv_then(biased_conv(), "mul", floats({1, 2, 3}, {3})); }, "n"},
      {"conv_bias", kAdd, [] { return conv_then(biased_conv(), "add", floats({1, 2, 3}, {3})); }, "n"},
      {"conv_bn", kBatchNorm,
       plain_norm_fixture,
       "b"},
      {"conv_activ", kActivation,
       plain_norm_fixture,
       "r"},
      {"bn_remove", "batchnorm_removal_optimization",
       plain_norm_fixture,
       "b"},
  };
  for (const auto& c : cases) {
    // This key needs its own path: the relu reads the normalisation at first, so the activation
    // pass finds no match until that fold has run.
    if (std::string(c.key) == "conv_activ") {
      // The activation follows the conv once the normalisation is folded.
      auto runs = c.fixture().driver();
      runs->run_pass(kBatchNorm);
      EXPECT_TRUE(runs->run_pass(c.pass)) << c.pass;
      // Only the activation key is skipped, so the normalisation still folds and the relu does
      // follow the conv. The refusal then comes from the key.
      auto skipped = c.fixture().driver(skipping({c.key}));
      skipped->run_pass(kBatchNorm);
      EXPECT_FALSE(skipped->run_pass(c.pass)) << c.key;
      EXPECT_TRUE(has(*skipped, c.kept)) << c.key;
      // The general check below would fail here, since it runs the pass on the graph without the
      // first fold.
      continue;
    }
    EXPECT_TRUE(c.fixture().driver()->run_pass(c.pass)) << c.pass;
    auto skipped = c.fixture().driver(skipping({c.key}));
    const Names before = skipped->qz_nx_graph.node_names();
    EXPECT_FALSE(skipped->run_pass(c.pass)) << c.key;
    EXPECT_EQ(skipped->qz_nx_graph.node_names(), before) << c.key;
    // The operation is compared, not just the name: removing a normalisation leaves a node named b
    // behind, but as a multiplication.
    EXPECT_EQ(rec(*skipped, c.kept).op(), rec(*c.fixture().driver(), c.kept).op()) << c.key;
  }
}

}  // namespace
}  // namespace bryndal::conv_passes_test::fold_test
