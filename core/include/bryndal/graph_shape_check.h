#pragma once
#pragma GCC visibility push(default)

// The check of a finished graph: every layer's `output_shape` confirmed from
// its operands' by the rules the importers' handlers apply
// (bryndal/shape_rules.h), and every byte-moving layer's stored form
// confirmed from the input it copies (bryndal/byte_moving_layers.h). The
// importers refuse a model whose shapes
// disagree, so a layer that fails here was broken by the converter itself;
// the exporter runs this before it writes anything. The rules of a whole
// layer take the layer as `LayerShapes`, which a finished graph and a
// written file fill alike, so the mutation tool confirms the files it reads
// back by the very rules the exporter applied.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/graph.h"
#include "bryndal/shape_rules.h"

namespace bryndal {

// One layer as its rules see it, in the layout the layers compute in
// (NHWC). `op` names the operation (an `ops::` name); `operands` holds the
// shapes of the layer's inputs in the order the layer reads them (the order
// the writers give them). Geometry lists (stride, dilation, window) hold
// every dimension or height and width only, and are empty when the layer
// has none; `head` and `tail` are a window layer's or a pad's padding on
// every dimension; `begin`, `end` and `steps` are a slice's bounds on its
// `axes`, which also list a shuffle's permutation and a reduction's axes;
// `axis` is a concat's join axis. A negative extent is not known yet and
// agrees with anything. What a layer does not hold is not checked.
struct LayerShapes {
  std::string_view op;
  Shape output;
  std::vector<Shape> operands;
  bool channels_last = true;
  Shape stride;
  Shape dilation;
  Shape window;
  Shape steps;
  std::optional<Shape> head;
  std::optional<Shape> tail;
  std::optional<Shape> axes;
  std::optional<Shape> begin;
  std::optional<Shape> end;
  std::optional<std::int64_t> axis;
  std::int64_t groups = 1;
  bool transpose_a = false;
  bool transpose_b = false;
};

// Whether the layer rules have a rule for the operation.
bool has_layer_rule(std::string_view op);

// What in the layer its operands contradict, in words naming the shapes;
// nothing when it fits or its operation has no rule.
ShapeProblem layer_shape_problem(const LayerShapes& layer);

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
