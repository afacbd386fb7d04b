// The exporter confirms every layer's shape from its operands before it
// writes anything: a layer a pass left broken is the converter's fault, and
// the run fails with one line naming the layer instead of writing a file.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kit/conversion_fixtures.h"
#include "kit/error_capture.h"
#include "kit/tflite_builder.h"

namespace bryndal {
namespace {

using tflite::BuiltinOperator;

// x [1, 8, 8, 2] -> CONV_2D (filter [4, 3, 3, 2]) -> y [1, 8, 8, 4].
testkit::TfliteBuilder conv_model() {
  testkit::TfliteBuilder b;
  const int x = b.add_input("x", {1, 8, 8, 2});
  const int w = b.add_constant("w", Tensor::zeros(DType::float32, {4, 3, 3, 2}));
  const int y = b.add_tensor("y", {1, 8, 8, 4});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return b;
}

TEST(ExportShapeCheck, ASoundGraphIsWritten) {
  const testkit::Converted converted = testkit::convert(conv_model());
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
}

TEST(ExportShapeCheck, ALayerThatNoLongerFitsItsOperandsFailsTheRunNamingIt) {
  const auto break_conv = [](BryndalOptimizer& driver) {
    driver.optimize();
    driver.qz_nx_graph.node("y").set("output_shape", Ints{1, 8, 8, 5});
  };
  const Error error =
      testkit::error_of([&] { testkit::convert(conv_model(), {}, break_conv); });
  EXPECT_EQ(error.kind(), ErrorKind::assertion);
  EXPECT_EQ(error.subject(), "y");
  EXPECT_STREQ(error.what(),
               "converter fault: the layer 'y' (conv) does not fit its operands: the filter [3, "
               "3, 2, 4] does not make its 5 output channels; no model file is made");
}

// x (int8) -> 1x1 MAX_POOL_2D m -> SLICE y, all of scale 0.5 and zero
// point -3: under uint8 activations m turns uint8 and y follows it.
testkit::TfliteBuilder pool_slice_model() {
  testkit::TfliteBuilder b;
  const testkit::Quant quant{{0.5f}, {-3}};
  const int x = b.add_input("x", {1, 4, 4, 2}, tflite::TensorType::INT8, quant);
  const int m = b.add_tensor("m", {1, 4, 4, 2}, tflite::TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {m},
                 testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 1, 1));
  const int y = b.add_tensor("y", {1, 2, 4, 2}, tflite::TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::SLICE,
                 {m, testkit::int32_vector(b, "begin", {0, 1, 0, 0}),
                  testkit::int32_vector(b, "size", {1, 2, 4, 2})},
                 {y});
  b.mark_output(y);
  return b;
}

// A slice copies its input's bytes: once a pass leaves it stored otherwise
// than its input, every value read through it would be off, and the run
// fails naming the layer and both forms.
TEST(ExportShapeCheck, AByteMovingLayerStoredOtherwiseThanItsInputFailsTheRun) {
  OptimizerOptions uint8;
  uint8.activation_datatype = "uint8";
  const testkit::Converted sound = testkit::convert(pool_slice_model(), uint8);
  ASSERT_TRUE(sound.file.ok()) << sound.file.problem();

  struct Case {
    const char* what;
    std::function<void(NodeAttributes&)> spoil;
    std::string line;
  };
  const Case cases[] = {
      {"the slice put back to int8",
       [](NodeAttributes& y) {
         y.set("datatype", DType::int8);
         y.set("zero_point", Tensor::from_vector<std::int32_t>({-3}, {1}));
       },
       "converter fault: the layer 'y' (slice) does not fit its operands: it stores its values "
       "as int8 of scale 0.5 and zero point -3, but its input 'm' stores them as uint8 of scale "
       "0.5 and zero point 125; a layer that copies bytes reads them as its input stored them; "
       "no model file is made"},
      {"another scale",
       [](NodeAttributes& y) { y.set("quant_scale", Tensor::from_vector<float>({0.25f}, {1})); },
       "it stores its values as uint8 of scale 0.25 and zero point 125, but its input 'm' "
       "stores them as uint8 of scale 0.5 and zero point 125"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto spoil = [&](BryndalOptimizer& driver) {
      driver.optimize();
      c.spoil(driver.qz_nx_graph.node("y"));
    };
    const Error error =
        testkit::error_of([&] { testkit::convert(pool_slice_model(), uint8, spoil); });
    EXPECT_EQ(error.kind(), ErrorKind::assertion);
    EXPECT_EQ(error.subject(), "y");
    EXPECT_NE(std::string(error.what()).find(c.line), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace bryndal
