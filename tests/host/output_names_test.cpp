// A written file's outputs bear the source's output names, whichever pass
// rewrote the node that made them: each model ends in a node a pass
// replaces, folds or puts another node behind, and the file is read back.

#include <string>
#include <vector>

#include "host/host_run.h"
#include "kit/onnx_fixtures.h"
#include "kit/tflite_builder.h"

namespace bryndal::host_test {
namespace {

using onnx_test::OnnxBuilder;
using onnx_test::float_tensor;
using Names = std::vector<std::string>;

std::vector<float> ramp(std::size_t count, float step, float first) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = first + step * static_cast<float>(i);
  return values;
}

// The five constants of a batch normalisation over `channels`.
void batch_norm(OnnxBuilder& b, const std::string& x, const std::string& y, std::int64_t channels) {
  const auto n = static_cast<std::size_t>(channels);
  b.initializer(float_tensor(y + "_s", {channels}, ramp(n, 0.5f, 1.0f)))
      .initializer(float_tensor(y + "_b", {channels}, ramp(n, 0.25f, -0.5f)))
      .initializer(float_tensor(y + "_m", {channels}, ramp(n, 0.125f, 0.0f)))
      .initializer(float_tensor(y + "_v", {channels}, ramp(n, 0.5f, 1.0f)));
  b.node("BatchNormalization", {x, y + "_s", y + "_b", y + "_m", y + "_v"}, {y});
}

// x [1, 3, 8, 8] -> Conv of `channels` 3x3 filters -> c.
OnnxBuilder conv_of(std::int64_t channels) {
  OnnxBuilder b;
  b.input("x", {1, 3, 8, 8}).weights("w", {channels, 3, 3, 3});
  b.node("Conv", {"x", "w"}, {"c"});
  return b;
}

std::vector<std::uint8_t> lone_batch_norm() {
  OnnxBuilder b;
  b.input("x", {1, 3, 4, 4});
  batch_norm(b, "x", "y", 3);
  b.output("y");
  return b.bytes();
}

// The same behind a convolution that is an output itself: the normalisation
// cannot fold into it and becomes a multiplication and an addition.
std::vector<std::uint8_t> batch_norm_behind_an_output() {
  OnnxBuilder b = conv_of(4);
  batch_norm(b, "c", "y", 4);
  b.output("y").output("c");
  return b.bytes();
}

// A convolution then `op` with a per-channel constant: folded into it.
std::vector<std::uint8_t> conv_then(const std::string& op) {
  OnnxBuilder b = conv_of(6);
  b.initializer(float_tensor("k", {1, 6, 1, 1}, ramp(6, 0.5f, -1.0f)));
  b.node(op, {"c", "k"}, {"y"});
  b.output("y");
  return b.bytes();
}

std::vector<std::uint8_t> conv_then_batch_norm() {
  OnnxBuilder b = conv_of(6);
  batch_norm(b, "c", "y", 6);
  b.output("y");
  return b.bytes();
}

std::vector<std::uint8_t> conv_then_relu() {
  OnnxBuilder b = conv_of(6);
  b.node("Relu", {"c"}, {"y"});
  b.output("y");
  return b.bytes();
}

std::vector<std::uint8_t> lone_conv(std::int64_t channels) {
  OnnxBuilder b = conv_of(channels);
  b.node("Relu", {"c"}, {"y"});
  b.output("y").output("c");
  return b.bytes();
}

// x [1, 4] -> MatMul -> Add -> Relu -> y: one dense layer.
std::vector<std::uint8_t> dense_then_relu() {
  OnnxBuilder b;
  b.input("x", {1, 4}).weights("w", {4, 5});
  b.initializer(float_tensor("bias", {5}, ramp(5, 0.5f, -1.0f)));
  b.node("MatMul", {"x", "w"}, {"m"});
  b.node("Add", {"m", "bias"}, {"a"});
  b.node("Relu", {"a"}, {"y"});
  b.output("y");
  return b.bytes();
}

// A global average pool and a flatten: a pool and a reshape behind it.
std::vector<std::uint8_t> pool_then_flatten() {
  OnnxBuilder b = conv_of(4);
  b.node("GlobalAveragePool", {"c"}, {"g"});
  b.node("Flatten", {"g"}, {"y"});
  b.output("y");
  return b.bytes();
}

std::vector<std::uint8_t> square() {
  OnnxBuilder b;
  b.input("x", {1, 3, 4, 4});
  b.initializer(float_tensor("two", {}, {2.0f}));
  b.node("Pow", {"x", "two"}, {"y"});
  b.output("y");
  return b.bytes();
}

// x [1, 4, 4, 2] -> CONV_2D of six filters -> y, the whole model float32.
std::vector<std::uint8_t> tflite_conv6() {
  using testkit::TfliteBuilder;
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2});
  const int w = b.add_constant("w", Tensor::from_vector<float>(ramp(6 * 2, 0.25f, -1.0f),
                                                             {6, 1, 1, 2}));
  const int y = b.add_tensor("y", {1, 4, 4, 6});
  b.add_operator(tflite::BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                 testkit::conv2d_options(tflite::Padding::VALID, 1, 1));
  b.mark_output(y);
  return b.finish();
}

struct Case {
  const char* label;
  std::vector<std::uint8_t> model;
  std::string suffix;
  std::string options;
  Names outputs;
};

class OutputNames : public HostTest {};

TEST_F(OutputNames, EveryPassKeepsTheSourcesOutputNames) {
  const std::string all_passes = "--skip-optimizations \"\"";
  const std::vector<Case> cases = {
      {"a batch normalisation as a multiplication and an addition", lone_batch_norm(), ".onnx",
       "", {"y"}},
      {"the same beside the output it reads", batch_norm_behind_an_output(), ".onnx", "",
       {"y", "c"}},
      {"a batch normalisation folded into a convolution", conv_then_batch_norm(), ".onnx", "",
       {"y"}},
      {"an addition folded into a convolution's bias", conv_then("Add"), ".onnx", "", {"y"}},
      {"a multiplication folded into a convolution", conv_then("Mul"), ".onnx", "", {"y"}},
      {"an activation folded into a convolution", conv_then_relu(), ".onnx", "", {"y"}},
      {"a matrix product, addition and activation as one dense layer", dense_then_relu(),
       ".onnx", "", {"y"}},
      {"a pool and a reshape behind it", pool_then_flatten(), ".onnx", "", {"y"}},
      {"a square as a multiplication", square(), ".onnx", "", {"y"}},
      {"six channels widened to eight and sliced back", conv_then("Add"), ".onnx", all_passes,
       {"y"}},
      {"the same of a convolution that is an output", lone_conv(6), ".onnx", all_passes,
       {"y", "c"}},
      {"a batch normalisation beside an output, every pass", batch_norm_behind_an_output(),
       ".onnx", all_passes, {"y", "c"}},
      {"a TensorFlow Lite convolution widened and sliced back", tflite_conv6(), ".tflite",
       all_passes, {"y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path model = path(std::string("model") + c.suffix);
    write_bytes(model, c.model);
    const testkit::VynFile file = convert(model.string(), c.options);
    ASSERT_TRUE(file.ok()) << file.problem();
    Names written;
    for (const auto index : file.unpacked().outputs) written.push_back(file.layer(index).name);
    EXPECT_EQ(written, c.outputs);
  }
}

// A quantised model's output given another element type: the node that
// converts it bears the output's name, and the layer that made it another.
TEST_F(OutputNames, AnOutputOfAnotherTypeKeepsItsName) {
  const std::string output = "StatefulPartitionedCall:0";
  for (const char* type : {"float32", "uint8"}) {
    SCOPED_TRACE(type);
    const testkit::VynFile file =
        convert(data_path("hello_world_int8.tflite"), std::string("--output-type ") + type);
    ASSERT_TRUE(file.ok()) << file.problem();
    ASSERT_EQ(file.unpacked().outputs.size(), 1u);
    const vynx::LayerT& written = file.layer(file.unpacked().outputs.front());
    EXPECT_EQ(written.name, output);
    EXPECT_EQ(written.type, std::string(type) == "float32" ? vynx::Op::dequant : vynx::Op::quant);
    EXPECT_EQ(file.meta("outputs"), output);
  }
}

}  // namespace
}  // namespace bryndal::host_test
