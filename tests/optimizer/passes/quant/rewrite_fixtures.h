#pragma once

// Shorthand shared by the quantised-island tests: quantised records, the
// stored test input and the checks that a pass left a graph untouched.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "island_eval.h"
#include "kit/pass_fixtures.h"

namespace bryndal::quant_rewrite_test {

using passes_test::GraphFixture;
using passes_test::Names;
using passes_test::op;
using passes_test::operand;
using passes_test::rec;

// The record with an element type and one scale and zero point.
inline NodeAttributes quantised(NodeAttributes record, DType type, float scale, Tensor zero) {
  record.set("datatype", type);
  record.set("quant_scale", Tensor::from_vector<float>({scale}, {1}));
  record.set("zero_point", std::move(zero));
  record.set("quant_axis", std::int64_t{0});
  return record;
}

inline Tensor zero8(std::int8_t value) { return Tensor::from_vector<std::int8_t>({value}, {1}); }

// `count` stored int8 values spread over the whole range, both ends included.
inline std::vector<double> int8_spread(std::size_t count) {
  std::vector<double> values;
  for (std::size_t i = 0; i < count; ++i)
    values.push_back(count == 1 ? 0.0 : -128.0 + std::round(255.0 * double(i) / double(count - 1)));
  return values;
}

// Every node with its record, in order: what a pass that must not fire
// leaves exactly as it was.
struct Snapshot {
  Names names;
  std::vector<NodeAttributes> records;
  std::vector<std::vector<Edge>> edges;
  std::vector<std::string> outputs;
};

inline Snapshot snapshot(const BryndalOptimizer& d) {
  Snapshot s;
  s.names = d.qz_nx_graph.node_names();
  for (const std::string& name : s.names) {
    s.records.push_back(d.qz_nx_graph.node(name));
    s.edges.push_back(d.qz_nx_graph.out_edges(name));
  }
  s.outputs = d.orig_outputs;
  return s;
}

inline void expect_unchanged(const BryndalOptimizer& d, const Snapshot& before) {
  const Snapshot after = snapshot(d);
  ASSERT_EQ(after.names, before.names);
  for (std::size_t i = 0; i < after.names.size(); ++i) {
    EXPECT_TRUE(after.records[i] == before.records[i]) << after.names[i];
    EXPECT_EQ(after.edges[i], before.edges[i]) << after.names[i];
  }
  EXPECT_EQ(after.outputs, before.outputs);
}

// A case where a pass must leave the graph alone: what is changed in the
// fixture's driver before the pass runs.
struct MustNotFire {
  const char* what;
  std::function<void(BryndalOptimizer&)> change;
  OptimizerOptions options = {};
};

inline void add_reader(BryndalOptimizer& d, const std::string& name, const std::string& op_name,
                       const std::string& x) {
  d.qz_nx_graph.add_node(name, op(op_name, {{"x", operand(x)},
                                            {"datatype", DType::float32},
                                            {"output_shape", rec(d, x).output_shape()}}));
  d.qz_nx_graph.add_edge(x, name);
}

inline void drop_quantisation(NodeAttributes& record) {
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) record.erase(key);
}

}  // namespace bryndal::quant_rewrite_test
