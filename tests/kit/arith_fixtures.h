#pragma once

// Helpers of the arithmetic, activation and one-input tests: imports of
// builder fixtures, whole conversions read back from the file, and value
// checks with a tolerance for the folds that run through exp and tanh.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kit/loader_fixtures.h"
#include "kit/conversion_fixtures.h"
#include "kit/emitter_fixture.h"

namespace bryndal::arith_test {

using namespace loader_test;
using Keys = std::vector<std::string>;

using testkit::Converted;
using testkit::Imported;
using testkit::indices_of;

inline Imported import_fixture(const TfliteBuilder& builder) { return testkit::import_model(builder); }

inline ImportResult run_fixture(const TfliteBuilder& builder) { return testkit::run_import(builder); }

// The files of this family's conversions carry the model name "net".
inline Converted convert_model(ModelInput model) {
  return testkit::convert(std::move(model), {}, {}, "net");
}

inline Converted convert_fixture(const TfliteBuilder& builder) {
  return convert_model(make_model_bytes(builder.finish()));
}

inline void expect_near(const Tensor& actual, DType type, const Shape& shape,
                        const std::vector<double>& expected, double tolerance = 1e-6) {
  EXPECT_EQ(actual.dtype(), type) << actual.to_string();
  EXPECT_EQ(actual.shape(), shape) << actual.to_string();
  const std::vector<double> values = actual.as_doubles();
  ASSERT_EQ(values.size(), expected.size()) << actual.to_string();
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_NEAR(values[i], expected[i], tolerance) << "element " << i << " of " << actual.to_string();
}

inline Tensor floats_of(std::vector<float> values, Shape shape) {
  return Tensor::from_vector<float>(std::move(values), std::move(shape));
}

inline tflite::BuiltinOptionsUnion no_options() { return {}; }

}  // namespace bryndal::arith_test
