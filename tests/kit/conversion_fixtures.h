#pragma once

// Helpers every operator-family test needs: an import of a builder fixture
// stopped before cleaning, a whole conversion as the host runs it, and
// read-back of the layers it wrote. Header-only, because only the binaries
// that link the loader, the optimizer and the exporter may include it.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "kit/loader_fixtures.h"
#include "kit/mutation_seeds.h"
#include "kit/vyn_reader.h"
#include "kit/emitter_fixture.h"

namespace bryndal::testkit {

using loader_test::Lines;
using loader_test::Names;

inline int int32_constant(TfliteBuilder& b, const std::string& name,
                          std::vector<std::int32_t> values, Shape shape) {
  return b.add_constant(name,
                        Tensor::from_vector<std::int32_t>(std::move(values), std::move(shape)));
}

inline int int32_vector(TfliteBuilder& b, const std::string& name,
                        std::vector<std::int32_t> values) {
  const auto count = static_cast<std::int64_t>(values.size());
  return int32_constant(b, name, std::move(values), {count});
}

// The bytes of a model file; a file that cannot be read fails the test and
// gives no bytes.
inline std::vector<std::uint8_t> read_model_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A model of the committed test data, by file name.
inline std::vector<std::uint8_t> read_test_model(const std::string& file_name) {
  return read_model_file(std::string(BRYNDAL_TEST_DATA) + "/" + file_name);
}

// The loader with every stage up to the cleaning passes run, so that a test
// sees the operator as its import left it, and what the import printed.
struct Imported {
  std::unique_ptr<FlatgraphLoader> loader;
  Lines printed;

  const NodeAttributes& node(const std::string& name) const { return loader->nxgraph.node(name); }
  bool has(const std::string& name) const { return loader->nxgraph.has_node(name); }
  Names node_names() const { return loader->nxgraph.node_names(); }
  // Producers in edge order, which keeps repeated operands.
  Names producers(const std::string& name) const {
    return loader_test::names_of(loader->nxgraph.in_edges(name), true);
  }
  Names predecessors(const std::string& name) const {
    return loader->nxgraph.predecessors(name);
  }
};

inline Imported import_model(const TfliteBuilder& builder) {
  Imported imported;
  imported.loader = loader_test::loader_for(builder);
  imported.printed = loader_test::printed_by([&] { loader_test::import_all(*imported.loader); });
  return imported;
}

// The whole import, cleaning included, as the driver runs it; what it
// printed goes to `printed` when a test asks for it.
inline ImportResult run_import(const TfliteBuilder& builder, Lines* printed = nullptr) {
  const auto loader = loader_test::loader_for(builder);
  ImportResult result;
  const Lines lines = loader_test::printed_by([&] { result = loader->run(); });
  if (printed) *printed = lines;
  return result;
}

// An import of one operator that must fail with an error of `kind` whose message
// holds every part of `expected`, leaving nothing of the operator behind: no
// node but the inputs and constants, and no tensor_map entry for its output.
inline void expect_refused(const TfliteBuilder& builder, const std::string& node, int output,
                           const std::vector<std::string>& expected,
                           ErrorKind kind = ErrorKind::value) {
  const auto loader = loader_test::loader_for(builder);
  testing::internal::CaptureStdout();
  try {
    loader_test::import_all(*loader);
    testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "the import of '" << node << "' was not refused";
    return;
  } catch (const Error& error) {
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error.kind(), kind) << error.what();
    for (const auto& part : expected)
      EXPECT_NE(std::string(error.what()).find(part), std::string::npos)
          << "message: " << error.what() << "\nlacks: " << part;
  }
  EXPECT_FALSE(loader->nxgraph.has_node(node));
  for (const auto& [name, record] : loader->nxgraph.nodes())
    EXPECT_TRUE(record->op() == "external" || record->op() == "constant") << name;
  EXPECT_FALSE(loader->tensor_map.count(output));
}

// A file written by a whole conversion, read back, with what it printed
// both as one text and line by line, since tests match either way.
struct Converted {
  VynFile file;
  std::string printed;
  Lines lines;
};

// Runs on the driver after its optimisation and before the export, for the
// tests that change the graph the exporter is handed.
using DriverAdjustment = std::function<void(BryndalOptimizer&)>;

// The conversion as the host runs it, with the given export options.
inline Converted convert(ModelInput model, OptimizerOptions options, const DriverAdjustment& adjust,
                         std::string name, ExporterOptions export_options) {
  test::StdoutCapture capture;
  const ModelBytes* given = std::get_if<ModelBytes>(&model);
  const ModelBytes kept = given ? *given : nullptr;
  BryndalOptimizer driver(std::move(model), std::move(options));
  if (adjust) adjust(driver);
  BryndalExporter exporter(driver, std::move(name), std::move(export_options));
  std::vector<std::uint8_t> bytes = exporter.run();
  if (kept) keep_as_seed(*kept);
  std::string printed = capture.take();
  Lines lines = loader_test::split_lines(printed);
  return Converted{VynFile(std::move(bytes)), std::move(printed), std::move(lines)};
}

// The layer tests convert without memory mapping: the planner's lines would
// crowd what the import prints, and the planner has tests of its own.
inline Converted convert(ModelInput model, OptimizerOptions options = {},
                         const DriverAdjustment& adjust = {}, std::string name = "model") {
  return convert(std::move(model), std::move(options), adjust, std::move(name), test::no_map());
}

inline Converted convert(const std::vector<std::uint8_t>& model, OptimizerOptions options = {},
                         const DriverAdjustment& adjust = {}) {
  return convert(make_model_bytes(model), std::move(options), adjust);
}

inline Converted convert(const TfliteBuilder& builder, OptimizerOptions options = {},
                         const DriverAdjustment& adjust = {}) {
  return convert(builder.finish(), std::move(options), adjust);
}

// A layer's parameter names in file order.
inline Names param_names(const vynx::LayerT& layer) {
  Names names;
  for (const auto& param : layer.params) names.push_back(param->name);
  return names;
}

// The shape of a named parameter (the values of a geometry parameter).
inline std::vector<std::int32_t> param_shape(const vynx::LayerT& layer, const std::string& name) {
  const vynx::TensorT* param = VynFile::param(layer, name);
  if (!param) {
    ADD_FAILURE() << "layer " << layer.name << " has no parameter " << name;
    return {};
  }
  return param->shape;
}

// The layer indices of the named layers, in order, for comparing a layer's
// inputs. A missing layer fails the test and gets an index no file holds.
inline std::vector<std::uint32_t> indices_of(const VynFile& file, const Names& names) {
  std::vector<std::uint32_t> indices;
  for (const auto& name : names) {
    const auto index = file.layer_index(name);
    EXPECT_TRUE(index.has_value()) << "no layer " << name;
    indices.push_back(index ? static_cast<std::uint32_t>(*index) : 0xFFFFFFFFu);
  }
  return indices;
}

}  // namespace bryndal::testkit
