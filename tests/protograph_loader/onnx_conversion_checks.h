#pragma once

// Checks shared by the tests that convert ONNX models and read the file back.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kit/conversion_fixtures.h"
#include "kit/float_layers.h"
#include "kit/onnx_fixtures.h"
#include "kit/vyn_reader.h"

namespace bryndal::onnx_test {

// No layout layer reads another: the pairs the conversion makes cancel.
inline void expect_no_shuffle_pairs(const testkit::VynFile& file) {
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const auto& layer = file.layer(i);
    if (layer.type != vynx::Op::shuffle) continue;
    for (const auto input : layer.inputs)
      EXPECT_NE(file.layer(input).type, vynx::Op::shuffle)
          << layer.name << " reads " << file.layer(input).name;
  }
}

// The values the file computes for its output "y" from the input "x";
// nothing, and a failure, when the model does not convert.
inline testkit::Values computed_y(const OnnxBuilder& b, const testkit::Values& x) {
  std::optional<testkit::Converted> converted;
  try {
    converted = testkit::convert(b.bytes());
  } catch (const Error& error) {
    ADD_FAILURE() << error.what();
    return {};
  }
  const testkit::VynFile& file = converted->file;
  EXPECT_TRUE(file.ok()) << file.problem();
  if (!file.ok()) return {};
  return testkit::compute_float_layers(file, {{"x", x}}, "y").v;
}

// The error of a conversion that must be refused: one line, and no file,
// since the refusal comes before the exporter.
inline std::string refusal_of(const OnnxBuilder& b) {
  bool exported = false;
  const Error error = error_of([&] {
    testkit::convert(b.bytes());
    exported = true;
  });
  EXPECT_FALSE(exported);
  const std::string message = error.what();
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  return message;
}

}  // namespace bryndal::onnx_test
