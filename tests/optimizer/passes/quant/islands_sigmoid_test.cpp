// A quantised sigmoid becomes float arithmetic between a dequant and a quant
// that keeps the sigmoid's name: the chain's nodes and edges, its values on
// inputs far beyond float32's exp range, and the sigmoids it leaves alone.

#include <cmath>
#include <ctime>

#include "rewrite_fixtures.h"

namespace bryndal::quant_rewrite_test::sigmoid {
namespace {

const Names kChain = {"s_bd_sig_expand_dequant", "s_bd_sig_expand_minus_one",
                      "s_bd_sig_expand_neg",     "s_bd_sig_expand_exp",
                      "s_bd_sig_expand_one",     "s_bd_sig_expand_add",
                      "s_bd_sig_expand_div"};

// x (int8, scale 2: real values -256 to 254) -> s (int8 sigmoid, scale
// 1/256, zero -128) -> c, a reshape that is the model output.
std::unique_ptr<BryndalOptimizer> quantised_sigmoid() {
  GraphFixture f;
  f.node("x", quantised(op("external", {{"output_shape", Ints{1, 64}}}), DType::int8, 2.0f,
                        zero8(0)));
  NodeAttributes s = op("sigmoid", {{"x", operand("x")}, {"output_shape", Ints{1, 64}}});
  f.node("s", quantised(s, DType::int8, 1.0f / 256, zero8(-128)));
  f.node("c", quantised(op("reshape", {{"input", operand("s")}, {"output_shape", Ints{64}}}),
                        DType::int8, 1.0f / 256, zero8(-128)));
  f.output("c");
  return f.driver();
}

TEST(SigmoidExpansion, BecomesOneOverOnePlusExpOfMinusVAndKeepsItsValues) {
  auto original = quantised_sigmoid();
  auto d = quantised_sigmoid();
  ASSERT_TRUE(d->run_pass("sigmoid_expansion_optimization"));

  Names order{"x", "s", "c"};
  order.insert(order.end(), kChain.begin(), kChain.end());
  EXPECT_EQ(d->qz_nx_graph.node_names(), order);
  const NodeAttributes& s = rec(*d, "s");
  EXPECT_EQ(s.op(), "quant");
  EXPECT_EQ(s.ref("x"), "s_bd_sig_expand_div");
  EXPECT_EQ(s.datatype(), DType::int8);
  EXPECT_TRUE(s.tensor("quant_scale").equal(rec(*original, "s").tensor("quant_scale")));
  EXPECT_TRUE(s.tensor("zero_point").equal(zero8(-128)));
  EXPECT_EQ(passes_test::consumers(*d, "s"), Names{"c"});
  EXPECT_EQ(passes_test::consumers(*d, "x"), Names{"s_bd_sig_expand_dequant"});

  const struct {
    const char* node;
    const char* op;
    const char* x;
    const char* y;
  } links[] = {
      {"s_bd_sig_expand_dequant", "dequant", "x", nullptr},
      {"s_bd_sig_expand_neg", "mul", "s_bd_sig_expand_dequant", "s_bd_sig_expand_minus_one"},
      {"s_bd_sig_expand_exp", "exp", "s_bd_sig_expand_neg", nullptr},
      {"s_bd_sig_expand_add", "add", "s_bd_sig_expand_exp", "s_bd_sig_expand_one"},
      {"s_bd_sig_expand_div", "div", "s_bd_sig_expand_one", "s_bd_sig_expand_add"},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.node);
    const NodeAttributes& r = rec(*d, link.node);
    EXPECT_EQ(r.keys(), link.y ? (Names{"op", "x", "y", "datatype", "output_shape"})
                               : (Names{"op", "x", "datatype", "output_shape"}));
    EXPECT_EQ(r.op(), link.op);
    EXPECT_EQ(r.ref("x"), link.x);
    if (link.y) {
      EXPECT_EQ(r.ref("y"), link.y);
    }
    EXPECT_EQ(r.datatype(), DType::float32);
    EXPECT_EQ(r.output_shape(), (Ints{1, 64}));
  }
  for (const auto& [name, value] : {std::pair{"s_bd_sig_expand_one", 1.0f},
                                    std::pair{"s_bd_sig_expand_minus_one", -1.0f}}) {
    EXPECT_EQ(rec(*d, name).op(), "constant");
    EXPECT_TRUE(d->tensor_dict.at(name).equal(Tensor::from_vector<float>({value}, {1}))) << name;
  }
  passes_test::expect_consistent(*d);

  // On real inputs from -256 to 254 the float chain is finite and within
  // float32 rounding of the sigmoid: exp(v) / (exp(v) + 1) would be
  // infinity over infinity from v = 89 on.
  const std::map<std::string, std::vector<double>> input = {{"x", int8_spread(64)}};
  const island_eval::Results values = island_eval::evaluate(*d, input);
  const island_eval::Result& v = values.at("s_bd_sig_expand_dequant");
  const island_eval::Result& div = values.at("s_bd_sig_expand_div");
  EXPECT_EQ(v.real.front(), -256.0);
  EXPECT_EQ(v.real.back(), 254.0);
  for (std::size_t i = 0; i < div.real.size(); ++i) {
    ASSERT_TRUE(std::isfinite(div.real[i])) << "at v = " << v.real[i];
    EXPECT_NEAR(div.real[i], 1.0 / (1.0 + std::exp(-v.real[i])), 3e-7) << "at v = " << v.real[i];
  }
  const auto want = island_eval::stored_outputs(*original, input);
  EXPECT_EQ(want[0].front(), -128);
  EXPECT_EQ(want[0].back(), 127);
  EXPECT_EQ(island_eval::stored_outputs(*d, input), want);

  // The quantised-exponent pass does not take the chain's exp (its reader
  // is the add), and a second expansion finds nothing.
  const Snapshot expanded = snapshot(*d);
  EXPECT_FALSE(d->run_pass("quantize_dequant_ops_optimization"));
  EXPECT_FALSE(d->run_pass("sigmoid_expansion_optimization"));
  expect_unchanged(*d, expanded);
}

TEST(SigmoidExpansion, EverySigmoidWithAScaleIsExpandedUnderItsOwnNames) {
  GraphFixture f;
  f.input("x", {1, 4});
  f.node("a", quantised(op("sigmoid", {{"x", operand("x")}, {"output_shape", Ints{1, 4}}}),
                        DType::uint8, 1.0f / 256, Tensor::from_vector<std::uint8_t>({0}, {1})));
  // A float32 sigmoid with a scale is expanded too; one without stays.
  f.node("b", quantised(op("sigmoid", {{"x", operand("a")}, {"output_shape", Ints{1, 4}}}),
                        DType::float32, 1.0f / 256, zero8(0)));
  f.node("plain", op("sigmoid", {{"x", operand("b")},
                                 {"datatype", DType::float32},
                                 {"output_shape", Ints{1, 4}}}));
  // A name the chain would take is already a constant's.
  f.constant("a_bd_sig_expand_one", passes_test::floats({7}, {1}));
  f.output("a").output("plain");
  auto d = f.driver();
  ASSERT_TRUE(d->run_pass("sigmoid_expansion_optimization"));

  EXPECT_EQ(rec(*d, "a").op(), "quant");
  EXPECT_EQ(rec(*d, "b").op(), "quant");
  EXPECT_EQ(rec(*d, "plain").op(), "sigmoid");
  EXPECT_EQ(d->orig_outputs, (Names{"a", "plain"}));
  EXPECT_EQ(rec(*d, "a_bd_sig_expand_add").ref("y"), "a_bd_sig_expand_one_1");
  EXPECT_TRUE(d->tensor_dict.at("a_bd_sig_expand_one").equal(passes_test::floats({7}, {1})));
  EXPECT_EQ(rec(*d, "b_bd_sig_expand_dequant").ref("x"), "a");
  // a's chain was made first, so all of it comes before b's.
  const Names names = d->qz_nx_graph.node_names();
  const auto at = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(at("a_bd_sig_expand_div"), at("b_bd_sig_expand_dequant"));
  passes_test::expect_consistent(*d);
}

// Thousands of quantised sigmoids, as an unrolled recurrent layer has, are
// expanded in one scan of the graph. Scanning again from the start after
// each expansion grew with the square of their number (6.6 s for 4000 in a
// whole conversion).
TEST(SigmoidExpansion, AChainOfThousandsIsExpandedInOneScan) {
  constexpr int kCount = 12000;
  GraphFixture f;
  f.node("x", quantised(op("external", {{"output_shape", Ints{1, 4}}}), DType::int8, 2.0f,
                        zero8(0)));
  std::string previous = "x";
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "s" + std::to_string(i);
    f.node(name, quantised(op("sigmoid", {{"x", operand(previous)}, {"output_shape", Ints{1, 4}}}),
                           DType::int8, 1.0f / 256, zero8(-128)));
    previous = name;
  }
  f.output(previous);
  auto d = f.driver();
  // Processor time, so that a busy machine does not count.
  const std::clock_t began = std::clock();
  ASSERT_TRUE(d->run_pass("sigmoid_expansion_optimization"));
  const double seconds = double(std::clock() - began) / CLOCKS_PER_SEC;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "s" + std::to_string(i);
    ASSERT_EQ(rec(*d, name).op(), "quant") << name;
    const std::string input = i ? "s" + std::to_string(i - 1) : "x";
    ASSERT_EQ(rec(*d, name + "_bd_sig_expand_dequant").ref("x"), input);
  }
  EXPECT_EQ(d->qz_nx_graph.node_count(), 1 + 8u * kCount);
  // One scan takes under a second here, a scan per expansion over ten.
  EXPECT_LT(seconds, 5.0);
}

TEST(SigmoidExpansion, LeavesSigmoidsWithoutAScaleAndSkippedRunsAlone) {
  const MustNotFire cases[] = {
      {"no quant_scale", [](BryndalOptimizer& d) { d.qz_nx_graph.node("s").erase("quant_scale"); }},
      {"the skip key", [](BryndalOptimizer&) {}, passes_test::skipping({"sigmoid_expand"})},
  };
  for (const MustNotFire& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = quantised_sigmoid();
    d->skip_optimizations = c.options.skip_optimizations.value_or(Names{});
    c.change(*d);
    const Snapshot before = snapshot(*d);
    const std::size_t tensors = d->tensor_dict.size();
    EXPECT_FALSE(d->run_pass("sigmoid_expansion_optimization"));
    expect_unchanged(*d, before);
    EXPECT_EQ(d->tensor_dict.size(), tensors);
  }
}

}  // namespace
}  // namespace bryndal::quant_rewrite_test::sigmoid
