// Checked reads of the model for the import stages and the handlers. The
// constructor has verified the flatbuffer and the indices it stores; these
// accessors check what a caller asks for (a position, a type code) against
// what the model holds, and name the tensor or operator when it is not there.

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {


std::size_t FlatgraphLoader::tensor_count() const {
  const auto* tensors = tflite_graph->tensors();
  return tensors ? tensors->size() : 0;
}

std::size_t FlatgraphLoader::operator_count() const {
  const auto* operators = tflite_graph->operators();
  return operators ? operators->size() : 0;
}

const tflite::Tensor& FlatgraphLoader::tensor_at(std::int64_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= tensor_count()) {
    raise_value_error("tensor index " + std::to_string(index) + " is out of range (the subgraph has " +
                          std::to_string(tensor_count()) + " tensors)",
                      "tensor " + std::to_string(index));
  }
  return *tflite_graph->tensors()->Get(static_cast<flatbuffers::uoffset_t>(index));
}

const tflite::Operator& FlatgraphLoader::operator_at(std::int64_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= operator_count()) {
    raise_value_error("operator index " + std::to_string(index) +
                          " is out of range (the subgraph has " +
                          std::to_string(operator_count()) + " operators)",
                      "operator " + std::to_string(index));
  }
  return *tflite_graph->operators()->Get(static_cast<flatbuffers::uoffset_t>(index));
}

const std::string& FlatgraphLoader::tensor_name(std::int64_t index) const {
  tensor_at(index);
  return tensor_names_.at(static_cast<std::size_t>(index));
}

DType FlatgraphLoader::tensor_dtype(std::int64_t index) const {
  const auto code = static_cast<std::int32_t>(tensor_at(index).type());
  const auto& types = tflite_type_map();
  const auto found = types.find(code);
  if (found == types.end()) {
    const std::string spelled = tflite::EnumNameTensorType(tensor_at(index).type());
    raise_value_error("tensor '" + tensor_name(index) + "' (index " + std::to_string(index) +
                          ") has type code " + std::to_string(code) +
                          (spelled.empty() ? std::string() : " (" + spelled + ")") +
                          ", which the importer does not support",
                      tensor_name(index));
  }
  return found->second;
}

Ints FlatgraphLoader::tensor_shape(std::int64_t index) const {
  const auto* shape = tensor_at(index).shape();
  if (!shape) return {};
  return Ints(shape->begin(), shape->end());
}

// A quantisation pairs each scale with a zero point: one pair for the whole
// tensor, or one for each slice along `quantized_dimension`. Counts that do
// not pair up would be written as a layer whose scales fit none of its
// values. The slices are counted on the shape the model declares, else on
// the one the node computes; with neither there is nothing to count. A bias
// made by current converters names the dimension of its filter's channels
// (3) on its own single one: a dimension the tensor lacks stands for the
// only one of the count's extent, the one meaning its scales can have, and
// that dimension is the axis recorded. Returns the axis to record.
std::int64_t FlatgraphLoader::check_quantization(std::int64_t index,
                                                 const NodeAttributes& record) const {
  const auto* quant = tensor_at(index).quantization();
  const std::size_t scales = quant->scale()->size();
  const std::size_t zero_points = quant->zero_point()->size();
  const std::string& name = tensor_name(index);
  if (scales != zero_points) {
    raise_value_error("tensor '" + name + "' has quantisation scales of shape [" +
                          std::to_string(scales) + "] and zero points of shape [" +
                          std::to_string(zero_points) + "]; they must be two vectors of one length",
                      name);
  }
  // A scale of 0 reads every stored value as 0, and a layer of the file
  // reads a quantisation only at a positive scale: such a tensor would
  // compute something else. (A NaN, infinite or negative scale is the
  // export's refusal.) A float tensor's parameters are never read, nor is
  // the scale of a constant of zeros (copy_quantization gives it one).
  const auto* scale = quant->scale();
  for (std::size_t i = 0; i < scales; ++i) {
    if (scale->Get(static_cast<flatbuffers::uoffset_t>(i)) == 0.0f &&
        is_integer(tensor_dtype(index)) && !holds_zeros_alone(index, record)) {
      raise_value_error("tensor '" + name + "' has a quantisation scale of 0" +
                            (scales > 1 ? " (entry " + std::to_string(i) + " of " +
                                              std::to_string(scales) + ")"
                                        : std::string()) +
                            ", which the file cannot read: a scale must be positive",
                        name);
    }
  }
  const std::int32_t axis = quant->quantized_dimension();
  if (scales <= 1) return axis;
  Ints shape = tensor_shape(index);
  if (shape.empty() && record.has("output_shape")) shape = record.output_shape();
  if (shape.empty()) return axis;
  const auto count = static_cast<std::int64_t>(scales);
  if (axis >= 0 && static_cast<std::size_t>(axis) < shape.size()) {
    if (shape[static_cast<std::size_t>(axis)] == count) return axis;
  } else if (std::count(shape.begin(), shape.end(), count) == 1) {
    return std::find(shape.begin(), shape.end(), count) - shape.begin();
  }
  raise_value_error("tensor '" + name + "' has " + std::to_string(count) +
                        " per-channel quantisation scales along axis " + std::to_string(axis) +
                        ", but its shape is " + shape_to_string(shape),
                    name);
}

// TensorFlow writes the zero state of its 16-bit recurrent layers as a FILL
// of a constant of zeros, both at scale 0 and zero point 0. Their values are
// 0 at every scale; they are given the least positive one, which reads the
// same zeros and keeps the rescales of the operators reading them far below
// their limits.
bool FlatgraphLoader::holds_zeros_alone(std::int64_t index, const NodeAttributes& record) const {
  const tflite::Tensor& tensor = tensor_at(index);
  const auto* quant = tensor.quantization();
  if (quant->scale()->size() != 1 || quant->zero_point()->size() != 1) return false;
  const std::int64_t zero_point = quant->zero_point()->Get(0);
  const auto at_zero_point = [&](const Tensor& stored) {
    const std::vector<std::int64_t> values = stored.as_int64s();
    return !values.empty() && std::all_of(values.begin(), values.end(),
                                          [&](std::int64_t value) { return value == zero_point; });
  };
  if (record.has("np_tensor")) return at_zero_point(record.tensor("np_tensor"));
  const auto* buffers = tflite_model->buffers();
  if (buffers && tensor.buffer() > 0 && tensor.buffer() < buffers->size()) {
    const std::span<const std::uint8_t> data =
        stored_data(buffers->Get(tensor.buffer()), tensor_name(index));
    const DType type = tensor_dtype(index);
    if (!data.empty()) {
      if (dtype_size(type) == 0 || data.size() % dtype_size(type) != 0) return false;
      const auto count = static_cast<std::int64_t>(data.size() / dtype_size(type));
      return at_zero_point(Tensor::view(type, {count}, model_owner_, data.data(), data.size()));
    }
  }
  // The output of a FILL whose value holds zeros, at the same quantisation.
  const auto* operators = tflite_graph->operators();
  if (!operators) return false;
  for (const tflite::Operator* op : *operators) {
    if (!op->outputs() || op->outputs()->size() != 1 || op->outputs()->Get(0) != index) continue;
    if (builtin_name(*op) != "FILL" || !op->inputs() || op->inputs()->size() < 2) return false;
    const std::int32_t value = op->inputs()->Get(1);
    if (value < 0 || value == index || !is_integer(tensor_dtype(value))) return false;
    const auto* value_quant = tensor_at(value).quantization();
    if (!value_quant || !value_quant->scale() || !value_quant->zero_point() ||
        value_quant->scale()->size() != 1 || value_quant->zero_point()->size() != 1 ||
        value_quant->zero_point()->Get(0) != zero_point) {
      return false;
    }
    return holds_zeros_alone(value, NodeAttributes{});
  }
  return false;
}

void FlatgraphLoader::copy_quantization(std::int64_t index, NodeAttributes& record) const {
  const auto* quant = tensor_at(index).quantization();
  if (!quant || !quant->scale() || !quant->zero_point()) return;
  const std::int64_t axis = check_quantization(index, record);
  // Views, not copies: the model bytes outlive every node that shows them.
  const std::shared_ptr<const void>& owner = model_owner_;
  const auto* scale = quant->scale();
  const auto* zero_point = quant->zero_point();
  if (scale->size() == 1 && scale->Get(0) == 0.0f) {
    record.set("quant_scale",
               Tensor::from_vector<float>({std::numeric_limits<float>::denorm_min()}, {1}));
  } else {
    record.set("quant_scale",
               Tensor::view(DType::float32, {static_cast<std::int64_t>(scale->size())}, owner,
                            scale->Data(), scale->size() * sizeof(float)));
  }
  record.set("zero_point",
             Tensor::view(DType::int64, {static_cast<std::int64_t>(zero_point->size())}, owner,
                          zero_point->Data(), zero_point->size() * sizeof(std::int64_t)));
  record.set("quant_axis", axis);
}

NodeAttributes FlatgraphLoader::external_record(std::int64_t index) const {
  NodeAttributes record{{"op", std::string(ops::kExternal)},
                        {"datatype", tensor_dtype(index)},
                        {"output_shape", tensor_shape(index)}};
  copy_quantization(index, record);
  return record;
}

std::size_t FlatgraphLoader::operator_index(const tflite::Operator& op) const {
  for (std::size_t i = 0; i < operator_count(); ++i)
    if (&operator_at(static_cast<std::int64_t>(i)) == &op) return i;
  throw Error(ErrorKind::assertion, "the operator is not one of the first subgraph's operators");
}

const std::string& FlatgraphLoader::builtin_name(const tflite::Operator& op) const {
  const auto found = opcode_dict.find(op.opcode_index());
  if (found == opcode_dict.end()) {
    raise_value_error("operator " + std::to_string(operator_index(op)) +
                          " refers to operator code " + std::to_string(op.opcode_index()) +
                          ", which the model does not have",
                      "operator " + std::to_string(operator_index(op)));
  }
  return found->second;
}

std::string FlatgraphLoader::operator_label(const tflite::Operator& op) const {
  const auto found = opcode_dict.find(op.opcode_index());
  return "operator " + std::to_string(operator_index(op)) + " (" +
         (found == opcode_dict.end() ? std::string("unknown code") : found->second) + ")";
}

std::size_t FlatgraphLoader::input_count(const tflite::Operator& op) const {
  return op.inputs() ? op.inputs()->size() : 0;
}

std::size_t FlatgraphLoader::output_count(const tflite::Operator& op) const {
  return op.outputs() ? op.outputs()->size() : 0;
}

std::int32_t FlatgraphLoader::input_tensor(const tflite::Operator& op, std::size_t position) const {
  if (position >= input_count(op)) {
    raise_value_error(operator_label(op) + " has " + std::to_string(input_count(op)) +
                          " inputs; input " + std::to_string(position) + " is missing",
                      operator_label(op));
  }
  return op.inputs()->Get(static_cast<flatbuffers::uoffset_t>(position));
}

std::int32_t FlatgraphLoader::output_tensor(const tflite::Operator& op,
                                            std::size_t position) const {
  if (position >= output_count(op)) {
    raise_value_error(operator_label(op) + " has " + std::to_string(output_count(op)) +
                          " outputs; output " + std::to_string(position) + " is missing",
                      operator_label(op));
  }
  return op.outputs()->Get(static_cast<flatbuffers::uoffset_t>(position));
}

namespace {

// The operators whose TensorFlow Lite kernels clamp their result for RELU,
// RELU_N1_TO_1 and RELU6. They apply nothing for TANH and SIGN_BIT (or
// refuse the model), and CONCATENATION and L2_NORMALIZATION refuse every
// fused activation, so those codes have no meaning to carry over.
bool clamps_fused_activation(std::string_view operation) {
  static constexpr std::array<std::string_view, 10> kClamping{
      "ADD", "SUB", "MUL", "DIV", "CONV_2D", "DEPTHWISE_CONV_2D", "FULLY_CONNECTED",
      "AVERAGE_POOL_2D", "MAX_POOL_2D", "TRANSPOSE_CONV"};
  return std::find(kClamping.begin(), kClamping.end(), operation) != kClamping.end();
}

// "RELU_N1_TO_1 (code 2)"; a code the schema does not name is given by its
// number alone.
std::string activation_code_text(std::int32_t code) {
  const auto maximum = static_cast<std::int32_t>(tflite::ActivationFunctionType::MAX);
  const auto type = static_cast<tflite::ActivationFunctionType>(code);
  const std::string name =
      code >= 0 && code <= maximum ? tflite::EnumNameActivationFunctionType(type) : "";
  return (name.empty() ? "" : name + " ") + "(code " + std::to_string(code) + ")";
}

}  // namespace

std::string FlatgraphLoader::activation_name(const tflite::Operator& op, std::int32_t code) const {
  using tflite::ActivationFunctionType;
  if (code == static_cast<std::int32_t>(ActivationFunctionType::NONE)) return ops::kNoActivation;
  const std::string& operation = builtin_name(op);
  const bool clamp = code == static_cast<std::int32_t>(ActivationFunctionType::RELU) ||
                     code == static_cast<std::int32_t>(ActivationFunctionType::RELU_N1_TO_1) ||
                     code == static_cast<std::int32_t>(ActivationFunctionType::RELU6);
  const std::string label = operator_label(op);
  if (!clamp || !clamps_fused_activation(operation)) {
    raise_value_error(label + ": TensorFlow Lite does not apply the fused activation " +
                          activation_code_text(code) + " to " + operation,
                      label);
  }
  if (code != static_cast<std::int32_t>(ActivationFunctionType::RELU_N1_TO_1))
    return activation_map().at(code);
  // A clamp to [-1, 1] is no activation a layer has: the steps behind the
  // operator's node clamp a float result, or a quantised one in real
  // numbers (the convolution handlers make them, expand_activations for the
  // rest); a quantised result whose range the clamp cannot cut needs none.
  const std::int32_t output = output_tensor(op, 0);
  const DType type = tensor_dtype(output);
  if (type == DType::float32) return ops::kReluN1To1Activation;
  NodeAttributes quantisation;
  copy_quantization(output, quantisation);
  if (flatgraph::clamp_to_one_holds_by_itself(quantisation, type)) return ops::kNoActivation;
  if (flatgraph::clamps_to_one_in_real_numbers(quantisation, type))
    return ops::kReluN1To1Activation;
  const std::string& name = tensor_name(output);
  flatgraph::refuse_clamp_to_one(label + " '" + name + "': ",
                                 "the fused activation RELU_N1_TO_1 of its " +
                                     std::string(dtype_name(type)) + " output",
                                 quantisation, type, name);
}

}  // namespace bryndal
