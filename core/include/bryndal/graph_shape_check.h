#pragma once
#pragma GCC visibility push(default)

// The check of a finished graph: every layer's `output_shape` confirmed from
// its operands' by the rules the importers' handlers apply
// (bryndal/shape_rules.h), and every byte-moving layer's stored form
// confirmed from the input it copies (bryndal/byte_moving_layers.h). The
// importers refuse a model whose shapes
// disagree, so a layer that fails here was broken by the converter itself;
// the exporter runs this before it writes anything, and the mutation tool
// runs it on every graph it converts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bryndal/graph.h"

namespace bryndal {

// The first layer, in node order, whose shape its operands contradict, as
// one line naming the layer, its op and the shapes; nothing when every
// layer fits. Layers of ops without a rule, and operands without a shape,
// are passed over, as are those of ops for which `checked` (when given)
// answers false: a plug-in that writes an op gives it its own meaning.
using CheckedOp = std::function<bool(std::string_view op)>;
std::optional<std::string> find_layer_shape_fault(const ModelGraph& graph,
                                                  const CheckedOp& checked = {});

// The same, failing with an assertion-kind error that names the layer.
void check_layer_shapes(const ModelGraph& graph, const CheckedOp& checked = {});

}  // namespace bryndal

#pragma GCC visibility pop
