#pragma once

// Shared fixtures of the exporter tests: a driver whose graph the test fills
// by hand, plug-ins made of lambdas, and read-back of a builder's layers.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/model_emitter.h"
#include "kit/vyn_reader.h"

namespace bryndal::test {

// A driver as a TFLite import leaves it: the test adds nodes and values;
// optimize() only counts its calls.
class FakeDriver : public ModelDriver {
 public:
  void optimize() override {
    ++optimize_calls;
    optimized = true;
  }

  NodeAttributes& add_input(const std::string& name, Ints shape, DType type = DType::float32) {
    orig_inputs.push_back(name);
    return qz_nx_graph.add_node(
        name, {{"op", std::string("external")}, {"datatype", type}, {"output_shape", shape}});
  }

  NodeAttributes& add_constant(const std::string& name, const Tensor& value) {
    tensor_dict.insert_or_assign(name, value);
    return qz_nx_graph.add_node(name, {{"op", std::string("constant")},
                                       {"datatype", value.dtype()},
                                       {"output_shape", value.shape()}});
  }

  // A node of any operation reading `x`, with an edge from it.
  NodeAttributes& add_unary(const std::string& name, const std::string& op, const std::string& x,
                            Ints shape) {
    auto& node = qz_nx_graph.add_node(
        name, {{"op", op}, {"x", NodeRef{x}}, {"datatype", DType::float32}, {"output_shape", shape}});
    qz_nx_graph.add_edge(x, name);
    return node;
  }

  int optimize_calls = 0;
};

// Options for an export whose test is about something other than the memory
// plan: no block fields, and no planner lines among what it prints.
inline ExporterOptions no_map(ExporterOptions options = {}) {
  options.mem_map = false;
  return options;
}

// A plug-in exporter serving the writers of the map.
class WriterPlugin : public PluginExporter {
 public:
  explicit WriterPlugin(std::map<std::string, LayerWriter> writers) : writers_(std::move(writers)) {}
  LayerWriter find_method(std::string_view method_name) const override {
    auto it = writers_.find(std::string(method_name));
    return it == writers_.end() ? LayerWriter{} : it->second;
  }

 private:
  std::map<std::string, LayerWriter> writers_;
};

// A plug-in object offering a factory, or none when `factory` is empty.
class FactoryPlugin : public ExporterPlugin {
 public:
  explicit FactoryPlugin(std::function<ExporterFactorySignature> factory)
      : factory_(std::move(factory)) {}
  std::function<ExporterFactorySignature> find_method(std::string_view method_name) const override {
    if (method_name == kExporterFactoryName) return factory_;
    return {};
  }

 private:
  std::function<ExporterFactorySignature> factory_;
};

inline std::shared_ptr<const ExporterPlugin> plugin_with_writers(
    std::map<std::string, LayerWriter> writers) {
  auto exporter = std::make_shared<const WriterPlugin>(std::move(writers));
  return std::make_shared<const FactoryPlugin>(
      [exporter](BryndalExporter&) -> std::shared_ptr<const PluginExporter> { return exporter; });
}

// A writer built on the skeleton for a one-operand operation reading `x`,
// standing in for the writers that later work adds.
inline LayerWriter unary_writer(vynx::Op type) {
  return [type](BetterBuilder& builder, ModelDriver&, const LayersMap& layers,
                const std::string& name, NodeAttributes& node, const AltName& alt_name) {
    const auto layer_name = BryndalExporter::layer_name(builder, name, alt_name);
    const auto shape = BryndalExporter::layer_shape(builder, name, node);
    const auto inputs = BryndalExporter::layer_inputs(builder, layers, name, node, {"x"});
    return BryndalExporter::generate_layer(builder, node, type, layer_name, shape, inputs);
  };
}

inline ExporterPluginList relu_plugin() {
  return {plugin_with_writers({{"export_relu", unary_writer(vynx::Op::relu)}})};
}

// Wraps finished layers in a Model table and reads the buffer back.
inline testkit::VynFile read_layers(BetterBuilder& builder, const std::vector<LayerOffset>& layers) {
  const auto vector = builder.CreateVector(layers);
  vynx::ModelBuilder model(builder);
  model.add_layers(vector);
  builder.FinishWithFileIdentifierx(model.Finish(), "VYNx");
  return testkit::VynFile(builder.Output());
}

// One Tensor table read back, with which of its optional fields are present
// (the unpacked form cannot tell an absent vector from an empty one).
struct ReadTensor {
  vynx::TensorT values;
  bool has_shape = false;
  std::vector<std::string> data_fields;  // names of the data vectors present
};

inline ReadTensor read_tensor(BetterBuilder& builder, TensorOffset tensor) {
  const auto name = builder.CreateString("holder");
  const auto params = BryndalExporter::layer_params(builder, {tensor});
  vynx::LayerBuilder layer(builder);
  layer.add_name(name);
  layer.add_params(params);
  const auto offset = layer.Finish();
  auto file = read_layers(builder, {offset});
  EXPECT_TRUE(file.ok()) << file.problem();
  ReadTensor out;
  if (!file.ok() || file.layer(0).params.empty()) return out;
  out.values = *file.layer(0).params.front();
  const vynx::Tensor& raw = *file.model().layers()->Get(0)->params()->Get(0);
  out.has_shape = raw.shape() != nullptr;
  if (raw.data_str()) out.data_fields.push_back("data_str");
  if (raw.data_raw()) out.data_fields.push_back("data_raw");
  if (raw.data_i8()) out.data_fields.push_back("data_i8");
  if (raw.data_i16()) out.data_fields.push_back("data_i16");
  if (raw.data_i32()) out.data_fields.push_back("data_i32");
  if (raw.data_f32()) out.data_fields.push_back("data_f32");
  return out;
}

// Runs `action`, expecting a bryndal::Error of `kind` whose message begins
// with `prefix`; returns the error for further checks.
template <class Action>
Error expect_error(Action&& action, ErrorKind kind, const std::string& prefix) {
  try {
    action();
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), kind) << error.what();
    EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u)
        << "message: " << error.what() << "\nexpected to begin with: " << prefix;
    return error;
  }
  ADD_FAILURE() << "no error; expected one beginning with: " << prefix;
  return Error(kind, "");
}

// Captures standard output for its lifetime; released even when the code
// under test throws, so that one failure does not take the next test down.
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace bryndal::test
