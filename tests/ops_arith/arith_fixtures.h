#pragma once

// Helpers of the arithmetic, activation and one-input tests: imports of
// builder fixtures, whole conversions read back from the file, and value
// checks with a tolerance for the folds that run through exp and tanh.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "flatgraph_loader/loader_fixtures.h"
#include "kit/vyn_reader.h"
#include "model_emitter/emitter_fixture.h"

namespace bryndal::arith_test {

using namespace loader_test;
using Keys = std::vector<std::string>;

// The loader after the dispatch, before cleaning, with what it printed.
struct Imported {
  std::unique_ptr<FlatgraphLoader> loader;
  Lines printed;

  const NodeAttributes& node(const std::string& name) const { return loader->nxgraph.node(name); }
  bool has(const std::string& name) const { return loader->nxgraph.has_node(name); }
  Names predecessors(const std::string& name) const {
    return loader->nxgraph.predecessors(name);
  }
};

inline Imported import_fixture(const TfliteBuilder& builder) {
  Imported imported{loader_for(builder), {}};
  imported.printed = printed_by([&] { import_all(*imported.loader); });
  return imported;
}

// The whole import, cleaning included.
inline ImportResult run_fixture(const TfliteBuilder& builder) {
  ImportResult result;
  printed_by([&] { result = loader_for(builder)->run(); });
  return result;
}

// A conversion as the host runs it (no memory map), read back.
struct Converted {
  testkit::VynFile file;
  Lines printed;
};

inline Converted convert_model(ModelInput model) {
  std::vector<std::uint8_t> bytes;
  const Lines printed = printed_by([&] {
    BryndalOptimizer driver(std::move(model));
    BryndalExporter exporter(driver, "net", test::no_map());
    bytes = exporter.run();
  });
  return {testkit::VynFile(std::move(bytes)), printed};
}

inline Converted convert_fixture(const TfliteBuilder& builder) {
  return convert_model(make_model_bytes(builder.finish()));
}

// Layer indices of the named layers, for comparing a layer's inputs.
inline std::vector<std::uint32_t> indices_of(const testkit::VynFile& file, const Names& names) {
  std::vector<std::uint32_t> indices;
  for (const auto& name : names) {
    const auto index = file.layer_index(name);
    EXPECT_TRUE(index.has_value()) << "no layer " << name;
    indices.push_back(static_cast<std::uint32_t>(index.value_or(0)));
  }
  return indices;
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
