// Each keyed rewrite fires on its fixture, and its skip key switches it off
// with the graph left as it was.

#include "pass_fixtures.h"

namespace bryndal::passes_test::skip_keys_test {
namespace {

// Builds one small graph for each keyed pass and runs the pass on it twice. Without a skip key the
// pass has to fire, which shows that the fixture suits it; with the key it has to report no change
// and leave the node names and the record of "n" alone. Each fixture must therefore contain a node
// called "n". The last test asks a driver for passes it cannot run and expects a lookup error.
GraphFixture fold_fixture() {
  GraphFixture f;
  f.constant("c", floats({4}, {1}));
  f.node("n", op("rsqrt", {{"x", operand("c")}}));
  return f;
}

GraphFixture prelu_fixture() {
  GraphFixture f;
  // With both slopes zero, negative inputs give 0 and the prelu equals a relu.
  f.input("x", {1, 2}).constant("s", floats({0, 0}, {2}));
  f.node("n", op("prelu", {{"x", operand("x")}, {"scales", operand("s")}}));
  return f;
}

GraphFixture relu6_fixture() {
  GraphFixture f;
  f.input("x", {1}).constant("six", floats({6}, {1}));
  f.node("n", op("relu", {{"x", operand("x")}}));
  f.node("m", op("min", {{"x", operand("n")}, {"y", operand("six")}}));
  return f;
}

GraphFixture rsqrt_eps_fixture() {
  GraphFixture f;
  f.input("x", {1}).constant("eps", floats({1e-6f}, {1}));
  // The floor under x is what the pass looks for beneath the rsqrt, so "n" is the second node
  // here.
  f.node("mx", op("max", {{"x", operand("x")}, {"y", operand("eps")}}));
  f.node("n", op("rsqrt", {{"x", operand("mx")}}));
  return f;
}

GraphFixture pow_fixture() {
  GraphFixture f;
  f.input("x", {1}).constant("two", floats({2}, {1}));
  f.node("n", op("pow", {{"x", operand("x")}, {"y", operand("two")}}));
  return f;
}

GraphFixture concat_fixture() {
  GraphFixture f;
  NodeRefs values;
  for (int i = 0; i < 17; ++i) {
    f.input("p" + std::to_string(i), {1, 2});
    values.push_back(operand("p" + std::to_string(i)));
  }
  f.node("n", op("concat", {{"values", values}, {"axis", std::int64_t{1}}}));
  return f;
}

TEST(SkipKeys, EachKeySwitchesItsPassOff) {
  const struct {
    const char* key;
    const char* pass;
    GraphFixture (*fixture)();
  } cases[] = {
      {"const_combine", "const_unary_binary_optimization", fold_fixture},
      {"prelu_relu", "prelu_to_relu_optimization", prelu_fixture},
      {"relu6", "relu6_optimization", relu6_fixture},
      {"rsqrt_eps", "rsqrt_eps_optimization", rsqrt_eps_fixture},
      {"pow_to_mul", "pow_to_mult_optimization", pow_fixture},
      {"concatN", "concat_n_split_optimization", concat_fixture},
  };
  for (const auto& c : cases) {
    auto runs = c.fixture().driver();
    EXPECT_TRUE(runs->run_pass(c.pass)) << c.pass << " does not fire on its fixture";

    auto skipped = c.fixture().driver(skipping({c.key}));
    const Names nodes = skipped->qz_nx_graph.node_names();
    // A copy, so that the comparison after the run is with the old state.
    const NodeAttributes before = rec(*skipped, "n");
    EXPECT_FALSE(skipped->run_pass(c.pass)) << c.key;
    EXPECT_EQ(skipped->qz_nx_graph.node_names(), nodes) << c.key;
    EXPECT_TRUE(rec(*skipped, "n") == before) << c.key;
  }
}

TEST(SkipKeys, AnUnknownPassNameIsALookupError) {
  // A sequence in which one step has no body yet.
  DriverSetup setup;
  // The step keeps its place and name but loses its body, so the name is found and still cannot be
  // run.
  for (PassStep& step : setup.passes)
    if (step.name == "matmul_add_optimization") step.pass = {};
  BryndalOptimizer d(ImportResult{}, TensorDict{}, {}, std::move(setup));
  for (const char* name : {"no_such_pass", "matmul_add_optimization"}) {
    try {
      d.run_pass(name);
      // Reached only if run_pass returned without throwing.
      ADD_FAILURE() << name;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::lookup) << error.what();
    }
  }
}

}  // namespace
}  // namespace bryndal::passes_test::skip_keys_test
