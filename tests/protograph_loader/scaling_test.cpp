// Conversion cost against model size: one medium model of each series that
// `scripts/bench --scaling` measures, converted whole under a processor-time
// bound about ten times what it takes, so that a cost that grows with the
// square of the model (a sort or scan of the whole graph per rewrite, an
// edge list searched per added edge) fails here instead of passing unseen.

#include <ctime>

#include "kit/conversion_fixtures.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace scaling_test {

// 3x3 convolutions with bias over [1, 4, 8, 8], each followed in turn by a
// relu or by the addition of the layer's input.
OnnxBuilder convolution_chain(int layers) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 4, 8, 8}));
  std::string previous = "x";
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    b.weights("w" + n, {4, 4, 3, 3});
    b.weights("b" + n, {4});
    onnx::NodeProto& conv = b.node("Conv", {previous, "w" + n, "b" + n}, {"conv" + n});
    set_attribute(conv, "kernel_shape", Ints{3, 3});
    set_attribute(conv, "pads", Ints{1, 1, 1, 1});
    if (i % 2 == 0) b.node("Relu", {"conv" + n}, {"y" + n});
    else b.node("Add", {"conv" + n, previous}, {"y" + n});
    previous = "y" + n;
  }
  b.output(previous);
  return b;
}

// One forward recurrent layer (of `gates` weight blocks) of hidden size 32
// over `steps` steps of 16 inputs.
OnnxBuilder recurrent_sequence(const char* op, std::int64_t gates, std::int64_t steps) {
  OnnxBuilder b;
  b.input("X", dims_of({steps, 1, 16}));
  b.weights("W", {1, gates * 32, 16});
  b.weights("R", {1, gates * 32, 32});
  b.weights("B", {1, 2 * gates * 32});
  set_attribute(b.node(op, {"X", "W", "R", "B"}, {"Y", "Y_h"}), "hidden_size", std::int64_t{32});
  b.output("Y").output("Y_h");
  return b;
}

TEST(ProtographScaling, MediumModelsConvertInTimeProportionalToTheirSize) {
  const struct {
    const char* label;
    OnnxBuilder model;
    bool mem_map;
    std::size_t layers;
    double bound_seconds;
  } cases[] = {
      // About 0.4 s on one core of a shared machine; sorting the graph again
      // per removed transpose took over a minute.
      {"2000-layer convolution chain", convolution_chain(2000), true, 7001, 4.0},
      // About 0.6 s; replanning every step from scratch took about a minute.
      {"512-step GRU", recurrent_sequence("GRU", 3, 512), true, 14898, 4.0},
      // About 0.7 s.
      {"512-step LSTM", recurrent_sequence("LSTM", 4, 512), true, 17972, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::uint8_t> bytes = c.model.bytes();
    const std::clock_t start = std::clock();
    const testkit::Converted converted =
        testkit::convert(make_model_bytes(bytes), {}, {}, "model",
                         c.mem_map ? ExporterOptions{} : test::no_map());
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_EQ(converted.file.layer_count(), c.layers);
    EXPECT_LT(seconds, c.bound_seconds);
  }
}

}  // namespace scaling_test
}  // namespace bryndal::onnx_test
