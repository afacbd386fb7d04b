#pragma once

// Helpers of the convolution, pooling and dense tests: option tables the
// test kit lacks and read-back of a text parameter, over the conversion
// helpers all operator families share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/loader_fixtures.h"
#include "kit/conversion_fixtures.h"
#include "kit/emitter_fixture.h"

namespace bryndal::ops_conv_test {

using namespace loader_test;
using test::expect_error;
using test::FakeDriver;
using test::StdoutCapture;
using testkit::Converted;
using testkit::convert;
using testkit::Imported;
using testkit::import_model;
using testkit::indices_of;
using testkit::int32_constant;
using testkit::param_names;
using testkit::param_shape;
using testkit::run_import;
using tflite::ActivationFunctionType;
using tflite::Padding;
using Dims = std::vector<std::int32_t>;
using I32s = std::vector<std::int32_t>;

inline tflite::BuiltinOptionsUnion transpose_conv_options(
    Padding padding, int stride_w, int stride_h,
    ActivationFunctionType activation = ActivationFunctionType::NONE) {
  return testkit::options_of<tflite::TransposeConvOptionsT>([&](auto& o) {
    o.padding = padding;
    o.stride_w = stride_w;
    o.stride_h = stride_h;
    o.fused_activation_function = activation;
  });
}

inline tflite::BuiltinOptionsUnion space_batch_options(BuiltinOperator op) {
  tflite::BuiltinOptionsUnion options;
  if (op == BuiltinOperator::SPACE_TO_BATCH_ND)
    options.Set(tflite::SpaceToBatchNDOptionsT{});
  else
    options.Set(tflite::BatchToSpaceNDOptionsT{});
  return options;
}

// A float constant of the shape, filled with 0.5 (the values matter only
// where a test folds them).
inline int float_constant(TfliteBuilder& b, const std::string& name, const Shape& shape) {
  return b.add_constant(name, Tensor::full(DType::float32, shape, 0.5));
}

// The one text of a text parameter.
inline std::string param_text(const vynx::LayerT& layer, const std::string& name) {
  const vynx::TensorT* param = testkit::VynFile::param(layer, name);
  if (!param || param->data_str.size() != 1) {
    ADD_FAILURE() << "layer " << layer.name << " has no one-text parameter " << name;
    return {};
  }
  return param->data_str.front();
}

}  // namespace bryndal::ops_conv_test
