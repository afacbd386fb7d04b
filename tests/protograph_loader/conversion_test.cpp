// Whole conversions of ONNX models through the driver and the exporter,
// read back from the file they produce.

#include "kit/conversion_fixtures.h"
#include "onnx_conversion_checks.h"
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

using I32s = std::vector<std::int32_t>;


// x [1, 2, 4, 4] -> Conv 3x3 pad 1 (3 filters) -> Relu -> MaxPool 2x2 s2
// -> Flatten -> Gemm(transB) to 5 outputs.
OnnxBuilder small_cnn() {
  OnnxBuilder b;
  b.input("x", dims_of({1, 2, 4, 4}));
  b.weights("w", {3, 2, 3, 3}).weights("wb", {3}).weights("W", {5, 12}).weights("B", {5});
  set_attribute(b.node("Conv", {"x", "w", "wb"}, {"c"}), "pads", Ints{1, 1, 1, 1});
  b.node("Relu", {"c"}, {"r"});
  auto& pool = b.node("MaxPool", {"r"}, {"p"});
  set_attribute(pool, "kernel_shape", Ints{2, 2});
  set_attribute(pool, "strides", Ints{2, 2});
  b.node("Flatten", {"p"}, {"f"});
  set_attribute(b.node("Gemm", {"f", "W", "B"}, {"y"}), "transB", std::int64_t{1});
  b.output("y");
  return b;
}

TEST(OnnxConversion, NchwCnnBecomesNhwcWithFlattenReadingSourceOrder) {
  const testkit::Converted converted = testkit::convert(small_cnn().bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (I32s{1, 4, 4, 2}));
  EXPECT_EQ(file.layer("p").shape, (I32s{1, 2, 2, 3}));
  // Flatten numbers the elements channel first: the pooled NHWC tensor goes
  // back to NCHW right before it, and nowhere else.
  const auto& back = file.layer("p_post_nchw_transpose_bd");
  EXPECT_EQ(back.type, vynx::Op::shuffle);
  EXPECT_EQ(back.shape, (I32s{1, 3, 2, 2}));
  EXPECT_EQ(file.layer("f").shape, (I32s{1, 12}));
  EXPECT_EQ(file.layer("f").inputs, testkit::indices_of(file, {"p_post_nchw_transpose_bd"}));
  EXPECT_EQ(file.layer("y").shape, (I32s{1, 5}));
  std::size_t shuffles = 0;
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    shuffles += file.layer(i).type == vynx::Op::shuffle;
  EXPECT_EQ(shuffles, 1u);

  // The filter in the writers' order [kH, kW, C, M], element by element:
  // w[m][c][h][k] sits at [h][k][c][m]; the fixture fills w with
  // (flat index % 7) - 3.
  const auto& filter = file.layer("w");
  EXPECT_EQ(filter.shape, (I32s{3, 3, 2, 3}));
  ASSERT_EQ(filter.params.size(), 1u);
  const std::vector<float>& stored = filter.params[0]->data_f32;
  ASSERT_EQ(stored.size(), 54u);
  for (int m = 0; m < 3; ++m)
    for (int c = 0; c < 2; ++c)
      for (int h = 0; h < 3; ++h)
        for (int k = 0; k < 3; ++k) {
          const int source = ((m * 2 + c) * 3 + h) * 3 + k;
          const int target = ((h * 3 + k) * 2 + c) * 3 + m;
          EXPECT_EQ(stored[target], static_cast<float>(source % 7) - 3.0f) << m << c << h << k;
        }
  const auto conv = file.layer_index("c") ? file.layer("c") : file.layer("r");
  EXPECT_EQ(conv.type, vynx::Op::conv2d);
  EXPECT_EQ(conv.shape, (I32s{1, 4, 4, 3}));
  EXPECT_EQ(testkit::param_shape(conv, "head"), (I32s{0, 1, 1, 0}));
}

// Pad -> Conv -> BatchNormalization -> Clip(0, 6), two 1x1 branches joined
// on the channels, global pooling: the shape of a squeeze-and-expand block.
TEST(OnnxConversion, NchwBlockKeepsNamesAndFoldsPadBatchNormAndClip) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 3, 8, 8}));
  b.weights("w", {4, 3, 3, 3}).weights("e1", {2, 4, 1, 1}).weights("e2", {3, 4, 3, 3});
  for (const char* name : {"scale", "offset", "mean"}) b.weights(name, {4});
  b.initializer(float_tensor("var", {4}, {1.0f, 2.0f, 0.5f, 4.0f}));
  b.initializer(float_tensor("lo", {}, {0.0f})).initializer(float_tensor("hi", {}, {6.0f}));
  b.initializer(int64_tensor("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
  b.node("Pad", {"x", "pads"}, {"padded"});
  b.node("Conv", {"padded", "w"}, {"c"});
  b.node("BatchNormalization", {"c", "scale", "offset", "mean", "var"}, {"bn"});
  b.node("Clip", {"bn", "lo", "hi"}, {"act"});
  b.node("Conv", {"act", "e1"}, {"b1"});
  set_attribute(b.node("Conv", {"act", "e2"}, {"b2"}), "pads", Ints{1, 1, 1, 1});
  set_attribute(b.node("Concat", {"b1", "b2"}, {"cat"}), "axis", std::int64_t{1});
  b.node("GlobalAveragePool", {"cat"}, {"y"});
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (I32s{1, 8, 8, 3}));
  EXPECT_EQ(file.layer("y").shape, (I32s{1, 1, 1, 5}));
  EXPECT_EQ(file.layer("cat").shape, (I32s{1, 8, 8, 5}));
  // The pad is part of the convolution's padding; the clip, now a relu6,
  // and the batch normalisation fold into the convolution.
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const auto type = file.layer(i).type;
    EXPECT_NE(type, vynx::Op::pad) << file.layer(i).name;
    EXPECT_NE(type, vynx::Op::shuffle) << file.layer(i).name;
    EXPECT_NE(type, vynx::Op::batchnorm) << file.layer(i).name;
    EXPECT_NE(type, vynx::Op::relu6) << file.layer(i).name;
  }
  EXPECT_FALSE(file.layer_index("padded"));
  EXPECT_EQ(testkit::param_shape(file.layer("c"), "head"), (I32s{0, 1, 1, 0}));
  expect_no_shuffle_pairs(file);
}

}  // namespace
}  // namespace bryndal::onnx_test
