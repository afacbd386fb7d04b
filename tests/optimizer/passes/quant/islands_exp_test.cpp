// A float32 exp between a dequant and a quant reads and writes the
// quantised tensors: its numbers, a model output that keeps its name, a
// dequant shared with other readers, and the graphs where the pair stays.

#include <algorithm>
#include <ctime>
#include <random>
#include <variant>

#include "bryndal/graph_edit.h"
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

// The rewrite as a scan started again from the beginning after each island,
// through the graph's public operations and the shared edits: the reference
// for the pass's one walk.
void rewrite_by_rescanning(BryndalOptimizer& d) {
  ModelGraph& g = d.qz_nx_graph;
  const auto is = [&](const std::string& name, const char* op_name) {
    const std::string* text = g.node(name).find_op();
    return text && *text == op_name;
  };
  const auto operand_x = [&](const NodeAttributes& record) -> std::optional<std::string> {
    const Value* value = record.find("x");
    const auto* ref = value ? std::get_if<NodeRef>(value) : nullptr;
    if (!ref || !g.has_node(ref->name)) return std::nullopt;
    return ref->name;
  };
  const auto holds_integers = [](const NodeAttributes& record) {
    const Value* type = record.find("datatype");
    const Value* scale = record.find("quant_scale");
    const Value* zero = record.find("zero_point");
    return type && std::holds_alternative<DType>(*type) && is_integer(std::get<DType>(*type)) &&
           scale && std::holds_alternative<Tensor>(*scale) && zero &&
           std::holds_alternative<Tensor>(*zero);
  };
  for (bool again = true; again;) {
    again = false;
    for (const auto& [name, record] : g.nodes()) {
      const Value* type = record->find("datatype");
      if (!is(name, "exp") || !type || !std::holds_alternative<DType>(*type) ||
          std::get<DType>(*type) != DType::float32)
        continue;
      const auto dequant = operand_x(*record);
      if (!dequant || !is(*dequant, "dequant") || g.out_degree(name) != 1) continue;
      const std::string quant = g.successors(name).front();
      if (!is(quant, "quant")) continue;
      const auto source = operand_x(g.node(*dequant));
      if (!source || !holds_integers(g.node(*source)) || !holds_integers(g.node(quant)) ||
          is_model_output(d, name))
        continue;
      NodeAttributes& exp = g.node(name);
      for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
        if (const Value* value = g.node(quant).find(key)) exp.set(key, *value);
      exp.set("datatype", g.node(quant).at("datatype"));
      exp.set("x", NodeRef{*source});
      g.add_edge(*source, name);
      PendingEdits edits(d);
      edits.drop_operand(*dequant, name);
      edits.absorb(quant, name);
      edits.apply();
      again = true;
      break;
    }
  }
}

// Random graphs of quantised inputs, dequants, exps (some not float32),
// quants (some without quantisation) and other readers, each reading a
// random earlier node and mostly the latest of the kind an island needs
// there, with outputs, added in a shuffled order: the one walk leaves the
// graph a scan started again after each rewrite leaves, node for node and
// record for record, names and renames included.
TEST(QuantizeDequantOps, OneWalkRewritesWhatRescanningWould) {
  std::size_t rewritten = 0;
  for (unsigned seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    const auto build = [seed] {
      std::mt19937 random(seed);
      std::vector<std::pair<std::string, NodeAttributes>> nodes;
      Names made;
      std::map<std::string, Names> of_kind;
      Names outputs;
      for (int i = 0; i < 2; ++i) {
        const std::string name = "in" + std::to_string(i);
        nodes.emplace_back(name, quantised(op("external", {{"output_shape", Ints{1, 4}}}),
                                           DType::int8, 0.25f, zero8(0)));
        made.push_back(name);
      }
      const auto pick = [&](const char* preferred) {
        const Names& kind = of_kind[preferred];
        if (!kind.empty() && random() % 10 < 6)
          return kind[kind.size() - 1 - random() % std::min<std::size_t>(kind.size(), 2)];
        return made[random() % made.size()];
      };
      const int count = 5 + static_cast<int>(random() % 50);
      for (int i = 0; i < count; ++i) {
        const std::string name = "n" + std::to_string(i);
        const unsigned kind = random() % 10;
        NodeAttributes record;
        if (kind < 3) {
          record = op("dequant", {{"x", operand(pick("quant"))}, {"datatype", DType::float32},
                                  {"output_shape", Ints{1, 4}}});
          of_kind["dequant"].push_back(name);
        } else if (kind < 6) {
          record = op("exp", {{"x", operand(pick("dequant"))},
                              {"datatype", random() % 8 == 0 ? DType::int8 : DType::float32},
                              {"output_shape", Ints{1, 4}}});
          of_kind["exp"].push_back(name);
        } else if (kind < 9) {
          record = op("quant", {{"x", operand(pick("exp"))}, {"output_shape", Ints{1, 4}}});
          if (random() % 6 != 0) record = quantised(record, DType::int8, 0.5f, zero8(-128));
          of_kind["quant"].push_back(name);
        } else {
          record = op("relu", {{"x", operand(made[random() % made.size()])},
                               {"output_shape", Ints{1, 4}}});
        }
        if (random() % 8 == 0) outputs.push_back(name);
        nodes.emplace_back(name, std::move(record));
        made.push_back(name);
      }
      std::shuffle(nodes.begin(), nodes.end(), random);
      GraphFixture f;
      for (auto& [name, record] : nodes) f.node(name, std::move(record));
      outputs.push_back(made.back());
      for (const auto& name : outputs) f.output(name);
      return f.driver();
    };
    auto walked = build();
    auto rescanned = build();
    if (walked->run_pass("quantize_dequant_ops_optimization")) ++rewritten;
    rewrite_by_rescanning(*rescanned);
    ASSERT_NO_FATAL_FAILURE(passes_test::expect_same_graph(walked->qz_nx_graph, rescanned->qz_nx_graph));
    ASSERT_EQ(walked->orig_outputs, rescanned->orig_outputs);
    ASSERT_EQ(walked->relabeled_names, rescanned->relabeled_names);
  }
  EXPECT_GT(rewritten, 100u);
}

// Thousands of islands in a row, each reading the quant of the one before,
// as an unrolled recurrent layer has: one walk rewrites them all, where a
// scan started again after each rewrite grew with the square of their
// number.
TEST(QuantizeDequantOps, AChainOfThousandsIsRewrittenInOneWalk) {
  constexpr int kCount = 6000;
  GraphFixture f;
  f.node("x", quantised(op("external", {{"output_shape", Ints{1, 4}}}), DType::int8, 0.25f,
                        zero8(0)));
  std::string previous = "x";
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    f.node("dq" + n, op("dequant", {{"x", operand(previous)}, {"datatype", DType::float32},
                                    {"output_shape", Ints{1, 4}}}));
    f.node("e" + n, op("exp", {{"x", operand("dq" + n)}, {"datatype", DType::float32},
                               {"output_shape", Ints{1, 4}}}));
    f.node("q" + n, quantised(op("quant", {{"x", operand("e" + n)}, {"output_shape", Ints{1, 4}}}),
                              DType::int8, 0.25f, zero8(0)));
    previous = "q" + n;
  }
  f.output(previous);
  auto d = f.driver();
  // Processor time, so that a busy machine does not count.
  const std::clock_t began = std::clock();
  ASSERT_TRUE(d->run_pass("quantize_dequant_ops_optimization"));
  const double seconds = double(std::clock() - began) / CLOCKS_PER_SEC;
  EXPECT_EQ(d->qz_nx_graph.node_count(), 1u + kCount);
  // The last exp took over the output's name.
  EXPECT_EQ(rec(*d, previous).op(), "exp");
  for (int i = 1; i + 1 < kCount; ++i)
    ASSERT_EQ(rec(*d, "e" + std::to_string(i)).ref("x"), "e" + std::to_string(i - 1)) << i;
  passes_test::expect_consistent(*d);
  // One walk takes a fraction of a second here, a scan per rewrite many.
  EXPECT_LT(seconds, 4.0);
}

}  // namespace
}  // namespace bryndal::quant_rewrite_test::exp_island
