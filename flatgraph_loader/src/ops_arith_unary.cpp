// One-input operators: the element-wise functions (RSQRT, LOG and SQUARE
// among them) and activations that share one handler template, CAST, and
// the QUANTIZE and DEQUANTIZE operators where a quantised model passes
// between real values and stored integers.

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"
#include "ops_arith_support.h"

namespace bryndal {
namespace {

using namespace flatgraph;

constexpr std::size_t kUnaryData = 0;

// An element-wise fold, applied to real numbers or to stored values (see
// ops_arith_support.h).
using Fold = Tensor (*)(const Tensor&);

struct OneInputMember {
  const char* operation;
  // CAST's output describes the converted values, not a quantisation.
  bool copies_quant = true;
  Fold fold = nullptr;
  // A constant input is converted to the output's element type.
  bool converts = false;
};

constexpr OneInputMember kFloor{ops::kFloor, true, [](const Tensor& v) { return v.floor(); }};
constexpr OneInputMember kL2Normalization{ops::kL2Normalization};
constexpr OneInputMember kLogistic{ops::kSigmoid, true,
                                   [](const Tensor& v) { return v.sigmoid(); }};
constexpr OneInputMember kRelu{ops::kRelu};
constexpr OneInputMember kRelu6{ops::kRelu6};
constexpr OneInputMember kTanh{ops::kTanh, true, [](const Tensor& v) { return v.tanh(); }};
constexpr OneInputMember kExp{ops::kExp, true, [](const Tensor& v) { return v.exp(); }};
constexpr OneInputMember kCast{ops::kCast, false, nullptr, true};
constexpr OneInputMember kNeg{ops::kNeg};
constexpr OneInputMember kSin{ops::kSin};
constexpr OneInputMember kSqrt{ops::kSqrt};
constexpr OneInputMember kAbs{ops::kAbs, true, [](const Tensor& v) { return v.abs(); }};
constexpr OneInputMember kCos{ops::kCos};
constexpr OneInputMember kElu{ops::kElu};
constexpr OneInputMember kRsqrt{ops::kRsqrt, true, [](const Tensor& v) { return v.rsqrt(); }};
constexpr OneInputMember kLog{ops::kLog, true, [](const Tensor& v) { return v.log(); }};
constexpr OneInputMember kSquare{ops::kSqr, true, [](const Tensor& v) { return multiply(v, v); }};

struct OneInput {
  HandlerOutput out;
  std::string input_name;
  const NodeAttributes* input = nullptr;
};

// Everything the handlers read, all of it before the graph changes.
OneInput read_one_input(const FlatgraphLoader& loader, const tflite::Operator& op) {
  OneInput read{handler_output(loader, op), loader.input_node(op, kUnaryData), nullptr};
  read.input = &loader.nxgraph.node(read.input_name);
  return read;
}

NodeAttributes one_input_record(const OneInput& read, const char* operation) {
  return {{"op", std::string(operation)},
          {"x", NodeRef{read.input_name}},
          {"datatype", read.out.datatype},
          {"output_shape", read.input->output_shape()}};
}

Tensor fold_one_input(Fold fold, const OneInput& read, const NodeAttributes& record) {
  const FoldOperand value = fold_operand(*read.input);
  const std::optional<QuantParams> out_quant = integer_quant(record, read.out.datatype);
  if (folds_in_real_numbers({&value}, out_quant)) {
    // A logistic of stored int8 values means nothing: the function applies
    // to the real values they stand for.
    return stored_result(fold(real_value(value, read.input_name)), out_quant, read.out.datatype,
                         read.out.name);
  }
  return as_datatype(fold(value.value), read.out.datatype);
}

void import_one_input(FlatgraphLoader& loader, const tflite::Operator& op,
                      const OneInputMember& member) {
  const OneInput read = read_one_input(loader, op);
  NodeAttributes record = one_input_record(read, member.operation);
  if (member.copies_quant) loader.copy_quantization(read.out.tensor_id, record);
  const bool constant = read.input->has("np_tensor");
  if (constant && member.fold) {
    store_folded(record, fold_one_input(member.fold, read, record));
  } else if (constant && member.converts) {
    // The cast node has no layer type, so a constant cast is done here, with
    // the conversion's own rules (truncation toward zero for float to int).
    store_folded(record, read.input->tensor("np_tensor").astype(read.out.datatype));
  }
  add_handler_node(loader, read.out, record, {read.input_name});
  if (constant && !member.fold && !member.converts) report_not_folded(loader, op);
}

}  // namespace

void FlatgraphLoader::import_FLOOR(const tflite::Operator& op) {
  import_one_input(*this, op, kFloor);
}

void FlatgraphLoader::import_L2_NORMALIZATION(const tflite::Operator& op) {
  // The operator may carry a fused activation; as a key of its own, cleaning
  // gives it a node after the normalisation instead of dropping it.
  std::string activation = ops::kNoActivation;
  if (const auto* options = op.builtin_options_as<tflite::L2NormOptions>())
    activation =
        activation_name(op, static_cast<std::int32_t>(options->fused_activation_function()));
  import_one_input(*this, op, kL2Normalization);
  if (activation != ops::kNoActivation)
    nxgraph.node(tensor_name(output_tensor(op, 0))).set("activation", activation);
}

void FlatgraphLoader::import_LOGISTIC(const tflite::Operator& op) {
  import_one_input(*this, op, kLogistic);
}

void FlatgraphLoader::import_RELU(const tflite::Operator& op) { import_one_input(*this, op, kRelu); }

void FlatgraphLoader::import_RELU6(const tflite::Operator& op) {
  import_one_input(*this, op, kRelu6);
}

void FlatgraphLoader::import_TANH(const tflite::Operator& op) { import_one_input(*this, op, kTanh); }

void FlatgraphLoader::import_EXP(const tflite::Operator& op) { import_one_input(*this, op, kExp); }

void FlatgraphLoader::import_CAST(const tflite::Operator& op) { import_one_input(*this, op, kCast); }

void FlatgraphLoader::import_NEG(const tflite::Operator& op) { import_one_input(*this, op, kNeg); }

void FlatgraphLoader::import_SIN(const tflite::Operator& op) { import_one_input(*this, op, kSin); }

void FlatgraphLoader::import_SQRT(const tflite::Operator& op) { import_one_input(*this, op, kSqrt); }

void FlatgraphLoader::import_ABS(const tflite::Operator& op) { import_one_input(*this, op, kAbs); }

void FlatgraphLoader::import_COS(const tflite::Operator& op) { import_one_input(*this, op, kCos); }

void FlatgraphLoader::import_ELU(const tflite::Operator& op) { import_one_input(*this, op, kElu); }

// Of the quantised forms, only int8 RSQRT has a kernel in TensorFlow Lite,
// which the rsqrt layer, computing the real function and storing it in the
// output's quantisation, matches to within a step. The float kernel is
// 1 / sqrt(x), NaN below 0, where the rsqrt layer bounds its input below by
// its epsilon and gives +inf: it is written as that division.
void FlatgraphLoader::import_RSQRT(const tflite::Operator& op) {
  refuse_quantised_form(*this, op, {DType::int8});
  const OneInput read = read_one_input(*this, op);
  if (read.out.datatype != DType::float32 || read.input->has("np_tensor"))
    return import_one_input(*this, op, kRsqrt);
  const Ints shape = read.input->output_shape();
  LoweringSteps steps(nxgraph, read.out.name, std::nullopt, model_tensor_names(*this),
                      shape.empty());
  const std::string root = steps.step("_bd_sqrt", ops::kSqrt, read.input_name, "", shape);
  steps.step("", ops::kDiv, steps.constant("_bd_1", 1.0), root, shape);
  tensor_map[read.out.tensor_id] = read.out.name;
}

void FlatgraphLoader::import_LOG(const tflite::Operator& op) {
  refuse_quantised_form(*this, op);
  import_one_input(*this, op, kLog);
}

void FlatgraphLoader::import_SQUARE(const tflite::Operator& op) {
  refuse_quantised_form(*this, op);
  import_one_input(*this, op, kSquare);
}

void FlatgraphLoader::import_QUANTIZE(const tflite::Operator& op) {
  const OneInput read = read_one_input(*this, op);
  NodeAttributes record{{"op", std::string(ops::kQuant)},
                        {"x", NodeRef{read.input_name}},
                        {"datatype", read.out.datatype},
                        {"format", std::string("none")},
                        {"output_shape", read.input->output_shape()}};
  copy_quantization(read.out.tensor_id, record);
  add_handler_node(*this, read.out, record, {read.input_name});
  if (read.input->has("np_tensor")) report_not_folded(*this, op);
}

void FlatgraphLoader::import_DEQUANTIZE(const tflite::Operator& op) {
  const OneInput read = read_one_input(*this, op);
  const NodeAttributes& input = *read.input;
  const bool constant = input.has("np_tensor");
  const DType input_type = constant ? input.tensor("np_tensor").dtype() : input.datatype();
  // The stored integers are read with the quantisation they were stored
  // with: the input's. A float input (float16 weights, the usual form of a
  // float16 model) has none and is converted.
  const std::optional<QuantParams> input_quant = integer_quant(input, input_type);
  if (is_integer(input_type) && !input_quant) {
    raise_lookup_error(operator_label(op) + ": its input '" +
                           read.input_name + "' holds " + std::string(dtype_name(input_type)) +
                           " values without quant_scale and zero_point, so they cannot be "
                           "dequantised",
                       read.input_name);
  }

  NodeAttributes record = one_input_record(read, ops::kDequant);
  copy_quantization(read.out.tensor_id, record);
  if (constant) {
    const Tensor& stored = input.tensor("np_tensor");
    const Tensor real = input_quant ? dequantize(stored, *input_quant, read.input_name) : stored;
    store_folded(record, as_datatype(real, read.out.datatype));
  }
  add_handler_node(*this, read.out, record, {read.input_name});
}

}  // namespace bryndal
