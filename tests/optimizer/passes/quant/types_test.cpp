// Element-type changes inside the network: uint8 activations, uint8
// transposed-convolution filters, int32 zero points, alternative inputs.

#include "quant_fixtures.h"

namespace bryndal::quant_test::element_types {
namespace {

// The text is stored as it stands, so a test can also ask for a spelling the pass does not accept.
OptimizerOptions activations_as(const std::string& type) {
  OptimizerOptions options;
  options.activation_datatype = type;
  return options;
}

// x -> conv c (activation) -> reshape r -> concat k (no activation) with a
// second input, an int8 softmax s fed by the input.
std::unique_ptr<BryndalOptimizer> activation_chain(const std::string& type) {
  // Only c carries an activation, so r, k and k2 can turn uint8 only by following it. k reads r
  // twice and its inputs always agree; k2 joins r with s, which comes straight from the input and
  // stays int8.
  GraphFixture f;
  f.input("x", {1, 4})
      .node("c", op("conv", {{"input", operand("x")}, {"activation", std::string("linear")}}))
      .node("r", op("reshape", {{"input", operand("c")}}))
      .node("s", op("softmax", {{"x", operand("x")}}))
      .node("k", op("concat", {{"values", passes_test::refs({"r", "r"})}, {"axis", std::int64_t{1}}}))
      .node("k2", op("concat", {{"values", passes_test::refs({"r", "s"})}, {"axis", std::int64_t{1}}}))
      .output("k")
      .output("k2");
  auto d = f.driver(activations_as(type));
  ModelGraph& g = d->qz_nx_graph;
  // All zero points start at -128, so a node moved by 128 reads 0 and one left alone still reads
  // -128. c, r, k and k2 share scale 0.25, while s has 0.125 and so differs from k2 even when
  // their types agree.
  quantise(g.node("x"), DType::int8, scales({0.5f}), vec<std::int64_t>({-128}));
  quantise(g.node("c"), DType::int8, scales({0.25f}), vec<std::int64_t>({-128}));
  quantise(g.node("r"), DType::int8, scales({0.25f}), vec<std::int64_t>({-128}));
  quantise(g.node("s"), DType::int8, scales({0.125f}), vec<std::int64_t>({-128}));
  quantise(g.node("k"), DType::int8, scales({0.25f}), vec<std::int64_t>({-128}));
  quantise(g.node("k2"), DType::int8, scales({0.25f}), vec<std::int64_t>({-128}));
  return d;
}

TEST(Uint8Activations, OnlyTheUint8RequestRunsThePass) {
  // The upper-case spelling shows that the request is compared exactly, case included.
  for (const std::string type : {"none", "int8", "UINT8"}) {
    auto d = activation_chain(type);
    EXPECT_FALSE(d->run_pass("force_activations_to_uint8")) << type;
    // c has the chain's only activation; while it stays int8, the nodes behind it have nothing to
    // follow.
    EXPECT_EQ(rec(*d, "c").datatype(), DType::int8);
  }
}

TEST(Uint8Activations, NodesWithAnActivationMoveTheirZeroPointsBy128) {
  struct Case {
    Tensor zero;
    std::vector<std::int64_t> moved;
  };
  // The second case takes both ends and the middle of the int8 range: -128, 0 and 127 become 0,
  // 128 and 255. The last two do not fit int8, so the zero points must change type as well, and
  // the int64 case ends as uint8 too.
  for (const Case& c : {Case{vec<std::int64_t>({-128}), {0}},
                        Case{vec<std::int8_t>({-128, 0, 127}), {0, 128, 255}}}) {
    GraphFixture f;
    f.input("x", {1, 3})
        .node("y", op("relu", {{"x", operand("x")}, {"activation", std::string("linear")},
                               {"data_format", std::string("NHWC")}}))
        .output("y");
    auto d = f.driver(activations_as("uint8"));
    // Both cases get three scales, while the first has a single zero point; the pass moves the
    // zero points it finds and does not match their number to the scales.
    quantise(d->qz_nx_graph.node("y"), DType::int8, scales({0.5f, 0.25f, 1.0f}), c.zero);
    EXPECT_TRUE(d->run_pass("force_activations_to_uint8"));
    const NodeAttributes& y = rec(*d, "y");
    EXPECT_EQ(y.datatype(), DType::uint8);
    // The pass overwrites the layout text NHWC with the name of the new element type.
    EXPECT_EQ(y.text("data_format"), "UINT8");
    EXPECT_EQ(zero_points_of(y), c.moved);
    EXPECT_EQ(zero_point_type(y), DType::uint8);
    EXPECT_EQ(scales_of(y), (std::vector<double>{0.5, 0.25, 1.0}));
    // A second run finds nothing more to move.
    EXPECT_FALSE(d->force_activations_to_uint8());
    // Another move would turn the first case's 0 into 128, so the values are read again and not
    // just the return value.
    EXPECT_EQ(zero_points_of(rec(*d, "y")), c.moved);
  }
}

TEST(Uint8Activations, NodesSharingTheirProducersBytesFollowIt) {
  auto d = activation_chain("uint8");
  // One run carries the change from c through r to both concats, so the test needs no repeated
  // calls.
  EXPECT_TRUE(d->run_pass("force_activations_to_uint8"));
  // The concat of the uint8 reshape and the int8 softmax turns uint8 too;
  // its softmax input is requantised afterwards.
  for (const char* name : {"c", "r", "k", "k2"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rec(*d, name).datatype(), DType::uint8);
    EXPECT_EQ(zero_points_of(rec(*d, name)), std::vector<std::int64_t>{0});
  }
  // The scale stays because stored value and zero point move together: int8 -28 with zero point
  // -128 is 100 x 0.25 = 25, and so is uint8 100 with zero point 0.
  EXPECT_EQ(scales_of(rec(*d, "r")), std::vector<double>{0.25});
  // Not changed: the input and a softmax without activation.
  for (const char* name : {"x", "s"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rec(*d, name).datatype(), DType::int8);
    // x stays int8 although the uint8 c reads it: the change travels to readers, not back to
    // producers.
    EXPECT_EQ(zero_points_of(rec(*d, name)), std::vector<std::int64_t>{-128});
  }
}

// A concat copies its inputs' bytes: an input stored otherwise than the
// concat (here the softmax, of another scale, and under uint8 activations
// of another type too) reaches it through a quant into the concat's form;
// inputs stored alike are read directly.
TEST(Uint8Activations, InputsStoredOtherwiseThanTheirByteMovingLayerAreRequantised) {
  for (const std::string type : {"none", "uint8"}) {
    SCOPED_TRACE(type);
    auto d = activation_chain(type);
    // The result is not asserted, since it differs by case: under "none" the pass does nothing,
    // under "uint8" it changes the chain.
    d->run_pass("force_activations_to_uint8");
    const DType concat_type = type == "uint8" ? DType::uint8 : DType::int8;
    const std::int64_t concat_zero = type == "uint8" ? 0 : -128;
    // Under "none" the types and zero points of s and k2 agree and the scale alone calls for the
    // quant: a stored -120 in s is 8 x 0.125 = 1, which k2's form stores as 1 / 0.25 - 128 = -124.
    EXPECT_TRUE(d->run_pass("requantise_byte_moving_inputs"));
    // The new quant takes the place of s in the list and r keeps its own, since the order of the
    // values is the order in which they are joined.
    EXPECT_EQ(rec(*d, "k2").refs("values"), passes_test::refs({"r", "s_bd_requant"}));
    EXPECT_EQ(rec(*d, "k").refs("values"), passes_test::refs({"r", "r"}));
    const NodeAttributes& quant = rec(*d, "s_bd_requant");
    EXPECT_EQ(quant.op(), "quant");
    EXPECT_EQ(quant.ref("x"), "s");
    // The quant takes type, scale and zero point from the concat that reads it, not from s.
    EXPECT_EQ(quant.datatype(), concat_type);
    EXPECT_EQ(scales_of(quant), std::vector<double>{0.25});
    EXPECT_EQ(zero_points_of(quant), std::vector<std::int64_t>{concat_zero});
    // The operand list and the graph's edges are kept separately, so both have to lead through the
    // quant, and the direct edge from s has to go.
    EXPECT_TRUE(d->qz_nx_graph.has_edge("s_bd_requant", "k2"));
    EXPECT_FALSE(d->qz_nx_graph.has_edge("s", "k2"));
    // Nothing is left to requantise.
    EXPECT_FALSE(d->run_pass("requantise_byte_moving_inputs"));
  }
}

TEST(Uint8Activations, FloatUint8AndUnquantisedNodesStay) {
  // All three nodes carry an activation, so what keeps them unchanged is their element type or,
  // for e, the lack of a zero point.
  GraphFixture f;
  f.input("x", {1, 3})
      .node("a", op("relu", {{"x", operand("x")}, {"activation", std::string("relu")},
                             {"datatype", DType::float32}}))
      .node("b", op("relu", {{"x", operand("a")}, {"activation", std::string("relu")}}))
      .node("e", op("relu", {{"x", operand("b")}, {"activation", std::string("relu")},
                             {"datatype", DType::int8}}))
      .output("e");
  auto d = f.driver(activations_as("uint8"));
  quantise(d->qz_nx_graph.node("b"), DType::uint8, scales({1.0f}), vec<std::uint8_t>({3}));
  EXPECT_FALSE(d->run_pass("force_activations_to_uint8"));
  EXPECT_EQ(rec(*d, "a").datatype(), DType::float32);
  // A move would have made this 131; a node that is already uint8 must not be shifted again.
  EXPECT_EQ(zero_points_of(rec(*d, "b")), std::vector<std::int64_t>{3});
  // int8 without a zero point: nothing to move, so its type stays too.
  EXPECT_EQ(rec(*d, "e").datatype(), DType::int8);
  // The format text is written only together with a change of type, so a skipped node does not
  // gain the key.
  EXPECT_FALSE(rec(*d, "e").has("data_format"));
}

OptimizerOptions filters_as(const std::string& type) {
  OptimizerOptions options;
  options.transpose_conv_filter_datatype = type;
  return options;
}

// Two transpose_convs sharing filter w, a float filter fw and a conv filter cw.
std::unique_ptr<BryndalOptimizer> transpose_filters(const std::string& type, Tensor zero) {
  // The values of w include both ends of the int8 range and the step from -1 to 0. Its two readers
  // matter too: a conversion done once per reader would shift the same stored tensor twice.
  GraphFixture f;
  f.input("x", {1, 2, 2, 1})
      .constant("w", Tensor::from_vector<std::int8_t>({-128, -1, 0, 127}, {1, 1, 4, 1}))
      .constant("fw", passes_test::floats({0.5f, 1.5f}, {1, 1, 2, 1}))
      .constant("cw", Tensor::from_vector<std::int8_t>({-5, 5}, {1, 1, 1, 2}))
      .node("t1", op("transpose_conv", {{"input", operand("x")}, {"filter", operand("w")}}))
      .node("t2", op("transpose_conv", {{"input", operand("t1")}, {"filter", operand("w")}}))
      .node("t3", op("transpose_conv", {{"input", operand("t2")}, {"filter", operand("fw")}}))
      .node("c", op("conv", {{"input", operand("t3")}, {"filter", operand("cw")}}))
      .output("c");
  auto d = f.driver(filters_as(type));
  quantise(d->qz_nx_graph.node("w"), DType::int8, scales({0.5f}), std::move(zero));
  // cw is quantised int8 just like w, so the kind of layer reading it is all that tells the two
  // apart.
  quantise(d->qz_nx_graph.node("cw"), DType::int8, scales({0.5f}), vec<std::int8_t>({0}));
  return d;
}

TEST(TransposeConvFilter, OtherRequestsOnlySaySoOnce) {
  for (const std::string type : {"int8", "UINT8"}) {
    auto d = transpose_filters(type, vec<std::int8_t>({0}));
    // The whole output is compared, so three transposed convolutions must still give a single
    // line. A request for int8 gets the message too, although w is int8 already.
    EXPECT_EQ(run_quietly(*d, "adjust_transpose_conv_filter_datatype"),
              "Cannot adjust transpose convolution filter to " + type + " currently.\n");
    EXPECT_EQ(d->tensor_dict.at("w").dtype(), DType::int8);
  }
}

TEST(TransposeConvFilter, Int8FiltersMoveBy128AndKeepTheirRealValues) {
  // The zero points cover zero and non-zero values and two element types, because the type
  // expected afterwards depends on the type given.
  for (const Tensor& zero : {vec<std::int8_t>({0}), vec<std::int8_t>({5}),
                             vec<std::int32_t>({0})}) {
    SCOPED_TRACE(zero.to_string());
    auto d = transpose_filters("uint8", zero);
    // Read before the run, because the pass replaces the stored tensor under the same name.
    const std::vector<double> before = d->tensor_dict.at("w").as_doubles();
    EXPECT_EQ(run_quietly(*d, "adjust_transpose_conv_filter_datatype"), "");
    const Tensor& after = d->tensor_dict.at("w");
    EXPECT_EQ(after.dtype(), DType::uint8);
    // Each value moves up by 128 exactly once, although both t1 and t2 read the filter.
    EXPECT_EQ(after.as_int64s(), (std::vector<std::int64_t>{0, 127, 128, 255}));
    const NodeAttributes& w = rec(*d, "w");
    EXPECT_EQ(w.datatype(), DType::uint8);
    EXPECT_EQ(zero_points_of(w), std::vector<std::int64_t>{zero.as_int64s()[0] + 128});
    // The moved zero points 128 and 133 do not fit int8, so an int8 zero point widens to int16,
    // whereas int32 has room and stays. Activations differ here: their zero points become uint8.
    EXPECT_EQ(zero_point_type(w), zero.dtype() == DType::int8 ? DType::int16 : DType::int32);
    EXPECT_EQ(scales_of(w), std::vector<double>{0.5});
    // Real values (stored - zero point) x scale, before and after.
    const std::vector<double> stored = after.as_doubles();
    // With zero point 5, the stored 127 is (127 - 5) x 0.5 = 61 before, and (255 - 133) x 0.5 = 61
    // after.
    for (std::size_t i = 0; i < stored.size(); ++i)
      EXPECT_EQ((stored[i] - zero_points_of(w)[0]) * 0.5,
                (before[i] - static_cast<double>(zero.as_int64s()[0])) * 0.5);
    // The float filter and the conv filter are untouched.
    EXPECT_EQ(d->tensor_dict.at("fw").dtype(), DType::float32);
    EXPECT_EQ(d->tensor_dict.at("cw").dtype(), DType::int8);
    EXPECT_EQ(rec(*d, "cw").datatype(), DType::int8);
  }
}

TEST(TransposeConvFilter, AFilterAnOrdinaryConvAlsoReadsStaysInt8) {
  GraphFixture f;
  f.input("x", {1, 2, 2, 1})
      .constant("w", Tensor::from_vector<std::int8_t>({1, 2}, {1, 1, 2, 1}))
      .node("t", op("transpose_conv", {{"input", operand("x")}, {"filter", operand("w")}}))
      .node("c", op("conv", {{"input", operand("t")}, {"filter", operand("w")}}))
      .output("c");
  auto d = f.driver(filters_as("uint8"));
  // The filter is stored once under its name, so converting it for t would also change the bytes
  // that c reads. One ordinary reader is enough to keep it int8.
  quantise(d->qz_nx_graph.node("w"), DType::int8, scales({0.5f}), vec<std::int8_t>({0}));
  EXPECT_FALSE(d->run_pass("adjust_transpose_conv_filter_datatype"));
  EXPECT_EQ(d->tensor_dict.at("w").dtype(), DType::int8);
}

TEST(ZeroPointCleanUp, EveryZeroPointBecomesInt32WithItsValues) {
  GraphFixture f;
  f.input("x", {1, 3})
      .node("a", op("relu", {{"x", operand("x")}}))
      .node("b", op("relu", {{"x", operand("a")}}))
      .node("c", op("relu", {{"x", operand("b")}}))
      .node("e", op("relu", {{"x", operand("c")}}))
      .output("e");
  // Every skip key listed: the clean-up still runs.
  OptimizerOptions options;
  options.skip_optimizations = Names{"const_combine", "conv_mul4", "relu6", "concatN"};
  auto d = f.driver(options);
  ModelGraph& g = d->qz_nx_graph;
  // The four nodes bring uint8, int8, int64 and int32 zero points, b with two values, so each
  // source type is converted once and e already has the wanted one.
  quantise(g.node("a"), DType::uint8, scales({0.5f}), vec<std::uint8_t>({128}));
  quantise(g.node("b"), DType::int8, scales({0.5f, 0.25f}), vec<std::int8_t>({-128, 5}));
  quantise(g.node("c"), DType::int8, scales({0.5f}), vec<std::int64_t>({0}));
  quantise(g.node("e"), DType::int8, scales({0.5f}), vec<std::int32_t>({7}));
  EXPECT_TRUE(d->run_pass("clean_zero_point"));
  const std::vector<std::pair<const char*, std::vector<std::int64_t>>> expected = {
      {"a", {128}}, {"b", {-128, 5}}, {"c", {0}}, {"e", {7}}};
  for (const auto& [name, zeros] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(zero_point_type(rec(*d, name)), DType::int32);
    EXPECT_EQ(zero_points_of(rec(*d, name)), zeros);
    // The clean-up touches the zero points alone; the scales stay float32.
    EXPECT_EQ(rec(*d, name).tensor("quant_scale").dtype(), DType::float32);
  }
  // An unquantised node is not given a zero point.
  EXPECT_FALSE(rec(*d, "x").has("zero_point"));
  EXPECT_FALSE(d->run_pass("clean_zero_point"));
}

TEST(AltInputs, NamesFollowTheRenamesToALiveNode) {
  GraphFixture f;
  f.input("x", {1, 3});
  for (const char* name : {"n1", "n2", "n3", "n4", "n5", "n6"})
    f.node(name, op("relu", {{"x", operand("x")}}));
  f.node("c", op("relu", {{"x", operand("x")}})).output("c");
  auto d = f.driver();
  // Only c is a node: a, b, d, p, q, m and gone name none.
  d->relabeled_names = {{"a", "b"}, {"b", "c"}, {"p", "q"}, {"q", "p"}, {"m", "gone"}};
  // Each pair is the name given and the name expected. a takes two steps, through b to c; d has no
  // rename. p and q rename each other, so the search has to stop on a cycle, and m leads to a name
  // without a node; both keep the original name.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a", "c"}, {"b", "c"}, {"c", "c"}, {"d", "d"}, {"p", "p"}, {"m", "m"}};
  // Paired with the cases by index, so a new case also needs a node here and in the loop that
  // builds the graph.
  const char* nodes[] = {"n1", "n2", "n3", "n4", "n5", "n6"};
  for (std::size_t i = 0; i < cases.size(); ++i)
    d->qz_nx_graph.node(nodes[i]).set("alt_input", std::string(cases[i].first));
  // The a and b cases account for the reported change; the other four keep their text.
  EXPECT_TRUE(d->update_alt_inputs());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(rec(*d, nodes[i]).text("alt_input"), cases[i].second) << cases[i].first;
  // c has no alternative input, and the update does not add one.
  EXPECT_FALSE(rec(*d, "c").has("alt_input"));
  // A second run changes nothing more.
  EXPECT_FALSE(d->update_alt_inputs());

  // With no renames recorded at all, a name that matches no node is kept and no change is
  // reported.
  auto fresh = GraphFixture().input("x", {1}).driver();
  fresh->qz_nx_graph.node("x").set("alt_input", std::string("a"));
  EXPECT_FALSE(fresh->update_alt_inputs());
  EXPECT_EQ(rec(*fresh, "x").text("alt_input"), "a");
}

}  // namespace
}  // namespace bryndal::quant_test::element_types
