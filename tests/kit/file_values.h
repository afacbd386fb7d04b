#pragma once

// Values read back from a written model file, for tests that compute the
// file's layers themselves.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/vyn_reader.h"

namespace bryndal::testkit {

using I32s = std::vector<std::int32_t>;
using Values = std::vector<double>;

// An activation of the file: its shape and its values in row-major order.
struct Array {
  I32s shape;
  Values v;
};

inline std::size_t count_of(const I32s& shape) {
  std::size_t n = 1;
  for (const auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// A parameter tensor's data, whichever of the data fields holds it.
inline Values numbers_of(const vynx::TensorT& tensor) {
  if (!tensor.data_f32.empty()) return Values(tensor.data_f32.begin(), tensor.data_f32.end());
  if (!tensor.data_i32.empty()) return Values(tensor.data_i32.begin(), tensor.data_i32.end());
  if (!tensor.data_i16.empty()) return Values(tensor.data_i16.begin(), tensor.data_i16.end());
  return Values(tensor.data_i8.begin(), tensor.data_i8.end());
}

}  // namespace bryndal::testkit
