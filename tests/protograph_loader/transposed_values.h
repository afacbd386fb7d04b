#pragma once

// ONNX's Transpose on values in row-major order, as numpy's transpose
// defines it: output dimension k is input dimension perm[k].

#include <cstddef>
#include <cstdint>

#include "bryndal/attributes.h"
#include "kit/file_values.h"

namespace bryndal::onnx_test {

inline testkit::Values transposed(const testkit::Values& x, const Ints& shape, const Ints& perm) {
  const std::size_t rank = shape.size();
  Ints strides(rank, 1);
  for (std::size_t k = rank; k-- > 1;) strides[k - 1] = strides[k] * shape[k];
  Ints out(rank);
  for (std::size_t k = 0; k < rank; ++k) out[k] = shape[static_cast<std::size_t>(perm[k])];
  testkit::Values y;
  y.reserve(x.size());
  Ints at(rank, 0);
  for (std::size_t n = 0; n < x.size(); ++n) {
    std::int64_t source = 0;
    for (std::size_t k = 0; k < rank; ++k)
      source += at[k] * strides[static_cast<std::size_t>(perm[k])];
    y.push_back(x.at(static_cast<std::size_t>(source)));
    for (std::size_t k = rank; k-- > 0;) {
      if (++at[k] < out[k]) break;
      at[k] = 0;
    }
  }
  return y;
}

}  // namespace bryndal::onnx_test
