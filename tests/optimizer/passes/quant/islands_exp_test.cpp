// A float32 exp between a dequant and a quant reads and writes the
// quantised tensors: its numbers, a model output that keeps its name, a
// dequant shared with other readers, and the graphs where the pair stays.

#include "rewrite_fixtures.h"

namespace bryndal::quant_rewrite_test::exp_island {
namespace {

// x (int8, scale 1/32, zero 0) -> dq -> e (float32 exp) -> q (int8, scale
// 1/16, zero -128; its zero point int16) -> c, a reshape that is the model
// output.
std::unique_ptr<BryndalOptimizer> exp_island(bool quant_is_output = false) {
  GraphFixture f;
  f.node("x", quantised(op("external", {{"output_shape", Ints{1, 16}}}), DType::int8,
                        1.0f / 32, zero8(0)));
  f.node("dq", op("dequant", {{"x", operand("x")},
                              {"datatype", DType::float32},
                              {"output_shape", Ints{1, 16}}}));
  f.node("e", op("exp", {{"x", operand("dq")},
                         {"datatype", DType::float32},
                         {"output_shape", Ints{1, 16}}}));
  const Tensor zero = Tensor::from_vector<std::int16_t>({-128}, {1});
  f.node("q", quantised(op("quant", {{"x", operand("e")}, {"output_shape", Ints{1, 16}}}),
                        DType::int8, 1.0f / 16, zero));
  f.node("c", quantised(op("reshape", {{"input", operand("q")}, {"output_shape", Ints{16}}}),
                        DType::int8, 1.0f / 16, zero));
  f.output(quant_is_output ? "q" : "c");
  return f.driver();
}

const std::map<std::string, std::vector<double>> kInput = {{"x", int8_spread(16)}};

TEST(QuantizeDequantOps, AnExpBetweenDequantAndQuantComputesOnTheQuantisedTensors) {
  auto original = exp_island();
  auto d = exp_island();
  ASSERT_TRUE(d->run_pass("quantize_dequant_ops_optimization"));
  EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "e", "c"}));
  const NodeAttributes& e = rec(*d, "e");
  EXPECT_EQ(e.ref("x"), "x");
  EXPECT_EQ(e.datatype(), DType::int8);
  EXPECT_TRUE(e.tensor("quant_scale").equal(rec(*original, "q").tensor("quant_scale")));
  EXPECT_TRUE(e.tensor("zero_point").equal(Tensor::from_vector<std::int16_t>({-128}, {1})));
  EXPECT_EQ(rec(*d, "c").ref("input"), "e");
  passes_test::expect_consistent(*d);

  const auto want = island_eval::stored_outputs(*original, kInput);
  EXPECT_EQ(island_eval::stored_outputs(*d, kInput), want);
  // exp of -4 to 3.97 at 1/16 a step: 0 to 127 stored, saturated at the top.
  EXPECT_EQ(want[0].front(), -128);
  EXPECT_EQ(want[0].back(), 127);
}

TEST(QuantizeDequantOps, AQuantOutputKeepsItsNameAndSharedDequantsStay) {
  auto original = exp_island(true);
  auto d = exp_island(true);
  ASSERT_TRUE(d->run_pass("quantize_dequant_ops_optimization"));
  EXPECT_EQ(d->orig_outputs, Names{"q"});
  EXPECT_EQ(rec(*d, "q").op(), "exp");
  EXPECT_EQ(rec(*d, "q").ref("x"), "x");
  EXPECT_FALSE(passes_test::has(*d, "e"));
  EXPECT_EQ(rec(*d, "c").ref("input"), "q");
  passes_test::expect_consistent(*d);
  EXPECT_EQ(island_eval::stored_outputs(*d, kInput),
            island_eval::stored_outputs(*original, kInput));

  // A dequant that another node reads stays for it; a second island on the
  // same dequant is rewritten in a later round.
  auto shared = exp_island();
  add_reader(*shared, "other", "relu", "dq");
  ModelGraph& g = shared->qz_nx_graph;
  g.add_node("e2", rec(*shared, "e"));
  g.add_edge("dq", "e2");
  g.add_node("q2", rec(*shared, "q"));
  g.node("q2").set("x", operand("e2"));
  g.add_edge("e2", "q2");
  add_reader(*shared, "after2", "relu", "q2");
  ASSERT_TRUE(shared->run_pass("quantize_dequant_ops_optimization"));
  EXPECT_EQ(passes_test::consumers(*shared, "dq"), Names{"other"});
  EXPECT_EQ(rec(*shared, "e").datatype(), DType::int8);
  EXPECT_EQ(rec(*shared, "e2").datatype(), DType::int8);
  EXPECT_EQ(rec(*shared, "after2").ref("x"), "e2");
  EXPECT_EQ(passes_test::consumers(*shared, "x"), (Names{"dq", "e", "e2"}));
  passes_test::expect_consistent(*shared);
}

TEST(QuantizeDequantOps, LeavesEveryOtherGraphAlone) {
  const MustNotFire cases[] = {
      {"an exp that is quantised already",
       [](BryndalOptimizer& d) { d.qz_nx_graph.node("e").set("datatype", DType::int8); }},
      {"an exp without an element type",
       [](BryndalOptimizer& d) { d.qz_nx_graph.node("e").erase("datatype"); }},
      {"an exp with two readers, both quants",
       [](BryndalOptimizer& d) {
         d.qz_nx_graph.add_node("q2", rec(d, "q"));
         d.qz_nx_graph.add_edge("e", "q2");
       }},
      {"an exp read by a relu",
       [](BryndalOptimizer& d) { d.qz_nx_graph.node("q").set("op", std::string("relu")); }},
      {"an exp behind a reshape of the dequant",
       [](BryndalOptimizer& d) { d.qz_nx_graph.node("dq").set("op", std::string("reshape")); }},
      {"a dequant of integers without quantisation",
       [](BryndalOptimizer& d) { drop_quantisation(d.qz_nx_graph.node("x")); }},
      {"a quant without quantisation",
       [](BryndalOptimizer& d) { drop_quantisation(d.qz_nx_graph.node("q")); }},
      {"an exp that is a model output", [](BryndalOptimizer& d) { d.orig_outputs.push_back("e"); }},
      {"the skip key", [](BryndalOptimizer&) {}, passes_test::skipping({"quantize_dequant_ops"})},
  };
  for (const MustNotFire& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = exp_island();
    d->skip_optimizations = c.options.skip_optimizations.value_or(Names{});
    c.change(*d);
    const Snapshot before = snapshot(*d);
    EXPECT_FALSE(d->run_pass("quantize_dequant_ops_optimization"));
    expect_unchanged(*d, before);
  }
}

}  // namespace
}  // namespace bryndal::quant_rewrite_test::exp_island
