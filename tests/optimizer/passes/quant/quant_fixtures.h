#pragma once

// Shorthand for the quantisation pass tests: typed one-axis tensors and the
// quantisation keys of a record, read back as plain numbers.

#include <cstdint>
#include <string>
#include <vector>

#include "kit/emitter_fixture.h"
#include "kit/pass_fixtures.h"

namespace bryndal::quant_test {

using passes_test::GraphFixture;
using passes_test::Names;
using passes_test::op;
using passes_test::operand;
using passes_test::rec;

template <class T>
Tensor vec(std::vector<T> values) {
  const auto count = static_cast<std::int64_t>(values.size());
  return Tensor::from_vector<T>(std::move(values), {count});
}

inline Tensor scales(std::vector<float> values) { return vec<float>(std::move(values)); }

inline std::vector<std::int64_t> zero_points_of(const NodeAttributes& record) {
  return record.tensor("zero_point").as_int64s();
}
inline std::vector<double> scales_of(const NodeAttributes& record) {
  return record.tensor("quant_scale").as_doubles();
}
inline DType zero_point_type(const NodeAttributes& record) {
  return record.tensor("zero_point").dtype();
}

// Makes the record quantised: element type, scales, zero points, axis.
inline void quantise(NodeAttributes& record, DType type, Tensor scale, Tensor zero_point,
                     std::int64_t axis = 0) {
  record.set("datatype", type);
  record.set("quant_scale", std::move(scale));
  record.set("zero_point", std::move(zero_point));
  record.set("quant_axis", axis);
}

// Runs one pass through the sequence and returns what it printed.
inline std::string run_quietly(BryndalOptimizer& driver, const std::string& pass) {
  test::StdoutCapture capture;
  driver.run_pass(pass);
  return capture.take();
}

}  // namespace bryndal::quant_test
