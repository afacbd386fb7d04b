// A batch normalisation between two reshapes behind a matrix product folds
// into the product's weights and a new bias. The fold is checked by its
// numbers, alone and followed by the dense-layer fusion: the result equals
// the normalised product, computed from the constants before the pass.

#include "dense_fixtures.h"

namespace bryndal::dense_passes_test::batchnorm_test {
namespace {

constexpr const char* kPass = "matmul_batchnorm_folding_optimization";

// mean, variance, scale and offset hold one value per output column. epsilon holds either one
// value for both columns or one per column, and its length tells which.
struct Norm {
  std::vector<float> mean, variance, scale, offset, epsilon;
};

// The negative scale makes the fold carry a sign: column 1 is multiplied by -0.5 / sqrt(4.001),
// about -0.25, and its bias is 1 - (-1 x -0.25), about 0.75.
const Norm kNorm{{0.5f, -1}, {0.25f, 4}, {2, -0.5f}, {0, 1}, {1e-3f}};

// x [2, K] -> matmul `p` (p_w) -> reshape p_r1 [2, 1, 1, 2] ->
// batch_normalization p_bn (constants p_mean, ...) -> reshape p_r2 [2, 2].
void add_chain(GraphFixture& f, const std::string& p, Tensor w, const Norm& n) {
  f.constant(p + "_w", std::move(w));
  f.node(p, op("matmul", {{"A", operand("x")}, {"B", operand(p + "_w")}, {"transposeA", false},
                          {"transposeB", false}, {"datatype", DType::float32},
                          {"output_shape", Ints{2, 2}}}));
  // Puts the two product columns on the last axis, where the normalisation takes its channels, so
  // each column meets its own mean, variance, scale and offset.
  f.node(p + "_r1", op("reshape", {{"input", operand(p)}, {"shape", Ints{2, 1, 1, 2}},
                                   {"output_shape", Ints{2, 1, 1, 2}}}));
  const auto vector = [](const std::vector<float>& v) {
    return floats(v, {static_cast<std::int64_t>(v.size())});
  };
  f.constant(p + "_mean", vector(n.mean)).constant(p + "_var", vector(n.variance));
  f.constant(p + "_scale", vector(n.scale)).constant(p + "_offset", vector(n.offset));
  f.constant(p + "_eps", vector(n.epsilon));
  f.node(p + "_bn", op("batch_normalization",
                       {{"input", operand(p + "_r1")}, {"mean", operand(p + "_mean")},
                        {"variance", operand(p + "_var")}, {"scale", operand(p + "_scale")},
                        {"offset", operand(p + "_offset")}, {"epsilon", operand(p + "_eps")},
                        {"output_shape", Ints{2, 1, 1, 2}}}));
  f.node(p + "_r2", op("reshape", {{"input", operand(p + "_bn")}, {"shape", Ints{2, 2}},
                                   {"output_shape", Ints{2, 2}}, {"datatype", DType::float32}}));
}

GraphFixture chain(const Norm& n = kNorm) {
  GraphFixture f;
  f.input("x", {2, kInputs});
  add_chain(f, "fc1", weights(false), n);
  // This reader keeps fc1_r2 from being a model output and shows whether its operand is redirected
  // when the chain collapses.
  f.node("r", op("neg", {{"x", operand("fc1_r2")}, {"output_shape", Ints{2, 2}}}));
  f.output("r");
  return f;
}

// y is row-major with two columns, so i % 2 is the column. For mean 4, variance 15, scale 8,
// offset 10 and epsilon 1, a product of 6 gives 8 x (6 - 4) / 4 + 10 = 14, the same as the folded
// 2 x 6 + 2.
Values normalised(const Values& y, const Norm& n) {
  Values out(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const std::size_t c = i % 2;
    const double eps = n.epsilon[n.epsilon.size() == 1 ? 0 : c];
    out[i] = n.scale[c] * (y[i] - n.mean[c]) / std::sqrt(n.variance[c] + eps) + n.offset[c];
  }
  return out;
}

// Variance + epsilon 4 and 16: std 2 and 4, factor 1 and 2, bias 3 - 2 x 1
// and 10 - 8 x 1.
TEST(MatmulBatchNormFold, WorkedExampleScalesColumnsAndMakesTheBias) {
  GraphFixture f;
  f.input("x", {2, 2});
  add_chain(f, "fc1", floats({1, 2, 3, 4}, {2, 2}), {{2, 4}, {3, 15}, {2, 8}, {3, 10}, {1}});
  f.output("fc1_r2");
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass(kPass));
  // Columns are outputs, so the factors 1 and 2 leave 1 and 3 as they are and turn 2 and 4 into 4
  // and 8. The roots and products are whole numbers, which is why an exact comparison works.
  EXPECT_TRUE(value(*d, "fc1_w").equal(floats({1, 4, 3, 8}, {2, 2})));
  EXPECT_TRUE(value(*d, "fc1_bias").equal(floats({1, 2}, {2})));
  const NodeAttributes& bias = rec(*d, "fc1_bias");
  EXPECT_EQ(bias.ints("shape"), (Ints{2}));
  EXPECT_EQ(bias.output_shape(), (Ints{2}));
  EXPECT_FALSE(bias.has("datatype"));
  // The second reshape is now the addition, under its own name.
  const NodeAttributes& sum = rec(*d, "fc1_r2");
  EXPECT_EQ(sum.op(), "add");
  EXPECT_EQ(sum.ref("x"), "fc1");
  EXPECT_EQ(sum.ref("y"), "fc1_bias");
  // The reshape's own attributes must go when the record turns into an addition; the output shape
  // stays, being also the shape of the sum.
  EXPECT_FALSE(sum.has("shape") || sum.has("input"));
  EXPECT_EQ(sum.output_shape(), (Ints{2, 2}));
  for (const char* gone : {"fc1_r1", "fc1_bn", "fc1_mean", "fc1_var", "fc1_scale", "fc1_offset",
                           "fc1_eps"})
    EXPECT_FALSE(has(*d, gone)) << gone;
  // The node of the mean is gone but its tensor remains, so an entry in tensor_dict does not prove
  // that a node of that name exists.
  EXPECT_TRUE(d->tensor_dict.count("fc1_mean"));
  // The bias is appended after the addition that reads it, so the node list is not in order of
  // evaluation.
  EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "fc1_w", "fc1", "fc1_r2", "fc1_bias"}));
  expect_consistent(*d);
}

// Folded, and then fused into a dense layer by the next pass of the
// sequence: the layer computes the normalised product.
TEST(MatmulBatchNormFold, FoldedChainComputesTheNormalisedProduct) {
  const Norm per_channel_epsilon{{0.5f, -1}, {0.25f, 4}, {2, -0.5f}, {0, 1}, {1e-3f, 0.5f}};
  for (const Norm& n : {kNorm, per_channel_epsilon}) {
    SCOPED_TRACE(n.epsilon.size() == 1 ? "one epsilon" : "epsilon per channel");
    auto d = chain(n).driver();
    // Must come before the pass, which overwrites fc1_w. fc1 is still a bare matmul here, so
    // layer_output returns the product without the normalisation.
    const Values expected = normalised(layer_output(*d, "fc1", kRows), n);
    EXPECT_TRUE(d->run_pass(kPass));
    Values folded = layer_output(*d, "fc1", kRows);
    const Values bias = value(*d, "fc1_bias").as_doubles();
    // layer_output sees only a bias that the layer itself names. After the fold the bias belongs
    // to the separate addition, so it is added by hand, one value per column.
    for (std::size_t i = 0; i < folded.size(); ++i) folded[i] += bias[i % 2];
    expect_close(folded, expected, "product plus bias");
    EXPECT_TRUE(d->run_pass("matmul_add_optimization"));
    EXPECT_EQ(rec(*d, "fc1").op(), "dense");
    EXPECT_EQ(rec(*d, "fc1").ref("bias"), "fc1_bias");
    EXPECT_EQ(rec(*d, "r").ref("x"), "fc1");
    expect_close(layer_output(*d, "fc1", kRows), expected, "dense layer");
    expect_consistent(*d);
  }
}

// Each change would make the fold give another result, drop a value
// another node or a model output needs, or write float values under an
// integer record.
TEST(MatmulBatchNormFold, MustNotFireTable) {
  // change edits the fixture before the optimizer is built, adjust edits the optimizer's records
  // and tensors afterwards; each row sets one and leaves the other null.
  const struct {
    const char* what;
    void (*change)(GraphFixture&);
    void (*adjust)(BryndalOptimizer&);
  } cases[] = {
      {"product with two consumers", [](GraphFixture& f) { f.node("o", op("neg", {{"x", operand("fc1")}})); }, nullptr},
      {"first reshape with two consumers", [](GraphFixture& f) { f.node("o", op("neg", {{"x", operand("fc1_r1")}})); }, nullptr},
      {"normalisation with two consumers", [](GraphFixture& f) { f.node("o", op("neg", {{"x", operand("fc1_bn")}})); }, nullptr},
      {"weights read by another node", [](GraphFixture& f) { f.node("o", op("neg", {{"x", operand("fc1_w")}})); }, nullptr},
      {"product is a model output", [](GraphFixture& f) { f.output("fc1"); }, nullptr},
      {"first reshape is a model output", [](GraphFixture& f) { f.output("fc1_r1"); }, nullptr},
      {"normalisation is a model output", [](GraphFixture& f) { f.output("fc1_bn"); }, nullptr},
      {"quantised int8 weights", nullptr,
       [](BryndalOptimizer& d) {
         // Tensor, datatype and quantisation change together and the shape stays [3, 2], so it is
         // the integer type, not a mismatch, that has to stop the fold.
         d.tensor_dict.insert_or_assign("fc1_w", Tensor::full(DType::int8, {3, 2}, 5));
         NodeAttributes& w = d.qz_nx_graph.node("fc1_w");
         w.set("datatype", DType::int8);
         QuantParams{floats({0.5f}, {1}), zero_points(DType::int64, 1), 1}.write(w);
       }},
      {"transposed weights", nullptr,
       [](BryndalOptimizer& d) { d.qz_nx_graph.node("fc1").set("transposeB", true); }},
      {"second reshape to another shape", nullptr,
       [](BryndalOptimizer& d) { d.qz_nx_graph.node("fc1_r2").set("output_shape", Ints{1, 4}); }},
      {"three means for two columns", nullptr,
       [](BryndalOptimizer& d) { d.tensor_dict.insert_or_assign("fc1_mean", floats({0, 0, 0}, {3})); }},
      {"normalisation over another axis", nullptr,
       [](BryndalOptimizer& d) { d.qz_nx_graph.node("fc1_r1").set("output_shape", Ints{2, 2, 1, 1}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphFixture f = chain();
    if (c.change) c.change(f);
    auto d = f.driver();
    if (c.adjust) c.adjust(*d);
    // Taken after change and adjust, so the result is compared with the altered graph and not with
    // the plain chain.
    const Names before = d->qz_nx_graph.node_names();
    const Tensor w = value(*d, "fc1_w");
    EXPECT_FALSE(d->run_pass(kPass));
    EXPECT_EQ(d->qz_nx_graph.node_names(), before);
    EXPECT_TRUE(value(*d, "fc1_w").equal(w));
    EXPECT_FALSE(d->tensor_dict.count("fc1_bias"));
    EXPECT_EQ(rec(*d, "fc1_r2").op(), "reshape");
  }
}

// A statistic another normalisation reads stays for it; a node that bears
// the bias's name keeps it and its value; two folds add their biases last,
// in the order of their products; a second reshape that is a model output
// keeps its name.
TEST(MatmulBatchNormFold, SharedConstantsTakenNamesAndTwoFolds) {
  GraphFixture f;
  f.input("x", {2, kInputs}).input("z", {2, 1, 1, 2});
  // Occupies the name the first fold would give its bias; since keep reads it, overwriting it
  // would change another node's input.
  f.constant("fc1_bias", floats({7, 7}, {2}));
  f.node("keep", op("neg", {{"x", operand("fc1_bias")}}));
  add_chain(f, "fc1", weights(false), kNorm);
  add_chain(f, "fc2", weights(false), kNorm);
  // Reads all five fc1 statistics and none of fc2's, so the first fold must leave its constants in
  // place while the second can drop its own.
  f.node("other", op("batch_normalization",
                     {{"input", operand("z")}, {"mean", operand("fc1_mean")},
                      {"variance", operand("fc1_var")}, {"scale", operand("fc1_scale")},
                      {"offset", operand("fc1_offset")}, {"epsilon", operand("fc1_eps")}}));
  f.node("s", op("add", {{"x", operand("fc1_r2")}, {"y", operand("fc2_r2")}}));
  f.output("s").output("fc2_r2");
  auto d = f.driver();
  const Values expected = normalised(layer_output(*d, "fc2", kRows), kNorm);
  EXPECT_TRUE(d->run_pass(kPass));
  const Names names = d->qz_nx_graph.node_names();
  EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"fc1_bias_1", "fc2_bias"}));
  EXPECT_EQ(rec(*d, "fc1_r2").ref("y"), "fc1_bias_1");
  EXPECT_TRUE(value(*d, "fc1_bias").equal(floats({7, 7}, {2})));
  EXPECT_EQ(consumers(*d, "fc1_bias"), (Names{"keep"}));
  // Each of these had two readers, fc1_bn and other; the fold takes away only the first.
  for (const char* kept : {"fc1_mean", "fc1_var", "fc1_scale", "fc1_offset", "fc1_eps"})
    EXPECT_EQ(consumers(*d, kept), (Names{"other"})) << kept;
  EXPECT_FALSE(has(*d, "fc2_mean"));
  EXPECT_EQ(rec(*d, "fc2_r2").op(), "add");
  EXPECT_EQ(rec(*d, "s").ref("y"), "fc2_r2");
  Values folded = layer_output(*d, "fc2", kRows);
  for (std::size_t i = 0; i < folded.size(); ++i)
    folded[i] += value(*d, "fc2_bias").as_doubles()[i % 2];
  expect_close(folded, expected, "second fold");
  expect_consistent(*d);
}

TEST(MatmulBatchNormFold, SkipKeyLeavesTheChain) {
  // The skip list takes the short key mm_bn, not the name given to run_pass. A skipped pass
  // reports no change.
  auto d = chain().driver(skipping({"mm_bn"}));
  EXPECT_FALSE(d->run_pass(kPass));
  EXPECT_TRUE(has(*d, "fc1_bn"));
}

}  // namespace
}  // namespace bryndal::dense_passes_test::batchnorm_test
