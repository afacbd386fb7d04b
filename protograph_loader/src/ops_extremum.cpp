// Max, Min and Clip: folded when every input is a constant, a relu, relu6
// or clamp against constant bounds, and otherwise the element-wise maximum
// or minimum of computed values, all on layers of float32 values.

#include <limits>
#include <optional>
#include <sstream>

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "quant_support.h"
#include "shape_ops.h"

namespace bryndal {
// Named, not anonymous: the module is built as one unit of several sources.
namespace ops_extremum_detail {

using namespace protograph;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A Max or Min whose every input is a constant folds into one.
bool fold_constant_extremum(ProtographLoader& loader, const onnx::NodeProto& node, bool max) {
  std::vector<Tensor> values;
  for (int k = 0; k < node.input_size(); ++k) {
    const NodeAttributes& input = loader.operand(node, static_cast<std::size_t>(k));
    std::optional<Tensor> value = full_value(input);
    if (!value) return false;
    values.push_back(std::move(*value));
  }
  const Ints shape = broadcast_of_inputs(loader, node);
  Tensor folded = values.front();
  for (std::size_t k = 1; k < values.size(); ++k)
    folded = max ? maximum(folded, values[k]) : minimum(folded, values[k]);
  const std::string& name = loader.output_name(node);
  add_node_reading(loader.nxgraph, name,
                   {{"op", text(max ? ops::kMax : ops::kMin)},
                    {"datatype", loader.operand(node, 0).datatype()},
                    {"format", text("none")},
                    {"output_shape", shape},
                    {"np_tensor", folded.astype(loader.operand(node, 0).datatype())
                                      .reshape(Shape(shape.begin(), shape.end()))}},
                   {});
  loader.apply_rank_limit(name);
  return true;
}

// The position of the input of a two-input node that the other, a constant
// of only `bound` values (any one value when `bound` is empty), leaves its
// shape, and the bound.
struct Bounded {
  std::size_t position;
  double bound;
};
std::optional<Bounded> bounded_input(const ProtographLoader& loader, const onnx::NodeProto& node,
                                     std::optional<double> bound) {
  if (node.input_size() != 2) return std::nullopt;
  for (const std::size_t position : {std::size_t{0}, std::size_t{1}}) {
    const std::optional<double> value = single_value(loader.operand(node, 1 - position));
    if (!value || (bound && *value != *bound)) continue;
    if (loader.operand(node, position).has("np_tensor")) continue;
    if (broadcast_of_inputs(loader, node) != full_shape(loader.operand(node, position)))
      continue;
    return Bounded{position, *value};
  }
  return std::nullopt;
}

// A bound as a refusal names it.
std::string number_text(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The layers compute on float32 values; a quantised or integer input has
// another meaning there (ONNX compares stored integers as they are).
void require_real_input(const ProtographLoader& loader, const onnx::NodeProto& node,
                        std::size_t position) {
  const NodeAttributes& input = loader.operand(node, position);
  if (input.datatype() == DType::float32 && !held_quant(input)) return;
  throw Error(ErrorKind::unsupported,
              loader.node_label(node) + ": an element-wise " + node.op_type() + " of " +
                  std::string(dtype_name(input.datatype())) + " values (input '" +
                  loader.input_name(node, position) +
                  "') is not supported: its layers compute on float32 values",
              loader.output_name(node));
}

// The value and the bound of the Max (`below`) or Min of one computed value
// and one constant value that makes `value`, if one does: Min(Max(x, a), b)
// is one clamp of x.
struct InnerClamp {
  std::string x;
  double bound;
};
std::optional<InnerClamp> inner_clamp(const ProtographLoader& loader, const std::string& value,
                                      bool below) {
  for (const auto& inner : loader.onnx_graph().node()) {
    if (inner.output_size() < 1 || inner.output(0) != value) continue;
    if (inner.op_type() != (below ? "Max" : "Min")) return std::nullopt;
    const auto bounded = bounded_input(loader, inner, std::nullopt);
    if (!bounded) return std::nullopt;
    const NodeAttributes& x = loader.operand(inner, bounded->position);
    if (x.datatype() != DType::float32 || held_quant(x)) return std::nullopt;
    return InnerClamp{loader.input_name(inner, bounded->position), bounded->bound};
  }
  return std::nullopt;
}

}  // namespace ops_extremum_detail

// A clamp of the node's input at `position` to [lo, hi] as the shared
// lowering, the last step taking the node's name.
void ProtographLoader::import_clamp(const onnx::NodeProto& node, std::size_t position, double lo,
                                    double hi) {
  ops_extremum_detail::require_real_input(*this, node, position);
  import_clamp_of(node, input_name(node, position), lo, hi);
}

void ProtographLoader::import_clamp_of(const onnx::NodeProto& node, const std::string& x_name,
                                       double lo, double hi) {
  using namespace ops_extremum_detail;
  const std::string& name = output_name(node);
  // A copy: the steps may move the producer's record.
  const NodeAttributes x = nxgraph.node(x_name);
  if (const auto problem = clamp_bounds_problem(lo, hi))
    throw Error(ErrorKind::unsupported,
                node_label(node) + ": a clamp to [" + number_text(lo) + ", " + number_text(hi) +
                    "] is not supported: " + *problem,
                name);
  if (x.output_shape().size() > 4)
    raise_value_error(node_label(node) + ": its input '" + x_name + "' has the shape " +
                          shape_to_string(x.output_shape()) +
                          ", more dimensions than a layer holds",
                      name);
  lower_clamp(nxgraph, name, x_name, lo, hi, x.output_shape(), x.at("format"), model_names());
  keep_full_shape(x, nxgraph.node(name));
}

// Max and Min of any number of inputs: pairwise, the first input whose
// shape is the result's taken first, so each step keeps the layout of the
// value it passes on.
void ProtographLoader::import_extremum(const onnx::NodeProto& node, bool max) {
  using namespace ops_extremum_detail;
  if (node.input_size() == 1) return import_Identity(node);
  if (fold_constant_extremum(*this, node, max)) return;
  const std::string& name = output_name(node);
  const Ints shape = broadcast_of_inputs(*this, node);
  std::vector<std::size_t> order;
  for (int k = 0; k < node.input_size(); ++k) {
    const auto position = static_cast<std::size_t>(k);
    require_real_input(*this, node, position);
    if (full_shape(operand(node, position)) == shape && order.empty()) order.push_back(position);
  }
  for (int k = 0; k < node.input_size(); ++k)
    if (order.empty() || static_cast<std::size_t>(k) != order.front())
      order.push_back(static_cast<std::size_t>(k));
  if (shape.size() > 4)
    raise_value_error(node_label(node) + " computes the shape " + shape_to_string(shape) +
                          ", more dimensions than a layer holds",
                      name);
  std::string value = input_name(node, order.front());
  Value format = text("none");
  if (full_shape(operand(node, order.front())) == shape)
    format = operand(node, order.front()).at("format");
  std::vector<std::string> planned;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::string next = input_name(node, order[k]);
    const bool last = k + 1 == order.size();
    std::string target = name;
    if (!last) {
      planned.push_back(free_node_name(name + "_bd_" + (max ? "max" : "min") + std::to_string(k),
                                       planned));
      target = planned.back();
    }
    const Ints pair_shape = calc_binary_shape(nxgraph.node(value).output_shape(),
                                              nxgraph.node(next).output_shape());
    lower_extremum(nxgraph, target, value, next, max, pair_shape, format, model_names());
    value = target;
  }
}

// Max(x, 0) is a relu, Max(x, c) of one constant value c any clamp from
// below, and Max(Min(x, b), a) one clamp of x to [a, b]; a Max of other
// values is the maximum of computed values.
void ProtographLoader::import_Max(const onnx::NodeProto& node) {
  using namespace ops_extremum_detail;
  if (node.input_size() == 1) return import_Identity(node);
  if (fold_constant_extremum(*this, node, true)) return;
  const auto bounded = bounded_input(*this, node, std::nullopt);
  if (!bounded) return import_extremum(node, true);
  const auto inner = inner_clamp(*this, input_name(node, bounded->position), false);
  if (inner && bounded->bound <= inner->bound)
    return import_clamp_of(node, inner->x, bounded->bound, inner->bound);
  if (bounded->bound == 0.0) return import_relu_of(node, bounded->position);
  import_clamp(node, bounded->position, bounded->bound, kInfinity);
}

// Min(relu(x), 6) is relu6(x), whichever operand the 6 is, and Min(relu(x),
// c) the clamp of x to [0, c]; the relu stays for its other readers, if it
// has any. Min(x, c) is a clamp from above, and Min(Max(x, a), b) one clamp
// of x to [a, b].
void ProtographLoader::import_Min(const onnx::NodeProto& node) {
  using namespace ops_extremum_detail;
  if (node.input_size() == 1) return import_Identity(node);
  if (fold_constant_extremum(*this, node, false)) return;
  const auto bounded = bounded_input(*this, node, std::nullopt);
  if (!bounded) return import_extremum(node, false);
  const NodeAttributes& data = operand(node, bounded->position);
  const auto inner = inner_clamp(*this, input_name(node, bounded->position), true);
  if (inner && inner->bound <= bounded->bound && op_of(data) != ops::kRelu)
    return import_clamp_of(node, inner->x, inner->bound, bounded->bound);
  if (op_of(data) != ops::kRelu || bounded->bound <= 0.0)
    return import_clamp(node, bounded->position, -kInfinity, bounded->bound);
  if (bounded->bound != 6.0) {
    require_real_input(*this, node, bounded->position);
    // The clamp reads the relu's input: the relu of the model is no step of
    // it. A copy: the steps may move the relu's record.
    const NodeAttributes relu = data;
    const std::string x = relu.ref("x");
    lower_clamp(nxgraph, output_name(node), x, 0.0, bounded->bound, relu.output_shape(),
                relu.at("format"), model_names());
    keep_full_shape(relu, nxgraph.node(output_name(node)));
    return;
  }
  // A relu6 of stored integers would clamp them to 6 steps, not to 6.
  if (is_integer(data.datatype()))
    throw Error(ErrorKind::unsupported,
                node_label(node) + ": Min of " + std::string(dtype_name(data.datatype())) +
                    " values (input '" + input_name(node, bounded->position) +
                    "') is not supported: its layer would compute on the real values of a "
                    "quantised tensor, ONNX computes on the stored integers",
                output_name(node));
  const NodeAttributes& relu = data;
  const std::string x = relu.ref("x");
  NodeAttributes record{{"op", text(ops::kRelu6)},
                        {"x", NodeRef{x}},
                        {"datatype", relu.datatype()},
                        {"format", relu.at("format")},
                        {"output_shape", relu.output_shape()}};
  keep_full_shape(relu, record);
  add_node_reading(nxgraph, output_name(node), record, {x});
}

}  // namespace bryndal
