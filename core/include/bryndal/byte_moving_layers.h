#pragma once
#pragma GCC visibility push(default)

// Layers the runtime fills by copying their inputs' bytes, with no
// arithmetic: a reshape shares its input's buffer, and a shuffle, a slice,
// a pad, a concat and a copy move stored values as they are. Such a layer
// reads its bytes as its input stored them, so it must store its output in
// its data inputs' element type, scale and zero point; a byte read under
// another type or zero point stands for another value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/graph.h"

namespace bryndal {

// Whether an operation's layer is filled by copying bytes.
bool moves_bytes(std::string_view op);

// The nodes whose bytes a byte-moving layer copies, in operand order, and
// the key that names them: `input` of a reshape, shuffle, slice and pad,
// the `values` of a concat. A copy writes its `input` into its `target`,
// which is therefore the side it must agree with: it is not listed here
// (see stored_form_problem). Empty for any other op, or when the key is
// missing.
std::vector<std::string> byte_moving_inputs(const NodeAttributes& layer);

// The key of a node's record that names the data input `input` of a
// byte-moving layer: "values" for a concat, "input" for the others.
std::string_view byte_moving_input_key(std::string_view op);

// Whether two nodes store their values alike: the same element type where
// both state one, and the same scales and zero points where both are
// quantised integers.
bool stored_alike(const NodeAttributes& a, const NodeAttributes& b);

// Whether a node is a quantised integer (element type, scale and zero
// point), so that a `quant` can requantise into or out of its form.
bool quantised_integer(const NodeAttributes& node);

// A `quant` reading `source` that stores its values as `form` stores its
// own: the same element type, scales, zero points and quantisation axis,
// with the given output shape where there is one. It brings the input of a byte-moving layer
// (or the source of a copy) into the form the layer reads it in.
NodeAttributes requantising_quant(const std::string& source, const NodeAttributes& form,
                                  const Value* output_shape);

// Why a byte-moving layer does not store its values as the node it copies
// from does (element type, scale, zero point), naming that node; nothing
// when they agree, or when the layer does not move bytes. Keys a node does
// not carry are not compared (an IR node may have no element type), and
// the scales and zero points only between two quantised integer nodes. A
// copy is held to its target's form only where both are quantised
// integers.
std::optional<std::string> stored_form_problem(const ModelGraph& graph,
                                               const NodeAttributes& layer);

}  // namespace bryndal

#pragma GCC visibility pop
