// Element-wise arithmetic: ADD, SUB, MUL, DIV and POW make one node with
// operands `x` and `y`, its fused activation (POW has none) and the
// broadcast output shape, and hold its value when both operands are
// constant; SQUARED_DIFFERENCE is a sub and a sqr, ADD_N one add_n of all
// its operands.

#include <set>
#include <type_traits>

#include "bryndal/operation_names.h"
#include "ops_arith_support.h"

namespace bryndal {
namespace {

using namespace flatgraph;

constexpr std::size_t kFirstOperand = 0;
constexpr std::size_t kSecondOperand = 1;

enum class Arithmetic { add, sub, mul, div, pow };

// The operation on real numbers (float64), for quantised folds.
Tensor combine_real(Arithmetic kind, const Tensor& x, const Tensor& y) {
  switch (kind) {
    case Arithmetic::add: return add(x, y);
    case Arithmetic::sub: return subtract(x, y);
    case Arithmetic::mul: return multiply(x, y);
    case Arithmetic::div: return divide(x, y);
    case Arithmetic::pow: return power(x, y);
  }
  return add(x, y);
}

// The operation on stored values, with numpy's broadcasting and result types,
// except that integer division truncates toward zero as the runtime's integer
// DIV does instead of giving a float the node's type cannot hold.
Tensor combine_stored(Arithmetic kind, const Tensor& x, const Tensor& y, const std::string& where,
                      const std::string& divisor) {
  if (kind != Arithmetic::div || !is_integer(x.dtype()) || !is_integer(y.dtype()))
    return combine_real(kind, x, y);
  for (const std::int64_t value : y.as_int64s()) {
    if (value == 0) {
      raise_value_error(where + ": the constant divisor '" + divisor +
                            "' holds 0, and integer division by zero has no value",
                        divisor);
    }
  }
  return trunc_divide(x, y);
}

struct BinaryOperands {
  const std::string& x_name;
  const NodeAttributes& x;
  const std::string& y_name;
  const NodeAttributes& y;
};

Tensor fold_binary(Arithmetic kind, const BinaryOperands& operands, const NodeAttributes& record,
                   DType datatype, const std::string& where, const std::string& name) {
  const FoldOperand x = fold_operand(operands.x);
  const FoldOperand y = fold_operand(operands.y);
  const std::string& activation = record.text("activation");
  const std::optional<QuantParams> out_quant = integer_quant(record, datatype);
  if (folds_in_real_numbers({&x, &y}, out_quant)) {
    // Stored integers of different scales mean different things; only
    // their real values can be combined.
    const Tensor real = combine_real(kind, real_value(x, operands.x_name), real_value(y, operands.y_name));
    return stored_result(apply_activation(real, activation), out_quant, datatype, name);
  }
  const Tensor value = combine_stored(kind, x.value, y.value, where, operands.y_name);
  return as_datatype(apply_activation(value, activation), datatype);
}

// The node of `operation` on the operator's two operands, named `name`,
// holding its value when both are constant. Options is void for an
// operator without a fused activation.
template <class Options>
NodeAttributes binary_record(FlatgraphLoader& loader, const tflite::Operator& op,
                             const char* operation, Arithmetic kind, const HandlerOutput& out) {
  const std::string& x_name = loader.input_node(op, kFirstOperand);
  const std::string& y_name = loader.input_node(op, kSecondOperand);
  const BinaryOperands operands{x_name, loader.nxgraph.node(x_name), y_name,
                                loader.nxgraph.node(y_name)};
  Ints output_shape =
      broadcast_shape(loader, op, operands.x.output_shape(), operands.y.output_shape(), out.name);
  std::string activation = ops::kNoActivation;
  if constexpr (!std::is_void_v<Options>) activation = fused_activation<Options>(loader, op);
  NodeAttributes record{{"op", std::string(operation)},
                        {"x", NodeRef{x_name}},
                        {"y", NodeRef{y_name}},
                        {"activation", activation},
                        {"datatype", out.datatype},
                        {"output_shape", std::move(output_shape)}};
  loader.copy_quantization(out.tensor_id, record);
  if (operands.x.has("np_tensor") && operands.y.has("np_tensor")) {
    store_folded(record, fold_binary(kind, operands, record, out.datatype,
                                     loader.operator_label(op), out.name));
  }
  return record;
}

template <class Options>
void import_binary(FlatgraphLoader& loader, const tflite::Operator& op, const char* operation,
                   Arithmetic kind) {
  const HandlerOutput out = handler_output(loader, op);
  const NodeAttributes record = binary_record<Options>(loader, op, operation, kind, out);
  add_handler_node(loader, out, record, {record.ref("x"), record.ref("y")});
}

// The real values of a quantised operand, as a dequant node `name`; a
// constant's are computed here.
std::string dequantised(FlatgraphLoader& loader, const std::string& operand,
                        const std::string& name) {
  const NodeAttributes& record = loader.nxgraph.node(operand);
  NodeAttributes dequant{{"op", std::string(ops::kDequant)},
                         {"x", NodeRef{operand}},
                         {"datatype", DType::float32},
                         {"output_shape", record.output_shape()}};
  if (record.has("np_tensor"))
    store_folded(dequant, as_datatype(real_value(fold_operand(record), operand), DType::float32));
  add_node_reading(loader.nxgraph, name, dequant, {operand});
  return name;
}

}  // namespace

void FlatgraphLoader::import_ADD(const tflite::Operator& op) {
  import_binary<tflite::AddOptions>(*this, op, ops::kAdd, Arithmetic::add);
}

void FlatgraphLoader::import_SUB(const tflite::Operator& op) {
  import_binary<tflite::SubOptions>(*this, op, ops::kSub, Arithmetic::sub);
}

void FlatgraphLoader::import_MUL(const tflite::Operator& op) {
  import_binary<tflite::MulOptions>(*this, op, ops::kMul, Arithmetic::mul);
}

void FlatgraphLoader::import_DIV(const tflite::Operator& op) {
  import_binary<tflite::DivOptions>(*this, op, ops::kDiv, Arithmetic::div);
}

// TensorFlow Lite has no quantised kernel of POW.
void FlatgraphLoader::import_POW(const tflite::Operator& op) {
  refuse_quantised_form(*this, op);
  import_binary<void>(*this, op, ops::kPow, Arithmetic::pow);
}

// (x - y)^2 as the difference and its square, each a layer. The int8
// kernel rounds once, after squaring, where two int8 layers would round the
// difference first: that form squares in float32 between dequant layers of
// its operands and a quant layer into its output.
void FlatgraphLoader::import_SQUARED_DIFFERENCE(const tflite::Operator& op) {
  refuse_quantised_form(*this, op, {DType::int8});
  const HandlerOutput out = handler_output(*this, op);
  const bool quantised = out.datatype == DType::int8;
  std::string x = input_node(op, kFirstOperand);
  std::string y = input_node(op, kSecondOperand);
  const Ints shape =
      broadcast_shape(*this, op, nxgraph.node(x).output_shape(), nxgraph.node(y).output_shape(),
                      out.name);
  std::set<std::string> planned;
  const auto plan = [&](const char* suffix) {
    return *planned.insert(free_node_name(*this, out.name + suffix, planned)).first;
  };
  if (quantised) {
    for (const std::string* operand : {&x, &y}) {
      const NodeAttributes& record = nxgraph.node(*operand);
      const DType type = record.has("np_tensor") ? record.tensor("np_tensor").dtype()
                                                 : record.datatype();
      if (type != DType::int8 || !integer_quant(record, type)) {
        throw Error(ErrorKind::unsupported,
                    operator_label(op) + " '" + out.name +
                        "': SQUARED_DIFFERENCE is not supported in its quantised form (int8) "
                        "unless both operands are quantised int8",
                    out.name);
      }
    }
    const std::string first = x;
    x = dequantised(*this, first, plan("_bd_dequant_x"));
    y = y == first ? x : dequantised(*this, y, plan("_bd_dequant_y"));
  }
  const DType computed = quantised ? DType::float32 : out.datatype;
  const auto step = [&](const char* operation, const std::string& a, const std::string& b) {
    NodeAttributes record{{"op", std::string(operation)}, {"x", NodeRef{a}}};
    if (!b.empty()) {
      record.set("y", NodeRef{b});
      record.set("activation", std::string(ops::kNoActivation));
    }
    record.set("datatype", computed);
    record.set("output_shape", shape);
    return record;
  };
  const auto folded = [&](const std::string& name) -> const Tensor* {
    const NodeAttributes& record = nxgraph.node(name);
    return record.has("np_tensor") ? &record.tensor("np_tensor") : nullptr;
  };

  const std::string difference = plan("_bd_difference");
  NodeAttributes sub = step(ops::kSub, x, y);
  if (folded(x) && folded(y))
    store_folded(sub, as_datatype(subtract(*folded(x), *folded(y)), computed));
  add_node_reading(nxgraph, difference, sub, {x, y});

  const std::string squared = quantised ? plan("_bd_square") : out.name;
  NodeAttributes square = step(ops::kSqr, difference, "");
  if (const Tensor* value = folded(difference)) store_folded(square, multiply(*value, *value));
  if (!quantised) {
    add_handler_node(*this, out, square, {difference});
    return;
  }
  add_node_reading(nxgraph, squared, square, {difference});
  NodeAttributes quant{{"op", std::string(ops::kQuant)},
                       {"x", NodeRef{squared}},
                       {"datatype", out.datatype},
                       {"format", std::string("none")},
                       {"output_shape", shape}};
  copy_quantization(out.tensor_id, quant);
  if (const Tensor* value = folded(squared)) {
    store_folded(quant, stored_result(value->astype(DType::float64),
                                      integer_quant(quant, out.datatype), out.datatype, out.name));
  }
  add_handler_node(*this, out, quant, {squared});
}

// The sum of any number of operands of one shape; TensorFlow Lite adds
// int8 values in no kernel.
void FlatgraphLoader::import_ADD_N(const tflite::Operator& op) {
  refuse_quantised_form(*this, op);
  const HandlerOutput out = handler_output(*this, op);
  NodeRefs values;
  std::vector<std::string> operands;
  Ints shape;
  bool constant = true;
  for (std::size_t i = 0; i < input_count(op); ++i) {
    const std::string& name = input_node(op, i);
    const NodeAttributes& operand = nxgraph.node(name);
    shape = i == 0 ? operand.output_shape()
                   : broadcast_shape(*this, op, shape, operand.output_shape(), out.name);
    constant = constant && operand.has("np_tensor");
    values.push_back(NodeRef{name});
    operands.push_back(name);
  }
  if (operands.empty()) {
    raise_value_error(operator_label(op) + " '" + out.name + "': it has no operands to add",
                      out.name);
  }
  NodeAttributes record{{"op", std::string(ops::kAddN)},
                        {"values", values},
                        {"datatype", out.datatype},
                        {"output_shape", shape}};
  if (constant) {
    Tensor sum = nxgraph.node(operands.front()).tensor("np_tensor");
    for (std::size_t i = 1; i < operands.size(); ++i)
      sum = add(sum, nxgraph.node(operands[i]).tensor("np_tensor"));
    store_folded(record, as_datatype(sum, out.datatype));
  }
  add_node_reading(nxgraph, out.name, record, operands);
  tensor_map[out.tensor_id] = out.name;
}

}  // namespace bryndal
