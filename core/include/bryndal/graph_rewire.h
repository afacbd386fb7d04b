#pragma once
#pragma GCC visibility push(default)

// Re-pointing consumers from one node to another: the one edit that every
// graph rewrite (importer clean-ups and optimisation passes alike) makes, so
// that the edges and the operand references of the records stay in step.
//
// A node reads its operands from the references in its record (a NodeRef,
// or the NodeRefs of a concatenation's `values`); its in-edges mirror them.
// Only typed references are operands: a text value that happens to equal a
// node name (an `activation` "relu", a `format` "nhwc") is a parameter and
// is never re-pointed.

#include <string>
#include <string_view>
#include <vector>

#include "bryndal/graph.h"

namespace bryndal {

// Whether the record names `node` as an operand.
bool references_node(const NodeAttributes& record, std::string_view node);

// Makes every operand reference of the record that names `from` name `to`:
// a NodeRef under any key, and each matching element of a NodeRefs list in
// place. Keys keep their order; nothing else is compared or changed.
void repoint_references(NodeAttributes& record, const std::string& from, const std::string& to);

// Hands every consumer of `previous_node` over to `new_node`: for each
// consumer, in `previous_node`'s out-edge order, adds the edge from
// `new_node` (an edge that exists keeps its place; a new one comes last in
// both orders), re-points the consumer's references with
// repoint_references, then removes its edge from `previous_node`.
// Afterwards `previous_node` has no out-edges; its record and in-edges are
// unchanged, and so is `new_node`'s record.
//
// Preconditions, checked (assertion error): both are nodes, they differ, and
// `new_node` is not a consumer of `previous_node`.
void rewire_out_edges(ModelGraph& graph, const std::string& previous_node,
                      const std::string& new_node);

// Hands the listed consumers of `previous_node`, and only those, over to
// `new_node`, in the list's order, each as rewire_out_edges hands over
// every consumer: the edge from `new_node` added (an existing one keeps its
// place), the consumer's references re-pointed, its edge from
// `previous_node` removed. `previous_node` keeps its other consumers, its
// record and its in-edges. This is the insertion of a node in front of some
// of a node's readers (a dequantise node behind a model input for the
// readers that compute in float), where `new_node` itself reads
// `previous_node` and so must not move.
//
// Preconditions, all checked before anything changes (assertion error): both
// are nodes, they differ, and each listed name is a consumer of
// `previous_node`, listed once, and is not `new_node` (it would read
// itself).
void move_consumers(ModelGraph& graph, const std::vector<std::string>& consumers,
                    const std::string& previous_node, const std::string& new_node);

// `consumer` has stopped naming `operand` under one of its keys: the edge
// operand -> consumer goes, unless the record still names `operand` under
// another key (two operands of one producer share one edge). An edge that
// is already gone is left so. Returns whether the edge went.
bool unlink_operand(ModelGraph& graph, const std::string& operand, const std::string& consumer);

// Renames `node` to `new_name`, a name no node bears (rename rules of
// ModelGraph: the node goes last), and re-points the references of its
// consumers, which the graph's own rename leaves naming the old name. Name
// lists kept beside the graph are not edited.
void rename_node_and_references(ModelGraph& graph, const std::string& node,
                                const std::string& new_name);

}  // namespace bryndal

#pragma GCC visibility pop
