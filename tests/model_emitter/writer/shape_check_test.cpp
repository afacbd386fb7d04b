// The exporter confirms every layer's shape from its operands before it
// writes anything: a layer a pass left broken is the converter's fault, and
// the run fails with one line naming the layer instead of writing a file.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bryndal
