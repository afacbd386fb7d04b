#pragma once

// Checks shared by the tests that convert ONNX models and read the file back.

#include <gtest/gtest.h>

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

}  // namespace bryndal::onnx_test
