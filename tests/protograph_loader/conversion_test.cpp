// Whole conversions of ONNX models through the driver and the exporter,
// read back from the file they produce.

#include "kit/conversion_fixtures.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// x [1, 4] -> Gemm(transB) with bias -> Relu: nothing in NCHW layout.
OnnxBuilder gemm_relu() {
  OnnxBuilder b;
  b.input("x", {std::int64_t{1}, std::int64_t{4}});
  b.weights("W", {3, 4}).weights("B", {3});
  set_attribute(b.node("Gemm", {"x", "W", "B"}, {"fc"}), "transB", std::int64_t{1});
  b.node("Relu", {"fc"}, {"y"});
  b.output("y");
  return b;
}

TEST(OnnxConversion, OnnxBytesReachTheOnnxImporterAndConvert) {
  const testkit::Converted converted = testkit::convert(gemm_relu().bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_TRUE(has_line(converted.lines, "ONNX model has 5 nodes")) << converted.printed;
  ASSERT_TRUE(file.layer_index("x"));
  EXPECT_EQ(file.layer("x").shape, (std::vector<std::int32_t>{1, 4}));
  const auto fc = file.layer_index("fc");
  const auto relu = file.layer_index("y");
  ASSERT_TRUE(fc || relu) << testing::PrintToString(file.layer_names());
  EXPECT_EQ(file.layer(relu ? "y" : "fc").shape, (std::vector<std::int32_t>{1, 3}));
}

TEST(OnnxConversion, AnNchwGraphStopsWithAClearError) {
  OnnxBuilder b;
  b.input("x", {std::int64_t{1}, std::int64_t{3}, std::int64_t{8}, std::int64_t{8}});
  b.weights("w", {4, 3, 3, 3});
  b.node("Conv", {"x", "w"}, {"y"});
  b.output("y");
  const Error error = error_of([&] { testkit::convert(b.bytes()); });
  EXPECT_EQ(error.kind(), ErrorKind::unsupported);
  EXPECT_NE(std::string(error.what()).find("node 'y' is in NCHW layout"), std::string::npos)
      << error.what();
}

}  // namespace
}  // namespace bryndal::onnx_test
