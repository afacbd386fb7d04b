#pragma once

// Helpers of the arithmetic, activation and one-input handlers: the output a
// handler names its node after, the names of the nodes a handler generates,
// and constant folding that respects quantisation.
//
// Folding rule shared by every handler of these families: when an operand or
// the output is quantised (integer values with a scale and zero point), the
// fold works on real numbers, (stored - zero_point) x scale, and quantises the
// result to the output's parameters; otherwise it works on the stored values
// with numpy's rules. Either way the folded value has the node's element type,
// so the constant that cleaning makes of the node stores what its datatype
// says.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bryndal/attributes.h"
#include "bryndal/operation_names.h"
#include "bryndal/tensor.h"
#include "loader_support.h"

namespace bryndal::flatgraph {

// Output tensor 0 of an operator: its index, the node name it gives and its
// element type.
struct HandlerOutput {
  std::int32_t tensor_id = 0;
  std::string name;
  DType datatype = DType::float32;
};

// Reads output 0. A model whose output tensor already has a node (a graph
// input or a stored constant written to by an operator) is refused: adding
// the operator's node under that name would merge two values into one record.
HandlerOutput handler_output(const FlatgraphLoader& loader, const tflite::Operator& op);

// Adds the handler's node and one edge from each operand, in operand order,
// and maps the output tensor to the node.
void add_handler_node(FlatgraphLoader& loader, const HandlerOutput& out,
                      const NodeAttributes& record, std::initializer_list<std::string> operands);

// The fused activation of an operator whose options table may be left out:
// TensorFlow Lite reads a missing table as its defaults, so no table means
// "linear". A table of another kind is refused.
template <class Options>
std::string fused_activation(const FlatgraphLoader& loader, const tflite::Operator& op) {
  if (op.builtin_options_type() == tflite::BuiltinOptions::NONE) return ops::kNoActivation;
  const Options& options = required_options<Options>(loader, op);
  return loader.activation_name(op, static_cast<std::int32_t>(options.fused_activation_function()));
}

// The broadcast shape of two operands; a mismatch is refused naming the
// operator, with `name` as the subject.
Ints broadcast_shape(const FlatgraphLoader& loader, const tflite::Operator& op, const Ints& x,
                     const Ints& y, const std::string& name);

// Prints calc_not_implemented_message for the operator.
void report_not_folded(const FlatgraphLoader& loader, const tflite::Operator& op);

// Refuses an operator that reads or makes int8, uint8 or int16 values of a
// type outside `converted`: the forms whose layers compute what TensorFlow
// Lite's kernel computes, checked against it; every other quantised form
// is refused before the graph changes.
void refuse_quantised_form(const FlatgraphLoader& loader, const tflite::Operator& op,
                           std::initializer_list<DType> converted = {});


// --- folding -----------------------------------------------------------------

// A constant operand: its stored value and, when that value is integer and
// the record quantised with at least one scale, the quantisation.
struct FoldOperand {
  Tensor value;
  std::optional<QuantParams> quant;
};
FoldOperand fold_operand(const NodeAttributes& record);

// The record's quantisation when values of `type` are stored quantised by it.
std::optional<QuantParams> integer_quant(const NodeAttributes& record, DType type);

// (stored - zero_point) x scale in float64; one scale for the whole tensor,
// or one per index of axis quant_axis. `subject` names the tensor in errors.
Tensor dequantize(const Tensor& stored, const QuantParams& quant, const std::string& subject);
// round(real / scale) + zero_point, halves away from zero as the runtime
// rounds, clamped to the range of `type`.
Tensor quantize(const Tensor& real, const QuantParams& quant, DType type,
                const std::string& subject);

// Whether a fold works on real numbers (see the header comment).
bool folds_in_real_numbers(std::initializer_list<const FoldOperand*> operands,
                           const std::optional<QuantParams>& out_quant);
// The operand's real values: dequantised, or its stored values as float64.
Tensor real_value(const FoldOperand& operand, const std::string& subject);
// The stored form of a real result: quantised to out_quant for an integer
// node type, converted to the node type otherwise.
Tensor stored_result(const Tensor& real, const std::optional<QuantParams>& out_quant,
                     DType datatype, const std::string& subject);
// `value` converted to `datatype` when it has another element type.
Tensor as_datatype(const Tensor& value, DType datatype);

// The fused activation ("linear", "relu", "relu6", "relu_n1_to_1", "tanh")
// applied to a folded value, since cleaning drops the activation of a
// folded node.
Tensor apply_activation(const Tensor& value, std::string_view activation);

// Stores a folded value and makes output_shape its shape, so the constant
// that cleaning makes of the node describes its data.
void store_folded(NodeAttributes& record, Tensor value);

}  // namespace bryndal::flatgraph
