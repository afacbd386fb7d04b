// Pools between a dequant and a quant read and write the quantised tensors:
// the four shapes with and without reshapes, dequants shared with other
// readers, model outputs, and the graphs where the pair must stay.

#include "rewrite_fixtures.h"

namespace bryndal::quant_rewrite_test::pool {
namespace {

// Chooses which of the optional nodes pool_island builds around the pool. The pass has to match
// the pool with a reshape before it, after it, on both sides or on neither, and max and average
// differ only in the op name.
struct Form {
  const char* pool_op;
  bool input_reshape;
  bool output_reshape;
};

// x (int8, scale 0.25, zero -1) -> dq -> [rin] -> pool 2x2/2 -> [rout] ->
// q (int8, scale 0.5, zero 3; its zero point int64) -> c, a reshape that is
// the model output.
std::unique_ptr<BryndalOptimizer> pool_island(const Form& form, bool quant_is_output = false) {
  GraphFixture f;
  f.node("x", quantised(op("external", {{"output_shape", Ints{1, 4, 4, 2}}}), DType::int8, 0.25f,
                        zero8(-1)));
  f.node("dq", op("dequant", {{"x", operand("x")},
                              {"datatype", DType::float32},
                              {"output_shape", Ints{1, 4, 4, 2}}}));
  std::string feed = "dq";
  Ints shape{1, 4, 4, 2};
  if (form.input_reshape) {
    // Still 32 elements, now 8 rows by 2 columns, so a 2x2 window groups other values than it
    // would without the reshape.
    shape = {1, 8, 2, 2};
    f.node("rin", op("reshape", {{"input", operand("dq")},
                                 {"datatype", DType::float32},
                                 {"output_shape", shape}}));
    feed = "rin";
  }
  // Either input shape leaves 8 elements: {1, 4, 4, 2} pools to {1, 2, 2, 2} and {1, 8, 2, 2} to
  // {1, 4, 1, 2}. The fixed shapes {1, 8} of rout and {8} of c rely on that.
  const Ints pooled{1, shape[1] / 2, shape[2] / 2, 2};
  f.node("pool", op(form.pool_op, {{"input", operand(feed)},
                                   {"size", Ints{1, 2, 2, 1}},
                                   {"stride", Ints{1, 2, 2, 1}},
                                   {"head", Ints{0, 0, 0, 0}},
                                   {"tail", Ints{0, 0, 0, 0}},
                                   {"activation", std::string("linear")},
                                   {"datatype", DType::float32},
                                   {"format", std::string("nhwc")},
                                   {"output_shape", pooled}}));
  feed = "pool";
  Ints out_shape = pooled;
  if (form.output_reshape) {
    out_shape = {1, 8};
    f.node("rout", op("reshape", {{"input", operand("pool")},
                                  {"datatype", DType::float32},
                                  {"output_shape", out_shape}}));
    feed = "rout";
  }
  // Worked through a max: stored 127 at x is (127 + 1) * 0.25 = 32.0, which gives 32.0 / 0.5 + 3 =
  // 67 here. Stored -128 is -31.75, which gives -63.5, rounded to -64, then -61. The input range
  // therefore never reaches the int8 clamp.
  f.node("q", quantised(op("quant", {{"x", operand(feed)}, {"output_shape", out_shape}}),
                        DType::int8, 0.5f, Tensor::from_vector<std::int64_t>({3}, {1})));
  // The scale and zero point repeat those of q because the evaluator requantises each quantised
  // node with its own parameters; other values would alter the stored numbers on the way to the
  // output.
  f.node("c", quantised(op("reshape", {{"input", operand("q")}, {"output_shape", Ints{8}}}),
                        DType::int8, 0.5f, Tensor::from_vector<std::int64_t>({3}, {1})));
  // With quant_is_output, c stays in the graph as a reader of q, so a test can also see that the
  // reference survives the renaming.
  f.output(quant_is_output ? "q" : "c");
  return f.driver();
}

// One value for each element of {1, 4, 4, 2}. The key must be the name of the external node, by
// which the evaluator looks its values up.
const std::map<std::string, std::vector<double>> kInput = {{"x", int8_spread(32)}};

TEST(QuantizePool, TheFourShapesReadTheQuantisedTensorAndKeepTheirNumbers) {
  // Each of the four reshape combinations occurs at least once; the one without reshapes and the
  // one with both run with both kinds of pool.
  const Form forms[] = {{"max_pool", false, false}, {"avg_pool", false, true},
                        {"max_pool", true, false},  {"avg_pool", true, true},
                        {"avg_pool", false, false}, {"max_pool", true, true}};
  for (const Form& form : forms) {
    SCOPED_TRACE(std::string(form.pool_op) + (form.input_reshape ? " reshape in" : "") +
                 (form.output_reshape ? " reshape out" : ""));
    // The pass edits its graph in place, so a second, untouched build supplies the expected
    // numbers and the record of q, which is gone from the rewritten graph.
    auto original = pool_island(form);
    auto d = pool_island(form);
    ASSERT_TRUE(d->run_pass("quantize_pool"));

    EXPECT_FALSE(passes_test::has(*d, "dq"));
    EXPECT_FALSE(passes_test::has(*d, "q"));
    const std::string reader = form.input_reshape ? "rin" : "pool";
    const std::string last = form.output_reshape ? "rout" : "pool";
    EXPECT_EQ(rec(*d, reader).ref("input"), "x");
    // The reference and the edges are held separately, so both are checked: a leftover edge to dq
    // would show here.
    EXPECT_EQ(passes_test::consumers(*d, "x"), Names{reader});
    EXPECT_EQ(rec(*d, "c").ref("input"), last);
    EXPECT_EQ(passes_test::consumers(*d, last), Names{"c"});
    // The pool and an output reshape write what the quant wrote; an input
    // reshape shares the input's buffer and so its type and quantisation.
    Names written{"pool"};
    if (form.output_reshape) written.push_back("rout");
    for (const std::string& name : written) {
      SCOPED_TRACE(name);
      EXPECT_EQ(rec(*d, name).datatype(), DType::int8);
      EXPECT_TRUE(rec(*d, name).tensor("quant_scale").equal(rec(*original, "q").tensor("quant_scale")));
      EXPECT_TRUE(rec(*d, name).tensor("zero_point").equal(rec(*original, "q").tensor("zero_point")));
      EXPECT_EQ(rec(*d, name).integer("quant_axis"), 0);
    }
    if (form.input_reshape) {
      EXPECT_EQ(rec(*d, "rin").datatype(), DType::int8);
      // The input reshape must keep the scale of x, since rounding to the coarser scale before an
      // average changes results. Two values of 0.25 and two of 0 average 0.125, stored as 3;
      // rounded to 0.5 first, they would average 0.25, stored as 4.
      EXPECT_TRUE(rec(*d, "rin").tensor("quant_scale").equal(rec(*d, "x").tensor("quant_scale")));
      EXPECT_TRUE(rec(*d, "rin").tensor("zero_point").equal(zero8(-1)));
    }
    passes_test::expect_consistent(*d);

    const auto want = island_eval::stored_outputs(*original, kInput);
    EXPECT_EQ(island_eval::stored_outputs(*d, kInput), want);
    // The check has teeth: the outputs are not all one value.
    EXPECT_NE(*std::min_element(want[0].begin(), want[0].end()),
              *std::max_element(want[0].begin(), want[0].end()));
  }
}

TEST(QuantizePool, AQuantThatIsAModelOutputGivesItsNameToTheLastNode) {
  for (const bool output_reshape : {false, true}) {
    SCOPED_TRACE(output_reshape ? "reshape out" : "direct");
    const Form form{"max_pool", false, output_reshape};
    // Both builds deliver q, so the outputs compared at the end are looked up under the same name
    // in both graphs.
    auto original = pool_island(form, true);
    auto d = pool_island(form, true);
    ASSERT_TRUE(d->run_pass("quantize_pool"));
    EXPECT_EQ(d->orig_outputs, Names{"q"});
    // The node now named q is the one that took over the quant's place.
    EXPECT_EQ(rec(*d, "q").op(), output_reshape ? "reshape" : "max_pool");
    EXPECT_EQ(rec(*d, "q").datatype(), DType::int8);
    // The surviving node is renamed, not copied, so its former name must be gone.
    EXPECT_FALSE(passes_test::has(*d, output_reshape ? "rout" : "pool"));
    EXPECT_EQ(rec(*d, "c").ref("input"), "q");
    passes_test::expect_consistent(*d);
    EXPECT_EQ(island_eval::stored_outputs(*d, kInput),
              island_eval::stored_outputs(*original, kInput));
  }
}

TEST(QuantizePool, ADequantWithOtherReadersStaysForThem) {
  const Form form{"max_pool", false, false};
  auto d = pool_island(form);
  add_reader(*d, "other", "relu", "dq");
  ASSERT_TRUE(d->run_pass("quantize_pool"));
  EXPECT_EQ(passes_test::consumers(*d, "dq"), Names{"other"});
  EXPECT_EQ(rec(*d, "pool").ref("input"), "x");
  passes_test::expect_consistent(*d);

  // A dequant that the model delivers stays when the pool was its only
  // reader.
  auto delivered = pool_island(form);
  // Nothing in the graph reads dq after the rewrite; its place among the outputs alone keeps it.
  delivered->orig_outputs.push_back("dq");
  ASSERT_TRUE(delivered->run_pass("quantize_pool"));
  EXPECT_EQ(rec(*delivered, "dq").ref("x"), "x");
  EXPECT_EQ(passes_test::consumers(*delivered, "dq"), Names{});
  EXPECT_EQ(rec(*delivered, "pool").ref("input"), "x");

  // Two matching pools on one dequant: the second takes its last reader
  // away, so it goes.
  auto twice = pool_island(form);
  ModelGraph& g = twice->qz_nx_graph;
  NodeAttributes second = rec(*twice, "pool");
  // The copied record already names dq as its input, so only the edge is added. The copy of q
  // still names pool and needs its operand set to pool2 as well.
  g.add_node("pool2", second);
  g.add_edge("dq", "pool2");
  g.add_node("q2", rec(*twice, "q"));
  g.node("q2").set("x", operand("pool2"));
  g.add_edge("pool2", "q2");
  // As a model output, q2 passes its name to pool2, which is why the checks below find a pool
  // under q2, read through "input" where the quant had "x".
  twice->orig_outputs.push_back("q2");
  ASSERT_TRUE(twice->run_pass("quantize_pool"));
  EXPECT_FALSE(passes_test::has(*twice, "dq"));
  EXPECT_EQ(rec(*twice, "pool").ref("input"), "x");
  EXPECT_EQ(rec(*twice, "q2").ref("input"), "x");
  EXPECT_EQ(passes_test::consumers(*twice, "x"), (Names{"pool", "q2"}));
  passes_test::expect_consistent(*twice);
}

TEST(QuantizePool, LeavesEveryOtherGraphAlone) {
  // Each case is paired with the form that contains the nodes it changes; both forms are rewritten
  // when left unchanged, as the first test shows.
  const Form direct{"max_pool", false, false};
  const Form reshapes{"avg_pool", true, true};
  const struct {
    MustNotFire c;
    Form form;
  } cases[] = {
      {{"a pool with two readers, both quants",
        [](BryndalOptimizer& d) {
          // The copy has the same parameters as q, so the second reader is the only thing that
          // stops the rewrite.
          d.qz_nx_graph.add_node("q2", rec(d, "q"));
          d.qz_nx_graph.add_edge("pool", "q2");
        }},
       direct},
      {{"a pool read by a relu", [](BryndalOptimizer& d) { d.qz_nx_graph.node("q").set("op", std::string("relu")); }},
       direct},
      {{"an output reshape with two readers",
        [](BryndalOptimizer& d) { add_reader(d, "other", "relu", "rout"); }},
       reshapes},
      {{"an output reshape read by a relu",
        [](BryndalOptimizer& d) { d.qz_nx_graph.node("q").set("op", std::string("relu")); }},
       reshapes},
      {{"an input reshape that feeds another node too",
        [](BryndalOptimizer& d) { add_reader(d, "other", "relu", "rin"); }},
       reshapes},
      {{"an input reshape of something else than a dequant",
        [](BryndalOptimizer& d) { d.qz_nx_graph.node("dq").set("op", std::string("relu")); }},
       reshapes},
      {{"a dequant of float16 data",
        [](BryndalOptimizer& d) {
          // Without its scale and zero point, x is plain float16 data, so there is no integer
          // tensor for the pool to read.
          drop_quantisation(d.qz_nx_graph.node("x"));
          d.qz_nx_graph.node("x").set("datatype", DType::float16);
        }},
       direct},
      {{"a dequant of integers without quantisation",
        [](BryndalOptimizer& d) { drop_quantisation(d.qz_nx_graph.node("x")); }},
       direct},
      {{"a quant without quantisation",
        [](BryndalOptimizer& d) { drop_quantisation(d.qz_nx_graph.node("q")); }},
       reshapes},
      {{"a pool that is a model output", [](BryndalOptimizer& d) { d.orig_outputs.push_back("pool"); }},
       direct},
      {{"an input reshape that is a model output",
        [](BryndalOptimizer& d) { d.orig_outputs.push_back("rin"); }},
       reshapes},
      {{"the skip key", [](BryndalOptimizer&) {}, passes_test::skipping({"quant_pool"})}, direct},
  };
  for (const auto& [c, form] : cases) {
    SCOPED_TRACE(c.what);
    auto d = pool_island(form);
    // Cases without options get an empty list. The skip key is "quant_pool", not the name the pass
    // is run by.
    d->skip_optimizations = c.options.skip_optimizations.value_or(Names{});
    c.change(*d);
    // Taken after the change, so that the comparison covers only what the pass does.
    const Snapshot before = snapshot(*d);
    // The pass must report that it changed nothing and also leave the graph as it was; either
    // check alone could miss a partial edit.
    EXPECT_FALSE(d->run_pass("quantize_pool"));
    expect_unchanged(*d, before);
  }
}

}  // namespace
}  // namespace bryndal::quant_rewrite_test::pool
