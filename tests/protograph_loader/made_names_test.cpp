// Names the importer makes for the nodes of a lowering never take a name the
// model gives one of its own tensors, and sizes the model declares for a
// GRU's zero state are bounded before anything is allocated.

#include <ctime>
#include <cmath>

#include "kit/conversion_fixtures.h"
#include "kit/error_capture.h"
#include "kit/file_values.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace made_names_test {

using testkit::Array;
using testkit::Values;

// The element-wise layers of a lowered hard swish and a relu, computed from
// the written file; a one-element operand broadcasts.
Array compute(const testkit::VynFile& file, const Values& input, const std::string& wanted) {
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    const auto operand = [&](std::size_t k, std::size_t at) {
      const Values& v = in(k).v;
      return v.size() == 1 ? v[0] : v.at(at);
    };
    for (std::size_t k = 0; k < out.v.size(); ++k) {
      switch (layer.type) {
        case vynx::Op::relu: out.v[k] = std::max(operand(0, k), 0.0); break;
        case vynx::Op::relu6: out.v[k] = std::min(std::max(operand(0, k), 0.0), 6.0); break;
        case vynx::Op::add: out.v[k] = operand(0, k) + operand(1, k); break;
        case vynx::Op::multiply: out.v[k] = operand(0, k) * operand(1, k); break;
        case vynx::Op::divide: out.v[k] = operand(0, k) / operand(1, k); break;
        default: return false;
      }
    }
    return true;
  };
  const auto input_of = [&](const vynx::LayerT&) { return input; };
  return testkit::compute_layers(file, wanted, input_of, compute_layer);
}

void expect_near(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "at " << i;
}

// Relu(X) -> `relu_name` beside TFL_HARD_SWISH(X) -> Y, both outputs: the
// relu's output bears a name of the hard swish's lowering.
TEST(OnnxMadeNames, ALoweringLeavesTheModelsOwnTensorsTheirNames) {
  const Values x{-4.0, -1.5, 0.0, 2.0, 5.0};
  Values relu, hard_swish;
  for (const double v : x) {
    relu.push_back(std::max(v, 0.0));
    hard_swish.push_back(v * std::min(std::max(v + 3.0, 0.0), 6.0) / 6.0);
  }
  for (const char* relu_name : {"Y_bd_3", "Y_bd_plus_3", "Y_bd_relu6", "Y_bd_6", "Y_bd_div6"}) {
    SCOPED_TRACE(relu_name);
    OnnxBuilder b;
    b.input("X", dims_of({1, 5}));
    b.node("Relu", {"X"}, {relu_name});
    b.node("TFL_HARD_SWISH", {"X"}, {"Y"});
    b.output(relu_name).output("Y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer(relu_name).type, vynx::Op::relu);
    expect_near(compute(file, x, relu_name).v, relu);
    expect_near(compute(file, x, "Y").v, hard_swish);
  }
}

// The constants a lowering makes take a free name the same way, whichever
// handler makes them: a Clip's bounds, an Expand's ones, a Gemm's bias row.
TEST(OnnxMadeNames, MadeConstantsTakeTheNextFreeName) {
  OnnxBuilder b;
  b.input("X", dims_of({1, 4}));
  b.node("Relu", {"X"}, {"C_bd_min"});
  // Clip(0, 6) keeps its node, and its bounds, until it becomes relu6.
  onnx::NodeProto& clip = b.node("Clip", {"X"}, {"C"});
  set_attribute(clip, "min", 0.0f);
  set_attribute(clip, "max", 6.0f);
  b.node("Relu", {"X"}, {"G_bias_bd"});
  b.weights("W", {4, 3});
  b.initializer(float_tensor("B", {1}, {1.5f}));
  b.node("Gemm", {"X", "W", "B"}, {"G"});
  b.output("C_bd_min").output("C").output("G_bias_bd").output("G");
  const auto loader = imported_nodes(b);
  const ModelGraph& g = loader->nxgraph;
  EXPECT_EQ(g.node("C_bd_min").op(), "relu");
  EXPECT_EQ(g.node("C").ref("min"), "C_bd_min_1");
  EXPECT_EQ(g.node("G_bias_bd").op(), "relu");
  EXPECT_EQ(g.node("G").ref("bias"), "G_bias_bd_1");
}

// The quantised 2x upsampling chain, its Expand replaced by a Mul with a
// constant of the model that bears the name an Expand's ones get but holds
// twos: the chain is no upsampling, and the doubling stays in the file.
TEST(OnnxMadeNames, AModelsConstantNamedLikeMadeOnesIsNoExpand) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 3, 2, 4}));
  b.initializer(float_tensor("s", {}, {0.5f}));
  onnx::TensorProto zero;
  zero.set_name("z");
  zero.set_data_type(P::UINT8);
  set_raw(zero, std::vector<std::uint8_t>{128});
  b.initializer(zero);
  b.initializer(int64_tensor("six", {6}, {1, 3, 2, 1, 4, 1}));
  b.initializer(float_tensor("e_bd_ones", {1, 1, 1, 2, 1, 2}, {2.0f, 2.0f, 2.0f, 2.0f}));
  b.initializer(int64_tensor("four", {4}, {1, 3, 4, 8}));
  b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
  b.node("Reshape", {"q", "six"}, {"r"});
  b.node("DequantizeLinear", {"r", "s", "z"}, {"d"});
  b.node("Mul", {"d", "e_bd_ones"}, {"e"});
  b.node("Reshape", {"e", "four"}, {"r2"});
  b.node("QuantizeLinear", {"r2", "s", "z"}, {"q2"});
  b.node("DequantizeLinear", {"q2", "s", "z"}, {"y"});
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  std::vector<vynx::Op> types;
  for (std::size_t i = 0; i < file.layer_count(); ++i) types.push_back(file.layer(i).type);
  EXPECT_EQ(std::count(types.begin(), types.end(), vynx::Op::resize), 0)
      << testing::PrintToString(file.layer_names());
  EXPECT_EQ(std::count(types.begin(), types.end(), vynx::Op::multiply), 1)
      << testing::PrintToString(file.layer_names());
}

// X [1, batch, 1] -> GRU (hidden 4) with no initial state -> Y, Y_h.
OnnxBuilder gru_of_batch(Dim batch) {
  OnnxBuilder b;
  b.input("X", {std::int64_t{1}, batch, std::int64_t{1}});
  b.weights("W", {1, 12, 1});
  b.weights("R", {1, 12, 4});
  set_attribute(b.node("GRU", {"X", "W", "R"}, {"Y", "Yh"}), "hidden_size", std::int64_t{4});
  b.output("Yh");
  return b;
}

// A batch of 2^31 - 1, declared or left open and set by the default shape,
// asks for a zero state of 32 GiB: one line naming the node and the size,
// at once.
TEST(OnnxMadeNames, AGruZeroStateBeyondAnyTensorIsRefusedAtOnce) {
  constexpr std::int64_t kBatch = 2147483647;
  OptimizerOptions open_batch;
  open_batch.default_shape = std::vector<std::int64_t>{1, kBatch, 1};
  const struct {
    const char* label;
    OnnxBuilder model;
    OptimizerOptions options;
  } cases[] = {
      {"declared batch", gru_of_batch(kBatch), {}},
      {"open batch", gru_of_batch(std::string("N")), open_batch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The processor time of this process, which no load of others
    // lengthens: making the tensor would take many seconds of it.
    const std::clock_t start = std::clock();
    const Error error = error_of([&] { testkit::convert(c.model.bytes(), c.options); });
    const double took = double(std::clock() - start) / CLOCKS_PER_SEC;
    const std::string message = error.what();
    EXPECT_EQ(message,
              "model bytes: GRU node 'Y': a tensor of shape [2147483647, 4] would be larger "
              "than any tensor a model file can hold");
    EXPECT_EQ(error.subject(), "Yh");
    EXPECT_LT(took, 1.0);
  }
}

// Tensors made or declared from a model's extents within the declared bound
// of 2^32 elements, but beyond any a file can hold in bytes: a Gemm's bias
// row for 2^30 rows of A, a Pad's output of 8 x 16388 x 16388 values.
TEST(OnnxMadeNames, MadeTensorsBeyondAnyFileAreRefusedAtOnce) {
  OnnxBuilder gemm;
  gemm.input("A", dims_of({std::int64_t{1} << 30, 4}));
  gemm.weights("W", {4, 3});
  gemm.initializer(float_tensor("B", {1}, {1.5f}));
  gemm.node("Gemm", {"A", "W", "B"}, {"G"});
  gemm.output("G");
  OnnxBuilder pad;
  pad.input("X", dims_of({1, 8, 4, 4}));
  pad.initializer(int64_tensor("P", {8}, {0, 0, 8192, 8192, 0, 0, 8192, 8192}));
  pad.node("Pad", {"X", "P"}, {"Y"});
  pad.output("Y");
  const struct {
    const char* label;
    const OnnxBuilder& model;
    const char* message;
  } cases[] = {
      {"Gemm bias row", gemm,
       "model bytes: Gemm node 'G': a tensor of shape [1073741824, 3] would be larger than any "
       "tensor a model file can hold"},
      {"Pad output", pad,
       "model bytes: Pad node 'Y': a tensor of shape [1, 8, 16388, 16388] would be larger than "
       "any tensor a model file can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // In processor time, as above.
    const std::clock_t start = std::clock();
    const Error error = error_of([&] { testkit::convert(c.model.bytes()); });
    EXPECT_EQ(std::string(error.what()), c.message);
    EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 1.0);
  }
}

}  // namespace made_names_test
}  // namespace bryndal::onnx_test
