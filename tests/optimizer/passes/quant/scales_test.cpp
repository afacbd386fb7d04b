// Quantisation parameters in one form: plain numbers and lists become
// one-dimensional tensors, tensors keep their element type and values, and
// a model whose importer gave plain or shapeless values still converts.

#include "kit/emitter_fixture.h"
#include "kit/pass_fixtures.h"

namespace bryndal::quant_rewrite_test::scale_zero {
namespace {

using passes_test::GraphFixture;
using passes_test::op;
using passes_test::operand;
using passes_test::rec;

// One relu `n` whose record gets the given keys.
std::unique_ptr<BryndalOptimizer> relu_with(std::initializer_list<NodeAttributes::Entry> keys) {
  // The keys go onto the finished relu record after its own attributes, so a test can give a
  // number, list, tensor, none or text; an empty list leaves the plain relu.
  GraphFixture f;
  f.input("x", {1, 2});
  NodeAttributes record = op("relu", {{"x", operand("x")}, {"output_shape", Ints{1, 2}}});
  for (const auto& [key, value] : keys) record.set(key, value);
  f.node("n", record);
  return f.driver();
}

TEST(ScaleZeroToList, EachValueBecomesAOneDimensionalTensor) {
  // One way an importer may give the two parameters, with the tensors expected afterwards. The
  // inputs are Value because they may be numbers or lists; the results are tensors in every row.
  struct Case {
    const char* what;
    Value scale;
    Value zero;
    Tensor want_scale;
    Tensor want_zero;
  };
  // These two stand as both input and expectation in the second row, which therefore fails if the
  // pass changes their element type or values.
  const Tensor f32x4 = Tensor::from_vector<float>({0.1f, 0.2f, 0.3f, 0.4f}, {4});
  const Tensor i8x4 = Tensor::from_vector<std::int8_t>({-1, 0, 1, 2}, {4});
  // Numbers and lists take their element type from the key: a scale becomes float even when given
  // as the integer 2, a zero point becomes int64. Tensors keep theirs, so the double scale stays
  // double while its shape goes from {1, 2} to {2}.
  const Case cases[] = {
      {"plain numbers", 0.5, std::int64_t{0}, Tensor::from_vector<float>({0.5f}, {1}),
       Tensor::from_vector<std::int64_t>({0}, {1})},
      {"tensors kept, element types included", f32x4, i8x4, f32x4, i8x4},
      {"shapeless tensors get their one dimension",
       Tensor::from_vector<float>({0.25f}, {}), Tensor::from_vector<std::int32_t>({7}, {}),
       Tensor::from_vector<float>({0.25f}, {1}), Tensor::from_vector<std::int32_t>({7}, {1})},
      {"lists are not nested", Ints{1, 2}, Ints{3, -4},
       Tensor::from_vector<float>({1.0f, 2.0f}, {2}),
       Tensor::from_vector<std::int64_t>({3, -4}, {2})},
      {"a two-dimensional tensor is flattened",
       Tensor::from_vector<double>({0.5, 0.25}, {1, 2}),
       Tensor::from_vector<std::int16_t>({5, 6}, {2, 1}),
       Tensor::from_vector<double>({0.5, 0.25}, {2}),
       Tensor::from_vector<std::int16_t>({5, 6}, {2})},
      {"a scale number with a zero point tensor", std::int64_t{2},
       Tensor::from_vector<std::uint8_t>({128}, {1}), Tensor::from_vector<float>({2.0f}, {1}),
       Tensor::from_vector<std::uint8_t>({128}, {1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Axis 3 lies outside the two-dimensional output shape, so reading 3 back shows that the pass
    // hands the axis through as given.
    auto d = relu_with({{"quant_scale", c.scale}, {"zero_point", c.zero},
                        {"quant_axis", std::int64_t{3}}});
    // The result is not asserted here, because the row of kept tensors already starts in the final
    // form, for which a run reports no change.
    d->run_pass("scale_zero_to_list");
    const NodeAttributes& n = rec(*d, "n");
    EXPECT_TRUE(n.tensor("quant_scale").equal(c.want_scale)) << n.tensor("quant_scale").to_string();
    EXPECT_TRUE(n.tensor("zero_point").equal(c.want_zero)) << n.tensor("zero_point").to_string();
    EXPECT_EQ(n.integer("quant_axis"), 3);
    // A second run finds nothing to do.
    EXPECT_FALSE(d->run_pass("scale_zero_to_list"));
  }
}

TEST(ScaleZeroToList, AbsentKeysStayAbsentAndBadValuesAreNamed) {
  // The two keys are handled independently: a zero point without a scale is still converted, and
  // no default scale is added beside it.
  auto only_zero = relu_with({{"zero_point", std::int64_t{5}}});
  EXPECT_TRUE(only_zero->run_pass("scale_zero_to_list"));
  EXPECT_FALSE(rec(*only_zero, "n").has("quant_scale"));
  EXPECT_EQ(rec(*only_zero, "n").tensor("zero_point").as_int64s(), std::vector<std::int64_t>{5});

  auto plain = relu_with({});
  // Held by value, so the comparison after the run is against the record's state before the pass.
  const NodeAttributes before = rec(*plain, "n");
  EXPECT_FALSE(plain->run_pass("scale_zero_to_list"));
  EXPECT_TRUE(rec(*plain, "n") == before);

  // A key holding none stands for no value and is left so.
  auto none = relu_with({{"quant_scale", None{}}});
  EXPECT_FALSE(none->run_pass("scale_zero_to_list"));
  // The key is neither erased nor turned into an empty tensor.
  EXPECT_TRUE(std::holds_alternative<None>(rec(*none, "n").at("quant_scale")));

  auto text = relu_with({{"quant_scale", std::string("half")}});
  // A try block rather than a throw assertion, because both the error's kind and its message are
  // checked; ADD_FAILURE covers a run that throws nothing.
  try {
    text->run_pass("scale_zero_to_list");
    ADD_FAILURE() << "a text scale was accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::value);
    // The message has to name the key and the node, so that the bad value can be found in a large
    // model.
    EXPECT_NE(std::string(error.what()).find("quant_scale of node 'n'"), std::string::npos)
        << error.what();
  }
}

// Quantisation given as plain numbers and as a shapeless tensor reaches the
// file as one scale and one zero point per layer.
TEST(ScaleZeroToList, PlainAndShapelessParametersConvert) {
  GraphFixture f;
  f.input("x", {1, 4});
  f.node("y", op("relu", {{"x", operand("x")}, {"output_shape", Ints{1, 4}}}));
  f.output("y");
  auto d = f.driver();
  // No pass is run by name in this test: the records keep their raw forms until the exporter runs,
  // so the export itself has to normalise them. Neither record sets quant_axis.
  NodeAttributes& x = d->qz_nx_graph.node("x");
  x.set("datatype", DType::int8);
  x.set("quant_scale", 0.5);
  x.set("zero_point", std::int64_t{-3});
  NodeAttributes& y = d->qz_nx_graph.node("y");
  y.set("datatype", DType::int8);
  y.set("quant_scale", Tensor::from_vector<float>({0.25f}, {}));
  y.set("zero_point", Tensor::from_vector<std::int8_t>({4}, {}));

  test::StdoutCapture capture;
  BryndalExporter exporter(*d, "model", test::no_map());
  const testkit::VynFile file(exporter.run());
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").scale, std::vector<float>{0.5f});
  EXPECT_EQ(file.layer("x").zero, std::vector<std::int32_t>{-3});
  EXPECT_EQ(file.layer("y").scale, std::vector<float>{0.25f});
  // The int8 zero point 4 is read back from the layer's int32 list with its value unchanged.
  EXPECT_EQ(file.layer("y").zero, std::vector<std::int32_t>{4});
}

}  // namespace
}  // namespace bryndal::quant_rewrite_test::scale_zero
