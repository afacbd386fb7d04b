// An integer graph input holds no quantisation of its own: the node that
// first reads its bytes as quantised values states it. Bytes that reach
// that reader only moved (a ReduceMax or ReduceMin picks stored values, a
// DepthToSpace or SpaceToDepth rearranges them, a Reshape keeps them), so
// the input must hold the reader's quantisation, or the file would read
// the input under none while the layers after it state one.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "quant_fixture.h"

namespace bryndal::onnx_test {
namespace moved_bytes_quant_test {

using testkit::Values;

constexpr float kScale = 0.1f;
constexpr std::int8_t kZero = 2;

double real(std::int8_t stored) { return (stored - kZero) * double(kScale); }

// The stored values of the input: 0, 1, ... minus 7, so that some are
// below the zero point.
std::vector<std::int8_t> stored_values(std::size_t count) {
  std::vector<std::int8_t> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<std::int8_t>(int(i) * 3 - 7);
  return values;
}

// The file computed in real values from the input layer's own
// quantisation; the dequantise layer hands them on.
testkit::Array computed(const testkit::VynFile& file, const std::vector<std::int8_t>& stored) {
  const auto input_of = [&](const vynx::LayerT& layer) {
    Values values;
    if (layer.scale.size() != 1 || layer.zero.size() != 1) return values;
    for (const std::int8_t q : stored)
      values.push_back((q - layer.zero[0]) * double(layer.scale[0]));
    return values;
  };
  const auto compute_layer = [](const vynx::LayerT& layer, const auto& in, testkit::Array& out) {
    if (layer.type == vynx::Op::dequant) {
      out.v = in(0).v;
      return true;
    }
    return testkit::compute_float_layer(layer, in, out);
  };
  return testkit::compute_layers(file, "y", input_of, compute_layer);
}

struct MovedCase {
  const char* label;
  Ints input;
  std::function<void(OnnxBuilder&)> node;  // a -> m
  // The model's values of y from the input's real values.
  std::function<Values(const std::vector<std::int8_t>&)> expected;
};

TEST(OnnxMovedBytes, AnIntegerInputReadThroughMovedBytesHoldsItsReadersQuantisation) {
  const auto reduce = [](const char* op) {
    return [op](OnnxBuilder& b) {
      onnx::NodeProto& node = b.node(op, {"a"}, {"m"});
      set_attribute(node, "axes", Ints{1});
      set_attribute(node, "keepdims", std::int64_t{0});
    };
  };
  const auto rows = [](bool largest) {
    return [largest](const std::vector<std::int8_t>& a) {
      Values y;
      for (std::size_t r = 0; r < 2; ++r) {
        const auto first = a.begin() + static_cast<std::ptrdiff_t>(r * 3);
        y.push_back(real(largest ? *std::max_element(first, first + 3)
                                 : *std::min_element(first, first + 3)));
      }
      return y;
    };
  };
  const auto block_node = [](const char* op) {
    return [op](OnnxBuilder& b) {
      set_attribute(b.node(op, {"a"}, {"m"}), "blocksize", std::int64_t{2});
    };
  };
  // Between [1, 4, 2, 2] and [1, 1, 4, 4] by blocks of 2: space position
  // (2h + i, 2w + j) is depth position (2i + j, h, w).
  const auto block_moved = [](bool to_space) {
    return [to_space](const std::vector<std::int8_t>& a) {
      Values y(16);
      for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 2; ++w)
          for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
              const auto space = static_cast<std::size_t>((2 * h + i) * 4 + 2 * w + j);
              const auto depth = static_cast<std::size_t>(((2 * i + j) * 2 + h) * 2 + w);
              y[to_space ? space : depth] = real(a[to_space ? depth : space]);
            }
      return y;
    };
  };
  const MovedCase cases[] = {
      {"ReduceMax", {2, 3}, reduce("ReduceMax"), rows(true)},
      {"ReduceMin", {2, 3}, reduce("ReduceMin"), rows(false)},
      // [1, 4, 2, 2] to [1, 1, 4, 4] and back.
      {"DepthToSpace", {1, 4, 2, 2}, block_node("DepthToSpace"), block_moved(true)},
      {"SpaceToDepth", {1, 1, 4, 4}, block_node("SpaceToDepth"), block_moved(false)},
  };
  for (const MovedCase& c : cases) {
    SCOPED_TRACE(c.label);
    QuantFixture f;
    set_opset(f.b.model(), 13);
    f.b.input("a", dims_of(c.input), P::INT8);
    f.scale("s", {kScale}).i8("z", {kZero});
    c.node(f.b);
    f.b.node("DequantizeLinear", {"m", "s", "z"}, {"y"});
    f.b.output("y");
    const testkit::Converted converted = testkit::convert(f.b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer("a").scale, (Floats{kScale}));
    EXPECT_EQ(file.layer("a").zero, (std::vector<std::int32_t>{kZero}));
    std::int64_t count = 1;
    for (const std::int64_t d : c.input) count *= d;
    const std::vector<std::int8_t> a = stored_values(static_cast<std::size_t>(count));
    const Values want = c.expected(a);
    const testkit::Array y = computed(file, a);
    ASSERT_EQ(y.v.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y.v[i], want[i], 1e-6) << i;
  }
}

// A quantised operator reads its input's bytes under the quantisation it
// states, through a Reshape as much as directly.
TEST(OnnxMovedBytes, AQGemmReadingAnInputThroughAReshapeGivesTheInputItsQuantisation) {
  QuantFixture f;
  f.b.input("a", dims_of({1, 2, 2}), P::UINT8);
  f.b.initializer(int64_tensor("shape", {2}, {1, 4}));
  f.scale("as", {0.5f}).u8("az", {128});
  f.weights("w", {4, 3});
  f.scale("ws", {0.1f}).i8("wz", {0});
  f.i32("c", {1, 2, 3}, {3}).scale("ys", {0.25f}).u8("yz", {7});
  f.b.node("Reshape", {"a", "shape"}, {"r"});
  f.b.node("QGemm", {"r", "as", "az", "w", "ws", "wz", "c", "ys", "yz"}, {"y"});
  f.b.output("y");
  const testkit::Converted converted = testkit::convert(f.b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  for (const char* name : {"a", "r"}) {
    SCOPED_TRACE(name);
    if (!file.layer_index(name)) continue;
    EXPECT_EQ(file.layer(name).datatype, vynx::Datatype::U8);
    EXPECT_EQ(file.layer(name).scale, (Floats{0.5f}));
    EXPECT_EQ(file.layer(name).zero, (std::vector<std::int32_t>{128}));
  }
}

}  // namespace moved_bytes_quant_test
}  // namespace bryndal::onnx_test
