// A scale of 0 reads every stored value as 0, which no layer of the file
// reads: each operator that takes a scale refuses one at its node, naming
// the scale, and converts the same graph at a positive scale.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/conversion_fixtures.h"
#include "onnx_fixtures.h"
#include "quant_fixture.h"

namespace bryndal::onnx_test {
namespace {

// Each case is built twice by the test, once with a zero in "zs" and once without, so graph must
// not define "zs" itself.
struct ZeroScaleCase {
  const char* label;
  // Builds the graph; the scale under test is the initialiser "zs", of
  // `count` entries.
  std::function<void(QuantFixture&)> graph;
  // A count of 1 makes "zs" a scalar; a larger count makes it a vector of that length, for a scale
  // per channel.
  std::size_t count;
  // This is the start of the message after the "model bytes: " prefix, so it may stop early but
  // must begin at the node's name.
  const char* refusal;
};

void uint8_input(QuantFixture& f, const std::string& name, Ints dims) {
  f.b.input(name, dims_of(dims), P::UINT8);
}

TEST(OnnxZeroScales, EveryOperatorThatReadsAScaleRefusesAScaleOf0) {
  const std::vector<ZeroScaleCase> cases = {
      {"a dequantised weight, one scale",
       [](QuantFixture& f) {
         f.b.input("x", dims_of({1, 4}));
         // Wq is stored as [4, 3] to match the 4 columns of x in the MatMul.
         f.weights("Wq", {4, 3}).i8("z", {0});
         f.b.node("DequantizeLinear", {"Wq", "zs", "z"}, {"W"});
         f.b.node("MatMul", {"x", "W"}, {"y"});
       },
       1, "DequantizeLinear node 'W': the scale 'zs' is 0, which the file cannot read: a scale "
          "must be positive"},
      {"a dequantised filter, a scale per output channel",
       [](QuantFixture& f) {
         f.b.input("x", dims_of({1, 2, 4, 4}));
         // The two zero points pair with the two entries of "zs", and axis 0 is the output channel
         // of the filter [2, 2, 2, 2].
         f.weights("Wq", {2, 2, 2, 2}).i8("z", {0, 0}, {2});
         set_attribute(f.b.node("DequantizeLinear", {"Wq", "zs", "z"}, {"W"}), "axis",
                       std::int64_t{0});
         f.b.node("Conv", {"x", "W"}, {"y"});
       },
       2, "DequantizeLinear node 'W': the scale 'zs' is 0 (entry 1 of 2), which the file cannot "
          "read"},
      {"a quantise-dequantise pair",
       [](QuantFixture& f) {
         f.b.input("x", dims_of({1, 4}));
         f.u8("z", {128});
         // Both nodes share "zs"; the refusal is expected at QuantizeLinear, the first of the two
         // in the graph.
         f.b.node("QuantizeLinear", {"x", "zs", "z"}, {"q"});
         f.b.node("DequantizeLinear", {"q", "zs", "z"}, {"y"});
       },
       1, "QuantizeLinear node 'q': the scale 'zs' is 0"},
      {"QLinearConv's filter scale",
       [](QuantFixture& f) {
         uint8_input(f, "x", {1, 2, 4, 4});
         f.scale("xs", {0.5f}).u8("xz", {0}).weights("w", {2, 2, 2, 2}).i8("wz", {0});
         f.scale("ys", {0.25f}).u8("yz", {0});
         // The inputs come as value, scale and zero point for x and then for the filter, followed
         // by the output's scale and zero point, so "zs" in fifth place is the filter's scale.
         f.b.node("QLinearConv", {"x", "xs", "xz", "w", "zs", "wz", "ys", "yz"}, {"y"});
       },
       1, "QLinearConv node 'y': the scale 'zs' is 0"},
      {"QLinearConv's output scale",
       [](QuantFixture& f) {
         uint8_input(f, "x", {1, 2, 4, 4});
         f.scale("xs", {0.5f}).u8("xz", {0}).weights("w", {2, 2, 2, 2}).i8("wz", {0});
         f.scale("ws", {0.25f}).u8("yz", {0});
         f.b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "zs", "yz"}, {"y"});
       },
       1, "QLinearConv node 'y': the scale 'zs' is 0"},
      {"QLinearMatMul's input scale",
       [](QuantFixture& f) {
         uint8_input(f, "a", {1, 4});
         f.u8("az", {0}).weights("b", {4, 3}).scale("bs", {0.25f}).i8("bz", {0});
         f.scale("ys", {0.5f}).u8("yz", {0});
         f.b.node("QLinearMatMul", {"a", "zs", "az", "b", "bs", "bz", "ys", "yz"}, {"y"});
       },
       1, "QLinearMatMul node 'y': the scale 'zs' is 0"},
      {"QLinearAdd's output scale",
       [](QuantFixture& f) {
         uint8_input(f, "a", {1, 4});
         uint8_input(f, "b", {1, 4});
         f.scale("as", {0.5f}).u8("az", {1}).scale("bs", {0.25f}).u8("bz", {2}).u8("cz", {3});
         // QLinearAdd is not a standard ONNX operator, so the node has to name the com.microsoft
         // domain, which the test loop imports.
         f.b.node("QLinearAdd", {"a", "as", "az", "b", "bs", "bz", "zs", "cz"}, {"y"})
             .set_domain("com.microsoft");
       },
       1, "QLinearAdd node 'y': the scale 'zs' is 0"},
      {"QLinearConcat's input scale",
       [](QuantFixture& f) {
         uint8_input(f, "a", {1, 4});
         uint8_input(f, "b", {1, 4});
         f.u8("az", {1}).scale("bs", {0.25f}).u8("bz", {2}).scale("ys", {0.5f}).u8("yz", {3});
         // Here the output's scale and zero point come first, and each input follows as a value,
         // scale and zero point triple.
         auto& node = f.b.node("QLinearConcat", {"ys", "yz", "a", "zs", "az", "b", "bs", "bz"},
                               {"y"});
         node.set_domain("com.microsoft");
         set_attribute(node, "axis", std::int64_t{1});
       },
       1, "QLinearConcat node 'y': the scale 'zs' is 0"},
      {"QLinearGlobalAveragePool's output scale",
       [](QuantFixture& f) {
         uint8_input(f, "x", {1, 2, 4, 4});
         f.scale("s", {0.5f}).u8("z", {0});
         f.b.node("QLinearGlobalAveragePool", {"x", "s", "z", "zs", "z"}, {"y"})
             .set_domain("com.microsoft");
       },
       1, "QLinearGlobalAveragePool node 'y': the scale 'zs' is 0"},
  };
  for (const ZeroScaleCase& c : cases) {
    // The second pass is the control: it shows that the graph converts with a positive scale, so
    // the refusal in the first pass comes from the zero alone.
    for (const bool zero : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (zero ? ", a scale of 0" : ", the control"));
      QuantFixture f;
      ::bryndal::onnx_test::set_opset(f.b.model(), 13);
      // The domain is imported for each case, including those that use only standard operators.
      auto* microsoft = f.b.model().add_opset_import();
      microsoft->set_domain("com.microsoft");
      microsoft->set_version(1);
      Floats scales(c.count, 0.125f);
      // Only the last entry becomes 0. For two entries the scales are {0.125, 0}, and the message
      // counts from zero: "entry 1 of 2".
      if (zero) scales.back() = 0.0f;
      f.scale("zs", scales, c.count == 1 ? Ints{} : Ints{static_cast<std::int64_t>(c.count)});
      c.graph(f);
      f.b.output("y");
      if (!zero) {
        const testkit::Converted converted = testkit::convert(f.b.bytes());
        EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
        continue;
      }
      const std::string message = error_of([&] { testkit::convert(f.b.bytes()); }).what();
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(message.rfind("model bytes: " + std::string(c.refusal), 0), 0u) << message;
      // The refusal must be a single line, without a trailing newline either.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace bryndal::onnx_test
