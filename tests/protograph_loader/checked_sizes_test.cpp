// Sizes worked out from damaged attributes and shapes. Each of these once
// overflowed a signed 64-bit product or sum (undefined behaviour, found by
// the mutation runs under the sanitizers) and is now one error line naming
// the node; a converted file is never written.

#include <limits>

#include "kit/conversion_fixtures.h"
#include "kit/error_capture.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace checked_sizes_test {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();

// X [1, 1, 4, 4] -> ConvTranspose with filter [1, 2, 3, 3] -> Y.
OnnxBuilder transposed(const char* attribute, std::vector<std::int64_t> values) {
  OnnxBuilder b;
  b.input("X", dims_of({1, 1, 4, 4}));
  b.weights("W", {1, 2, 3, 3});
  onnx::NodeProto& node = b.node("ConvTranspose", {"X", "W"}, {"Y"});
  if (values.size() == 1) set_attribute(node, attribute, values[0]);
  else set_attribute(node, attribute, values);
  b.output("Y");
  return b;
}

// X [1, 1, 4, 4] -> MaxPool with a 1 x 1 window changed by `attributes`.
OnnxBuilder pooled(std::vector<std::int64_t> kernel, const char* auto_pad,
                   std::vector<std::int64_t> pads = {0, 0, 0, 0}) {
  OnnxBuilder b;
  b.input("X", dims_of({1, 1, 4, 4}));
  onnx::NodeProto& node = b.node("MaxPool", {"X"}, {"Y"});
  set_attribute(node, "kernel_shape", kernel);
  if (*auto_pad) set_attribute(node, "auto_pad", auto_pad);
  else set_attribute(node, "pads", pads);
  b.output("Y");
  return b;
}

OnnxBuilder split_by(std::vector<std::int64_t> sizes) {
  OnnxBuilder b;
  b.input("X", dims_of({1, 4}));
  onnx::NodeProto& node = b.node("Split", {"X"}, {"Y", "Z"});
  set_attribute(node, "axis", std::int64_t{1});
  set_attribute(node, "split", sizes);
  b.output("Y");
  b.output("Z");
  return b;
}

// Gather of element `index` along the batch axis, whose extent is not known
// at import.
OnnxBuilder gathered(std::int64_t index) {
  OnnxBuilder b;
  b.input("X", {std::string("N"), std::int64_t{4}});
  b.initializer(int64_tensor("I", {}, {index}));
  b.node("Gather", {"X", "I"}, {"Y"});
  b.output("Y");
  return b;
}

TEST(OnnxCheckedSizes, DamagedAttributesAreOneLineNamingTheNode) {
  const struct {
    const char* label;
    OnnxBuilder model;
    const char* message;
  } cases[] = {
      {"ConvTranspose group 2^63-1", transposed("group", {kLargest}),
       "model bytes: ConvTranspose node 'Y': the output channel count overflows 64 bits "
       "(2 x 9223372036854775807)"},
      {"ConvTranspose output_padding 2^63-1", transposed("output_padding", {kLargest, 0}),
       "model bytes: ConvTranspose node 'Y': the output size overflows 64 bits"},
      {"ConvTranspose output_shape -2^63", transposed("output_shape", {kLowest, 8}),
       "model bytes: ConvTranspose node 'Y': the padding overflows 64 bits (6 - "
       "-9223372036854775808)"},
      {"MaxPool SAME window 2^63-1", pooled({kLargest, 1}, "SAME_UPPER"),
       "model bytes: MaxPool node 'Y': the window span overflows 64 bits (3 + "
       "9223372036854775807)"},
      {"MaxPool window 2^63-1 over negative pads", pooled({kLargest, 1}, "", {-8, 0, 0, 0}),
       "model bytes: MaxPool node 'Y': the window's room overflows 64 bits (-4 - "
       "9223372036854775807)"},
      {"Split sizes summing past 2^63", split_by({kLargest, 1}),
       "model bytes: Split node 'Y': the sum of the split sizes overflows 64 bits"},
      {"Gather index 2^63-1 of an unknown extent", gathered(kLargest),
       "model bytes: Gather node 'Y': index 9223372036854775807 is outside an axis of 1 (an "
       "open extent, which the batch fills)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Error error = testkit::error_of([&] { testkit::convert(c.model.bytes()); });
    const std::string message = error.what();
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// A Slice step near the 64-bit limit takes one element; counting the
// elements no longer overflows on the way.
TEST(OnnxCheckedSizes, SliceStepAtTheLimitTakesOneElement) {
  OnnxBuilder b;
  b.input("X", dims_of({1, 6}));
  b.initializer(int64_tensor("S", {1}, {1}));
  b.initializer(int64_tensor("E", {1}, {6}));
  b.initializer(int64_tensor("A", {1}, {1}));
  b.initializer(int64_tensor("T", {1}, {kLargest}));
  b.node("Slice", {"X", "S", "E", "A", "T"}, {"Y"});
  b.output("Y");
  const auto loader = imported_nodes(b);
  EXPECT_EQ(loader->nxgraph.node("Y").output_shape(), (Ints{1, 1}));
}

}  // namespace checked_sizes_test
}  // namespace bryndal::onnx_test
