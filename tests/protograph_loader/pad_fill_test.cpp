// A quantised average that counts padded cells: the pad in front of the
// pooling layer fills with the input's zero point, the stored value of a
// real 0. The file is computed with the fill read as a stored value of the
// pad layer and compared with the operator's own definition.

#include <cmath>

#include "kit/conversion_fixtures.h"
#include "kit/stored_layers.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace pad_fill_test {

using Values = std::vector<double>;

onnx::TensorProto int8_scalar(const std::string& name, std::int8_t value) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(P::INT8);
  set_raw(t, std::vector<std::int8_t>{value});
  return t;
}

TEST(OnnxPadFill, ACountedPaddingAverageComputesWhatTheOperatorDefines) {
  constexpr float kXScale = 0.5f;
  constexpr float kYScale = 0.25f;
  constexpr std::int8_t kXZero = -40;
  constexpr std::int8_t kYZero = 10;
  // One channel, so that the file's NHWC order is the model's own.
  OnnxBuilder b;
  b.input("x", dims_of({1, 1, 4, 4}), P::INT8);
  b.initializer(float_tensor("xs", {}, {kXScale})).initializer(float_tensor("ys", {}, {kYScale}));
  b.initializer(int8_scalar("xz", kXZero)).initializer(int8_scalar("yz", kYZero));
  auto& node = b.node("QLinearAveragePool", {"x", "xs", "xz", "ys", "yz"}, {"y"});
  set_attribute(node, "kernel_shape", Ints{2, 2});
  set_attribute(node, "strides", Ints{2, 2});
  set_attribute(node, "pads", Ints{1, 1, 1, 1});
  set_attribute(node, "count_include_pad", std::int64_t{1});
  b.output("y");

  Values x;
  for (int i = 0; i < 16; ++i) x.push_back(static_cast<double>(kXZero + (i * 37) % 90 - 45));
  // The definition: padded cells are real zeros and count in the average.
  Values want;
  for (int oy = 0; oy < 3; ++oy)
    for (int ox = 0; ox < 3; ++ox) {
      double sum = 0;
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
          const int sy = 2 * oy + i - 1;
          const int sx = 2 * ox + j - 1;
          if (sy >= 0 && sy < 4 && sx >= 0 && sx < 4)
            sum += (x[static_cast<std::size_t>(sy * 4 + sx)] - kXZero) * kXScale;
        }
      want.push_back(sum / 4);
    }

  for (const char* activations : {"none", "uint8"}) {
    SCOPED_TRACE(std::string("activations ") + activations);
    OptimizerOptions options;
    options.activation_datatype = activations;
    const testkit::Converted converted = testkit::convert(b.bytes(), options);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& pool = file.layer("y");
    ASSERT_EQ(pool.type, vynx::Op::pool2d);
    const vynx::LayerT& pad = file.layer(pool.inputs.at(0));
    ASSERT_EQ(pad.type, vynx::Op::pad);
    ASSERT_EQ(pad.zero.size(), 1u);
    EXPECT_EQ(testkit::VynFile::param(pad, "value")->data_i16,
              (std::vector<std::int16_t>{static_cast<std::int16_t>(pad.zero.front())}));
    const Values got = testkit::computed_reals(file, x, "y");
    ASSERT_EQ(got.size(), want.size());
    // Within one step of the output's scale: the file's rounding is its own.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], kYScale / 2 + 1e-9) << "element " << i;
  }
}

}  // namespace pad_fill_test
}  // namespace bryndal::onnx_test
