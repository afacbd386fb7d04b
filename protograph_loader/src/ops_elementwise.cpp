// Element-wise and activation operators: the shared one- and two-input
// bodies with their forwarders, LeakyRelu, the hard-swish chain, Cast and
// CastLike, Clip and Identity.

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "quant_support.h"
#include "shape_ops.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kX = 0;
constexpr std::size_t kY = 1;
constexpr std::size_t kClipMin = 1;
constexpr std::size_t kClipMax = 2;
constexpr std::size_t kCastLikeTarget = 1;

// The value of an Add, Sub, Mul, Pow or Div of two constants, in the element type
// of the first; nothing when either is computed at run time or holds stored
// integers of a quantisation, whose numbers are not the model's. Integer
// division truncates toward zero, as integer Div is defined; float division
// follows IEEE (a zero divisor gives an infinity or NaN).
std::optional<Tensor> folded_arithmetic(const ProtographLoader& loader,
                                        const onnx::NodeProto& node, std::string_view op,
                                        const NodeAttributes& x, const NodeAttributes& y,
                                        const Ints& shape, DType datatype) {
  const Value* x_value = x.find("np_tensor");
  const Value* y_value = y.find("np_tensor");
  if (!x_value || !y_value || held_quant(x) || held_quant(y)) return std::nullopt;
  checked_allocation(shape, datatype, loader.node_label(node), loader.output_name(node));
  const Tensor& a = std::get<Tensor>(*x_value);
  const Tensor& b = std::get<Tensor>(*y_value);
  if (op == ops::kAdd) return add(a, b).astype(datatype);
  if (op == ops::kSub) return subtract(a, b).astype(datatype);
  if (op == ops::kMul) return multiply(a, b).astype(datatype);
  if (op == ops::kPow) return power(a, b).astype(datatype);
  if (op != ops::kDiv) return std::nullopt;
  if (!is_integer(datatype)) return divide(a, b).astype(datatype);
  for (const std::int64_t value : b.as_int64s())
    if (value == 0)
      raise_value_error(loader.node_label(node) + ": integer Div by zero",
                        loader.output_name(node));
  return trunc_divide(a, b).astype(datatype);
}

}  // namespace

namespace protograph {

std::optional<Tensor> folded_function(const NodeAttributes& x, std::string_view op_type) {
  const std::optional<Tensor> value = held_quant(x) ? std::nullopt : full_value(x);
  if (!value) return std::nullopt;
  const DType type = value->dtype();
  // ONNX negates integers and takes their magnitude in their own width,
  // wrapping as the Tensor does; the other functions are of floats only.
  if (is_integer(type) || is_floating(type)) {
    if (op_type == "Neg") return value->neg();
    if (op_type == "Abs") return value->abs();
  }
  if (!is_floating(type)) return std::nullopt;
  if (op_type == "Sqrt") return value->sqrt();
  if (op_type == "Exp") return value->exp();
  if (op_type == "Log") return value->log();
  if (op_type == "Sin") return value->sin();
  if (op_type == "Cos") return value->cos();
  if (op_type == "Reciprocal") return divide(Tensor::full(type, Shape{}, 1.0), *value).astype(type);
  return std::nullopt;
}

}  // namespace protograph

void ProtographLoader::import_unary(const onnx::NodeProto& node, const std::string& op,
                                    std::size_t position) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, position);
  const NodeAttributes& x = operand(node, position);
  // The layer sheds one leading 1 of a fifth dimension and no more; an
  // input that holds six or more as they stand (a graph input) would be read
  // under another shape than it has.
  if (x.output_shape().size() > 5)
    raise_value_error(node_label(node) + ": its input '" + x_name + "' has the shape " +
                          shape_to_string(x.output_shape()) +
                          ", more dimensions than a layer holds",
                      name);
  NodeAttributes record{{"op", text(op)},
                        {"x", NodeRef{x_name}},
                        {"datatype", x.datatype()},
                        {"format", x.at("format")},
                        {"output_shape", full_shape(x)}};
  const std::optional<Tensor> folded = folded_function(x, node.op_type());
  add_node_reading(nxgraph, name, record, {x_name});
  apply_rank_limit(name);
  if (folded) {
    NodeAttributes& made = nxgraph.node(name);
    made.set("np_tensor", folded->reshape(made.output_shape()));
  }
}

void ProtographLoader::import_binary(const onnx::NodeProto& node, const std::string& op) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kX);
  const std::string& y_name = input_name(node, kY);
  const NodeAttributes& x = operand(node, kX);
  const NodeAttributes& y = operand(node, kY);
  Ints shape;
  try {
    shape = calc_binary_shape(full_shape(x), full_shape(y));
  } catch (const Error& error) {
    raise_value_error(node_label(node) + ": " + error.message(), name);
  }
  const DType datatype = x.datatype();
  const Value format = x.output_shape() == shape ? x.at("format") : y.at("format");
  const std::optional<Tensor> folded = folded_arithmetic(*this, node, op, x, y, shape, datatype);

  add_node_reading(nxgraph, name, {{"op", text(op)},
                                   {"x", NodeRef{x_name}},
                                   {"y", NodeRef{y_name}},
                                   {"datatype", datatype},
                                   {"format", format},
                                   {"output_shape", shape}}, {x_name, y_name});
  apply_rank_limit(name);
  // The shape is the true broadcast, so the folded value fills it exactly;
  // under the four-dimension limit it is held in the shortened shape.
  if (folded) {
    NodeAttributes& record = nxgraph.node(name);
    record.set("np_tensor", folded->reshape(record.output_shape()));
  }
}

void ProtographLoader::import_Add(const onnx::NodeProto& node) { import_binary(node, ops::kAdd); }
void ProtographLoader::import_Div(const onnx::NodeProto& node) { import_binary(node, ops::kDiv); }
void ProtographLoader::import_Mul(const onnx::NodeProto& node) { import_binary(node, ops::kMul); }
void ProtographLoader::import_Pow(const onnx::NodeProto& node) { import_binary(node, ops::kPow); }
void ProtographLoader::import_Sub(const onnx::NodeProto& node) { import_binary(node, ops::kSub); }
void ProtographLoader::import_Exp(const onnx::NodeProto& node) { import_unary(node, ops::kExp); }
void ProtographLoader::import_Log(const onnx::NodeProto& node) { import_unary(node, ops::kLog); }
// A Relu of quantised integers keeps the stored values at or above 0, and
// its output is those bytes: it holds its input's quantisation. That is a
// relu of the real values only where the zero point is 0; elsewhere the
// threshold is not the real 0 (an int8 tensor of zero point -3 keeps the
// real values at or above 3 steps; a uint8 one is left as it is), which no
// relu layer computes.
void ProtographLoader::import_Relu(const onnx::NodeProto& node) { import_relu_of(node, kX); }
void ProtographLoader::import_relu_of(const onnx::NodeProto& node, std::size_t position) {
  const NodeAttributes& x = operand(node, position);
  const std::optional<TensorQuant> quant = integer_quant(x);
  if (quant)
    require_relu_zero_point_0(node_label(node), output_name(node), input_name(node, position),
                              *quant);
  import_unary(node, ops::kRelu, position);
  if (quant) set_quant(nxgraph.node(output_name(node)), *quant);
}
void ProtographLoader::import_Sigmoid(const onnx::NodeProto& node) {
  import_unary(node, ops::kSigmoid);
}
void ProtographLoader::import_Tanh(const onnx::NodeProto& node) { import_unary(node, ops::kTanh); }

void ProtographLoader::import_LeakyRelu(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kX);
  const NodeAttributes& x = operand(node, kX);
  NodeAttributes record{{"op", text(ops::kLeakyRelu)},
                        {"x", NodeRef{x_name}},
                        {"alpha", static_cast<double>(float_attribute(node, "alpha", 0.01f))},
                        {"datatype", x.datatype()},
                        {"format", x.at("format")},
                        {"output_shape", x.output_shape()}};
  keep_full_shape(x, record);
  add_node_reading(nxgraph, name, record, {x_name});
}

void ProtographLoader::import_TFL_HARD_SWISH(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kX);
  const NodeAttributes& x = operand(node, kX);
  const Ints shape = x.output_shape();
  const DType datatype = x.datatype();
  const Value format = x.at("format");
  if (datatype != DType::float32) {
    add_node_reading(nxgraph, name, {{"op", text(ops::kSwish)},
                                     {"x", NodeRef{x_name}},
                                     {"hard", std::int64_t{1}},
                                     {"beta", std::int64_t{1}},
                                     {"datatype", datatype},
                                     {"format", format},
                                     {"output_shape", shape}}, {x_name});
    return;
  }
  // x * relu6(x + 3) / 6 from operations every writer has.
  lower_hard_swish(nxgraph, name, x_name, shape, format, model_names());
}

// The runtime holds float64 values as float32 ones, so a cast between the
// two changes nothing the file computes: it is the input itself, element
// type included (a layer that moves bytes keeps its input's type). Any
// other cast of a computed value stays a cast node, which has no layer, and
// is refused where a layer or an output reads it; one of a constant is its
// value.
void ProtographLoader::import_cast_to(const onnx::NodeProto& node, DType target) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kX);
  const NodeAttributes& x = operand(node, kX);
  const Value* value = x.find("np_tensor");
  const auto stored_as_float32 = [](DType type) {
    return type == DType::float32 || type == DType::float64;
  };
  if (!value && !held_quant(x) && stored_as_float32(x.datatype()) && stored_as_float32(target))
    return import_Identity(node);
  const Tensor folded = value ? std::get<Tensor>(*value).astype(target) : Tensor();
  NodeAttributes record{{"op", text(ops::kCast)},
                        {"x", NodeRef{x_name}},
                        {"datatype", target},
                        {"format", text("none")},
                        {"output_shape", x.output_shape()}};
  keep_full_shape(x, record);
  if (value) record.set("np_tensor", folded);
  add_node_reading(nxgraph, name, record, {x_name});
}

void ProtographLoader::import_Cast(const onnx::NodeProto& node) {
  DType target = operand(node, kX).datatype();
  if (const auto* to = find_attribute(node, "to"))
    target = element_type(static_cast<std::int32_t>(to->i()),
                          "Cast node '" + output_name(node) + "' attribute 'to'");
  import_cast_to(node, target);
}

// The element type of the second input, whose values play no part.
void ProtographLoader::import_CastLike(const onnx::NodeProto& node) {
  import_cast_to(node, operand(node, kCastLikeTarget).datatype());
}

void ProtographLoader::import_Clip(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kX);
  const NodeAttributes& x = operand(node, kX);
  NodeAttributes record{{"op", text(ops::kClip)}, {"input", NodeRef{x_name}}};
  const DType datatype = x.datatype();
  const Value format = x.at("format");
  const Ints shape = x.output_shape();

  std::vector<std::pair<std::string, NodeAttributes>> bounds;
  // The bounds' values where the import knows them.
  std::map<std::string, double> known;
  std::vector<std::string> planned;
  const auto made_name = [&](const char* suffix) {
    planned.push_back(free_node_name(name + suffix, planned));
    return planned.back();
  };
  const auto bound = [&](const char* key, std::size_t position, const char* suffix, float open) {
    std::string bound_name;
    if (node.input_size() == 1) {
      const auto* attribute = find_attribute(node, key);
      if (!attribute) {
        print_warning(std::string("attribute ") + key +
                      " not detected. Using default values of " +
                      (open < 0 ? "negative" : "positive") + " infinity.");
      }
      bound_name = made_name(suffix);
      known[key] = attribute ? attribute->f() : open;
      bounds.emplace_back(bound_name, one_value_constant(static_cast<float>(known[key]),
                                                         DType::float32));
    } else if (has_input(node, position)) {
      bound_name = input_name(node, position);
      const NodeAttributes& given = operand(node, position);
      // A bound folded from constants (a Cast or an Add of them) is not a
      // constant node yet when clips to [0, 6] become relu6, so its one
      // value stands in a constant of the clip's own.
      const Value* held = given.find("np_tensor");
      if (held && std::get<Tensor>(*held).size() == 1)
        known[key] = std::get<Tensor>(*held).item_double(0);
      if (held && op_of(given) != ops::kConstant && std::get<Tensor>(*held).size() == 1) {
        bound_name = made_name(suffix);
        bounds.emplace_back(bound_name,
                            one_value_constant(static_cast<float>(
                                                   std::get<Tensor>(*held).item_double(0)),
                                               DType::float32));
      }
    } else {
      // An omitted bound input (opset 11 and later) means that side is open.
      bound_name = made_name(suffix);
      known[key] = open;
      bounds.emplace_back(bound_name, one_value_constant(open, DType::float32));
    }
    record.set(key, NodeRef{bound_name});
    return bound_name;
  };
  const float infinity = std::numeric_limits<float>::infinity();
  const std::string lower = bound("min", kClipMin, "_bd_min", -infinity);
  const std::string upper = bound("max", kClipMax, "_bd_max", infinity);
  if (known.count("min") && known.count("max")) {
    double hi = known["max"];
    // ONNX clips with min(max(x, lo), hi): bounds that cross give hi
    // everywhere, which the clamp to [hi, hi] gives too.
    double lo = std::min(known["min"], hi);
    // A bound beyond every value a dequantised input holds clips nothing,
    // and that side is open. (A Clip of stored integers compares them as
    // they are, not their real values.)
    if (const std::optional<TensorQuant> quant =
            datatype == DType::float32 ? held_quant(x) : std::nullopt)
      if (const auto range = quantised_range(*quant); range && lo <= hi) {
        if (hi >= range->second) hi = infinity;
        if (lo <= range->first) lo = -infinity;
      }
    // ONNX clips with min(max(x, lo), hi), and so does the fold.
    if (const std::optional<Tensor> value = held_quant(x) ? std::nullopt : full_value(x)) {
      Tensor clipped = *value;
      if (lo != -infinity)
        clipped = maximum(clipped, Tensor::full(value->dtype(), Shape{}, lo)).astype(value->dtype());
      if (hi != infinity)
        clipped = minimum(clipped, Tensor::full(value->dtype(), Shape{}, hi)).astype(value->dtype());
      nxgraph.add_node(name, folded_constant_record(clipped));
      apply_rank_limit(name);
      return;
    }
    // Two bounds a layer computes: none at all is the input itself, and
    // [0, inf) a relu (with its rule for stored integers).
    if (hi == infinity && lo == -infinity) return import_Identity(node);
    if (hi == infinity && lo == 0.0) return import_relu_of(node, kX);
    // [0, 6] stays a clip, which the clean-up makes a relu6.
    if ((lo != 0.0 || hi != 6.0) && datatype == DType::float32 && !held_quant(x))
      return import_clamp(node, kX, lo, hi);
  }
  // Any other clip of computed integers clamps the stored values.
  if (!x.has("np_tensor")) refuse_integer_input(*this, node, kX);
  record.set("datatype", datatype);
  record.set("format", format);
  record.set("output_shape", shape);
  keep_full_shape(x, record);

  for (const auto& [bound_name, constant] : bounds) nxgraph.add_node(bound_name, constant);
  add_node_reading(nxgraph, name, record, {x_name, lower, upper});
}

void ProtographLoader::import_Identity(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kX);
  const NodeAttributes& x = operand(node, kX);
  if (op_of(x) == ops::kExternal) {
    // A copy of a graph input would be an input the model does not list, and
    // the listed one would be pruned away; a reshape to the same shape reads
    // the input itself and costs no buffer.
    add_node_reading(nxgraph, name, {{"op", text(ops::kReshape)},
                                     {"input", NodeRef{x_name}},
                                     {"datatype", x.datatype()},
                                     {"format", x.at("format")},
                                     {"output_shape", x.output_shape()}}, {x_name});
    return;
  }
  const NodeAttributes copy = x;
  const std::vector<std::string> producers = nxgraph.predecessors(x_name);
  add_node_reading(nxgraph, name, copy, producers);
}

}  // namespace bryndal
