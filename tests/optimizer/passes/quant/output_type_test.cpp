// Model output element types: a conversion node after a quantised output, a
// dequant output replaced by its producer or requantised, and float outputs
// kept with a warning.

#include "quant_fixtures.h"

namespace bryndal::quant_test::output_type {
namespace {

OptimizerOptions output_as(const std::string& type) {
  OptimizerOptions options;
  options.output_type = type;
  return options;
}

// x -> conv-like relu y (the output), y may feed another node.
std::unique_ptr<BryndalOptimizer> quantised_output(const std::string& type, DType y_type,
                                                   Tensor zero_point, bool consumed) {
  GraphFixture f;
  f.input("x", {1, 3})
      .node("y", op("relu", {{"x", operand("x")}, {"output_shape", Ints{1, 3}}}))
      .output("y");
  if (consumed) f.node("z", op("tanh", {{"x", operand("y")}, {"output_shape", Ints{1, 3}}}));
  auto d = f.driver(output_as(type));
  quantise(d->qz_nx_graph.node("y"), y_type, scales({0.5f}), std::move(zero_point), 1);
  return d;
}

// The conversion node takes the output's name too (the pass sequence keeps
// output names); the node it reads is renamed.
TEST(OutputType, QuantisedOutputGetsAConversionNodeThatTakesItsPlaceAndName) {
  struct Case {
    std::string requested;
    DType y_type;
    Tensor zero;
    std::string node;
    std::vector<std::int64_t> moved;  // empty: a dequant, without quantisation
  };
  const std::vector<Case> cases = {
      {"float32", DType::uint8, vec<std::uint8_t>({128}), "y", {}},
      {"int8", DType::uint8, vec<std::uint8_t>({128}), "y", {0}},
      {"uint8", DType::int8, vec<std::int8_t>({-1, 0, 5}), "y", {127, 128, 133}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    auto d = quantised_output(c.requested, c.y_type, c.zero, true);
    EXPECT_TRUE(d->run_pass("adjust_output_type"));
    EXPECT_EQ(d->orig_outputs, Names{c.node});
    const NodeAttributes& added = rec(*d, c.node);
    EXPECT_EQ(added.ref("x"), "y_relu");
    EXPECT_EQ(added.output_shape(), (Ints{1, 3}));
    EXPECT_EQ(passes_test::consumers(*d, c.node), Names{});
    if (c.moved.empty()) {
      EXPECT_EQ(added.op(), "dequant");
      EXPECT_EQ(added.datatype(), DType::float32);
      EXPECT_FALSE(added.has("quant_scale"));
    } else {
      EXPECT_EQ(added.keys(), (Names{"op", "x", "quant_scale", "zero_point", "quant_axis",
                                     "datatype", "output_shape"}));
      EXPECT_EQ(added.op(), "quant");
      EXPECT_EQ(added.datatype(), dtype_from_name(c.requested));
      EXPECT_EQ(zero_point_type(added), dtype_from_name(c.requested));
      EXPECT_EQ(zero_points_of(added), c.moved);
      EXPECT_EQ(scales_of(added), std::vector<double>{0.5});
      EXPECT_EQ(added.integer("quant_axis"), 1);
    }
    // y, now y_relu, keeps its own type, quantisation and consumers.
    EXPECT_EQ(rec(*d, "y_relu").datatype(), c.y_type);
    EXPECT_TRUE(rec(*d, "y_relu").tensor("zero_point").equal(c.zero));
    EXPECT_EQ(rec(*d, "z").ref("x"), "y_relu");
    passes_test::expect_consistent(*d);
  }
}

TEST(OutputType, FloatOutputsThatAreNoDequantStayWithAWarning) {
  GraphFixture f;
  f.input("x", {1, 3})
      .node("y", op("conv", {{"input", operand("x")}, {"output_shape", Ints{1, 3}},
                             {"datatype", DType::float32}}))
      .output("y");
  auto d = f.driver(output_as("int8"));
  const std::string printed = run_quietly(*d, "adjust_output_type");
  EXPECT_EQ(printed, "WARNING: We are unable to adjust output y. Maintaining as float.\n");
  EXPECT_EQ(d->orig_outputs, Names{"y"});
  EXPECT_EQ(d->qz_nx_graph.node_count(), 2u);

  // With "float32" a float output, dequant or not, is already right.
  auto same = quantised_output("float32", DType::float32, vec<std::int64_t>({0}), false);
  EXPECT_EQ(run_quietly(*same, "adjust_output_type"), "");
  EXPECT_EQ(same->orig_outputs, Names{"y"});
}

// x -> q (quantised) -> dequant d, the output; d may feed a float node.
std::unique_ptr<BryndalOptimizer> dequant_output(const std::string& type, DType q_type,
                                                 Tensor zero_point, bool consumed,
                                                 bool q_listed = false) {
  GraphFixture f;
  f.input("x", {1, 3})
      .node("q", op("relu", {{"x", operand("x")}, {"output_shape", Ints{1, 3}}}))
      .node("d", op("dequant", {{"x", operand("q")}, {"output_shape", Ints{1, 3}},
                                {"datatype", DType::float32}}));
  if (q_listed) f.output("q");
  f.output("d");
  if (consumed) f.node("t", op("tanh", {{"x", operand("d")}, {"output_shape", Ints{1, 3}}}));
  auto d = f.driver(output_as(type));
  quantise(d->qz_nx_graph.node("q"), q_type, scales({0.25f}), std::move(zero_point), 2);
  return d;
}

// The producer takes the output's name; a consumed dequant stays, renamed.
// A producer that is an output of its own keeps its name.
TEST(OutputType, DequantOutputIsReplacedByAProducerOfTheRequestedType) {
  for (const bool consumed : {false, true}) {
    SCOPED_TRACE(consumed ? "dequant consumed" : "dequant unused");
    auto d = dequant_output("int8", DType::int8, vec<std::int8_t>({3}), consumed);
    EXPECT_TRUE(d->run_pass("adjust_output_type"));
    EXPECT_EQ(d->orig_outputs, Names{"d"});
    EXPECT_EQ(rec(*d, "d").op(), "relu");
    EXPECT_FALSE(passes_test::has(*d, "q"));
    EXPECT_EQ(passes_test::has(*d, "d_dequant"), consumed);
    if (consumed) {
      EXPECT_EQ(rec(*d, "d_dequant").ref("x"), "d");
    }
    passes_test::expect_consistent(*d);
  }
  auto twice = dequant_output("int8", DType::int8, vec<std::int8_t>({3}), false, true);
  twice->run_pass("adjust_output_type");
  EXPECT_EQ(twice->orig_outputs, (Names{"q", "q"}));
}

TEST(OutputType, DequantOutputOfTheOtherEightBitTypeIsRequantised) {
  // Nothing reads it: the dequant becomes the quant in place.
  auto unused = dequant_output("int8", DType::uint8, vec<std::uint8_t>({128}), false);
  EXPECT_TRUE(unused->run_pass("adjust_output_type"));
  EXPECT_EQ(unused->orig_outputs, Names{"d"});
  const NodeAttributes& converted = rec(*unused, "d");
  EXPECT_EQ(converted.op(), "quant");
  EXPECT_EQ(converted.ref("x"), "q");
  EXPECT_EQ(converted.datatype(), DType::int8);
  EXPECT_EQ(zero_points_of(converted), std::vector<std::int64_t>{0});
  EXPECT_EQ(zero_point_type(converted), DType::int8);
  EXPECT_EQ(scales_of(converted), std::vector<double>{0.25});
  EXPECT_EQ(converted.integer("quant_axis"), 2);

  // A float consumer keeps its float dequant; a new quant is the output.
  auto consumed = dequant_output("int8", DType::uint8, vec<std::uint8_t>({128}), true);
  EXPECT_TRUE(consumed->run_pass("adjust_output_type"));
  EXPECT_EQ(rec(*consumed, "d_dequant").op(), "dequant");
  EXPECT_EQ(rec(*consumed, "d_dequant").datatype(), DType::float32);
  EXPECT_EQ(rec(*consumed, "t").ref("x"), "d_dequant");
  EXPECT_EQ(consumed->orig_outputs, Names{"d"});
  const NodeAttributes& added = rec(*consumed, "d");
  EXPECT_EQ(added.op(), "quant");
  EXPECT_EQ(added.ref("x"), "d_dequant");
  EXPECT_EQ(added.datatype(), DType::int8);
  EXPECT_EQ(zero_points_of(added), std::vector<std::int64_t>{0});
  passes_test::expect_consistent(*consumed);
}

TEST(OutputType, OutputsOfOtherTypesAreKeptWithAWarning) {
  // int32 indices have no quantisation to dequantise with; int16 data has
  // no exact move to an 8-bit type.
  auto indices = quantised_output("float32", DType::int32, vec<std::int64_t>({0}), false);
  indices->qz_nx_graph.node("y").erase("quant_scale");
  EXPECT_EQ(run_quietly(*indices, "adjust_output_type"),
            "WARNING: We are unable to adjust output y. Maintaining as int32.\n");
  auto wide = quantised_output("int8", DType::int16, vec<std::int64_t>({0}), false);
  EXPECT_EQ(run_quietly(*wide, "adjust_output_type"),
            "WARNING: We are unable to adjust output y. Maintaining as int16.\n");
  EXPECT_EQ(wide->orig_outputs, Names{"y"});
  // A dequant of int16 data is no 8-bit move either.
  auto deq = dequant_output("int8", DType::int16, vec<std::int64_t>({0}), false);
  EXPECT_EQ(run_quietly(*deq, "adjust_output_type"),
            "WARNING: We are unable to adjust output d. Maintaining as float.\n");
  EXPECT_EQ(rec(*deq, "d").op(), "dequant");
}

TEST(OutputType, SeveralOutputsKeepTheirOrder) {
  GraphFixture f;
  f.input("x", {1, 3})
      .node("a", op("relu", {{"x", operand("x")}, {"output_shape", Ints{1, 3}}}))
      .node("b", op("tanh", {{"x", operand("x")}, {"output_shape", Ints{1, 3}}}))
      .output("b")
      .output("a");
  auto d = f.driver(output_as("float32"));
  for (const char* name : {"a", "b"})
    quantise(d->qz_nx_graph.node(name), DType::int8, scales({0.5f}), vec<std::int8_t>({0}));
  d->run_pass("adjust_output_type");
  EXPECT_EQ(d->orig_outputs, (Names{"b", "a"}));
  // New nodes come last, in the order of the outputs, and take the outputs'
  // names; the layers they read are renamed.
  EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "b_tanh", "b", "a_relu", "a"}));
  EXPECT_EQ(rec(*d, "a").ref("x"), "a_relu");
  EXPECT_EQ(rec(*d, "b").ref("x"), "b_tanh");
}

TEST(OutputType, UnknownRequestIsAValueError) {
  auto d = quantised_output("fp16", DType::int8, vec<std::int8_t>({0}), false);
  EXPECT_THROW(d->run_pass("adjust_output_type"), Error);
  EXPECT_EQ(d->orig_outputs, Names{"y"});
}

}  // namespace
}  // namespace bryndal::quant_test::output_type
