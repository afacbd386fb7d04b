// Real models through the whole conversion: none of this family's operators
// is reported unsupported, and every layer reads only layers written before
// it.

#include <algorithm>

#include "arith_fixtures.h"

namespace bryndal {
namespace {

using namespace arith_test;

// Both tests below append "/" and a model file name to this directory.
const std::string kData = BRYNDAL_TEST_DATA;

// The operators this family converts.
const Names kFamily{"ADD",   "SUB",  "MUL", "DIV",  "SOFTMAX",  "PRELU", "LEAKY_RELU",
                    "HARD_SWISH", "DEQUANTIZE", "FLOOR", "L2_NORMALIZATION", "LOGISTIC",
                    "RELU",  "RELU6", "TANH", "EXP", "CAST", "NEG", "SIN", "SQRT", "ABS",
                    "COS",   "ELU",  "QUANTIZE", "RSQRT", "LOG", "SQUARE", "POW",
                    "SQUARED_DIFFERENCE", "ADD_N", "MAXIMUM", "MINIMUM", "RELU_0_TO_1"};

// Collects operator names in printed order, keeping repeats; a line must match both the prefix and
// the suffix to count.
Names unsupported_operators(const Lines& printed) {
  Names names;
  for (const std::string& line : printed) {
    // The prefix is 10 characters and the suffix 14, so "Operation ADD not supported", 27
    // characters long, leaves the 3 from index 10: "ADD".
    if (line.starts_with("Operation ") && line.ends_with(" not supported"))
      names.push_back(line.substr(10, line.size() - 10 - 14));
  }
  return names;
}

class RealModel : public ::testing::TestWithParam<const char*> {};

// A model either converts and has its layers checked, or fails and is skipped, provided the
// failure comes down to operators outside kFamily.
TEST_P(RealModel, ConvertsWithEveryLayerReadingEarlierLayers) {
  const std::string path = kData + "/" + GetParam();
  std::optional<Converted> converted;
  Lines printed;
  std::string failure;
  try {
    converted = convert_model(path);
    // Reached only when the conversion did not throw; after a throw both converted and printed
    // stay empty and failure holds the message.
    printed = converted->lines;
  } catch (const Error& error) {
    failure = error.what();
  }
  if (!converted) {
    // Only an operator of another family, not yet converted in this tree,
    // may stop the conversion.
    testing::internal::CaptureStdout();
    // The driver is run only for what it prints. Its exception is swallowed so that control
    // reaches the end of the capture, which must be closed before the test goes on.
    try {
      BryndalOptimizer driver(path);
    } catch (const Error&) {
    }
    const Names unsupported = unsupported_operators(split_lines(testing::internal::GetCapturedStdout()));
    for (const auto& name : unsupported)
      EXPECT_EQ(std::find(kFamily.begin(), kFamily.end(), name), kFamily.end()) << name;
    // With no unsupported operator listed, the conversion stopped for some other reason, so the
    // test fails with the first error's text instead of skipping.
    ASSERT_FALSE(unsupported.empty()) << failure;
    // The skip returns from the test body, so converted holds a value in everything below.
    GTEST_SKIP() << "operators of another family are not converted yet: " << failure;
  }

  for (const auto& name : unsupported_operators(printed))
    EXPECT_EQ(std::find(kFamily.begin(), kFamily.end(), name), kFamily.end()) << name;
  for (const std::string& line : printed) EXPECT_FALSE(line.starts_with("WARNING: unsupported op")) << line;
  const testkit::VynFile& file = converted->file;
  ASSERT_TRUE(file.ok()) << file.problem();
  ASSERT_GT(file.layer_count(), 0u);
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const auto& layer = file.layer(i);
    EXPECT_NE(layer.type, vynx::Op::none) << layer.name;
    // Inputs are layer indices: layer 3 may read 0, 1 or 2, and layer 0 can have no inputs at all.
    for (const std::uint32_t input : layer.inputs) EXPECT_LT(input, i) << layer.name;
  }
  EXPECT_FALSE(file.unpacked().outputs.empty());
}

INSTANTIATE_TEST_SUITE_P(Models, RealModel,
                         ::testing::Values("hello_world_float.tflite", "hello_world_int8.tflite",
                                           "person_detect.tflite", "simple_add_model.tflite",
                                           "face_detection_short_range.tflite",
                                           "seanet_add0.tflite", "seanet_sub0.tflite",
                                           "seanet_leaky_relu0.tflite",
                                           "seanet_quantize0.tflite"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the extension is cut: "person_detect.tflite" becomes
                           // "person_detect".
                           name = name.substr(0, name.find('.'));
                           return name;
                         });

// The float16 weights of the face detector reach the graph as float32
// constants: each DEQUANTIZE output, requested as a model output, is a
// constant of the widened values.
TEST(RealModel, Float16WeightsDequantiseToFloat32Constants) {
  const std::string path = kData + "/face_detection_short_range.tflite";
  // This first loader serves only to list the DEQUANTIZE output names; a second one then imports
  // the model with those names as its requested outputs.
  auto all = std::make_unique<FlatgraphLoader>(path);
  Names dequantized;
  for (std::size_t o = 0; o < all->operator_count(); ++o) {
    const auto& op = all->operator_at(static_cast<std::int64_t>(o));
    if (all->builtin_name(op) == "DEQUANTIZE")
      dequantized.push_back(all->tensor_name(all->output_tensor(op, 0)));
  }
  ASSERT_FALSE(dequantized.empty());

  FlatgraphLoader loader(path, "none", 1, SubgraphNames{{}, dequantized});
  ImportResult result;
  printed_by([&] { result = loader.run(); });
  // The comparison covers order as well as content: outputs come back in the order requested.
  EXPECT_EQ(result.outputs, dequantized);
  for (const auto& name : dequantized) {
    const NodeAttributes& node = result.graph.node(name);
    EXPECT_EQ(node.op(), "constant") << name;
    EXPECT_EQ(node.datatype(), DType::float32) << name;
    EXPECT_EQ(node.tensor("np_tensor").dtype(), DType::float32) << name;
    // The node's recorded output shape must agree with the shape of the tensor it holds.
    EXPECT_EQ(node.tensor("np_tensor").shape(), Shape(node.output_shape().begin(),
                                                      node.output_shape().end()))
        << name;
  }
}

}  // namespace
}  // namespace bryndal
