// Transposes of five dimensions over every axis order. A layer holds at most
// four, so a value of five is held without its leading 1: each order of
// each shape converts to a file that puts every element where ONNX's
// Transpose puts it, or is refused in one line naming the node, as the
// shape the order makes decides.

#include <algorithm>
#include <numeric>

#include "kit/computed_layers.h"
#include "kit/conversion_fixtures.h"
#include "onnx_fixtures.h"
#include "transposed_values.h"

namespace bryndal::onnx_test::five_dim_transpose {
namespace {

// An extent the model leaves open, computed with a batch of 1.
constexpr std::int64_t kOpen = -1;

enum class Around { alone, then_reshape, behind_relu };

std::vector<Dim> declared(const Ints& shape) {
  std::vector<Dim> dims;
  for (const std::int64_t extent : shape) {
    if (extent == kOpen) dims.emplace_back(std::string("N"));
    else dims.emplace_back(extent);
  }
  return dims;
}

// x -> [Relu ->] Transpose by `perm` [-> Reshape to two dimensions] -> y.
OnnxBuilder transpose_model(const Ints& shape, const Ints& perm, Around around) {
  OnnxBuilder b;
  b.input("x", declared(shape));
  if (around == Around::behind_relu) b.node("Relu", {"x"}, {"r"});
  const std::string data = around == Around::behind_relu ? "r" : "x";
  const std::string transposed_name = around == Around::then_reshape ? "t" : "y";
  set_attribute(b.node("Transpose", {data}, {transposed_name}), "perm", perm);
  if (around == Around::then_reshape) {
    Ints out;
    for (const std::int64_t axis : perm) out.push_back(shape[static_cast<std::size_t>(axis)]);
    // The open extent goes into the part that -1 infers.
    const bool open_tail = out[3] == kOpen || out[4] == kOpen;
    const Ints target =
        open_tail ? Ints{out[0] * out[1] * out[2], -1} : Ints{-1, out[3] * out[4]};
    b.initializer(int64_tensor("s", {2}, target));
    b.node("Reshape", {"t", "s"}, {"y"});
  }
  b.output("y");
  return b;
}

TEST(OnnxFiveDimensionalTranspose, EveryAxisOrderComputesTheTransposeOrIsRefusedInOneLine) {
  const Ints shapes[] = {
      {1, 2, 3, 4, 5},      // a leading 1 and no other
      {1, 2, 1, 4, 3},      // a leading 1 and one inside
      {1, 1, 3, 1, 2},      // ones leading, next to it and inside
      {2, 3, 4, 2, 1},      // a larger leading extent, a 1 at the end
      {2, 3, 1, 4, 1},      // a larger leading extent, ones inside and at the end
      {3, 1, 1, 2, 1},      // a larger leading extent and three ones
      {kOpen, 3, 1, 2, 1},  // an open leading extent
  };
  for (const Ints& shape : shapes) {
    Ints concrete = shape;
    std::replace(concrete.begin(), concrete.end(), kOpen, std::int64_t{1});
    const auto count = static_cast<std::size_t>(
        std::accumulate(concrete.begin(), concrete.end(), std::int64_t{1}, std::multiplies<>()));
    // Values of both signs, which a Relu makes 0 or keeps.
    testkit::Values x;
    for (std::size_t k = 0; k < count; ++k) x.push_back(static_cast<double>(k % 9) - 4.0);
    testkit::Values relu = x;
    for (double& value : relu) value = std::max(value, 0.0);
    Ints perm{0, 1, 2, 3, 4};
    do {
      for (const Around around : {Around::alone, Around::then_reshape, Around::behind_relu}) {
        // A Relu of a larger leading extent is refused at the Relu; the
        // orders of it are the others' cases.
        if (around == Around::behind_relu && shape[0] != 1) continue;
        SCOPED_TRACE(shape_to_string(shape) + " by " + shape_to_string(perm) +
                     (around == Around::then_reshape ? ", then a reshape"
                      : around == Around::behind_relu ? ", behind a relu"
                                                      : ""));
        // Held without its leading 1, the value fits a layer only where
        // that extent is a known 1.
        const bool held = shape[static_cast<std::size_t>(perm[0])] == 1;
        const OnnxBuilder b = transpose_model(shape, perm, around);
        std::optional<testkit::Converted> converted;
        try {
          converted = testkit::convert(b.bytes());
        } catch (const Error& error) {
          const std::string line = error.what();
          EXPECT_FALSE(held) << line;
          EXPECT_NE(error.kind(), ErrorKind::assertion) << line;
          EXPECT_EQ(line.find("converter fault"), std::string::npos) << line;
          EXPECT_EQ(line.find('\n'), std::string::npos) << line;
          EXPECT_EQ(line.rfind("model bytes: Transpose node '", 0), 0u) << line;
          continue;
        }
        EXPECT_TRUE(held);
        ASSERT_TRUE(converted->file.ok()) << converted->file.problem();
        const std::optional<testkit::Array> y =
            testkit::computed_layer(converted->file, {{"x", x}}, "y");
        ASSERT_TRUE(y);
        EXPECT_EQ(y->v, transposed(around == Around::behind_relu ? relu : x, concrete, perm));
      }
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
}

// A graph input of six dimensions holds them all, which no layer reads: its
// transpose is refused naming it. Six made by a reshape with two leading
// ones are held as five, which the transpose reads, and the model converts.
TEST(OnnxFiveDimensionalTranspose, ASixDimensionalGraphInputIsRefusedNamingIt) {
  OnnxBuilder six;
  six.input("x", dims_of({1, 2, 3, 4, 5, 6}));
  set_attribute(six.node("Transpose", {"x"}, {"y"}), "perm", Ints{0, 2, 1, 3, 4, 5});
  six.output("y");
  const Error error = error_of([&] { testkit::convert(six.bytes()); });
  EXPECT_EQ(error.kind(), ErrorKind::value);
  EXPECT_STREQ(error.what(),
               "model bytes: Transpose node 'y': its input 'x' has the shape [1, 2, 3, 4, 5, 6], "
               "more dimensions than a layer holds");

  // One whose extents but one are 1 moves no element, and converts.
  for (const Ints& shape : {Ints{1, 1, 1, 1, 1, 1}, Ints{1, 1, 1, 1, 1, 3}}) {
    OnnxBuilder ones;
    ones.input("x", dims_of(shape));
    set_attribute(ones.node("Transpose", {"x"}, {"y"}), "perm", Ints{0, 2, 1, 3, 4, 5});
    ones.output("y");
    const testkit::Converted converted = testkit::convert(ones.bytes());
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const testkit::Values x{1, 2, 3};
    const testkit::Values given(x.begin(), x.begin() + shape.back());
    const std::optional<testkit::Array> y =
        testkit::computed_layer(converted.file, {{"x", given}}, "y");
    ASSERT_TRUE(y);
    EXPECT_EQ(y->v, given);
  }

  OnnxBuilder reshaped;
  reshaped.input("x", dims_of({2, 3, 4, 5}));
  reshaped.initializer(int64_tensor("six", {6}, {1, 1, 2, 3, 4, 5}));
  reshaped.node("Reshape", {"x", "six"}, {"a"});
  const Ints perm{0, 1, 3, 2, 4, 5};
  set_attribute(reshaped.node("Transpose", {"a"}, {"t"}), "perm", perm);
  reshaped.initializer(int64_tensor("four", {4}, {3, 2, 4, 5}));
  reshaped.node("Reshape", {"t", "four"}, {"y"});
  reshaped.output("y");
  const testkit::Converted converted = testkit::convert(reshaped.bytes());
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  testkit::Values x;
  for (int k = 0; k < 120; ++k) x.push_back(k);
  const std::optional<testkit::Array> y = testkit::computed_layer(converted.file, {{"x", x}}, "y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->v, transposed(x, {1, 1, 2, 3, 4, 5}, perm));
}

}  // namespace
}  // namespace bryndal::onnx_test::five_dim_transpose
