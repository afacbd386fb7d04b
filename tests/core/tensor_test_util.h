#pragma once

// Checks and fixtures shared by the tensor tests, inline so that every test
// file of the binary sees one definition.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bryndal/error.h"
#include "bryndal/tensor.h"

namespace bryndal::tensor_test {

inline ::testing::AssertionResult same_tensor(const Tensor& got, const Tensor& want) {
  if (got.equal(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.to_string() << "\nwant "
                                       << want.to_string();
}

// `body` must raise a value error whose message contains each of `parts`.
inline ::testing::AssertionResult raises_value_error(const std::function<void()>& body,
                                                     const std::vector<std::string>& parts) {
  try {
    body();
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::value) {
      return ::testing::AssertionFailure() << "wrong error kind: " << e.what();
    }
    for (const auto& part : parts) {
      if (std::string(e.what()).find(part) == std::string::npos) {
        return ::testing::AssertionFailure() << "\"" << e.what() << "\" lacks \"" << part << "\"";
      }
    }
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no error raised";
}

// 0, 1, ..., n-1 as int64 laid out in `shape`.
inline Tensor iota(Shape shape) {
  std::vector<std::int64_t> values(static_cast<std::size_t>(shape_size(shape)));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i);
  return Tensor::from_vector(std::move(values), std::move(shape));
}

}  // namespace bryndal::tensor_test
