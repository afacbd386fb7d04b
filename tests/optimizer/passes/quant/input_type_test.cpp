// Model input element types: a float input quantised with a dequant behind
// it, a quant node taken over, a quantised input converted with a quant
// node that keeps the network's data.

#include "quant_fixtures.h"

namespace bryndal::quant_test::input_type {
namespace {

// The request is stored as plain text and not checked here, so a name the pass does not know, such
// as "int4", still builds a driver and fails only when the pass runs.
OptimizerOptions input_as(const std::string& type) {
  OptimizerOptions options;
  options.input_type = type;
  return options;
}

// x -> relu r, and x -> pad p.
std::unique_ptr<BryndalOptimizer> two_consumers(const std::string& type) {
  // The two readers name their operand differently, "x" and "input", so a rewrite that redirects
  // only one of these keys leaves a reader on the quantised tensor.
  GraphFixture f;
  f.input("x", {1, 4, 4, 3})
      .node("r", op("relu", {{"x", operand("x")}, {"output_shape", Ints{1, 4, 4, 3}}}))
      .node("p", op("pad", {{"input", operand("x")}, {"output_shape", Ints{1, 6, 6, 3}}}))
      .output("r")
      .output("p");
  return f.driver(input_as(type));
}

TEST(InputType, FloatInputIsQuantisedWithADequantForItsConsumers) {
  struct Case {
    std::string type;
    DType datatype;
    DType zero_type;
    std::int64_t zero;
  };
  // Both rows describe the same real range in steps of 1/128: int8 stores -128 to 127 around zero
  // point 0, which is -1 to 127/128, and uint8 stores 0 to 255 around zero point 128, which gives
  // the same two ends.
  for (const Case& c : {Case{"int8", DType::int8, DType::int8, 0},
                        Case{"uint8", DType::uint8, DType::uint8, 128}}) {
    SCOPED_TRACE(c.type);
    auto d = two_consumers(c.type);
    EXPECT_TRUE(d->run_pass("adjust_input_type"));
    const NodeAttributes& x = rec(*d, "x");
    EXPECT_EQ(x.datatype(), c.datatype);
    EXPECT_EQ(scales_of(x), std::vector<double>{0.0078125});
    EXPECT_EQ(x.tensor("quant_scale").dtype(), DType::float32);
    EXPECT_EQ(zero_point_type(x), c.zero_type);
    EXPECT_EQ(zero_points_of(x), std::vector<std::int64_t>{c.zero});
    EXPECT_EQ(x.integer("quant_axis"), 0);
    const NodeAttributes& dequant = rec(*d, "x_bd_post_dequant");
    // The list is exact, so the dequant must carry no scale or zero point of its own; those stay
    // on the input record that it reads.
    EXPECT_EQ(dequant.keys(), (Names{"op", "x", "datatype", "output_shape"}));
    EXPECT_EQ(dequant.op(), "dequant");
    EXPECT_EQ(dequant.datatype(), DType::float32);
    EXPECT_EQ(dequant.output_shape(), (Ints{1, 4, 4, 3}));
    EXPECT_EQ(passes_test::consumers(*d, "x"), Names{"x_bd_post_dequant"});
    EXPECT_EQ(rec(*d, "r").ref("x"), "x_bd_post_dequant");
    EXPECT_EQ(rec(*d, "p").ref("input"), "x_bd_post_dequant");
    passes_test::expect_consistent(*d);
    EXPECT_EQ(d->orig_inputs, Names{"x"});
  }
}

// x -> quant q -> relu r.
std::unique_ptr<BryndalOptimizer> quant_behind_input(const std::string& type, DType quant_type,
                                                     Tensor zero_point, bool float_reader) {
  GraphFixture f;
  f.input("x", {1, 8})
      .node("q", op("quant", {{"x", operand("x")}, {"output_shape", Ints{1, 8}}}))
      .node("r", op("relu", {{"x", operand("q")}, {"output_shape", Ints{1, 8}}}))
      .output("r");
  // Added after q, so that the quant stays the first node added that reads x. The tanh result is
  // an output too, which keeps this branch in use.
  if (float_reader)
    f.node("f", op("tanh", {{"x", operand("x")}, {"output_shape", Ints{1, 8}}})).output("f");
  auto d = f.driver(input_as(type));
  // Only the quant gets parameters; x itself is still float. The last argument is the axis, 1
  // here, so that an axis copied to the input differs from the 0 a float input gets without a
  // quant.
  quantise(d->qz_nx_graph.node("q"), quant_type, scales({0.25f}), std::move(zero_point), 1);
  return d;
}

TEST(InputType, FirstConsumerQuantIsTakenOverOrKeptBetweenTheEightBitTypes) {
  struct Case {
    std::string requested;
    DType quant_type;
    Tensor quant_zero;
    DType input_type;
    std::int64_t input_zero;
    bool quant_kept;
  };
  // A change between the 8-bit types moves the zero point by 128 and leaves the scale, so stored
  // values shift by the same amount and the real values hold: int8 -3 becomes uint8 125, since -3
  // + 128 = 125, and uint8 128 becomes int8 0. With equal types the zero point is taken as it is.
  const std::vector<Case> cases = {
      {"int8", DType::int8, vec<std::int8_t>({-3}), DType::int8, -3, false},
      {"uint8", DType::uint8, vec<std::uint8_t>({130}), DType::uint8, 130, false},
      // The quant node stays and converts the other 8-bit type.
      {"uint8", DType::int8, vec<std::int8_t>({-3}), DType::uint8, 125, true},
      {"int8", DType::uint8, vec<std::uint8_t>({128}), DType::int8, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested + " over a " + std::string(dtype_name(c.quant_type)) + " quant");
    auto d = quant_behind_input(c.requested, c.quant_type, c.quant_zero, false);
    // Counted before the pass, because the pass changes the graph in place: absorbing q must leave
    // one node fewer, and keeping it must add none.
    const std::size_t nodes = d->qz_nx_graph.node_count();
    EXPECT_TRUE(d->run_pass("adjust_input_type"));
    const NodeAttributes& x = rec(*d, "x");
    EXPECT_EQ(x.datatype(), c.input_type);
    EXPECT_EQ(zero_points_of(x), std::vector<std::int64_t>{c.input_zero});
    EXPECT_EQ(scales_of(x), std::vector<double>{0.25});
    EXPECT_EQ(x.integer("quant_axis"), 1);
    EXPECT_EQ(passes_test::has(*d, "q"), c.quant_kept);
    if (c.quant_kept) {
      EXPECT_EQ(rec(*d, "q").ref("x"), "x");
      EXPECT_EQ(rec(*d, "q").tensor("zero_point").equal(c.quant_zero), true);
      EXPECT_EQ(d->qz_nx_graph.node_count(), nodes);
    } else {
      EXPECT_EQ(rec(*d, "r").ref("x"), "x");
      EXPECT_EQ(d->qz_nx_graph.node_count(), nodes - 1);
    }
    passes_test::expect_consistent(*d);
  }
}

// The float reader of an input that takes over its quant would read
// quantised data: it reads a dequant of the input instead.
TEST(InputType, OtherFloatConsumersOfAnAbsorbingInputReadADequant) {
  // The quant is int8 in both rounds, so the request decides: int8 matches and absorbs q, uint8
  // differs and keeps it. The tanh must move to the dequant either way, as x holds integers in
  // both.
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "quant kept" : "quant absorbed");
    auto d = quant_behind_input(kept ? "uint8" : "int8", DType::int8, vec<std::int8_t>({-3}),
                                true);
    d->run_pass("adjust_input_type");
    EXPECT_EQ(rec(*d, "f").ref("x"), "x_bd_post_dequant");
    EXPECT_EQ(rec(*d, "x_bd_post_dequant").ref("x"), "x");
    EXPECT_EQ(rec(*d, "r").ref("x"), kept ? "q" : "x");
    passes_test::expect_consistent(*d);
  }
}

TEST(InputType, QuantisedInputGetsAQuantNodeWithItsFormerQuantisation) {
  struct Case {
    std::string requested;
    DType type;
    Tensor zero;
    std::vector<std::int64_t> moved;  // empty: no quantisation left
  };
  // The zero points lie at the ends of their ranges, so a missing shift or one in the wrong
  // direction would fall outside the new type: -128 + 128 = 0 and 255 - 128 = 127. The float32 row
  // has no zero point to move.
  const std::vector<Case> cases = {
      {"uint8", DType::int8, vec<std::int8_t>({-128}), {0}},
      {"int8", DType::uint8, vec<std::uint8_t>({255}), {127}},
      {"float32", DType::int8, vec<std::int8_t>({5}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    GraphFixture f;
    f.input("x", {1, 8})
        .node("r", op("relu", {{"x", operand("x")}, {"output_shape", Ints{1, 8}}}))
        .node("s", op("softmax", {{"x", operand("x")}, {"output_shape", Ints{1, 8}}}))
        .output("r")
        .output("s");
    auto d = f.driver(input_as(c.requested));
    quantise(d->qz_nx_graph.node("x"), c.type, scales({0.5f}), c.zero);
    EXPECT_TRUE(d->run_pass("adjust_input_type"));

    const NodeAttributes& quant = rec(*d, "x_bd_quant");
    EXPECT_EQ(quant.keys(), (Names{"op", "x", "quant_scale", "zero_point", "quant_axis",
                                   "datatype", "output_shape"}));
    EXPECT_EQ(quant.ref("x"), "x");
    EXPECT_EQ(quant.datatype(), c.type);
    EXPECT_TRUE(quant.tensor("zero_point").equal(c.zero));
    EXPECT_EQ(quant.output_shape(), (Ints{1, 8}));
    EXPECT_EQ(rec(*d, "r").ref("x"), "x_bd_quant");
    EXPECT_EQ(rec(*d, "s").ref("x"), "x_bd_quant");
    const NodeAttributes& x = rec(*d, "x");
    if (c.moved.empty()) {
      EXPECT_EQ(x.datatype(), DType::float32);
      // Leftover parameters on a float32 record would describe stored values it no longer has, so
      // all three keys must go.
      for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) EXPECT_FALSE(x.has(key));
    } else {
      EXPECT_EQ(x.datatype(), dtype_from_name(c.requested));
      EXPECT_EQ(zero_points_of(x), c.moved);
      EXPECT_EQ(zero_point_type(x), dtype_from_name(c.requested));
      EXPECT_EQ(scales_of(x), std::vector<double>{0.5});
    }
    passes_test::expect_consistent(*d);
  }
}

TEST(InputType, InputOfTheRequestedTypeOrListedTwiceIsConvertedAtMostOnce) {
  // Each input already has the requested type, so the pass must report no change, and the node
  // list shows that no quant or dequant was added.
  for (const std::string type : {"float32", "int8", "uint8"}) {
    SCOPED_TRACE(type);
    GraphFixture f;
    f.input("x", {1, 8}).node("r", op("relu", {{"x", operand("x")}})).output("r");
    auto d = f.driver(input_as(type));
    if (type != "float32")
      quantise(d->qz_nx_graph.node("x"), *dtype_from_name(type), scales({0.5f}),
               vec<std::int64_t>({0}));
    EXPECT_FALSE(d->run_pass("adjust_input_type"));
    EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "r"}));
  }
  GraphFixture f;
  f.input("x", {1, 8}).node("r", op("relu", {{"x", operand("x")}})).output("r");
  auto d = f.driver(input_as("int8"));
  // The first entry turns x into int8, so the second finds the requested type in place; a repeated
  // conversion would show as a further node in the list.
  d->orig_inputs = {"x", "x"};
  d->run_pass("adjust_input_type");
  EXPECT_EQ(d->orig_inputs, (Names{"x", "x"}));
  EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "r", "x_bd_post_dequant"}));
}

TEST(InputType, InputsWithoutAnExactConversionAreLeftWithAWarning) {
  GraphFixture f;
  f.input("index", {1, 4})
      .input("untyped", {1, 4})
      .input("unused", {1, 4})
      .node("g", op("gather", {{"x", operand("index")}, {"y", operand("untyped")}}))
      .output("g");
  auto d = f.driver(input_as("int8"));
  // One input gets a type that the pass does not convert to int8, the other loses its type
  // altogether. The two are separate cases with separate warnings, and neither may stop the pass
  // from converting the remaining input.
  d->qz_nx_graph.node("index").set("datatype", DType::int32);
  d->qz_nx_graph.node("untyped").erase("datatype");
  const std::string printed = run_quietly(*d, "adjust_input_type");
  EXPECT_NE(printed.find("WARNING: input index of element type int32 cannot be given the "
                         "element type int8; it is left as it is."),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("WARNING: input untyped has no element type"), std::string::npos);
  EXPECT_EQ(rec(*d, "index").datatype(), DType::int32);
  EXPECT_FALSE(rec(*d, "untyped").has("datatype"));
  // An input nothing reads is quantised without a dequant behind it.
  EXPECT_EQ(rec(*d, "unused").datatype(), DType::int8);
  EXPECT_FALSE(passes_test::has(*d, "unused_bd_post_dequant"));
}

TEST(InputType, AnAbsorbedQuantThatIsAModelOutputHandsTheOutputToTheInput) {
  GraphFixture f;
  f.input("x", {1, 8}).node("q", op("quant", {{"x", operand("x")}, {"output_shape", Ints{1, 8}}}));
  f.output("q");
  auto d = f.driver(input_as("int8"));
  quantise(d->qz_nx_graph.node("q"), DType::int8, scales({0.25f}), vec<std::int8_t>({1}));
  d->run_pass("adjust_input_type");
  EXPECT_FALSE(passes_test::has(*d, "q"));
  // With q gone, its name can no longer stand in the output list. x is then input and output at
  // once, holding the int8 values q used to deliver.
  EXPECT_EQ(d->orig_outputs, Names{"x"});
}

TEST(InputType, UnknownRequestIsAValueError) {
  auto d = two_consumers("int4");
  try {
    d->run_pass("adjust_input_type");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::value);
    EXPECT_STREQ(e.what(), "input_type 'int4' is not one of none, float32, int8, uint8");
  }
  // A refused request must leave the graph as it was, so x keeps its float type.
  EXPECT_EQ(rec(*d, "x").datatype(), DType::float32);
}

}  // namespace
}  // namespace bryndal::quant_test::input_type
