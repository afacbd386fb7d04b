#pragma once

// Read-only tests that several graph-rewrite passes share. Every edit goes
// through graph_edit.h.

#include <optional>
#include <string>
#include <string_view>

#include "bryndal/driver.h"
#include "bryndal/graph.h"

namespace bryndal::passes {

inline bool is_op(const NodeAttributes& record, std::string_view op) { return record.op() == op; }

// The record of the node named under `key` (its operand), which must exist.
inline NodeAttributes& operand(ModelGraph& graph, const NodeAttributes& record,
                               std::string_view key) {
  return graph.node(record.ref(key));
}

// Whether the record's values are stored quantised: integers with at least
// one scale. `stored` is the element type of those values (the tensor's for
// a constant, the node's datatype otherwise). Arithmetic on such values
// must go through (stored - zero point) x scale, so the passes leave them.
bool is_quantised(const NodeAttributes& record, DType stored);
// The same test for a node, by its `datatype` (absent: not integer).
bool is_quantised(const NodeAttributes& record);

// The value of a constant node, from tensor_dict; a lookup error names the
// node when it has none.
const Tensor& constant_value(const ModelDriver& driver, const std::string& name);

// The one value of a scalar constant: a `constant` node whose output_shape
// is [1], whose tensor holds at least one element and is not stored
// quantised. Nothing for any other node, since its stored element would not
// be its real value.
std::optional<double> scalar_constant(const ModelDriver& driver, const std::string& name);

// Whether the node is the sole consumer of `producer`, i.e. its only
// out-edge goes to `consumer`.
bool feeds_only(const ModelGraph& graph, const std::string& producer, const std::string& consumer);

// The node the record names under `key`, or nothing when the key is absent
// or holds no reference (the IR importer writes the number 0.0 for a
// convolution without a bias).
std::optional<std::string> named_operand(const NodeAttributes& record, std::string_view key);

// Whether the node computes in float32: its `datatype` is float32 or absent
// (the IR importer records none; its weights are float32).
bool is_float32_node(const NodeAttributes& record);

// Whether a conv or dense node applies no fused activation: `activation`
// absent or "linear". Only then is its output the plain affine result that
// a following multiplication, addition or normalisation can fold into.
bool has_no_fused_activation(const NodeAttributes& record);

// "{op: conv, input: x, ...}": every key with its value, for messages.
std::string record_text(const NodeAttributes& record);

using bryndal::single_consumer;

}  // namespace bryndal::passes
