// Whole conversions with the graph rewrites in the sequence: the real models
// keep their outputs, and the rewrites show in the layers written.

#include "kit/conversion_fixtures.h"
#include "pass_fixtures.h"

namespace bryndal::passes_test::conversion_test {
namespace {

using testkit::TfliteBuilder;
using testkit::VynFile;
using tflite::BuiltinOperator;

const std::string kData = BRYNDAL_TEST_DATA;

// The export itself runs the driver's pass sequence, so callers need no run_pass before it. The
// result is parsed back from what the exporter returns, and callers check ok() before they look at
// layers.
VynFile exported(BryndalOptimizer& driver) {
  BryndalExporter exporter(driver, "model", test::no_map());
  return VynFile(exporter.run());
}

VynFile exported_quietly(BryndalOptimizer& driver) {
  test::StdoutCapture capture;
  return exported(driver);
}

// The sequence with no pass built, as the converter was before the rewrites.
DriverSetup without_passes() {
  DriverSetup setup;
  // Emptying the callable leaves each step in its place, so the sequence keeps its length and
  // order and merely does nothing there.
  for (PassStep& step : setup.passes) step.pass = {};
  return setup;
}

// The two vectors run in parallel: shapes[i] belongs to names[i], in the order in which the file
// lists its outputs.
struct Outputs {
  Names names;
  std::vector<std::vector<std::int32_t>> shapes;
};

Outputs outputs_of(const VynFile& file) {
  Outputs result;
  for (const std::uint32_t index : file.unpacked().outputs) {
    result.names.push_back(file.layer(index).name);
    result.shapes.push_back(file.layer(index).shape);
  }
  return result;
}

class RealModel : public ::testing::TestWithParam<const char*> {};

TEST_P(RealModel, KeepsItsOutputsInOrder) {
  const std::string path = kData + "/" + GetParam();
  test::StdoutCapture capture;
  // Filled inside the try but read after it. Each way past the try without a value returns from
  // the test, by a failed assertion, FAIL or GTEST_SKIP, so the later dereferences find it set.
  std::optional<Outputs> before;
  try {
    BryndalOptimizer plain(path, {}, without_passes());
    const VynFile file = exported(plain);
    ASSERT_TRUE(file.ok()) << file.problem();
    before = outputs_of(file);
  } catch (const Error& error) {
    capture.take();
    // A model that fails even without the rewrites is skipped only if it is listed as known; any
    // other failure counts against the test.
    if (!known_not_to_convert(GetParam())) FAIL() << "does not convert: " << error.what();
    GTEST_SKIP() << "does not convert without the rewrites either: " << error.what();
  }
  // This conversion stands outside the try: the plain sequence has just succeeded, so an error
  // here is due to the rewrites and must fail the test.
  BryndalOptimizer driver(path);
  const VynFile file = exported(driver);
  capture.take();
  ASSERT_TRUE(file.ok()) << file.problem();
  const Outputs after = outputs_of(file);
  EXPECT_EQ(after.names, before->names);
  EXPECT_EQ(after.shapes, before->shapes);
  // Each layer may read only layers written before it. A rewrite that put a new node after its
  // reader would break this order even if the outputs still matched.
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    for (const std::uint32_t input : file.layer(i).inputs) EXPECT_LT(input, i) << file.layer(i).name;
}

INSTANTIATE_TEST_SUITE_P(
    Models, RealModel,
    ::testing::ValuesIn(kRealTfliteModels), real_model_test_name);

// The count is taken before the vector is moved from, as its size cannot be relied on afterwards.
int i32_vector(TfliteBuilder& b, const std::string& name, std::vector<std::int32_t> values) {
  const auto count = static_cast<std::int64_t>(values.size());
  return b.add_constant(name, Tensor::from_vector<std::int32_t>(std::move(values), {count}));
}

// Averaging [1, 5, 3, 8] over axes 1 and 2 gives [1, 8], but the pooling keeps four dimensions and
// gives [1, 1, 1, 8]. The reshape drops the two unit axes, so that y sees the shape it had before.
TEST(RewriteConversion, AMeanOverHeightAndWidthWritesAveragePoolingAndAReshape) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 5, 3, 8});
  const int axes = i32_vector(b, "axes", {1, 2});
  const int m = b.add_tensor("m", {1, 8});
  b.add_operator(BuiltinOperator::MEAN, {x, axes}, {m});
  const int y = b.add_tensor("y", {1, 8});
  b.add_operator(BuiltinOperator::RELU, {m}, {y});
  b.mark_output(y);

  const testkit::Converted converted = testkit::convert(b);
  const VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer_names(), (Names{"x", "m", "m_bd_avg_reshape", "y"}));
  const auto& pool = file.layer("m");
  EXPECT_EQ(pool.type, vynx::Op::pool2d);
  EXPECT_EQ(pool.shape, (std::vector<std::int32_t>{1, 1, 1, 8}));
  const auto& reshape = file.layer("m_bd_avg_reshape");
  EXPECT_EQ(reshape.type, vynx::Op::reshape);
  EXPECT_EQ(reshape.shape, (std::vector<std::int32_t>{1, 8}));
  EXPECT_EQ(reshape.inputs, (std::vector<std::uint32_t>{1}));
  // Layer 2 is the reshape. An input of 1 would mean that y still reads the pooling with its four
  // dimensions.
  EXPECT_EQ(file.layer("y").inputs, (std::vector<std::uint32_t>{2}));
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    EXPECT_NE(file.layer(i).type, vynx::Op::reduce_mean);
}

TEST(RewriteConversion, ReluThenMinimumSixWritesOneRelu6Layer) {
  GraphFixture f;
  f.input("x", {1, 4});
  f.node("r", op("relu", {{"x", operand("x")}, {"output_shape", Ints{1, 4}}, {"datatype", DType::float32}}));
  f.constant("six", floats({6}, {1}));
  f.node("m", op("min", {{"x", operand("r")}, {"y", operand("six")}, {"output_shape", Ints{1, 4}},
                         {"datatype", DType::float32}}));
  f.output("m");
  auto d = f.driver();
  const VynFile file = exported_quietly(*d);
  ASSERT_TRUE(file.ok()) << file.problem();
  // m is the model output, so the merged layer bears its name and r vanishes. The six is not
  // written, since no layer reads it.
  EXPECT_EQ(file.layer_names(), (Names{"x", "m"}));
  EXPECT_EQ(file.layer("m").type, vynx::Op::relu6);
  EXPECT_EQ(outputs_of(file).names, (Names{"m"}));
}

// The epsilon that the rewrite stores is one the rsqrt writer takes.
TEST(RewriteConversion, AnRsqrtEpsilonFromAFloatGraphIsWritten) {
  GraphFixture f;
  f.input("v", {1, 4});
  f.constant("eps", floats({1e-3f}, {1}));
  f.node("mx", op("max", {{"x", operand("v")}, {"y", operand("eps")}, {"output_shape", Ints{1, 4}},
                          {"datatype", DType::float32}}));
  f.node("r", op("rsqrt", {{"x", operand("mx")}, {"output_shape", Ints{1, 4}}, {"datatype", DType::float32}}));
  f.output("r");
  auto d = f.driver();
  const VynFile file = exported_quietly(*d);
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer_names(), (Names{"v", "r"}));
  // The parameter is returned by pointer, so its presence is asserted before it is read.
  const vynx::TensorT* epsilon = VynFile::param(file.layer("r"), "epsilon");
  ASSERT_NE(epsilon, nullptr);
  // The epsilon went from float to double in the graph and back to float in the file. A double
  // holds a float's value exactly, so the round trip gives 1e-3f again and exact equality holds.
  EXPECT_EQ(epsilon->data_f32, std::vector<float>{1e-3f});
}

}  // namespace
}  // namespace bryndal::passes_test::conversion_test
