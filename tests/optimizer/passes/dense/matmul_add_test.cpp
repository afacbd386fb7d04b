// Matrix products become linear or dense layers, and a float addition of a
// constant behind one becomes its bias. Each fold is checked by its
// numbers: the layer's output equals the product plus the constant,
// computed from the constants before the pass.

#include "dense_fixtures.h"

namespace bryndal::dense_passes_test::matmul_add_test {
namespace {

constexpr const char* kPass = "matmul_add_optimization";

// x [2, 3] -> matmul m -> add s (m and the constant k) -> neg r.
GraphFixture product_then_add(bool transpose_b, Tensor k, bool constant_first, bool add_is_output,
                              DType datatype = DType::float32) {
  GraphFixture f;
  f.input("x", {2, kInputs});
  add_product(f, "m", "x", transpose_b, datatype);
  f.constant("k", std::move(k));
  const auto first = operand(constant_first ? "k" : "m");
  const auto second = operand(constant_first ? "m" : "k");
  f.node("s", op("add", {{"x", first}, {"y", second}, {"output_shape", Ints{2, 2}}}));
  f.node("r", op("neg", {{"x", operand("s")}, {"output_shape", Ints{2, 2}}}));
  if (add_is_output) f.output("s");
  f.output("r");
  return f;
}

Values product_plus(const BryndalOptimizer& d, const Values& k) {
  Values y = layer_output(d, "m", kRows);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += k[k.size() == 1 ? 0 : i % k.size()];
  return y;
}

TEST(MatmulAdd, FloatAddOfOneValuePerChannelBecomesTheBias) {
  const struct {
    const char* what;
    Tensor k;
  } addends[] = {
      {"[C]", floats({0.25f, -3.0f}, {2})},
      {"[1, C]", floats({0.25f, -3.0f}, {1, 2})},
  };
  for (const auto& addend : addends)
    for (const bool transpose_b : {false, true})
      for (const bool constant_first : {false, true})
        for (const bool add_is_output : {false, true}) {
          SCOPED_TRACE(std::string(addend.what) + (transpose_b ? ", transposed B" : "") +
                       (constant_first ? ", constant as x" : "") +
                       (add_is_output ? ", add is an output" : ""));
          auto d = product_then_add(transpose_b, addend.k, constant_first, add_is_output).driver();
          const Values expected = product_plus(*d, addend.k.as_doubles());
          EXPECT_TRUE(d->run_pass(kPass));
          // An add that was a model output lives on as the layer's name.
          const std::string layer = add_is_output ? "s" : "m";
          EXPECT_FALSE(has(*d, add_is_output ? "m" : "s"));
          EXPECT_EQ(rec(*d, layer).op(), transpose_b ? "linear" : "dense");
          EXPECT_EQ(rec(*d, layer).ref("bias"), "k");
          EXPECT_EQ(rec(*d, "r").ref("x"), layer);
          EXPECT_EQ(consumers(*d, "k"), (Names{layer}));
          expect_close(layer_output(*d, layer, kRows), expected, "biased layer");
          EXPECT_EQ(d->orig_outputs.back(), "r");
          expect_consistent(*d);
        }
}

// The product becomes a layer whatever reads it, and stays a matmul when a
// layer could not compute it.
TEST(MatmulAdd, ProductsWithOneConsumerBecomeLayers) {
  const struct {
    const char* what;
    bool transpose_a;
    bool transpose_b;
    const char* consumer;  // "relu", "add" (of two products), "two", "none"
    bool batched_b;
    const char* expected;
  } cases[] = {
      {"relu reads it", false, false, "relu", false, "dense"},
      {"relu reads it, B transposed", false, true, "relu", false, "linear"},
      {"an add of two products", false, false, "add", false, "dense"},
      {"transposed A", true, false, "relu", false, "matmul"},
      {"two consumers", false, false, "two", false, "matmul"},
      {"no consumer", false, false, "none", false, "matmul"},
      {"a batch of matrices as B", false, false, "relu", true, "matmul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphFixture f;
    f.input("x", {2, kInputs});
    if (c.batched_b) {
      f.input("m_w", {1, kInputs, 2});
      f.node("m", op("matmul", {{"A", operand("x")}, {"B", operand("m_w")}, {"transposeA", false},
                                {"transposeB", false}, {"datatype", DType::float32},
                                {"output_shape", Ints{1, 2, 2}}}));
    } else {
      add_product(f, "m", "x", c.transpose_b);
    }
    const std::string consumer = c.consumer;
    if (consumer == "relu" || consumer == "two") f.node("a", op("relu", {{"x", operand("m")}}));
    if (consumer == "two") f.node("b", op("neg", {{"x", operand("m")}}));
    if (consumer == "add") {
      add_product(f, "m2", "x", false);
      f.node("a", op("add", {{"x", operand("m")}, {"y", operand("m2")}}));
    }
    if (consumer == "none") f.output("m");
    auto d = f.driver();
    d->qz_nx_graph.node("m").set("transposeA", c.transpose_a);
    d->run_pass(kPass);
    EXPECT_EQ(rec(*d, "m").op(), c.expected);
    EXPECT_FALSE(rec(*d, "m").has("bias"));
    if (consumer == "add") {
      EXPECT_EQ(rec(*d, "m2").op(), "dense");
      EXPECT_EQ(rec(*d, "a").ref("x"), "m");
      EXPECT_EQ(rec(*d, "a").ref("y"), "m2");
    }
    expect_consistent(*d);
  }
}

// Each change keeps the add: taken as a bias, the constant would add
// something else than the add did, or the layer's own output would change.
TEST(MatmulAdd, AddendThatIsNoPerChannelFloatBiasStays) {
  const struct {
    const char* what;
    Tensor k;
    DType datatype;
    bool layer_is_output;
  } cases[] = {
      {"one value for two channels", floats({2.0f}, {1}), DType::float32, false},
      {"values that vary over rows", floats({1, 2, 3, 4}, {2, 2}), DType::float32, false},
      {"float64 addend", Tensor::from_vector<double>({1, 2}, {2}), DType::float32, false},
      {"the product is a model output", floats({1, 2}, {2}), DType::float32, true},
      // Neither float32 nor int8/uint8: no bias from this pass, nothing
      // read of quantisation the nodes do not have.
      {"float16 product", floats({1, 2}, {2}), DType::float16, false},
      {"int16 product", Tensor::from_vector<std::int16_t>({1, 2}, {2}), DType::int16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphFixture f = product_then_add(false, c.k, false, false, c.datatype);
    if (c.layer_is_output) f.output("m");
    auto d = f.driver();
    EXPECT_TRUE(d->run_pass(kPass));
    EXPECT_EQ(rec(*d, "m").op(), "dense");
    EXPECT_FALSE(rec(*d, "m").has("bias"));
    EXPECT_EQ(rec(*d, "s").op(), "add");
    EXPECT_EQ(consumers(*d, "m"), (Names{"s"}));
    EXPECT_EQ(d->qz_nx_graph.node_count(), 6u);
    expect_consistent(*d);
  }
}

// int8 and uint8 products keep their add, which works on the stored
// output, and get an int32 zero bias at input scale x weight scale: one
// zero per output channel, whatever the add's constant looks like, and
// zero points of any integer type on the operands.
TEST(MatmulAdd, QuantisedProductGetsAZeroBiasPerOutputChannelAndKeepsItsAdd) {
  for (const DType layer_type : {DType::int8, DType::uint8})
    for (const DType zero_type : {DType::int8, DType::uint8, DType::int16, DType::int32, DType::int64}) {
      SCOPED_TRACE(std::string(dtype_name(layer_type)) + " product, " + std::string(dtype_name(zero_type)) +
                   " zero points");
      GraphFixture f;
      f.input("x", {2, kInputs});
      f.constant("m_w", Tensor::full(DType::int8, {kInputs, 2}, 3),
                 {{"quant_scale", floats({0.1f, 0.2f}, {2})},
                  {"zero_point", zero_points(zero_type, 2)},
                  {"quant_axis", std::int64_t{1}}});
      f.node("m", op("matmul", {{"A", operand("x")}, {"B", operand("m_w")}, {"transposeA", false},
                                {"transposeB", false}, {"datatype", layer_type},
                                {"output_shape", Ints{2, 2}}}));
      // A [1, C] addend: its first dimension is no channel count.
      f.constant("k", Tensor::from_vector<std::int32_t>({7, -7}, {1, 2}));
      f.node("s", op("add", {{"x", operand("m")}, {"y", operand("k")}}));
      f.constant("m_bd_quant_dense_bias", floats({9}, {1}));  // the name is taken
      f.node("r", op("neg", {{"x", operand("m_bd_quant_dense_bias")}}));
      auto d = f.driver();
      NodeAttributes& x = d->qz_nx_graph.node("x");
      x.set("quant_scale", floats({0.5f}, {1}));
      x.set("zero_point", zero_points(zero_type, 1));
      EXPECT_TRUE(d->run_pass(kPass));
      const std::string bias = "m_bd_quant_dense_bias_1";
      EXPECT_EQ(rec(*d, "m").op(), "dense");
      EXPECT_EQ(rec(*d, "m").ref("bias"), bias);
      const NodeAttributes& b = rec(*d, bias);
      EXPECT_EQ(b.datatype(), DType::int32);
      EXPECT_EQ(b.text("format"), "none");
      EXPECT_EQ(b.output_shape(), (Ints{2}));
      EXPECT_TRUE(value(*d, bias).equal(Tensor::zeros(DType::int32, {2})));
      EXPECT_TRUE(b.tensor("quant_scale").equal(floats({0.05f, 0.1f}, {2})));
      EXPECT_TRUE(b.tensor("zero_point").equal(Tensor::zeros(DType::int32, {2})));
      EXPECT_EQ(b.integer("quant_axis"), 0);
      EXPECT_EQ(consumers(*d, bias), (Names{"m"}));
      // The add and its constant are untouched, and so is the node that
      // bore the bias's first name.
      EXPECT_EQ(rec(*d, "s").ref("x"), "m");
      EXPECT_EQ(consumers(*d, "k"), (Names{"s"}));
      EXPECT_TRUE(value(*d, "m_bd_quant_dense_bias").equal(floats({9}, {1})));
      EXPECT_EQ(d->qz_nx_graph.node_names().back(), bias);
      expect_consistent(*d);
    }
}

TEST(MatmulAdd, AnAddThatDoesNotNameTheProductIsAValueError) {
  GraphFixture f;
  f.input("x", {2, kInputs}).input("z", {2, 2});
  add_product(f, "m", "x", false);
  f.constant("k", floats({1, 2}, {2}));
  f.node("s", op("add", {{"x", operand("z")}, {"y", operand("k")}}));
  auto d = f.driver();
  d->qz_nx_graph.add_edge("m", "s");  // edges and operand keys disagree
  try {
    d->run_pass(kPass);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_EQ(std::string(error.what()), "Node m does not exist as an input to the add node s");
  }
  EXPECT_TRUE(has(*d, "s"));
}

// One key switches the three passes over products and layers off.
TEST(MatmulAdd, MatmulDenseKeySkipsTheThreeLayerPasses) {
  for (const char* pass : {kPass, "matmul_add_zero_bias", "matmul_activation_folding_optimization"}) {
    SCOPED_TRACE(pass);
    const auto driver = [&](OptimizerOptions options) {
      auto d = product_then_add(false, floats({1, 2}, {2}), false, false).driver(std::move(options));
      d->qz_nx_graph.node("m").set("op", std::string(pass == std::string(kPass) ? "matmul" : "dense"));
      d->qz_nx_graph.node("s").set("op", std::string("relu"));
      return d;
    };
    EXPECT_TRUE(driver({})->run_pass(pass));
    auto d = driver(skipping({"matmul_dense"}));
    const Names before = d->qz_nx_graph.node_names();
    EXPECT_FALSE(d->run_pass(pass));
    EXPECT_EQ(d->qz_nx_graph.node_names(), before);
    EXPECT_FALSE(rec(*d, "m").has("bias") || rec(*d, "m").has("activation"));
  }
}

}  // namespace
}  // namespace bryndal::dense_passes_test::matmul_add_test
