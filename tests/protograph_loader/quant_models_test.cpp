// Quantised ONNX models, in both the quantise-dequantise form and the
// QLinear operator form, converted end to end and read back: every layer
// carries the scales, zero points and element types the source states.
// Also the quantised one-operator cases of Debian's libonnx-testdata.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/conversion_fixtures.h"
#include "onnx_conversion_checks.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace quant_models_test {

using I32s = std::vector<std::int32_t>;
using Floats = std::vector<float>;

// The initialisers of a test-data model, decoded as the importer decodes
// them, so that expected values come from the source file itself. Decoded
// raw data views the parsed model, so the model is kept with the values.
struct Initialisers {
  std::shared_ptr<onnx::ModelProto> model;
  std::map<std::string, Tensor> values;
  const Tensor& at(const std::string& name) const { return values.at(name); }
};

Initialisers initialisers_of(const std::string& path) {
  Initialisers result{std::make_shared<onnx::ModelProto>(), {}};
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(result.model->ParseFromIstream(&in)) << path;
  ProtographLoader loader(path);
  for (const auto& tensor : result.model->graph().initializer())
    result.values.emplace(tensor.name(), loader.decode_tensor(tensor, tensor.name()));
  return result;
}

Floats floats_of(const Tensor& tensor) {
  const std::vector<double> values = tensor.astype(DType::float32).as_doubles();
  return Floats(values.begin(), values.end());
}

I32s ints_of(const Tensor& tensor) {
  const std::vector<std::int64_t> values = tensor.as_int64s();
  return I32s(values.begin(), values.end());
}

// A layer quantised by the named scale and zero-point initialisers. Where a
// later pass may rewrite the layer, `rewritten` is the type it may have then.
struct StatedQuant {
  const char* layer;
  vynx::Op type;
  vynx::Datatype datatype;
  const char* scale;
  const char* zero;
  std::optional<vynx::Op> rewritten = std::nullopt;
};

// A bias layer: scale = the input scale x the weight scales, in float32,
// zero points 0.
struct StatedBias {
  const char* layer;
  const char* input_scale;
  const char* weight_scale;
};

void expect_stated_quant(const testkit::VynFile& file, const Initialisers& source,
                         const StatedQuant& c) {
  SCOPED_TRACE(c.layer);
  const auto& layer = file.layer(c.layer);
  EXPECT_TRUE(layer.type == c.type || (c.rewritten && layer.type == *c.rewritten))
      << vynx::EnumNameOp(layer.type);
  ASSERT_TRUE(layer.datatype.has_value());
  EXPECT_EQ(*layer.datatype, c.datatype);
  EXPECT_EQ(layer.scale, floats_of(source.at(c.scale)));
  EXPECT_EQ(layer.zero, ints_of(source.at(c.zero)));
}

void expect_stated_bias(const testkit::VynFile& file, const Initialisers& source,
                        const StatedBias& c) {
  SCOPED_TRACE(c.layer);
  const auto& layer = file.layer(c.layer);
  ASSERT_TRUE(layer.datatype.has_value());
  EXPECT_EQ(*layer.datatype, vynx::Datatype::I32);
  const float input_scale = floats_of(source.at(c.input_scale)).at(0);
  const Floats weight = floats_of(source.at(c.weight_scale));
  const auto channels = static_cast<std::size_t>(layer.shape.at(0));
  Floats expected;
  for (std::size_t i = 0; i < (weight.size() == 1 ? 1 : channels); ++i)
    expected.push_back(input_scale * weight.at(i));
  EXPECT_EQ(layer.scale, expected);
  EXPECT_EQ(layer.zero, I32s(expected.size(), 0));
}

testkit::VynFile converted_test_model(const std::string& file_name) {
  const std::string path = std::string(BRYNDAL_TEST_DATA) + "/" + file_name;
  testkit::Converted converted = testkit::convert(path, {}, {}, "model", ExporterOptions{});
  EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
  return std::move(converted.file);
}

TEST(OnnxQuantModels, QLinearOperatorsConvertWithEveryStatedScaleAndZeroPoint) {
  using vynx::Datatype;
  using vynx::Op;
  const std::string path = std::string(BRYNDAL_TEST_DATA) + "/qlinear_ops.onnx";
  const auto source = initialisers_of(path);
  const testkit::VynFile file = converted_test_model("qlinear_ops.onnx");
  ASSERT_TRUE(file.ok());
  const StatedQuant layers[] = {
      {"x_q", Op::quant, Datatype::U8, "x_scale", "x_zp"},
      {"w1_q", Op::constant, Datatype::I8, "w1_scale", "w1_zp"},
      {"w2_q", Op::constant, Datatype::I8, "w2_scale", "w2_zp"},
      {"c1_q", Op::conv2d, Datatype::U8, "c1_scale", "c1_zp"},
      {"c2_q", Op::conv2d, Datatype::U8, "c2_scale", "c2_zp"},
      {"a_q", Op::add, Datatype::U8, "a_scale", "a_zp"},
      {"l_q", Op::leaky_relu, Datatype::U8, "l_scale", "l_zp"},
      // A quantised sigmoid may be expanded into real arithmetic that ends
      // in a quantise layer of the same name.
      {"sg_q", Op::sigmoid, Datatype::U8, "sg_scale", "sg_zp", Op::quant},
      {"mu_q", Op::multiply, Datatype::U8, "mu_scale", "mu_zp"},
      {"p_q", Op::pool2d, Datatype::U8, "p_scale", "p_zp"},
      {"p2_q", Op::pool2d, Datatype::U8, "p2_scale", "p2_zp"},
      {"cat_q", Op::concat, Datatype::U8, "cat_scale", "cat_zp"},
      {"gap_q", Op::pool2d, Datatype::U8, "gap_scale", "gap_zp"},
      {"w3_q", Op::constant, Datatype::I8, "w3_scale", "w3_zp"},
      {"mm_q", Op::reshape, Datatype::U8, "mm_scale", "mm_zp"},
      {"w4_q", Op::constant, Datatype::I8, "w4_scale", "w4_zp"},
      {"output", Op::dequant, Datatype::F32, "fc_scale", "fc_zp"},
      {"features", Op::dequant, Datatype::F32, "cat_scale", "cat_zp"},
  };
  for (const StatedQuant& c : layers) expect_stated_quant(file, source, c);
  for (const StatedBias& c : {StatedBias{"b1_q", "x_scale", "w1_scale"},
                              StatedBias{"b2_q", "x_scale", "w2_scale"},
                              StatedBias{"b4_q", "mm_scale", "w4_scale"}})
    expect_stated_bias(file, source, c);

  // Per-channel weights keep their scales on the output-channel axis of the
  // writers' filter order [kH, kW, C, M].
  EXPECT_EQ(file.layer("w1_q").shape, (I32s{3, 3, 3, 8}));
  ASSERT_TRUE(file.layer("w1_q").axis.has_value());
  EXPECT_EQ(*file.layer("w1_q").axis, 3);
  // QGemm(transB) is a fully connected layer with C as its third input:
  // output-major, or input-major once the dense passes turn it round.
  expect_stated_quant(file, source,
                      {"fc_q", Op::linear, Datatype::U8, "fc_scale", "fc_zp", Op::dense});
  EXPECT_EQ(file.layer("fc_q").inputs, testkit::indices_of(file, {"mm_q", "w4_q", "b4_q"}));
  // The leaky slope is the stored 32-bit value.
  const auto* alpha = testkit::VynFile::param(file.layer("l_q"), "alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->data_f32, (Floats{0.1f}));
  // Pools as stated: 2x2 s2 and 3x3 s2 p1 over 16x16, then the global pool.
  EXPECT_EQ(file.layer("p_q").shape, (I32s{1, 8, 8, 8}));
  EXPECT_EQ(file.layer("p2_q").shape, (I32s{1, 8, 8, 8}));
  EXPECT_EQ(file.layer("cat_q").shape, (I32s{1, 8, 8, 16}));
  EXPECT_EQ(file.layer("gap_q").shape, (I32s{1, 1, 1, 16}));
  EXPECT_EQ(file.layer("output").shape, (I32s{1, 10}));
  expect_no_shuffle_pairs(file);
}

TEST(OnnxQuantModels, QuantiseDequantiseAndQLinearConvExportsConvertWithTheirQuantisation) {
  using vynx::Datatype;
  using vynx::Op;
  {
    SCOPED_TRACE("qlinear_conv");
    const auto source = initialisers_of(std::string(BRYNDAL_TEST_DATA) + "/qlinear_conv.onnx");
    const testkit::VynFile file = converted_test_model("qlinear_conv.onnx");
    ASSERT_TRUE(file.ok());
    for (const StatedQuant& c :
         {StatedQuant{"x_q", Op::quant, Datatype::U8, "x_scale", "x_zero_point"},
          StatedQuant{"w_q", Op::constant, Datatype::I8, "w_scale", "w_zero_point"},
          StatedQuant{"y_q", Op::conv2d, Datatype::U8, "y_scale", "y_zero_point"},
          StatedQuant{"output", Op::dequant, Datatype::F32, "y_scale", "y_zero_point"}})
      expect_stated_quant(file, source, c);
    expect_stated_bias(file, source, {"bias_q", "x_scale", "w_scale"});
    EXPECT_EQ(file.layer("y_q").inputs, testkit::indices_of(file, {"x_q", "w_q", "bias_q"}));
    EXPECT_EQ(file.layer("output").shape, (I32s{1, 8, 8, 8}));
  }
  {
    // Every quantised tensor passes quantise -> Cast to its own type ->
    // dequantise; the casts change nothing and leave no layer.
    SCOPED_TRACE("qdq_cnn");
    const testkit::VynFile file = converted_test_model("qdq_cnn.onnx");
    ASSERT_TRUE(file.ok());
    const auto& input_quant = file.layer("/quant/QuantizeLinear_output_0");
    EXPECT_EQ(input_quant.type, Op::quant);
    EXPECT_EQ(*input_quant.datatype, Datatype::U8);
    EXPECT_EQ(input_quant.scale, (Floats{0.031451873f}));
    EXPECT_EQ(input_quant.zero, (I32s{131}));
    std::size_t quantised_convs = 0;
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const auto& layer = file.layer(i);
      EXPECT_NE(layer.type, Op::none) << layer.name;
      if (layer.type == Op::conv2d && layer.datatype == Datatype::U8) ++quantised_convs;
      // Weights are int8 and biases int32, each with one scale and a zero
      // point of 0.
      if (layer.type == Op::constant) {
        ASSERT_TRUE(layer.datatype.has_value()) << layer.name;
        EXPECT_TRUE(*layer.datatype == Datatype::I8 || *layer.datatype == Datatype::I32)
            << layer.name;
        EXPECT_EQ(layer.scale.size(), 1u) << layer.name;
        EXPECT_EQ(layer.zero, (I32s{0})) << layer.name;
      }
    }
    // The convolutions read by a quantise node directly become quantised.
    EXPECT_GE(quantised_convs, 2u);
    EXPECT_EQ(file.layer("output").shape, (I32s{1, 10}));
    EXPECT_EQ(*file.layer("output").datatype, Datatype::F32);
  }
}

namespace fs = std::filesystem;

const fs::path kQuantCases = "/usr/share/libonnx-testdata/data/node";

// The case's model with every input after the first made an initialiser from
// its first data set, as real models hold scales, zero points and weights.
std::optional<std::vector<std::uint8_t>> case_with_constant_parameters(const std::string& name) {
  const auto model = case_with_constant_inputs(kQuantCases / name);
  if (!model) return std::nullopt;
  std::string bytes;
  model->SerializeToString(&bytes);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// What one node of an imported case holds.
struct CaseNode {
  const char* node;
  const char* op;
  DType datatype;
  Ints shape;
  Floats scale;
  std::vector<std::int64_t> zero;
  DType zero_type;
  std::int64_t axis;
};

struct QuantCase {
  const char* name;
  std::vector<CaseNode> nodes;
};

TEST(OnnxQuantModels, TestDataCasesImportWithTheirScalesZeroPointsAndAxes) {
  if (!fs::is_directory(kQuantCases)) GTEST_SKIP() << "libonnx-testdata is not installed";
  const DType u8 = DType::uint8;
  const DType f32 = DType::float32;
  const QuantCase cases[] = {
      // One scale: an axis outside a one-dimensional shape counts as 0.
      {"test_quantizelinear", {{"y", "quant", u8, {6}, {2.0f}, {128}, u8, 0}}},
      {"test_quantizelinear_axis",
       {{"y", "quant", u8, {1, 3, 3, 2}, {2.0f, 4.0f, 5.0f}, {84, 24, 196}, u8, 1}}},
      {"test_dequantizelinear", {{"y", "dequant", f32, {4}, {2.0f}, {128}, u8, 0}}},
      {"test_dequantizelinear_axis",
       {{"y", "dequant", f32, {1, 3, 3, 2}, {2.0f, 4.0f, 5.0f}, {84, 24, 196}, u8, 1}}},
      // The input and the weights take the scales the convolution reads them
      // with; the output is delivered channels last.
      {"test_qlinearconv",
       {{"y", "conv", u8, {1, 7, 7, 1}, {0.0016268126f}, {123}, u8, 0},
        {"x", "external", u8, {1, 7, 7, 1}, {0.00369205f}, {132}, u8, 0},
        // The filter is stored [kH, kW, C, M]: its axis moves to M.
        {"w", "constant", u8, {1, 1, 1, 1}, {0.0017279458f}, {255}, u8, 3}}},
      {"test_qlinearmatmul_2D",
       {{"y", "reshape", u8, {2, 3}, {0.0107f}, {118}, u8, 0},
        {"y_bd_batch_matmul", "matmul", u8, {2, 3}, {0.0107f}, {118}, u8, 0},
        {"a", "external", u8, {2, 4}, {0.0066f}, {113}, u8, 0},
        {"b", "constant", u8, {4, 3}, {0.00705f}, {114}, u8, 0}}},
      // A batched B: the product broadcasts over the leading dimension.
      {"test_qlinearmatmul_3D",
       {{"y", "reshape", u8, {2, 2, 3}, {0.0107f}, {118}, u8, 0},
        {"y_bd_batch_matmul", "matmul", u8, {2, 2, 3}, {0.0107f}, {118}, u8, 0},
        {"b", "constant", u8, {2, 4, 3}, {0.00705f}, {114}, u8, 0}}},
  };
  for (const QuantCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = case_with_constant_parameters(c.name);
    ASSERT_TRUE(bytes);
    ProtographLoader loader(make_model_bytes(*bytes));
    ImportResult result;
    printed_by([&] { result = loader.run(); });
    for (const CaseNode& n : c.nodes) {
      SCOPED_TRACE(n.node);
      ASSERT_TRUE(result.graph.has_node(n.node));
      const NodeAttributes& record = result.graph.node(n.node);
      EXPECT_EQ(record.op(), n.op);
      EXPECT_EQ(record.datatype(), n.datatype);
      EXPECT_EQ(record.output_shape(), n.shape);
      // The cases' scales are written here to six digits.
      const Floats scale = floats_of(record.tensor("quant_scale"));
      ASSERT_EQ(scale.size(), n.scale.size());
      for (std::size_t i = 0; i < scale.size(); ++i)
        EXPECT_NEAR(scale[i], n.scale[i], 1e-6 * n.scale[i]) << i;
      EXPECT_EQ(record.tensor("zero_point").as_int64s(), n.zero);
      EXPECT_EQ(record.tensor("zero_point").dtype(), n.zero_type);
      EXPECT_EQ(record.integer("quant_axis"), n.axis);
    }
  }
}

// A convolution filter that is int8 constants dequantised and then
// transposed is the dequantise of the transposed constants, as a filter in
// the other order is: both convert, per tensor and per channel, and compute
// the convolution of the dequantised filter. x [1, 2, 3, 3] under a 3x3
// filter of 3 output channels makes y [1, 3, 1, 1], one order in NCHW and
// NHWC alike.
TEST(OnnxQuantModels, AFilterDequantisedAndTransposedConvertsAsTheOtherOrder) {
  // The stored filter [kH, kW, C, M]; Transpose perm [3, 2, 0, 1] makes it
  // ONNX's [M, C, kH, kW].
  std::vector<std::int8_t> stored(3 * 3 * 2 * 3);
  for (std::size_t i = 0; i < stored.size(); ++i)
    stored[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
  const Floats per_channel{0.01f, 0.02f, 0.005f};
  const Ints perm{3, 2, 0, 1};
  testkit::Values x(18);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.25 * static_cast<double>(i % 7) - 0.6;
  for (const bool transposed_first : {false, true})
    for (const bool channels : {false, true}) {
      SCOPED_TRACE(std::string(transposed_first ? "transposed, then dequantised"
                                                : "dequantised, then transposed") +
                   (channels ? ", per channel" : ", per tensor"));
      const Floats scales = channels ? per_channel : Floats{0.01f};
      OnnxBuilder b;
      set_opset(b.model(), 13);
      b.input("x", dims_of({1, 2, 3, 3}))
          .initializer(int8_tensor("w", {3, 3, 2, 3}, stored))
          .initializer(float_tensor("ws", channels ? std::vector<std::int64_t>{3}
                                                   : std::vector<std::int64_t>{},
                                    scales))
          .initializer(int8_tensor("wz", channels ? std::vector<std::int64_t>{3}
                                                  : std::vector<std::int64_t>{},
                                   std::vector<std::int8_t>(scales.size(), 0)));
      if (transposed_first) {
        set_attribute(b.node("Transpose", {"w"}, {"wt"}), "perm", perm);
        set_attribute(b.node("DequantizeLinear", {"wt", "ws", "wz"}, {"f"}), "axis",
                      std::int64_t{0});
      } else {
        set_attribute(b.node("DequantizeLinear", {"w", "ws", "wz"}, {"wd"}), "axis",
                      std::int64_t{3});
        set_attribute(b.node("Transpose", {"wd"}, {"f"}), "perm", perm);
      }
      b.node("Conv", {"x", "f"}, {"y"});
      b.output("y");
      const testkit::Converted converted = testkit::convert(b.bytes());
      ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
      // The file reads x in NHWC order.
      testkit::Values nhwc(x.size());
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t p = 0; p < 9; ++p) nhwc[p * 2 + c] = x[c * 9 + p];
      const std::optional<testkit::Array> y = testkit::computed_layer(converted.file,
                                                                      {{"x", nhwc}}, "y");
      ASSERT_TRUE(y);
      ASSERT_EQ(y->v.size(), 3u);
      for (std::size_t m = 0; m < 3; ++m) {
        double expected = 0;
        for (std::size_t c = 0; c < 2; ++c)
          for (std::size_t h = 0; h < 3; ++h)
            for (std::size_t w = 0; w < 3; ++w)
              expected += x[(c * 3 + h) * 3 + w] * scales[channels ? m : 0] *
                          stored[((h * 3 + w) * 2 + c) * 3 + m];
        EXPECT_NEAR(y->v[m], expected, 1e-5) << "channel " << m;
      }
    }
}

}  // namespace quant_models_test
}  // namespace bryndal::onnx_test
