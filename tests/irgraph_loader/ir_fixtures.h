#pragma once

// Shared fixtures of the IR importer tests: IR graphs built with the
// generated schema API, plug-ins made of lambdas, and a loader that removes
// its log file when it goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/irgraph_loader.h"
#include "ir/ir_graph.pb.h"
#include "kit/error_capture.h"
#include "kit/emitter_fixture.h"
#include "kit/driver_fixtures.h"

namespace bryndal::ir_test {

using driver_test::ScratchDir;
using test::expect_error;
using test::StdoutCapture;

inline std::string data_path(const std::string& name) {
  return std::string(BRYNDAL_TEST_DATA) + "/" + name;
}

inline void set_output_shape(ir::NodeDef& node, const Ints& sizes) {
  auto* shape = (*node.mutable_attr())["_output_shapes"].mutable_list()->add_shape();
  for (const std::int64_t size : sizes) shape->add_dim()->set_size(size);
}

inline void set_shape(ir::TensorShape& shape, const Ints& sizes) {
  shape.clear_dim();
  for (const std::int64_t size : sizes) shape.add_dim()->set_size(size);
}

// An IR graph, one node per line of the test.
class IrGraph {
 public:
  ir::NodeDef& add(const std::string& name, const std::string& op,
                   const std::vector<std::string>& inputs = {},
                   const std::optional<Ints>& output_shape = std::nullopt) {
    ir::NodeDef& node = *graph.add_node();
    node.set_name(name);
    node.set_op(op);
    for (const auto& input : inputs) node.add_input(input);
    if (output_shape) set_output_shape(node, *output_shape);
    return node;
  }
  ir::NodeDef& input(const std::string& name, const Ints& shape) {
    return add(name, "DataInput", {}, shape);
  }
  // A Const whose values stand in the typed lists.
  ir::LiteralTensor& constant(const std::string& name, int dtype, const Ints& shape) {
    ir::NodeDef& node = add(name, "Const");
    ir::LiteralTensor& tensor = *(*node.mutable_attr())["value"].mutable_tensor();
    tensor.set_dtype(static_cast<ir::DataType>(dtype));
    set_shape(*tensor.mutable_tensor_shape(), shape);
    return tensor;
  }
  ir::LiteralTensor& ints(const std::string& name, const Ints& shape,
                          const std::vector<int>& values) {
    ir::LiteralTensor& tensor = constant(name, ir::DT_INT32, shape);
    for (int v : values) tensor.add_int_val(v);
    return tensor;
  }
  ir::LiteralTensor& floats(const std::string& name, const Ints& shape,
                            const std::vector<float>& values) {
    ir::LiteralTensor& tensor = constant(name, ir::DT_FLOAT32, shape);
    for (float v : values) tensor.add_float_val(v);
    return tensor;
  }
  std::shared_ptr<const ir::GraphDef> share() const {
    return std::make_shared<const ir::GraphDef>(graph);
  }

  ir::GraphDef graph;
};

// A plug-in importer whose handlers and prefix rewrite are lambdas.
class LambdaImporter : public IrPluginImporter {
 public:
  std::function<IrHandlerSignature> find_method(std::string_view name) const override {
    const auto found = handlers.find(std::string(name));
    return found == handlers.end() ? std::function<IrHandlerSignature>() : found->second;
  }
  std::function<IrGraphPrefix(const IrGraphPrefix&)> process_graph() const override {
    return rewrite;
  }

  std::map<std::string, std::function<IrHandlerSignature>> handlers;
  std::function<IrGraphPrefix(const IrGraphPrefix&)> rewrite;
};

// A plug-in whose factory runs `setup` with the loader and the importer it
// returns.
class LambdaPlugin : public IrPlugin {
 public:
  using Setup = std::function<void(IrgraphLoader&, LambdaImporter&)>;
  explicit LambdaPlugin(Setup setup) : setup_(std::move(setup)) {}
  std::function<IrPluginFactorySignature> find_method(std::string_view name) const override {
    if (name != kIrPluginFactoryName) return {};
    return [setup = setup_](IrgraphLoader& loader) {
      auto importer = std::make_shared<LambdaImporter>();
      setup(loader, *importer);
      return std::shared_ptr<const IrPluginImporter>(importer);
    };
  }

 private:
  Setup setup_;
};

inline std::shared_ptr<const IrPlugin> plugin(LambdaPlugin::Setup setup) {
  return std::make_shared<const LambdaPlugin>(std::move(setup));
}

// A stand-in for a one-input handler of another family: node N with `op`,
// operand `x` resolved as handlers resolve it, and one edge.
inline std::function<IrHandlerSignature> unary_handler(IrgraphLoader& loader,
                                                       const std::string& op) {
  return [&loader, op](const ir::NodeDef& node) {
    const NodeAttributes& input = loader.get_node_from_graph(node, 0);
    const Ints shape = input.output_shape();
    const std::string name = loader.gen_name(node.input(0));
    loader.nxgraph.add_node(
        node.name(), NodeAttributes{{"op", op}, {"x", NodeRef{name}}, {"output_shape", shape}});
    loader.nxgraph.add_edge(name, node.name());
  };
}

// A private temporary directory for the test's lifetime: TMPDIR points
// into it, so the import logs a test makes are there to count, and go with it.
class PrivateTemporaryDirectory {
 public:
  PrivateTemporaryDirectory() {
    if (const char* previous = std::getenv("TMPDIR")) previous_ = previous;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTemporaryDirectory() {
    if (previous_)
      setenv("TMPDIR", previous_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  PrivateTemporaryDirectory(const PrivateTemporaryDirectory&) = delete;
  PrivateTemporaryDirectory& operator=(const PrivateTemporaryDirectory&) = delete;

  // Paths of the files in it, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  ScratchDir dir_;  // made before TMPDIR moves into it
  std::optional<std::string> previous_;
};

// The loader under test; its log file goes with it.
class TestLoader : public IrgraphLoader {
 public:
  using IrgraphLoader::IrgraphLoader;
  ~TestLoader() {
    std::error_code error;
    std::filesystem::remove(log_path, error);
  }
};

inline std::unique_ptr<TestLoader> loader_for(const IrGraph& graph,
                                              const IrPluginList& plugins = {}) {
  return std::make_unique<TestLoader>(graph.share(), std::nullopt, plugins);
}

// Imports the graph with standard output captured; returns the output.
inline std::string import_quietly(IrgraphLoader& loader, ImportResult* result = nullptr) {
  StdoutCapture capture;
  ImportResult imported = loader.run();
  if (result) *result = std::move(imported);
  return capture.take();
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> names_of(const ModelGraph& graph) { return graph.node_names(); }

}  // namespace bryndal::ir_test
