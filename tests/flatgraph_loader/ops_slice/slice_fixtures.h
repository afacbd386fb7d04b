/*
 * Builds the option tables and integer tensors that the slicing tests hand to their model
 * builders. Each options function fills one TFLite table through `options_of` and returns the
 * union that `add_operator` takes. The tensor functions serve both sides of a test: they make the
 * constant a model stores and the value its fold is compared with.
 */
#pragma once

// Helpers of the slicing, splitting and packing tests: option tables the
// test kit lacks, over the conversion helpers all operator families share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/loader_fixtures.h"
#include "kit/conversion_fixtures.h"
#include "kit/emitter_fixture.h"

namespace bryndal::ops_slice_test {

using namespace loader_test;
using testkit::convert;
using testkit::Converted;
using testkit::expect_refused;
using testkit::import_model;
using testkit::Imported;
using testkit::indices_of;
using testkit::int32_constant;
using testkit::int32_vector;
using testkit::param_names;
using testkit::param_shape;
using testkit::run_import;
using Dims = std::vector<std::int32_t>;
using I32s = std::vector<std::int32_t>;

// Bit i of a mask speaks of entry i of begin, end and strides, so 9 marks entries 0 and 3. Tests
// also initialise it by position, as in `{9, 8}` for begin and end, so the order of the fields
// matters.
struct Masks {
  int begin = 0;
  int end = 0;
  int ellipsis = 0;
  int new_axis = 0;
  int shrink_axis = 0;
};

inline tflite::BuiltinOptionsUnion strided_slice_options(Masks m = {}) {
  return testkit::options_of<tflite::StridedSliceOptionsT>([&](auto& o) {
    o.begin_mask = m.begin;
    o.end_mask = m.end;
    o.ellipsis_mask = m.ellipsis;
    o.new_axis_mask = m.new_axis;
    o.shrink_axis_mask = m.shrink_axis;
  });
}

inline tflite::BuiltinOptionsUnion pack_options(int axis, int count) {
  return testkit::options_of<tflite::PackOptionsT>([&](auto& o) {
    o.axis = axis;
    o.values_count = count;
  });
}

inline tflite::BuiltinOptionsUnion unpack_options(int axis, int count) {
  return testkit::options_of<tflite::UnpackOptionsT>([&](auto& o) {
    o.axis = axis;
    o.num = count;
  });
}

inline tflite::BuiltinOptionsUnion split_options(int count) {
  return testkit::options_of<tflite::SplitOptionsT>([&](auto& o) { o.num_splits = count; });
}

inline tflite::BuiltinOptionsUnion split_v_options(int count) {
  return testkit::options_of<tflite::SplitVOptionsT>([&](auto& o) { o.num_splits = count; });
}

// Values 0, 1, 2, ... of the shape, so that a fold shows which elements it
// kept.
inline Tensor iota_int32(const Shape& shape) {
  // An element's value is its row-major position: in shape [2, 3, 4] the element [1, 2, 3] holds
  // 1*12 + 2*4 + 3 = 23.
  std::vector<std::int32_t> values(static_cast<std::size_t>(shape_size(shape)));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i);
  return Tensor::from_vector<std::int32_t>(std::move(values), shape);
}

inline Tensor int32s(std::vector<std::int32_t> values, Shape shape) {
  return Tensor::from_vector<std::int32_t>(std::move(values), std::move(shape));
}

}  // namespace bryndal::ops_slice_test
