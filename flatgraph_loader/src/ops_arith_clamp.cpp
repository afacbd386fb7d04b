// Clamps and extremes that layers compute: MAXIMUM of a tensor and a
// constant 0 is a relu, MINIMUM of a relu and a constant 6 a relu6 of the
// relu's input, a MAXIMUM or MINIMUM against one other constant value a
// clamp, and one of two computed tensors (or a constant of several values)
// the maximum or minimum of float32 values; RELU_0_TO_1 a clamp built from
// relu6, relu and two subtractions.
//
// TensorFlow Lite's quantised MAXIMUM and MINIMUM compare stored values and
// never requantise: a bound means the real number it stores in the data's
// quantisation, and the output must keep that quantisation (which
// check_stored_quantization makes sure of). Of a tensor and a constant,
// only the relu and relu6 forms convert quantised, the relu6 in either
// nesting: MINIMUM(relu(x), 6), and MINIMUM(x, 6) that only MAXIMUMs against
// 0 read; of two tensors stored like the output, the extreme of their real
// values.

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "bryndal/byte_moving_layers.h"
#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "ops_arith_support.h"
#include "ops_layout.h"

namespace bryndal {
namespace {

using namespace flatgraph;

constexpr std::size_t kExtremeFirst = 0;
constexpr std::size_t kExtremeSecond = 1;

enum class Extreme { maximum, minimum };

bool is_8bit_quantised(DType type) {
  return type == DType::int8 || type == DType::uint8;
}

// Whether every stored value of `value` is the stored form of `limit` in
// `quant`, one scale of the 8-bit type `type`.
bool stores_only(const Tensor& value, const std::optional<QuantParams>& quant, DType type,
                 double limit) {
  if (!quant || quant->quant_scale.size() != 1 || value.dtype() != type) return false;
  // quantize clamps to the type, so a limit past the range is its end.
  const Tensor stored = quantize(Tensor::scalar<double>(limit), *quant, type, "bound");
  const std::int64_t expected = stored.as_int64s().front();
  for (const std::int64_t v : value.as_int64s())
    if (v != expected) return false;
  return true;
}

// Whether every value of the constant `bound` is `limit` to an operator
// that reads it against `data`: as a real number for float data, as the
// stored form of `limit` in the data's quantisation for quantised data.
bool holds_only(const NodeAttributes& bound, const NodeAttributes& data, double limit) {
  const Tensor& value = bound.tensor("np_tensor");
  const std::optional<QuantParams> quant = integer_quant(data, data.datatype());
  if (is_8bit_quantised(data.datatype()))
    return stores_only(value, quant, data.datatype(), limit);
  if (quant) return false;
  for (const double v : value.as_doubles())
    if (v != limit) return false;
  return true;
}

struct ClampOperands {
  std::string data;
  std::string bound;
};

// The operands as a computed tensor and a constant, in either order.
std::vector<ClampOperands> computed_and_constant(const FlatgraphLoader& loader,
                                                 const tflite::Operator& op) {
  const std::string& first = loader.input_node(op, kExtremeFirst);
  const std::string& second = loader.input_node(op, kExtremeSecond);
  std::vector<ClampOperands> orders;
  for (const auto& [data, bound] : {std::pair{first, second}, std::pair{second, first}}) {
    if (!loader.nxgraph.node(data).has("np_tensor") && loader.nxgraph.node(bound).has("np_tensor"))
      orders.push_back({data, bound});
  }
  return orders;
}

// The computed operand and the constant that `accepts` as its bound,
// without widening its shape, in either order.
std::optional<ClampOperands> bounding_constant(
    const FlatgraphLoader& loader, const tflite::Operator& op,
    const std::function<bool(const NodeAttributes& bound, const NodeAttributes& data)>& accepts) {
  for (const auto& [data, bound] : computed_and_constant(loader, op)) {
    const NodeAttributes& data_record = loader.nxgraph.node(data);
    const NodeAttributes& bound_record = loader.nxgraph.node(bound);
    Ints shape;
    try {
      shape = loader.calc_binary_shape(data_record.output_shape(), bound_record.output_shape());
    } catch (const Error&) {
      continue;  // refused below, naming both operands
    }
    if (shape != data_record.output_shape()) continue;
    if (accepts(bound_record, data_record)) return ClampOperands{data, bound};
  }
  return std::nullopt;
}

// The computed operand and the constant that bounds it at `limit`.
std::optional<ClampOperands> bounded_operand(const FlatgraphLoader& loader,
                                             const tflite::Operator& op, double limit) {
  return bounding_constant(loader, op, [&](const NodeAttributes& bound, const NodeAttributes& data) {
    return holds_only(bound, data, limit);
  });
}

// Whether the operator's output is read only by MAXIMUMs of it and a
// constant that stores 0 in the quantisation of `data` (which the output
// keeps), without widening it, and is no model output: then no reader sees
// a value below 0, so MINIMUM(x, 6) may clamp at 0 as well, as relu6(x).
bool read_only_above_zero(const FlatgraphLoader& loader, const HandlerOutput& out,
                          const NodeAttributes& data) {
  const std::vector<std::string>& outputs = loader.output_names;
  if (std::find(outputs.begin(), outputs.end(), out.name) != outputs.end()) return false;
  const std::vector<Reader> readers = readers_of(loader, out.tensor_id);
  if (readers.empty()) return false;
  for (const Reader& reader : readers) {
    const tflite::Operator& extreme = *reader.op;
    if (loader.builtin_name(extreme) != "MAXIMUM" || loader.input_count(extreme) != 2)
      return false;
    const std::size_t other = reader.position == kExtremeFirst ? kExtremeSecond : kExtremeFirst;
    if (loader.input_tensor(extreme, other) == out.tensor_id) return false;
    const std::string* bound = loader.find_input_node(extreme, other);
    if (!bound || !loader.nxgraph.has_node(*bound)) return false;
    const NodeAttributes& bound_record = loader.nxgraph.node(*bound);
    if (!bound_record.has("np_tensor") || !holds_only(bound_record, data, 0.0)) return false;
    try {
      if (loader.calc_binary_shape(data.output_shape(), bound_record.output_shape()) !=
          data.output_shape())
        return false;
    } catch (const Error&) {
      return false;
    }
  }
  return true;
}

// A quantised constant that is `limit` in a quantisation of its own, unlike
// the data's, bounds the data elsewhere: the kernel compares its stored
// values with the data's as they are. The refusal says so rather than that
// the bound is not `limit`.
void refuse_bound_quantised_otherwise(const FlatgraphLoader& loader, const tflite::Operator& op,
                                      Extreme kind, double limit, const std::string& name) {
  for (const auto& [data, bound] : computed_and_constant(loader, op)) {
    const NodeAttributes& data_record = loader.nxgraph.node(data);
    const NodeAttributes& bound_record = loader.nxgraph.node(bound);
    if (kind == Extreme::minimum && op_of(data_record) != ops::kRelu) continue;
    const DType type = data_record.datatype();
    const std::optional<QuantParams> data_quant = integer_quant(data_record, type);
    const Tensor& value = bound_record.tensor("np_tensor");
    const std::optional<QuantParams> bound_quant = integer_quant(bound_record, value.dtype());
    if (!is_8bit_quantised(type) || !data_quant || !bound_quant ||
        !stores_only(value, bound_quant, type, limit))
      continue;
    const std::string& operation = loader.builtin_name(op);
    throw Error(ErrorKind::unsupported,
                loader.operator_label(op) + " '" + name + "': the constant '" + bound +
                    "' holds " + (kind == Extreme::maximum ? "0" : "6") + " quantised with " +
                    flatgraph::layout::quant_text(*bound_quant) + ", its input '" + data +
                    "' with " + flatgraph::layout::quant_text(*data_quant) + "; " + operation +
                    " compares the stored values, so the constant must be quantised like the "
                    "input",
                name);
  }
}

// Both operands constant: the value, compared as real numbers and stored
// in the output's form.
Tensor fold_extreme(Extreme kind, const NodeAttributes& a, const NodeAttributes& b,
                    const NodeAttributes& record, const HandlerOutput& out) {
  const FoldOperand x = fold_operand(a);
  const FoldOperand y = fold_operand(b);
  const std::optional<QuantParams> out_quant = integer_quant(record, out.datatype);
  const bool real = folds_in_real_numbers({&x, &y}, out_quant);
  const Tensor left = real ? real_value(x, out.name) : x.value;
  const Tensor right = real ? real_value(y, out.name) : y.value;
  const Tensor value = kind == Extreme::maximum ? maximum(left, right) : minimum(left, right);
  return real ? stored_result(value, out_quant, out.datatype, out.name)
              : as_datatype(value, out.datatype);
}

// The float constant of one value that bounds the other operand, in
// either order, and that value.
std::optional<std::pair<std::string, double>> one_value_bound(const FlatgraphLoader& loader,
                                                              const tflite::Operator& op) {
  std::optional<double> value;
  const auto single = [&](const NodeAttributes& bound, const NodeAttributes&) {
    if (integer_quant(bound, bound.datatype())) return false;
    const std::vector<double> values = bound.tensor("np_tensor").as_doubles();
    if (values.empty() || std::any_of(values.begin(), values.end(),
                                      [&](double v) { return v != values.front(); }))
      return false;
    value = values.front();
    return true;
  };
  const std::optional<ClampOperands> operands = bounding_constant(loader, op, single);
  if (!operands) return std::nullopt;
  return std::pair{operands->data, *value};
}

// Float32 MAXIMUM or MINIMUM but the relu and relu6 forms: a clamp against
// one constant value (MINIMUM(relu(x), c) the clamp of x to [0, c]), else
// a + relu(b - a) or a - relu(a - b) of the broadcast operands.
void import_float_extreme(FlatgraphLoader& loader, const tflite::Operator& op, Extreme kind,
                          const HandlerOutput& out) {
  const std::string& first = loader.input_node(op, kExtremeFirst);
  const std::string& second = loader.input_node(op, kExtremeSecond);
  const bool maximum = kind == Extreme::maximum;
  for (const std::string& operand : {first, second}) {
    const DType type = loader.nxgraph.node(operand).datatype();
    if (type != DType::float32 || out.datatype != DType::float32)
      throw Error(ErrorKind::unsupported,
                  loader.operator_label(op) + " '" + out.name + "': " +
                      (maximum ? "the maximum" : "the minimum") + " of " +
                      std::string(dtype_name(type != DType::float32 ? type : out.datatype)) +
                      " values is not supported; its layers compute on float32 values",
                  out.name);
  }
  const NameReserved taken = model_tensor_names(loader);
  if (const auto bound = one_value_bound(loader, op)) {
    const auto& [data, value] = *bound;
    const NodeAttributes& record = loader.nxgraph.node(data);
    const double infinity = std::numeric_limits<double>::infinity();
    std::string x = data;
    double lo = maximum ? value : -infinity;
    const double hi = maximum ? infinity : value;
    if (!maximum && op_of(record) == ops::kRelu && value > 0) {
      x = record.ref("x");
      lo = 0.0;
    }
    if (const auto problem = clamp_bounds_problem(lo, hi))
      throw Error(ErrorKind::unsupported,
                  loader.operator_label(op) + " '" + out.name + "': " +
                      (maximum ? "the maximum" : "the minimum") + " against " +
                      std::to_string(value) + " is not supported: " + *problem,
                  out.name);
    lower_clamp(loader.nxgraph, out.name, x, lo, hi, record.output_shape(), std::nullopt, taken);
  } else {
    const Ints shape =
        broadcast_shape(loader, op, loader.nxgraph.node(first).output_shape(),
                        loader.nxgraph.node(second).output_shape(), out.name);
    // The operand of the result's shape first, so that a passes through
    // unchanged wherever it is the result.
    const bool swap = loader.nxgraph.node(first).output_shape() != shape &&
                      loader.nxgraph.node(second).output_shape() == shape;
    lower_extremum(loader.nxgraph, out.name, swap ? second : first, swap ? first : second,
                   maximum, shape, std::nullopt, taken);
  }
  loader.tensor_map[out.tensor_id] = out.name;
}

// A quantised MAXIMUM or MINIMUM of two computed tensors stored like its
// output: TensorFlow Lite compares the stored values, which order as the
// real values they stand for, so the extreme of the real values stored in
// the output's form is the same. Computed as the float32 extreme between
// dequantisations and a quant; false when an operand is a constant, and
// refused for operands stored otherwise.
bool import_quantised_extremum(FlatgraphLoader& loader, const tflite::Operator& op, Extreme kind,
                               const HandlerOutput& out) {
  const std::string& first = loader.input_node(op, kExtremeFirst);
  const std::string& second = loader.input_node(op, kExtremeSecond);
  NodeAttributes stored{{"op", std::string(ops::kQuant)},
                        {"datatype", out.datatype},
                        {"format", std::string("none")}};
  loader.copy_quantization(out.tensor_id, stored);
  const std::optional<QuantParams> quant = QuantParams::read(stored);
  for (const std::string& operand : {first, second})
    if (loader.nxgraph.node(operand).has("np_tensor")) return false;
  for (const std::string& operand : {first, second}) {
    const NodeAttributes& record = loader.nxgraph.node(operand);
    if (quant && quant->quant_scale.size() == 1 && quantised_integer(record) &&
        stored_alike(record, stored))
      continue;
    throw Error(ErrorKind::unsupported,
                loader.operator_label(op) + " '" + out.name + "': " +
                    (kind == Extreme::maximum ? "the maximum" : "the minimum") + " of '" + first +
                    "' and '" + second +
                    "' is not supported unless both are quantised like the output, with one "
                    "scale: TensorFlow Lite compares their stored values",
                out.name);
  }
  const Ints shape = broadcast_shape(loader, op, loader.nxgraph.node(first).output_shape(),
                                     loader.nxgraph.node(second).output_shape(), out.name);
  const NameReserved taken = model_tensor_names(loader);
  std::set<std::string> planned;
  const auto plan = [&](const char* suffix) {
    return *planned.insert(free_node_name(loader, out.name + suffix, planned)).first;
  };
  std::vector<std::string> reals;
  for (const std::string& operand : {first, second}) {
    reals.push_back(plan(reals.empty() ? "_bd_real_a" : "_bd_real_b"));
    add_node_reading(loader.nxgraph, reals.back(),
                     {{"op", std::string(ops::kDequant)},
                      {"x", NodeRef{operand}},
                      {"datatype", DType::float32},
                      {"output_shape", loader.nxgraph.node(operand).output_shape()}},
                     {operand});
  }
  const std::string extreme = plan("_bd_real");
  // The operand of the result's shape first, as for float32 values.
  const bool swap = loader.nxgraph.node(first).output_shape() != shape &&
                    loader.nxgraph.node(second).output_shape() == shape;
  lower_extremum(loader.nxgraph, extreme, reals[swap ? 1 : 0], reals[swap ? 0 : 1],
                 kind == Extreme::maximum, shape, std::nullopt, taken);
  stored.set("x", NodeRef{extreme});
  stored.set("output_shape", shape);
  add_node_reading(loader.nxgraph, out.name, stored, {extreme});
  loader.tensor_map[out.tensor_id] = out.name;
  return true;
}

// MAXIMUM(x, 0) as relu(x); MINIMUM(relu(x), 6) as relu6(x).
void import_extreme(FlatgraphLoader& loader, const tflite::Operator& op, Extreme kind) {
  refuse_quantised_form(loader, op, {DType::int8, DType::uint8});
  const HandlerOutput out = handler_output(loader, op);
  const std::string& first = loader.input_node(op, kExtremeFirst);
  const std::string& second = loader.input_node(op, kExtremeSecond);
  const NodeAttributes& a = loader.nxgraph.node(first);
  const NodeAttributes& b = loader.nxgraph.node(second);
  if (a.has("np_tensor") && b.has("np_tensor")) {
    NodeAttributes record{{"op", std::string(kind == Extreme::maximum ? ops::kMax : ops::kMin)},
                          {"x", NodeRef{first}},
                          {"y", NodeRef{second}},
                          {"datatype", out.datatype},
                          {"output_shape", broadcast_shape(loader, op, a.output_shape(),
                                                           b.output_shape(), out.name)}};
    loader.copy_quantization(out.tensor_id, record);
    store_folded(record, fold_extreme(kind, a, b, record, out));
    add_handler_node(loader, out, record, {first, second});
    return;
  }

  const double limit = kind == Extreme::maximum ? 0.0 : 6.0;
  std::optional<ClampOperands> operands = bounded_operand(loader, op, limit);
  const bool after_relu = operands && op_of(loader.nxgraph.node(operands->data)) == ops::kRelu;
  // MAXIMUM(MINIMUM(x, 6), 0) of quantised values, the other nesting of
  // the relu6 clamp.
  const bool before_relu = kind == Extreme::minimum && operands && !after_relu &&
                           is_8bit_quantised(out.datatype) &&
                           read_only_above_zero(loader, out, loader.nxgraph.node(operands->data));
  if (!operands || (kind == Extreme::minimum && !after_relu && !before_relu)) {
    if (is_8bit_quantised(out.datatype)) {
      refuse_bound_quantised_otherwise(loader, op, kind, limit, out.name);
      if (import_quantised_extremum(loader, op, kind, out)) return;
      const std::string pair = "'" + first + "' and '" + second + "'";
      throw Error(ErrorKind::unsupported,
                  loader.operator_label(op) + " '" + out.name + "': " +
                      (kind == Extreme::maximum
                           ? "the maximum of " + pair +
                                 " is not supported; only that of a tensor and a constant 0, a "
                                 "relu, converts"
                           : "the minimum of " + pair +
                                 " is not supported; only that of a relu and a constant 6, a "
                                 "relu6, converts"),
                  out.name);
    }
    return import_float_extreme(loader, op, kind, out);
  }
  const NodeAttributes& data = loader.nxgraph.node(operands->data);
  // min(relu(x), 6) clamps x itself; the relu stays for its other readers.
  const std::string x = kind == Extreme::maximum || before_relu ? operands->data : data.ref("x");
  NodeAttributes record{{"op", std::string(kind == Extreme::maximum ? ops::kRelu : ops::kRelu6)},
                        {"x", NodeRef{x}},
                        {"datatype", out.datatype},
                        {"output_shape", data.output_shape()}};
  loader.copy_quantization(out.tensor_id, record);
  add_handler_node(loader, out, record, {x});
}

// min(max(x, 0), 1) exactly, for float32: v = relu6(x) is exact, and v - 1
// is exact for every v in [0, 6], so v - relu(v - 1) is v up to 1 and 1
// above it. (relu(x) - relu(x - 1) would round x - 1 for x of 2^24 and
// more.)
void lower_relu_0_to_1(FlatgraphLoader& loader, const HandlerOutput& out, const std::string& x,
                       const Ints& shape) {
  std::set<std::string> planned;
  const auto plan = [&](const char* suffix) {
    return *planned.insert(free_node_name(loader, out.name + suffix, planned)).first;
  };
  const std::string clamped = plan("_bd_relu6");
  const std::string one = plan("_bd_1");
  const std::string excess = plan("_bd_minus_1");
  const std::string above = plan("_bd_above_1");
  const auto step = [&](const char* op, const std::string& a, const std::string& b) {
    NodeAttributes record{{"op", std::string(op)}, {"x", NodeRef{a}}};
    if (!b.empty()) record.set("y", NodeRef{b});
    record.set("datatype", out.datatype);
    record.set("output_shape", shape);
    return record;
  };
  ModelGraph& graph = loader.nxgraph;
  add_node_reading(graph, clamped, step(ops::kRelu6, x, ""), {x});
  add_node_reading(graph, one,
                   {{"op", std::string(ops::kConstant)},
                    {"output_shape", Ints{1}},
                    {"datatype", out.datatype},
                    {"np_tensor", Tensor::full(out.datatype, {1}, 1.0)}},
                   {});
  add_node_reading(graph, excess, step(ops::kSub, clamped, one), {clamped, one});
  add_node_reading(graph, above, step(ops::kRelu, excess, ""), {excess});
  add_node_reading(graph, out.name, step(ops::kSub, clamped, above), {clamped, above});
  loader.tensor_map[out.tensor_id] = out.name;
}

}  // namespace

void FlatgraphLoader::import_MAXIMUM(const tflite::Operator& op) {
  import_extreme(*this, op, Extreme::maximum);
}

void FlatgraphLoader::import_MINIMUM(const tflite::Operator& op) {
  import_extreme(*this, op, Extreme::minimum);
}

// A quantised output whose largest stored value stands for 1 or less
// saturates where the kernel clamps, so one relu computes it; an output
// that holds more would need a clamp no quantised layer makes.
void FlatgraphLoader::import_RELU_0_TO_1(const tflite::Operator& op) {
  refuse_quantised_form(*this, op, {DType::int8, DType::uint8});
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, 0);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints shape = input.output_shape();
  NodeAttributes record{{"op", std::string(ops::kRelu)},
                        {"x", NodeRef{input_name}},
                        {"datatype", out.datatype},
                        {"output_shape", shape}};
  copy_quantization(out.tensor_id, record);
  const std::string where = operator_label(op) + " '" + out.name + "': ";
  if (is_8bit_quantised(out.datatype)) {
    const std::optional<QuantParams> quant = integer_quant(record, out.datatype);
    const bool saturates =
        quant && quant->quant_scale.size() == 1 &&
        quantize(Tensor::scalar<double>(1.0), *quant, out.datatype, out.name).as_int64s().front() ==
            quantize(Tensor::scalar<double>(1e30), *quant, out.datatype, out.name)
                .as_int64s()
                .front();
    if (!saturates) {
      throw Error(ErrorKind::unsupported,
                  where + "RELU_0_TO_1 is not supported in its quantised form (" +
                      std::string(dtype_name(out.datatype)) +
                      ") when its output holds values above 1",
                  out.name);
    }
    add_handler_node(*this, out, record, {input_name});
    if (input.has("np_tensor")) report_not_folded(*this, op);
    return;
  }
  if (out.datatype != DType::float32 || shape.empty()) {
    throw Error(ErrorKind::unsupported,
                where + "a clamp to [0, 1] of " + std::string(dtype_name(out.datatype)) +
                    " values of shape " + shape_to_string(shape) + " is not supported",
                out.name);
  }
  if (input.has("np_tensor")) {
    const Tensor value = input.tensor("np_tensor").astype(DType::float64);
    store_folded(record, as_datatype(value.clip(0.0, 1.0), out.datatype));
    add_handler_node(*this, out, record, {input_name});
    return;
  }
  lower_relu_0_to_1(*this, out, input_name, shape);
}

// TensorFlow Lite requantises into the output and clamps to the stored -1
// and 1: a quantised output whose range reaches no further than [-1, 1]
// needs the requantisation alone, any other the clamp of the input's real
// values stored in the output's form; a float clamp is computed by steps of
// the layers the runtime has.
void FlatgraphLoader::import_RELU_N1_TO_1(const tflite::Operator& op) {
  refuse_quantised_form(*this, op, {DType::int8, DType::uint8});
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, 0);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints shape = input.output_shape();
  const std::string where = operator_label(op) + " '" + out.name + "': ";
  if (is_8bit_quantised(out.datatype)) {
    NodeAttributes record{{"op", std::string(ops::kQuant)},
                          {"x", NodeRef{input_name}},
                          {"datatype", out.datatype},
                          {"format", std::string("none")},
                          {"output_shape", shape}};
    copy_quantization(out.tensor_id, record);
    const bool holds = clamp_to_one_holds_by_itself(record, out.datatype);
    if (!holds && !clamps_to_one_in_real_numbers(record, out.datatype))
      refuse_clamp_to_one(where,
                          "the clamp to [-1, 1] of its " + std::string(dtype_name(out.datatype)) +
                              " output",
                          record, out.datatype, out.name);
    if (input.has("np_tensor")) report_not_folded(*this, op);
    if (holds) {
      add_handler_node(*this, out, record, {input_name});
      return;
    }
    // The input's real values clamped, then stored in the output's form.
    add_clamp_to_one(*this, out.name, input_name, shape, out.datatype, record);
    tensor_map[out.tensor_id] = out.name;
    return;
  }
  if (out.datatype != DType::float32) {
    throw Error(ErrorKind::unsupported,
                where + "a clamp to [-1, 1] of " + std::string(dtype_name(out.datatype)) +
                    " values is not supported",
                out.name);
  }
  if (input.has("np_tensor")) {
    // Folded: cleaning makes the node a constant whatever its op.
    NodeAttributes record{{"op", std::string(ops::kRelu6)},
                          {"x", NodeRef{input_name}},
                          {"datatype", out.datatype},
                          {"output_shape", shape}};
    const Tensor value = input.tensor("np_tensor").astype(DType::float64);
    store_folded(record, as_datatype(value.clip(-1.0, 1.0), out.datatype));
    add_handler_node(*this, out, record, {input_name});
    return;
  }
  lower_clamp(nxgraph, out.name, input_name, -1.0, 1.0, shape, std::nullopt,
              model_tensor_names(*this));
  tensor_map[out.tensor_id] = out.name;
}

}  // namespace bryndal
