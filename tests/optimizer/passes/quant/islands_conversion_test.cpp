// Quantised TFLite models converted whole and read back: a float pool or
// exp between DEQUANTIZE and QUANTIZE is written as one quantised layer
// under the output's name, and an int8 LOGISTIC as the float chain.

#include "kit/conversion_fixtures.h"

namespace bryndal::quant_rewrite_test::conversion {
namespace {

using testkit::Quant;
using testkit::TfliteBuilder;
using testkit::VynFile;
using tflite::BuiltinOperator;
using tflite::TensorType;
using vynx::Datatype;
using Names = std::vector<std::string>;

// The names come in the order the layers are stored in the file, so a comparison checks order as
// well as kind.
Names layer_types(const VynFile& file) {
  Names types;
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    types.push_back(vynx::EnumNameOp(file.layer(i).type));
  return types;
}

TEST(QuantRewriteConversion, APoolOrExpBetweenDequantizeAndQuantizeIsOneQuantisedLayer) {
  // The 2 by 2 VALID window with stride 2 halves a 4 by 4 input to 2 by 2, while exp keeps the
  // input's shape. The same shape serves the float result and y.
  const struct {
    const char* what;
    BuiltinOperator op;
    const char* type;
    std::vector<std::int32_t> shape;
  } cases[] = {
      {"max pool", BuiltinOperator::MAX_POOL_2D, "pool2d", {1, 2, 2, 2}},
      {"average pool", BuiltinOperator::AVERAGE_POOL_2D, "pool2d", {1, 2, 2, 2}},
      {"exp", BuiltinOperator::EXP, "exp", {1, 4, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    // Scale and zero point differ from those of y, so the checks below can tell a layer that took
    // over the QUANTIZE output's parameters from one that kept its input's.
    const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, Quant{{0.25f}, {-1}});
    const int real = b.add_tensor("real", {1, 4, 4, 2});
    b.add_operator(BuiltinOperator::DEQUANTIZE, {x}, {real});
    const int computed = b.add_tensor("computed", c.shape);
    const bool pool = c.op != BuiltinOperator::EXP;
    b.add_operator(c.op, {real}, {computed},
                   pool ? testkit::pool2d_options(tflite::Padding::VALID, 2, 2, 2, 2)
                        : tflite::BuiltinOptionsUnion{});
    const int y = b.add_tensor("y", c.shape, TensorType::INT8, Quant{{0.5f}, {3}});
    b.add_operator(BuiltinOperator::QUANTIZE, {computed}, {y});
    b.mark_output(y);

    const testkit::Converted converted = testkit::convert(b);
    const VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer_names(), (Names{"x", "y"}));
    EXPECT_EQ(layer_types(file), (Names{"input", c.type}));
    const vynx::LayerT& layer = file.layer("y");
    // Layer inputs are positions in the file; 0 is x, the layer stored first, so the new layer
    // reads the int8 tensor directly.
    EXPECT_EQ(layer.inputs, std::vector<std::uint32_t>{0});
    EXPECT_EQ(layer.datatype, Datatype::I8);
    EXPECT_EQ(layer.scale, std::vector<float>{0.5f});
    EXPECT_EQ(layer.zero, std::vector<std::int32_t>{3});
    EXPECT_EQ(file.layer(file.unpacked().outputs.at(0)).name, "y");
  }
}

TEST(QuantRewriteConversion, AnInt8LogisticIsWrittenAsTheFloatChainUnderItsName) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8}, TensorType::INT8, Quant{{0.5f}, {0}});
  // A step of 1/256 from zero point -128 covers 0 to 255/256. For example, a stored 0 in x is the
  // real value 0, whose sigmoid 0.5 is 128 steps, stored as 128 - 128 = 0.
  const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, Quant{{1.0f / 256}, {-128}});
  b.add_operator(BuiltinOperator::LOGISTIC, {x}, {y});
  b.mark_output(y);

  const testkit::Converted converted = testkit::convert(b);
  const VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  // Constants have no inputs and so come first.
  EXPECT_EQ(layer_types(file), (Names{"input", "constant", "constant", "dequant", "multiply",
                                      "exp", "add", "divide", "quant"}));
  // The output is looked up by position and not by name, so the check on its name shows that the
  // closing quant, and no earlier step of the chain, is called y.
  const vynx::LayerT& out = file.layer(file.unpacked().outputs.at(0));
  EXPECT_EQ(out.name, "y");
  EXPECT_EQ(out.type, vynx::Op::quant);
  EXPECT_EQ(out.datatype, Datatype::I8);
  EXPECT_EQ(out.scale, std::vector<float>{1.0f / 256});
  EXPECT_EQ(out.zero, std::vector<std::int32_t>{-128});
  EXPECT_EQ(out.inputs, testkit::indices_of(file, {"y_bd_sig_expand_div"}));

  // 1 / (1 + exp(-v)): the divide reads the constant 1 first.
  EXPECT_EQ(file.layer("y_bd_sig_expand_div").inputs,
            testkit::indices_of(file, {"y_bd_sig_expand_one", "y_bd_sig_expand_add"}));
  // The negation is a multiply by the constant -1, so exp receives -v.
  EXPECT_EQ(file.layer("y_bd_sig_expand_neg").inputs,
            testkit::indices_of(file, {"y_bd_sig_expand_dequant", "y_bd_sig_expand_minus_one"}));
  for (const auto& [name, value] : {std::pair{"y_bd_sig_expand_one", 1.0f},
                                    std::pair{"y_bd_sig_expand_minus_one", -1.0f}}) {
    const vynx::LayerT& constant = file.layer(name);
    // An empty list ends the test here with the layer's name instead of an exception from at(0).
    ASSERT_FALSE(constant.params.empty()) << name;
    EXPECT_EQ(constant.params.at(0)->data_f32, std::vector<float>{value}) << name;
  }
  // The steps between the int8 input and the closing quant stay in float32, since rounding one of
  // them to integers could change the stored result.
  for (const char* name : {"y_bd_sig_expand_dequant", "y_bd_sig_expand_exp",
                           "y_bd_sig_expand_add", "y_bd_sig_expand_div"})
    EXPECT_EQ(file.layer(name).datatype, Datatype::F32) << name;
}

}  // namespace
}  // namespace bryndal::quant_rewrite_test::conversion
