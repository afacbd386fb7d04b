// Element-wise binary arithmetic: ADD, SUB, MUL and DIV. Each makes one node
// with operands `x` and `y`, its fused activation and the broadcast output
// shape, and holds its value when both operands are constant.

#include "bryndal/operation_names.h"
#include "ops_arith_support.h"

namespace bryndal {
namespace {

using namespace flatgraph;

constexpr std::size_t kFirstOperand = 0;
constexpr std::size_t kSecondOperand = 1;

enum class Arithmetic { add, sub, mul, div };

// The operation on real numbers (float64), for quantised folds.
Tensor combine_real(Arithmetic kind, const Tensor& x, const Tensor& y) {
  switch (kind) {
    case Arithmetic::add: return add(x, y);
    case Arithmetic::sub: return subtract(x, y);
    case Arithmetic::mul: return multiply(x, y);
    case Arithmetic::div: return divide(x, y);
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

template <class Options>
void import_binary(FlatgraphLoader& loader, const tflite::Operator& op, const char* operation,
                   Arithmetic kind) {
  const HandlerOutput out = handler_output(loader, op);
  const std::string& x_name = loader.input_node(op, kFirstOperand);
  const std::string& y_name = loader.input_node(op, kSecondOperand);
  const BinaryOperands operands{x_name, loader.nxgraph.node(x_name), y_name,
                                loader.nxgraph.node(y_name)};
  const std::string where = loader.operator_label(op);
  Ints output_shape;
  try {
    output_shape = loader.calc_binary_shape(operands.x.output_shape(), operands.y.output_shape());
  } catch (const Error& error) {
    throw Error(error.kind(), where + ": " + error.message(), out.name);
  }

  NodeAttributes record{{"op", std::string(operation)},
                        {"x", NodeRef{x_name}},
                        {"y", NodeRef{y_name}},
                        {"activation", fused_activation<Options>(loader, op)},
                        {"datatype", out.datatype},
                        {"output_shape", std::move(output_shape)}};
  loader.copy_quantization(out.tensor_id, record);
  if (operands.x.has("np_tensor") && operands.y.has("np_tensor"))
    store_folded(record, fold_binary(kind, operands, record, out.datatype, where, out.name));
  add_handler_node(loader, out, record, {x_name, y_name});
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

}  // namespace bryndal
