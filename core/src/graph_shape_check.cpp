#include "bryndal/graph_shape_check.h"

#include <algorithm>
#include <string_view>

#include "bryndal/binary_shape.h"
#include "bryndal/byte_moving_layers.h"
#include "bryndal/error.h"
#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"

namespace bryndal {
namespace graph_shape_check_cpp {

// Zero counts as not known too: a finished graph may still hold a
// placeholder 0 where a written file would hold the extent.
bool differ(std::int64_t a, std::int64_t b) { return a > 0 && b > 0 && a != b; }

std::int64_t count_of(const Shape& shape) {
  std::int64_t count = 1;
  for (const std::int64_t extent : shape)
    if (extent <= 0 || __builtin_mul_overflow(count, extent, &count)) return -1;
  return count;
}

bool agree(const Shape& a, const Shape& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (differ(a[i], b[i])) return false;
  return true;
}

// A five-dimensional value whose first extent is 1 is stored without it, so
// a layer may hold the four-dimensional form of its operand's shape.
Shape stored_form(const Shape& shape) {
  if (shape.size() == 5 && shape.front() == 1) return Shape(shape.begin() + 1, shape.end());
  return shape;
}

bool agree_as_stored(const Shape& a, const Shape& b) {
  return agree(a, b) || agree(stored_form(a), stored_form(b));
}

// The layer's own shape against the one its operands make.
ShapeProblem output_differs(const Shape& computed, const Shape& output) {
  if (agree_as_stored(computed, output)) return std::nullopt;
  return "its operands make " + shape_to_string(computed) + ", not its shape " +
         shape_to_string(output);
}

// Height and width of a geometry list that holds every NHWC dimension or
// the spatial ones only; nothing for any other length.
Shape spatial_pair(const Shape& values) {
  if (values.size() == 4) return {values[1], values[2]};
  if (values.size() == 2) return values;
  return {};
}

// An activation, a quantisation or another layer of one value per input
// value (a prelu's slopes, its second operand, broadcast into it).
ShapeProblem check_same_as_input(const LayerShapes& layer) {
  if (layer.operands.empty()) return std::nullopt;
  const Shape& input = layer.operands.front();
  if (agree_as_stored(input, layer.output)) return std::nullopt;
  return "its input " + shape_to_string(input) + " is not its shape " +
         shape_to_string(layer.output);
}

ShapeProblem check_elementwise(const LayerShapes& layer) {
  if (layer.operands.empty()) return std::nullopt;
  Shape made = layer.operands.front();
  for (std::size_t i = 1; i < layer.operands.size(); ++i) {
    const auto shape = broadcast_binary_shape(made, layer.operands[i]);
    if (!shape) return broadcast_problem(made, layer.operands[i]);
    made = *shape;
  }
  return output_differs(made, layer.output);
}

// A copy or reshape keeps the elements, in their order.
ShapeProblem check_same_count(const LayerShapes& layer) {
  if (layer.operands.empty()) return std::nullopt;
  for (const std::int64_t extent : layer.output)
    if (extent <= 0) return std::nullopt;
  return reshape_target_problem(layer.operands.front(), layer.output);
}

ShapeProblem check_concat(const LayerShapes& layer) {
  if (layer.operands.empty() || !layer.axis) return std::nullopt;
  const std::int64_t axis = *layer.axis;
  if (auto problem = concat_extents_problem(layer.operands, axis)) return problem;
  const auto rank = static_cast<std::int64_t>(layer.operands.front().size());
  const auto at = static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
  Shape computed = layer.operands.front();
  for (std::size_t i = 1; i < layer.operands.size(); ++i) {
    const std::int64_t extent = layer.operands[i][at];
    computed[at] = computed[at] > 0 && extent > 0 ? computed[at] + extent : -1;
  }
  return output_differs(computed, layer.output);
}

// A shuffle moves output axis i from input axis axes[i]; an axis counted
// from the end is the one it names, as the writer gives it.
ShapeProblem check_shuffle(const LayerShapes& layer) {
  if (layer.operands.empty() || !layer.axes) return std::nullopt;
  const Shape& input = layer.operands.front();
  const Shape& axes = *layer.axes;
  const auto rank = static_cast<std::int64_t>(input.size());
  Shape computed;
  for (const std::int64_t given : axes) {
    const std::int64_t axis = given < 0 ? given + rank : given;
    if (axes.size() != input.size() || axis < 0 || axis >= rank)
      return "the permutation " + shape_to_string(axes) + " does not fit its input " +
             shape_to_string(input);
    computed.push_back(input[static_cast<std::size_t>(axis)]);
  }
  return output_differs(computed, layer.output);
}

ShapeProblem check_pad(const LayerShapes& layer) {
  if (layer.operands.empty() || !layer.head || !layer.tail) return std::nullopt;
  const Shape& input = layer.operands.front();
  const Shape& head = *layer.head;
  const Shape& tail = *layer.tail;
  if (head.size() != input.size() || tail.size() != input.size())
    return "the padding " + shape_to_string(head) + " and " + shape_to_string(tail) +
           " does not fit its input " + shape_to_string(input);
  Shape computed;
  for (std::size_t i = 0; i < input.size(); ++i) {
    std::int64_t extent = -1;
    if (input[i] >= 0 && (__builtin_add_overflow(input[i], head[i], &extent) ||
                          __builtin_add_overflow(extent, tail[i], &extent)))
      extent = -1;
    computed.push_back(extent);
    if (input[i] >= 0 && extent <= 0)
      return "its input " + shape_to_string(input) + " padded by " + shape_to_string(head) +
             " and " + shape_to_string(tail) + " leaves no element";
  }
  return output_differs(computed, layer.output);
}

// A slice (each part of a split is one) keeps the input's extents off its
// axes and takes the positions from begin to end at the step on each, the
// end clamped to the extent as the runtime does; an axis it cuts to one
// element may be dropped. Negative bounds count from the end and negative
// steps run backwards: such axes are passed over.
ShapeProblem check_slice(const LayerShapes& layer) {
  if (layer.operands.empty() || !layer.axes || !layer.begin || !layer.end) return std::nullopt;
  const Shape& input = layer.operands.front();
  const Shape& axes = *layer.axes;
  const Shape& begin = *layer.begin;
  const Shape& end = *layer.end;
  if (begin.size() != axes.size() || end.size() != axes.size() ||
      (!layer.steps.empty() && layer.steps.size() != axes.size()))
    return std::nullopt;
  const auto rank = static_cast<std::int64_t>(input.size());
  Shape computed = input;
  std::vector<bool> cut(input.size(), false);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const std::int64_t axis = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (axis < 0 || axis >= rank)
      return "the slice axis " + std::to_string(axes[i]) + " is outside its input " +
             shape_to_string(input);
    const auto at = static_cast<std::size_t>(axis);
    const std::int64_t step = layer.steps.empty() ? 1 : layer.steps[i];
    if (step == 0) return std::string("a slice step of 0 never moves");
    cut[at] = true;
    const std::int64_t extent = input[at];
    if (step < 0 || begin[i] < 0 || end[i] < 0 || extent < 0) {
      computed[at] = -1;
      continue;
    }
    if (begin[i] > extent)
      return "the slice " + shape_to_string(begin) + " to " + shape_to_string(end) +
             " starts past the end of its input " + shape_to_string(input);
    const std::int64_t span = std::min(end[i], extent) - begin[i];
    computed[at] = span <= 0 ? 0 : (span + step - 1) / step;
  }
  // The axes it cuts to one element, from the last, while the rank is
  // above the output's.
  for (std::size_t d = computed.size(); d-- > 0 && computed.size() > layer.output.size();)
    if (cut[d] && computed[d] == 1)
      computed.erase(computed.begin() + static_cast<std::ptrdiff_t>(d));
  return output_differs(computed, layer.output);
}

// A window layer's lists hold every NHWC dimension, or (all but the
// padding) height and width only.
ShapeProblem geometry_problem(const LayerShapes& layer) {
  const auto odd = [](const Shape& list) { return !list.empty() && spatial_pair(list).empty(); };
  const auto odd_padding = [](const std::optional<Shape>& list) {
    return list && list->size() != 4;
  };
  if (!odd(layer.stride) && !odd(layer.dilation) && !odd(layer.window) &&
      !odd_padding(layer.head) && !odd_padding(layer.tail))
    return std::nullopt;
  return "its window " + shape_to_string(layer.window) + ", stride " +
         shape_to_string(layer.stride) + ", dilation " + shape_to_string(layer.dilation) +
         " and padding " + shape_to_string(layer.head.value_or(Shape{})) + " and " +
         shape_to_string(layer.tail.value_or(Shape{})) +
         " do not all list the four dimensions (or height and width)";
}

// The layer's output against the positions its window (height and width,
// before dilation) has in the padded input at its stride.
ShapeProblem check_window(const LayerShapes& layer, const Shape& input, const Shape& window) {
  if (auto problem = geometry_problem(layer)) return problem;
  const Shape stride = spatial_pair(layer.stride);
  Shape dilation = spatial_pair(layer.dilation);
  if (dilation.empty()) dilation = {1, 1};
  Shape padding;
  Shape reach;
  if (layer.head && layer.tail && layer.head->size() == 4 && layer.tail->size() == 4 &&
      window.size() == 2) {
    for (std::size_t i = 0; i < 2; ++i) {
      padding.push_back((*layer.head)[i + 1] + (*layer.tail)[i + 1]);
      reach.push_back(dilation[i] * (window[i] - 1) + 1);
    }
  }
  return window_output_problem(input, padding, reach, stride, layer.output);
}

ShapeProblem four_dimensional_problem(const Shape& input, const Shape& filter) {
  return "the input " + shape_to_string(input) + " and the filter " + shape_to_string(filter) +
         " are not both four-dimensional";
}

// Filters are [H, W, I, O] for one group and [H, W, O, I/groups] for more.
ShapeProblem check_conv(const LayerShapes& layer) {
  if (layer.operands.size() < 2 || !layer.channels_last) return std::nullopt;
  const Shape input = stored_form(layer.operands[0]);
  const Shape& filter = layer.operands[1];
  if (input.size() != 4 || filter.size() != 4) return four_dimensional_problem(input, filter);
  const std::int64_t groups = layer.groups;
  if (groups < 1) return "a convolution in " + std::to_string(groups) + " groups";
  const std::int64_t filter_in = groups == 1 ? filter[2] : filter[3];
  const std::int64_t filter_out = groups == 1 ? filter[3] : filter[2];
  if (auto problem = conv_channels_problem(input.back(), filter_in, groups, filter_out))
    return problem;
  if (!layer.output.empty() && differ(layer.output.back(), filter_out))
    return "the filter " + shape_to_string(filter) + " does not make its " +
           std::to_string(layer.output.back()) + " output channels";
  if (layer.operands.size() > 2)
    if (auto problem = bias_length_problem(filter_out, layer.operands[2])) return problem;
  return check_window(layer, input, {filter[0], filter[1]});
}

// A transposed convolution's filter is [H, W, I, O].
ShapeProblem check_transpose_conv(const LayerShapes& layer) {
  if (layer.operands.size() < 2 || !layer.channels_last || layer.groups != 1)
    return std::nullopt;
  const Shape& input = layer.operands[0];
  const Shape& filter = layer.operands[1];
  if (auto problem = transposed_conv_images_problem(input, filter, layer.output)) return problem;
  if (auto problem = conv_channels_problem(input.back(), filter[2], 1, filter[3])) return problem;
  if (differ(layer.output.back(), filter[3]))
    return "the filter " + shape_to_string(filter) + " does not make its " +
           std::to_string(layer.output.back()) + " output channels";
  if (layer.operands.size() > 2) return bias_length_problem(filter[3], layer.operands[2]);
  return std::nullopt;
}

// Windows and strides list every dimension or the spatial ones only; the
// padding lists every dimension.
ShapeProblem check_pool(const LayerShapes& layer) {
  if (layer.operands.empty() || !layer.channels_last) return std::nullopt;
  const Shape& input = layer.operands.front();
  const Shape& size = layer.window;
  if (input.size() != 4 || layer.output.size() != 4)
    return "the input " + shape_to_string(input) + " and the output " +
           shape_to_string(layer.output) + " are not both four-dimensional (NHWC)";
  if (differ(input[3], layer.output[3]))
    return "the output " + shape_to_string(layer.output) + " does not keep the channels of " +
           "the input " + shape_to_string(input);
  if (auto problem = geometry_problem(layer)) return problem;
  const Shape window = spatial_pair(size);
  if (window.empty()) return std::nullopt;
  const bool padded =
      layer.head && layer.tail && layer.head->size() == 4 && layer.tail->size() == 4;
  Shape padded_input;
  for (std::size_t i = 0; i < 2; ++i) {
    std::int64_t extent = input[i + 1];
    if (padded && extent > 0) extent += (*layer.head)[i + 1] + (*layer.tail)[i + 1];
    padded_input.push_back(extent);
  }
  if (auto problem = pool_window_problem(padded_input, window)) return problem;
  return check_window(layer, input, window);
}

// dense: the weights are [depth, units]; linear: [units, depth]. The
// passes that turn one into the other move the weights' axes with the op.
// The layer reads its input as stored: it has no transposed form.
// Rows of a fully connected layer may be the input's flattened trailing
// extents, so an input of another rank is confirmed by its element count.
ShapeProblem check_fully_connected(const LayerShapes& layer, bool units_first) {
  if (layer.operands.size() < 2 || layer.output.empty()) return std::nullopt;
  const Shape& input = layer.operands[0];
  const Shape& weights = layer.operands[1];
  if (input.empty()) return std::nullopt;
  if (weights.size() != 2) return dense_extents_problem(0, weights, units_first);
  const std::int64_t depth = units_first ? weights[1] : weights[0];
  const std::int64_t units = units_first ? weights[0] : weights[1];
  const std::int64_t count = count_of(input);
  if (input.size() == 2) {
    if (auto problem = dense_extents_problem(input[1], weights, units_first)) return problem;
  } else if (count > 0 && depth > 0 && count % depth != 0) {
    return "the input " + shape_to_string(input) + " does not split into rows of the weights " +
           shape_to_string(weights) + ", which take " + std::to_string(depth);
  }
  if (differ(layer.output.back(), units))
    return "the weights " + shape_to_string(weights) + " do not make its " +
           std::to_string(layer.output.back()) + " outputs";
  const std::int64_t made = count_of(layer.output);
  if (count > 0 && depth > 0 && units > 0 && made > 0 && count / depth != made / units)
    return "the input " + shape_to_string(input) + " makes " + std::to_string(count / depth) +
           " rows, not the " + std::to_string(made / units) + " of its shape " +
           shape_to_string(layer.output);
  if (layer.operands.size() > 2) return bias_length_problem(units, layer.operands[2]);
  return std::nullopt;
}

ShapeProblem check_dense(const LayerShapes& layer) { return check_fully_connected(layer, false); }
ShapeProblem check_linear(const LayerShapes& layer) { return check_fully_connected(layer, true); }

ShapeProblem check_matmul(const LayerShapes& layer) {
  if (layer.operands.size() < 2) return std::nullopt;
  Shape left = layer.operands[0];
  Shape right = layer.operands[1];
  const Shape& out = layer.output;
  if (left.size() < 2 || right.size() < 2 || out.size() < 2) return std::nullopt;
  if (layer.transpose_a) std::swap(left[left.size() - 1], left[left.size() - 2]);
  if (layer.transpose_b) std::swap(right[right.size() - 1], right[right.size() - 2]);
  if (auto problem = matmul_extents_problem(left, right)) return problem;
  if (differ(out.back(), right.back()) || differ(out[out.size() - 2], left[left.size() - 2]))
    return "the product of " + shape_to_string(left) + " and " + shape_to_string(right) +
           " does not make its shape " + shape_to_string(out);
  return std::nullopt;
}

// A reduction drops the axes it reduces; a kept form has the same elements.
ShapeProblem check_reduction(const LayerShapes& layer) {
  if (layer.operands.empty() || !layer.axes) return std::nullopt;
  const Shape& input = layer.operands.front();
  const auto rank = static_cast<std::int64_t>(input.size());
  Shape kept;
  for (std::int64_t d = 0; d < rank; ++d) {
    const bool reduced =
        std::any_of(layer.axes->begin(), layer.axes->end(),
                    [&](std::int64_t axis) { return axis == d || axis + rank == d; });
    if (!reduced) kept.push_back(input[static_cast<std::size_t>(d)]);
  }
  if (kept.empty()) kept.push_back(1);
  const std::int64_t count = count_of(kept);
  const std::int64_t made = count_of(layer.output);
  if (agree(kept, layer.output) || count < 0 || made < 0 || count == made) return std::nullopt;
  return "reducing its input " + shape_to_string(input) + " over " +
         shape_to_string(*layer.axes) + " makes " + shape_to_string(kept) + ", not its shape " +
         shape_to_string(layer.output);
}

// A resize changes the height and width only.
ShapeProblem check_resize(const LayerShapes& layer) {
  if (layer.operands.empty()) return std::nullopt;
  const Shape& input = layer.operands.front();
  const Shape& out = layer.output;
  if (input.size() == out.size() && !input.empty() && !differ(input.front(), out.front()) &&
      !differ(input.back(), out.back()))
    return std::nullopt;
  return "it resizes its input " + shape_to_string(input) + " to " + shape_to_string(out) +
         " beyond its height and width";
}

// The operands are the input, then the mean, variance, offset and scale.
ShapeProblem check_batch_normalization(const LayerShapes& layer) {
  if (layer.operands.empty() || !layer.channels_last) return std::nullopt;
  const Shape& input = layer.operands.front();
  if (auto problem = output_differs(input, layer.output)) return problem;
  if (input.size() != 2 && input.size() != 4) return std::nullopt;
  const char* const roles[] = {"mean", "variance", "offset", "scale"};
  for (std::size_t i = 1; i < layer.operands.size() && i <= 4; ++i)
    if (auto problem = channel_parameter_problem(input.back(), layer.operands[i], roles[i - 1]))
      return problem;
  return std::nullopt;
}

using Rule = ShapeProblem (*)(const LayerShapes&);

// Each operation with a rule, and the operand keys of its node in the order
// its writer gives the layer's inputs.
struct OpRule {
  std::string_view op;
  Rule rule;
  std::vector<std::string_view> operands;
};

const std::vector<OpRule>& op_rules() {
  static const std::vector<OpRule> rules = [] {
    std::vector<OpRule> table;
    for (const std::string_view op :
         {ops::kAbs, ops::kCos, ops::kDequant, ops::kElu, ops::kExp, ops::kLeakyRelu, ops::kLog,
          ops::kNeg, ops::kQuant, ops::kRelu, ops::kRelu6, ops::kRsqrt, ops::kSigmoid, ops::kSin,
          ops::kSoftmax, ops::kSqrt, ops::kSwish, ops::kTanh})
      table.push_back({op, check_same_as_input, {"x"}});
    table.push_back({ops::kPrelu, check_same_as_input, {"x", "scales"}});
    for (const std::string_view op : {ops::kAdd, ops::kSub, ops::kMul, ops::kDiv, ops::kPow})
      table.push_back({op, check_elementwise, {"x", "y"}});
    table.push_back({ops::kSqr, check_elementwise, {"x", "x"}});
    table.push_back({ops::kAddN, check_elementwise, {"values"}});
    table.push_back({ops::kConcat, check_concat, {"values"}});
    table.push_back({ops::kReshape, check_same_count, {"input"}});
    table.push_back({ops::kCopy, check_same_count, {"input"}});
    table.push_back({ops::kTranspose, check_shuffle, {"input"}});
    table.push_back({ops::kPad, check_pad, {"input"}});
    table.push_back({ops::kSlice, check_slice, {"input"}});
    table.push_back({ops::kConv, check_conv, {"input", "filter", "bias"}});
    table.push_back({ops::kTransposeConv, check_transpose_conv, {"input", "filter", "bias"}});
    table.push_back({ops::kAvgPool, check_pool, {"input"}});
    table.push_back({ops::kMaxPool, check_pool, {"input"}});
    table.push_back({ops::kDense, check_dense, {"A", "B", "bias"}});
    table.push_back({ops::kLinear, check_linear, {"A", "B", "bias"}});
    table.push_back({ops::kMatmul, check_matmul, {"A", "B"}});
    for (const std::string_view op : {ops::kMaxReduce, ops::kMeanReduce, ops::kMinReduce,
                                      ops::kProdReduce, ops::kSumReduce})
      table.push_back({op, check_reduction, {"input"}});
    table.push_back({ops::kResize, check_resize, {"input"}});
    table.push_back({ops::kBatchNormalization, check_batch_normalization,
                     {"input", "mean", "variance", "offset", "scale"}});
    return table;
  }();
  return rules;
}

const OpRule* rule_of(std::string_view op) {
  for (const OpRule& entry : op_rules())
    if (entry.op == op) return &entry;
  return nullptr;
}

// --- a finished graph's node as LayerShapes ---------------------------------

const Ints* shape_of(const ModelGraph& graph, const std::string& name) {
  if (!graph.has_node(name)) return nullptr;
  const Value* shape = graph.node(name).find("output_shape");
  return shape ? std::get_if<Ints>(shape) : nullptr;
}

std::optional<std::int64_t> integer_of(const NodeAttributes& layer, std::string_view key) {
  const Value* held = layer.find(key);
  if (!held) return std::nullopt;
  if (const auto* value = std::get_if<std::int64_t>(held)) return *value;
  if (const auto* flag = std::get_if<bool>(held)) return *flag ? 1 : 0;
  return std::nullopt;
}

std::optional<Shape> list_of(const NodeAttributes& layer, std::string_view key) {
  const Value* held = layer.find(key);
  const auto* values = held ? std::get_if<Ints>(held) : nullptr;
  if (!values) return std::nullopt;
  return *values;
}

// The operands in the writer's order, up to the first key the node does not
// hold; nothing when an operand has no shape, which leaves the layer
// unchecked.
std::optional<std::vector<Shape>> operand_shapes(const ModelGraph& graph,
                                                 const NodeAttributes& layer,
                                                 const std::vector<std::string_view>& keys) {
  std::vector<Shape> shapes;
  for (const std::string_view key : keys) {
    const Value* held = layer.find(key);
    if (!held) break;
    std::vector<std::string> names;
    if (const auto* ref = std::get_if<NodeRef>(held)) names.push_back(ref->name);
    else if (const auto* refs = std::get_if<NodeRefs>(held))
      for (const NodeRef& each : *refs) names.push_back(each.name);
    else
      return std::nullopt;
    for (const std::string& name : names) {
      const Ints* shape = shape_of(graph, name);
      if (!shape) return std::nullopt;
      shapes.push_back(*shape);
    }
  }
  return shapes;
}

std::optional<LayerShapes> layer_of(const ModelGraph& graph, const NodeAttributes& node,
                                    const OpRule& rule, const Ints& out) {
  auto operands = operand_shapes(graph, node, rule.operands);
  if (!operands) return std::nullopt;
  LayerShapes layer;
  layer.op = rule.op;
  layer.output = out;
  layer.operands = std::move(*operands);
  // Channels last is the layout every layer has once the layout passes
  // ran; a layer still tagged channels first is passed over by the rules
  // that depend on it.
  const Value* format = node.find("format");
  const auto* tag = format ? std::get_if<std::string>(format) : nullptr;
  layer.channels_last = !tag || *tag != "nchw";
  layer.stride = list_of(node, "stride").value_or(Shape{});
  layer.dilation = list_of(node, "dilation").value_or(Shape{});
  layer.window = list_of(node, "size").value_or(Shape{});
  layer.head = list_of(node, "head");
  layer.tail = list_of(node, "tail");
  layer.axes = list_of(node, "axes");
  layer.begin = list_of(node, "begin");
  layer.end = list_of(node, "end");
  layer.steps = list_of(node, "strides").value_or(Shape{});
  layer.axis = integer_of(node, "axis");
  layer.groups = integer_of(node, "groups").value_or(1);
  layer.transpose_a = integer_of(node, "transposeA").value_or(0) != 0;
  layer.transpose_b = integer_of(node, "transposeB").value_or(0) != 0;
  return layer;
}

// The first layer that does not fit: its name and the line about it.
std::optional<std::pair<std::string, std::string>> first_fault(const ModelGraph& graph,
                                                               const CheckedOp& checked) {
  for (const auto& [name, node] : graph.nodes()) {
    const std::string* op = node->find_op();
    if (op && (!checked || checked(*op)))
      if (auto problem = stored_form_problem(graph, *node))
        return std::pair{name, "the layer '" + name + "' (" + *op +
                                   ") does not fit its operands: " + *problem};
    const Value* shape = node->find("output_shape");
    const auto* out = shape ? std::get_if<Ints>(shape) : nullptr;
    if (!op || !out) continue;
    const OpRule* rule = rule_of(*op);
    if (!rule || (checked && !checked(*op))) continue;
    const std::optional<LayerShapes> layer = layer_of(graph, *node, *rule, *out);
    if (!layer) continue;
    if (const ShapeProblem problem = rule->rule(*layer))
      return std::pair{name, "the layer '" + name + "' (" + *op +
                                 ") does not fit its operands: " + *problem};
  }
  return std::nullopt;
}

}  // namespace graph_shape_check_cpp

using namespace graph_shape_check_cpp;

bool has_layer_rule(std::string_view op) { return rule_of(op) != nullptr; }

ShapeProblem layer_shape_problem(const LayerShapes& layer) {
  const OpRule* rule = rule_of(layer.op);
  return rule ? rule->rule(layer) : std::nullopt;
}

std::optional<std::string> find_layer_shape_fault(const ModelGraph& graph,
                                                  const CheckedOp& checked) {
  if (auto fault = first_fault(graph, checked)) return std::move(fault->second);
  return std::nullopt;
}

void check_layer_shapes(const ModelGraph& graph, const CheckedOp& checked) {
  if (auto fault = first_fault(graph, checked))
    throw Error(ErrorKind::assertion,
                "converter fault: " + fault->second + "; no model file is made", fault->first);
}

}  // namespace bryndal
