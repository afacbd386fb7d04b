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

// The shape of the node an operand key names, or nothing when the key, the
// node or its shape is missing.
const Ints* operand_shape(const ModelGraph& graph, const NodeAttributes& layer,
                          std::string_view key) {
  const Value* held = layer.find(key);
  const auto* ref = held ? std::get_if<NodeRef>(held) : nullptr;
  if (!ref || !graph.has_node(ref->name)) return nullptr;
  const Value* shape = graph.node(ref->name).find("output_shape");
  return shape ? std::get_if<Ints>(shape) : nullptr;
}

std::int64_t integer_or(const NodeAttributes& layer, std::string_view key, std::int64_t fallback) {
  const Value* held = layer.find(key);
  if (!held) return fallback;
  if (const auto* value = std::get_if<std::int64_t>(held)) return *value;
  if (const auto* flag = std::get_if<bool>(held)) return *flag ? 1 : 0;
  return fallback;
}

const Ints* ints_of(const NodeAttributes& layer, std::string_view key) {
  const Value* held = layer.find(key);
  return held ? std::get_if<Ints>(held) : nullptr;
}

bool differ(std::int64_t a, std::int64_t b) { return a > 0 && b > 0 && a != b; }

// The layer's own shape against the one its operands make; unknown extents
// agree with anything.
ShapeProblem output_differs(const Ints& computed, const Ints& output) {
  bool same = computed.size() == output.size();
  for (std::size_t i = 0; same && i < computed.size(); ++i) same = !differ(computed[i], output[i]);
  if (same) return std::nullopt;
  return "its operands make " + shape_to_string(computed) + ", not its shape " +
         shape_to_string(output);
}

// Channels last: the layout every layer has once the layout passes ran. A
// layer still tagged channels first is passed over.
bool channels_last(const NodeAttributes& layer) {
  const Value* format = layer.find("format");
  const auto* text = format ? std::get_if<std::string>(format) : nullptr;
  return !text || *text != "nchw";
}

ShapeProblem check_elementwise(const ModelGraph& graph, const NodeAttributes& layer,
                               const Ints& out) {
  const Ints* x = operand_shape(graph, layer, "x");
  const Ints* y = operand_shape(graph, layer, "y");
  if (!x || !y) return std::nullopt;
  const auto shape = broadcast_binary_shape(*x, *y);
  if (!shape) return broadcast_problem(*x, *y);
  return output_differs(*shape, out);
}

ShapeProblem check_concat(const ModelGraph& graph, const NodeAttributes& layer, const Ints& out) {
  const Value* held = layer.find("values");
  const auto* refs = held ? std::get_if<NodeRefs>(held) : nullptr;
  if (!refs || refs->empty() || !layer.has("axis")) return std::nullopt;
  std::vector<Shape> shapes;
  for (const NodeRef& ref : *refs) {
    if (!graph.has_node(ref.name)) return std::nullopt;
    const Value* shape = graph.node(ref.name).find("output_shape");
    const auto* extents = shape ? std::get_if<Ints>(shape) : nullptr;
    if (!extents) return std::nullopt;
    shapes.push_back(*extents);
  }
  const std::int64_t axis = integer_or(layer, "axis", 0);
  if (auto problem = concat_extents_problem(shapes, axis)) return problem;
  const auto rank = static_cast<std::int64_t>(shapes.front().size());
  const std::int64_t at = axis < 0 ? axis + rank : axis;
  Ints computed = shapes.front();
  for (std::size_t i = 1; i < shapes.size(); ++i) {
    const std::int64_t extent = shapes[i][at];
    computed[at] = computed[at] > 0 && extent > 0 ? computed[at] + extent : -1;
  }
  return output_differs(computed, out);
}

ShapeProblem check_matmul(const ModelGraph& graph, const NodeAttributes& layer, const Ints& out) {
  const Ints* a = operand_shape(graph, layer, "A");
  const Ints* b = operand_shape(graph, layer, "B");
  if (!a || !b || a->size() < 2 || b->size() < 2) return std::nullopt;
  Shape left = *a;
  Shape right = *b;
  if (integer_or(layer, "transposeA", 0) != 0) std::swap(left[left.size() - 1], left[left.size() - 2]);
  if (integer_or(layer, "transposeB", 0) != 0)
    std::swap(right[right.size() - 1], right[right.size() - 2]);
  if (auto problem = matmul_extents_problem(left, right)) return problem;
  if (!out.empty() && differ(out.back(), right.back()))
    return "the weights " + shape_to_string(*b) + " do not make its " +
           std::to_string(out.back()) + " outputs";
  return std::nullopt;
}

// dense: B is [depth, units]; linear: B is [units, depth]. The passes that
// turn one into the other move B's axes with the op, whatever `transposeB`
// the importer set.
ShapeProblem check_dense(const ModelGraph& graph, const NodeAttributes& layer, const Ints& out,
                         bool units_first) {
  const Ints* a = operand_shape(graph, layer, "A");
  const Ints* b = operand_shape(graph, layer, "B");
  if (!a || !b || a->empty() || out.empty()) return std::nullopt;
  if (b->size() != 2) return dense_extents_problem(0, *b, units_first);
  const std::int64_t depth = units_first ? (*b)[1] : (*b)[0];
  const std::int64_t units = units_first ? (*b)[0] : (*b)[1];
  // Rows of a fully connected layer may be the input's flattened trailing
  // extents, so a rank above two is confirmed by its element count.
  if (a->size() == 2) {
    const std::int64_t rows_of = integer_or(layer, "transposeA", 0) != 0 ? (*a)[0] : (*a)[1];
    if (auto problem = dense_extents_problem(rows_of, *b, units_first)) return problem;
  } else {
    std::int64_t count = 1;
    for (const std::int64_t extent : *a) count = extent > 0 && count > 0 ? count * extent : -1;
    if (count > 0 && depth > 0 && count % depth != 0)
      return "the input " + shape_to_string(*a) + " does not split into rows of the weights " +
             shape_to_string(*b) + ", which take " + std::to_string(depth);
  }
  if (differ(out.back(), units))
    return "the weights " + shape_to_string(*b) + " do not make its " +
           std::to_string(out.back()) + " outputs";
  if (const Ints* bias = operand_shape(graph, layer, "bias"))
    return bias_length_problem(units, *bias);
  return std::nullopt;
}

ShapeProblem check_dense_layer(const ModelGraph& graph, const NodeAttributes& layer,
                               const Ints& out) {
  return check_dense(graph, layer, out, false);
}

ShapeProblem check_linear_layer(const ModelGraph& graph, const NodeAttributes& layer,
                                const Ints& out) {
  return check_dense(graph, layer, out, true);
}

// Height and width of a geometry list that holds every NHWC dimension or
// the spatial ones only; nothing for any other length.
Shape spatial_pair(const Ints* values) {
  if (values && values->size() == 4) return {(*values)[1], (*values)[2]};
  if (values && values->size() == 2) return *values;
  return {};
}

// The layer's output against the positions its window (height and width,
// before dilation) has in the padded input at its stride.
ShapeProblem check_window(const NodeAttributes& layer, const Ints& input, const Shape& window,
                          const Ints& out) {
  const Ints* head = ints_of(layer, "head");
  const Ints* tail = ints_of(layer, "tail");
  const Shape stride = spatial_pair(ints_of(layer, "stride"));
  Shape dilation = spatial_pair(ints_of(layer, "dilation"));
  if (dilation.empty()) dilation = {1, 1};
  Shape padding;
  Shape reach;
  if (head && tail && head->size() == 4 && tail->size() == 4 && window.size() == 2 &&
      dilation.size() == 2) {
    for (std::size_t i = 0; i < 2; ++i) {
      padding.push_back((*head)[i + 1] + (*tail)[i + 1]);
      reach.push_back(dilation[i] * (window[i] - 1) + 1);
    }
  }
  return window_output_problem(input, padding, reach, stride, out);
}

// Filters are [H, W, I, O] for one group and [H, W, O, I/groups] for more.
ShapeProblem check_conv(const ModelGraph& graph, const NodeAttributes& layer, const Ints& out) {
  const Ints* input = operand_shape(graph, layer, "input");
  const Ints* filter = operand_shape(graph, layer, "filter");
  if (!input || !filter || input->size() != 4 || filter->size() != 4 || out.size() != 4 ||
      !channels_last(layer))
    return std::nullopt;
  const std::int64_t groups = integer_or(layer, "groups", 1);
  const std::int64_t filter_in = groups == 1 ? (*filter)[2] : (*filter)[3];
  const std::int64_t filter_out = groups == 1 ? (*filter)[3] : (*filter)[2];
  if (auto problem = conv_channels_problem(input->back(), filter_in, groups, filter_out))
    return problem;
  if (differ(out.back(), filter_out))
    return "the filter " + shape_to_string(*filter) + " does not make its " +
           std::to_string(out.back()) + " output channels";
  if (const Ints* bias = operand_shape(graph, layer, "bias"))
    if (auto problem = bias_length_problem(filter_out, *bias)) return problem;
  return check_window(layer, *input, {(*filter)[0], (*filter)[1]}, out);
}

// A transposed convolution's filter is [H, W, I, O].
ShapeProblem check_transpose_conv(const ModelGraph& graph, const NodeAttributes& layer,
                                  const Ints& out) {
  const Ints* input = operand_shape(graph, layer, "input");
  const Ints* filter = operand_shape(graph, layer, "filter");
  if (!input || !filter || input->size() != 4 || filter->size() != 4 || out.size() != 4 ||
      !channels_last(layer) || integer_or(layer, "groups", 1) != 1)
    return std::nullopt;
  if (auto problem = transposed_conv_images_problem(*input, *filter, out)) return problem;
  if (auto problem = conv_channels_problem(input->back(), (*filter)[2], 1, (*filter)[3]))
    return problem;
  if (differ(out.back(), (*filter)[3]))
    return "the filter " + shape_to_string(*filter) + " does not make its " +
           std::to_string(out.back()) + " output channels";
  if (const Ints* bias = operand_shape(graph, layer, "bias"))
    return bias_length_problem((*filter)[3], *bias);
  return std::nullopt;
}

ShapeProblem check_batch_normalization(const ModelGraph& graph, const NodeAttributes& layer,
                                       const Ints& out) {
  const Ints* input = operand_shape(graph, layer, "input");
  if (!input || !(input->size() == 2 || input->size() == 4) || !channels_last(layer))
    return std::nullopt;
  if (auto problem = output_differs(*input, out)) return problem;
  for (const char* role : {"scale", "offset", "mean", "variance"}) {
    if (const Ints* parameter = operand_shape(graph, layer, role))
      if (auto problem = channel_parameter_problem(input->back(), *parameter, role)) return problem;
  }
  return std::nullopt;
}

ShapeProblem check_reshape(const ModelGraph& graph, const NodeAttributes& layer, const Ints& out) {
  const Ints* input = operand_shape(graph, layer, "input");
  if (!input) return std::nullopt;
  for (const std::int64_t extent : out)
    if (extent <= 0) return std::nullopt;
  return reshape_target_problem(*input, out);
}

// Windows and strides list every dimension or the spatial ones only; pads
// list every dimension.
ShapeProblem check_pool(const ModelGraph& graph, const NodeAttributes& layer, const Ints& out) {
  const Ints* input = operand_shape(graph, layer, "input");
  const Ints* size = ints_of(layer, "size");
  if (!input || !size || input->size() < 3 || !channels_last(layer)) return std::nullopt;
  const std::size_t spatial = input->size() - 2;
  if (size->size() != input->size() && size->size() != spatial) return std::nullopt;
  const std::size_t window_offset = size->size() == spatial ? 0 : 1;
  const Ints* head = ints_of(layer, "head");
  const Ints* tail = ints_of(layer, "tail");
  const bool padded = head && tail && head->size() == input->size() && tail->size() == input->size();
  Ints padded_input;
  Ints window;
  for (std::size_t i = 0; i < spatial; ++i) {
    std::int64_t extent = (*input)[i + 1];
    if (padded && extent > 0) extent += (*head)[i + 1] + (*tail)[i + 1];
    padded_input.push_back(extent);
    window.push_back((*size)[i + window_offset]);
  }
  if (auto problem = pool_window_problem(padded_input, window)) return problem;
  if (input->size() != 4 || window.size() != 2) return std::nullopt;
  return check_window(layer, *input, window, out);
}

// A slice (each part of a split is one) keeps the input's extents off its
// axes and takes end - begin on each, the end clamped to the extent as the
// runtime does. Negative bounds and steps other than 1 count in ways this
// check does not follow, and such axes are passed over.
ShapeProblem check_slice(const ModelGraph& graph, const NodeAttributes& layer, const Ints& out) {
  const Ints* input = operand_shape(graph, layer, "input");
  const Ints* axes = ints_of(layer, "axes");
  const Ints* begin = ints_of(layer, "begin");
  const Ints* end = ints_of(layer, "end");
  if (!input || !axes || !begin || !end || input->size() != out.size() ||
      begin->size() != axes->size() || end->size() != axes->size())
    return std::nullopt;
  const Ints* strides = ints_of(layer, "strides");
  Ints computed = *input;
  for (std::size_t i = 0; i < axes->size(); ++i) {
    const auto rank = static_cast<std::int64_t>(input->size());
    const std::int64_t axis = (*axes)[i] < 0 ? (*axes)[i] + rank : (*axes)[i];
    if (axis < 0 || axis >= rank) return std::nullopt;
    const auto at = static_cast<std::size_t>(axis);
    const bool unit_step = !strides || strides->size() != axes->size() || (*strides)[i] == 1;
    if (!unit_step || (*begin)[i] < 0 || (*end)[i] < 0 || (*input)[at] < 0) {
      computed[at] = -1;
      continue;
    }
    computed[at] = std::max<std::int64_t>(0, std::min((*end)[i], (*input)[at]) - (*begin)[i]);
  }
  return output_differs(computed, out);
}

using Rule = ShapeProblem (*)(const ModelGraph&, const NodeAttributes&, const Ints&);

struct OpRule {
  std::string_view op;
  Rule rule;
};

constexpr OpRule kRules[] = {
    {ops::kAdd, check_elementwise},
    {ops::kSub, check_elementwise},
    {ops::kMul, check_elementwise},
    {ops::kDiv, check_elementwise},
    {ops::kPow, check_elementwise},
    {ops::kConcat, check_concat},
    {ops::kMatmul, check_matmul},
    {ops::kDense, check_dense_layer},
    {ops::kLinear, check_linear_layer},
    {ops::kConv, check_conv},
    {ops::kTransposeConv, check_transpose_conv},
    {ops::kBatchNormalization, check_batch_normalization},
    {ops::kReshape, check_reshape},
    {ops::kAvgPool, check_pool},
    {ops::kMaxPool, check_pool},
    {ops::kSlice, check_slice},
};

Rule rule_of(std::string_view op) {
  for (const OpRule& entry : kRules)
    if (entry.op == op) return entry.rule;
  return nullptr;
}

// The first layer that does not fit: its name and the line about it.
std::optional<std::pair<std::string, std::string>> first_fault(const ModelGraph& graph,
                                                               const CheckedOp& checked) {
  for (const auto& [name, layer] : graph.nodes()) {
    const std::string* op = layer->find_op();
    if (op && (!checked || checked(*op)))
      if (auto problem = stored_form_problem(graph, *layer))
        return std::pair{name, "the layer '" + name + "' (" + *op +
                                   ") does not fit its operands: " + *problem};
    const Value* shape = layer->find("output_shape");
    const auto* out = shape ? std::get_if<Ints>(shape) : nullptr;
    if (!op || !out) continue;
    const Rule rule = rule_of(*op);
    if (!rule || (checked && !checked(*op))) continue;
    if (const ShapeProblem problem = rule(graph, *layer, *out))
      return std::pair{name, "the layer '" + name + "' (" + *op +
                                 ") does not fit its operands: " + *problem};
  }
  return std::nullopt;
}

}  // namespace graph_shape_check_cpp

using namespace graph_shape_check_cpp;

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
