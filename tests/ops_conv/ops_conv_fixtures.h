#pragma once

// Shared helpers of the convolution, pooling and dense tests: option tables
// the test kit lacks, whole conversions of fixture models, and read-back of
// a layer's parameters.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "flatgraph_loader/loader_fixtures.h"
#include "kit/vyn_reader.h"
#include "model_emitter/emitter_fixture.h"

namespace bryndal::ops_conv_test {

using namespace loader_test;
using test::expect_error;
using test::FakeDriver;
using test::StdoutCapture;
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

inline int int32_constant(TfliteBuilder& b, const std::string& name, std::vector<std::int32_t> values,
                          Shape shape) {
  return b.add_constant(name, Tensor::from_vector<std::int32_t>(std::move(values), std::move(shape)));
}

// The operator's import alone: a loader over the model with every stage up
// to the cleaning passes run, and what it printed.
struct Imported {
  std::unique_ptr<FlatgraphLoader> loader;
  Lines printed;
  const NodeAttributes& node(const std::string& name) const { return loader->nxgraph.node(name); }
  Names node_names() const { return loader->nxgraph.node_names(); }
  Names producers(const std::string& name) const {
    return names_of(loader->nxgraph.in_edges(name), true);
  }
};

inline Imported import_model(const TfliteBuilder& builder) {
  Imported imported;
  imported.loader = loader_for(builder);
  imported.printed = printed_by([&] { import_all(*imported.loader); });
  return imported;
}

// The whole conversion as the host runs it: driver, optimisation and
// export, memory mapping off. `adjust` runs on the driver before the export.
struct Converted {
  testkit::VynFile file;
  std::string printed;
};

inline Converted convert(const std::vector<std::uint8_t>& model, OptimizerOptions options = {},
                         const std::function<void(BryndalOptimizer&)>& adjust = {}) {
  StdoutCapture capture;
  BryndalOptimizer driver(make_model_bytes(model), std::move(options));
  if (adjust) adjust(driver);
  BryndalExporter exporter(driver, "model", test::no_map());
  std::vector<std::uint8_t> bytes = exporter.run();
  std::string printed = capture.take();
  return Converted{testkit::VynFile(std::move(bytes)), std::move(printed)};
}

inline Converted convert(const TfliteBuilder& builder, OptimizerOptions options = {}) {
  return convert(builder.finish(), std::move(options));
}

// A layer's parameter names in file order.
inline Names param_names(const vynx::LayerT& layer) {
  Names names;
  for (const auto& param : layer.params) names.push_back(param->name);
  return names;
}

// The shape of a named parameter (the values of a geometry parameter).
inline I32s param_shape(const vynx::LayerT& layer, const std::string& name) {
  const vynx::TensorT* param = testkit::VynFile::param(layer, name);
  if (!param) {
    ADD_FAILURE() << "layer " << layer.name << " has no parameter " << name;
    return {};
  }
  return param->shape;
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

// The layer indices of the named layers, in order.
inline std::vector<std::uint32_t> indices_of(const testkit::VynFile& file, const Names& names) {
  std::vector<std::uint32_t> indices;
  for (const auto& name : names) {
    const auto index = file.layer_index(name);
    EXPECT_TRUE(index.has_value()) << "no layer " << name;
    indices.push_back(index ? static_cast<std::uint32_t>(*index) : 0xFFFFFFFFu);
  }
  return indices;
}

}  // namespace bryndal::ops_conv_test
