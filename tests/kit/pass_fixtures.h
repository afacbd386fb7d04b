#pragma once

// Few-node graphs for the graph-rewrite passes: a builder that adds nodes
// with their operand edges, and a driver over the graph that runs one pass
// through the pass sequence, as the seam of the driver allows.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/optimizer.h"

namespace bryndal::passes_test {

using Names = std::vector<std::string>;

inline NodeRef operand(const std::string& name) { return NodeRef{name}; }
inline NodeRefs refs(std::initializer_list<const char*> names) {
  NodeRefs result;
  for (const char* name : names) result.push_back(NodeRef{name});
  return result;
}

// QuantParams keys of one scale and zero point.
inline Tensor scale_of(float scale) { return Tensor::from_vector<float>({scale}, {1}); }
inline Tensor zero_of(std::int64_t zero) { return Tensor::from_vector<std::int64_t>({zero}, {1}); }

inline Tensor floats(std::vector<float> values, Shape shape) {
  return Tensor::from_vector<float>(std::move(values), std::move(shape));
}

// Options whose skip list holds exactly these keys.
// The same nodes in the same order, the same records and the same edges out
// of each: what a pass's one walk leaves where a scan started again after
// each rewrite would. Call it under ASSERT_NO_FATAL_FAILURE.
inline void expect_same_graph(const ModelGraph& got, const ModelGraph& want) {
  ASSERT_EQ(got.node_names(), want.node_names());
  for (const auto& name : got.node_names()) {
    ASSERT_EQ(got.node(name), want.node(name)) << name;
    ASSERT_EQ(got.successors(name), want.successors(name));
  }
}

inline OptimizerOptions skipping(Names keys) {
  OptimizerOptions options;
  options.skip_optimizations = std::move(keys);
  return options;
}

class GraphFixture {
 public:
  // A graph input of that shape.
  GraphFixture& input(const std::string& name, Ints shape) {
    imported_.graph.add_node(name, {{"op", std::string("external")},
                                    {"output_shape", std::move(shape)},
                                    {"datatype", DType::float32}});
    imported_.inputs.push_back(name);
    return *this;
  }

  // A constant node: output_shape and datatype are the tensor's, unless
  // `keys` (quantisation, another shape) says otherwise.
  GraphFixture& constant(const std::string& name, Tensor value,
                         std::initializer_list<NodeAttributes::Entry> keys = {}) {
    NodeAttributes record{{"op", std::string("constant")},
                          {"output_shape", Ints(value.shape())},
                          {"datatype", value.dtype()}};
    for (const auto& [key, entry] : keys) record.set(key, entry);
    imported_.graph.add_node(name, record);
    tensors_.insert_or_assign(name, std::move(value));
    return *this;
  }

  // A node; an edge from every node its record names, in key order.
  GraphFixture& node(const std::string& name, NodeAttributes record) {
    NodeAttributes& added = imported_.graph.add_node(name, record);
    for (const auto& [key, value] : added) {
      if (const auto* one = std::get_if<NodeRef>(&value)) imported_.graph.add_edge(one->name, name);
      if (const auto* many = std::get_if<NodeRefs>(&value))
        for (const NodeRef& each : *many) imported_.graph.add_edge(each.name, name);
    }
    return *this;
  }

  GraphFixture& output(const std::string& name) {
    imported_.outputs.push_back(name);
    return *this;
  }

  // The driver over the graph built so far; the fixture can build no more.
  std::unique_ptr<BryndalOptimizer> driver(OptimizerOptions options = {}) {
    options.skip_optimizations = options.skip_optimizations.value_or(Names{});
    return std::make_unique<BryndalOptimizer>(std::move(imported_), std::move(tensors_),
                                              std::move(options));
  }

 private:
  ImportResult imported_;
  TensorDict tensors_;
};

// The TFLite models in the test data that whole-conversion tests run, and
// the test name of each (its file name without the extension).
inline const char* const kRealTfliteModels[] = {
    "face_detection_short_range.tflite", "hello_world_float.tflite", "hello_world_int8.tflite",
    "keyword_scrambled.tflite", "micro_speech_quantized.tflite", "person_detect.tflite",
    "seanet_add0.tflite", "seanet_conv0.tflite", "seanet_leaky_relu0.tflite",
    "seanet_pad0.tflite", "seanet_quantize0.tflite", "seanet_strided_slice0.tflite",
    "seanet_sub0.tflite", "seanet_transpose_conv0.tflite", "simple_add_model.tflite"};

// The one model above that does not convert: its SVDF operator has no
// handler. Any other that stops converting is a failure, not a skip.
inline bool known_not_to_convert(const std::string& model) {
  return model == "keyword_scrambled.tflite";
}

inline std::string real_model_test_name(const ::testing::TestParamInfo<const char*>& info) {
  const std::string name = info.param;
  return name.substr(0, name.find('.'));
}

// Record shorthand: an operation with its keys.
inline NodeAttributes op(const std::string& name, std::initializer_list<NodeAttributes::Entry> keys) {
  NodeAttributes record{{"op", name}};
  for (const auto& [key, value] : keys) record.set(key, value);
  return record;
}

inline Names consumers(const BryndalOptimizer& d, const std::string& name) {
  return d.qz_nx_graph.successors(name);
}
inline Names producers(const BryndalOptimizer& d, const std::string& name) {
  return d.qz_nx_graph.predecessors(name);
}
inline const NodeAttributes& rec(const BryndalOptimizer& d, const std::string& name) {
  return d.qz_nx_graph.node(name);
}
inline bool has(const BryndalOptimizer& d, const std::string& name) {
  return d.qz_nx_graph.has_node(name);
}

// Every operand reference names a node, and the edges mirror the references
// exactly: the graph is one the exporter can write.
inline void expect_consistent(const BryndalOptimizer& d) {
  const ModelGraph& g = d.qz_nx_graph;
  for (const auto& [name, record] : g.nodes()) {
    Names named;
    for (const auto& [key, value] : *record) {
      if (const auto* one = std::get_if<NodeRef>(&value)) named.push_back(one->name);
      if (const auto* many = std::get_if<NodeRefs>(&value))
        for (const NodeRef& each : *many) named.push_back(each.name);
    }
    for (const std::string& producer : named) {
      EXPECT_TRUE(g.has_node(producer)) << name << " names missing " << producer;
      if (g.has_node(producer)) {
        EXPECT_TRUE(g.has_edge(producer, name)) << producer << " -> " << name;
      }
    }
    for (const std::string& producer : g.predecessors(name))
      EXPECT_NE(std::find(named.begin(), named.end(), producer), named.end())
          << "edge " << producer << " -> " << name << " without a reference";
  }
  for (const std::string& output : d.orig_outputs) EXPECT_TRUE(g.has_node(output)) << output;
}

}  // namespace bryndal::passes_test
