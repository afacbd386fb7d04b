#pragma once

// Steps shared by the shape, slicing, element-wise and reduction handlers:
// operand shapes, constant parameters, the guarded shape check, the removal
// of a folded constant and the records several families make.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loader_support.h"

namespace bryndal::irgraph {

// The producer's `output_shape`; a lookup error naming the consumer and the
// operand's role when the producer has none yet (a node only an edge made).
const Ints& operand_shape(const NodeAttributes& producer, const ir::NodeDef& dnn_node,
                          std::string_view role);

// A constant parameter input (axes, permutation, begin, ...) flattened to
// whole numbers. A producer without a stored value is a lookup error naming
// the consumer and the role; a value that is not a whole int32 (a fraction,
// NaN, an infinity, a huge number) is a value error rather than a silent
// truncation.
Ints constant_ints(const NodeAttributes& producer, const ir::NodeDef& dnn_node,
                   std::string_view role);

// Whether the producer holds a stored value, as a constant parameter must.
bool holds_constant(const NodeAttributes& producer);

// The consistency checks of the shape handlers fail as assertions.
void shape_assert(bool ok, const std::string& message);

// Runs `checks`. When one of them fails as an assertion, the node `name` is
// added with an empty record, linked from each data input, and the handler
// fails with the runtime's ShapePropagationError, which quotes the failed
// check and carries it nested. Any other failure passes through unchanged,
// without the bare node.
void guarded_shape_check(IrgraphLoader& loader, const std::string& name,
                         const std::vector<std::string>& data_inputs,
                         const std::function<void()>& checks);

// Removes a constant that a handler folded into its own record, unless
// another node still reads it: a consumer imported earlier may name it as an
// operand, and removing it would cut that consumer off.
void remove_folded_constant(ModelGraph& graph, const std::string& name);

// An axis counted from the end when negative; nothing when it lies outside
// [-rank, rank).
std::optional<std::int64_t> normalized_axis(std::int64_t axis, std::size_t rank);

// [0, 1, ..., count - 1].
Ints leading_axes(std::size_t count);

// The `reshape` record the loader makes: its target is both `shape` and
// `output_shape`, and it keeps no layout of its own.
NodeAttributes reshape_record(const std::string& input, const Ints& shape);

// A `slice` record: per listed axis a start and an exclusive stop within the
// axis (no step: every step is 1).
NodeAttributes slice_record(const std::string& input, const Ints& axes, const Ints& begin,
                            const Ints& end, const Ints& output_shape);

}  // namespace bryndal::irgraph
