// Softmax and the activations with parameters: SOFTMAX, PRELU, LEAKY_RELU
// and HARD_SWISH.

#include <sstream>

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "ops_arith_support.h"

namespace bryndal {
namespace {

using namespace flatgraph;

constexpr std::size_t kActivationData = 0;
constexpr std::size_t kSlopes = 1;

// Softmax along the last axis, as the operator normalises, of real values.
Tensor softmax_of(const Tensor& real, double beta) {
  if (real.rank() == 0) return Tensor::full(DType::float64, {}, 1.0);
  if (real.size() == 0) return real;
  const std::int64_t axis = real.rank() - 1;
  const Tensor scaled = multiply(real, Tensor::scalar<double>(beta));
  // Shifting each row by its largest value changes no quotient and keeps the
  // exponentials from overflowing.
  const Tensor exponentials = subtract(scaled, scaled.max({axis}, true)).exp();
  return divide(exponentials, exponentials.sum({axis}, true));
}

// The softmax layer carries no beta, so for a float input the handler
// computes beta x x in a multiplication of its own and gives the softmax
// beta 1. Returns the multiplication's name.
std::string scale_softmax_input(FlatgraphLoader& loader, const std::string& name,
                                const std::string& input_name, const NodeAttributes& input,
                                double beta) {
  std::set<std::string> planned;
  const std::string beta_name = free_node_name(loader, name + "_bd_beta", planned);
  planned.insert(beta_name);
  const std::string scaled_name = free_node_name(loader, name + "_bd_scaled", planned);
  const DType type = input.datatype();
  loader.nxgraph.add_node(beta_name, {{"op", std::string(ops::kConstant)},
                                      {"output_shape", Ints{1}},
                                      {"datatype", type},
                                      {"np_tensor", Tensor::full(type, {1}, beta)}});
  add_node_reading(loader.nxgraph, scaled_name, {{"op", std::string(ops::kMul)},
                                                 {"x", NodeRef{input_name}},
                                                 {"y", NodeRef{beta_name}},
                                                 {"activation", std::string(ops::kNoActivation)},
                                                 {"datatype", type},
                                                 {"output_shape", input.output_shape()}},
                   {input_name, beta_name});
  return scaled_name;
}

}  // namespace

void FlatgraphLoader::import_SOFTMAX(const tflite::Operator& op) {
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, kActivationData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints& output_shape = input.output_shape();
  const double beta = required_options<tflite::SoftmaxOptions>(*this, op).beta();
  // The last axis; -1 says so for an input whose rank is not known.
  const Ints axes{output_shape.empty() ? std::int64_t{-1}
                                       : static_cast<std::int64_t>(output_shape.size()) - 1};

  NodeAttributes record{{"op", std::string(ops::kSoftmax)},
                        {"x", NodeRef{input_name}},
                        {"axes", axes},
                        {"beta", beta},
                        {"datatype", out.datatype},
                        {"format", std::string("none")},
                        {"output_shape", output_shape}};
  copy_quantization(out.tensor_id, record);
  std::string operand = input_name;
  if (input.has("np_tensor")) {
    const FoldOperand value = fold_operand(input);
    const Tensor real = softmax_of(real_value(value, input_name), beta);
    store_folded(record, stored_result(real, integer_quant(record, out.datatype), out.datatype,
                                       out.name));
  } else if (beta != 1.0 && input.has("datatype") && is_floating(input.datatype())) {
    operand = scale_softmax_input(*this, out.name, input_name, input, beta);
    record.set("x", NodeRef{operand});
    record.set("beta", 1.0);
  } else if (beta != 1.0) {
    // No layer scales stored integers by a float, and the softmax layer
    // reads its input at the scale the input was written with.
    std::ostringstream text;
    text << operator_label(op) << " '" << out.name << "': a softmax of quantised values with beta "
         << beta << " cannot be written: the softmax layer has no beta";
    raise_value_error(text.str(), out.name);
  }
  add_handler_node(*this, out, record, {operand});
}

void FlatgraphLoader::import_PRELU(const tflite::Operator& op) {
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, kActivationData);
  const std::string& scale_name = input_node(op, kSlopes);
  const NodeAttributes& input = nxgraph.node(input_name);
  NodeAttributes record{{"op", std::string(ops::kPrelu)},
                        {"x", NodeRef{input_name}},
                        {"scales", NodeRef{scale_name}},
                        {"datatype", out.datatype},
                        {"output_shape", input.output_shape()}};
  copy_quantization(out.tensor_id, record);
  add_handler_node(*this, out, record, {input_name, scale_name});
  if (input.has("np_tensor")) report_not_folded(*this, op);
}

void FlatgraphLoader::import_LEAKY_RELU(const tflite::Operator& op) {
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, kActivationData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const double alpha = required_options<tflite::LeakyReluOptions>(*this, op).alpha();
  NodeAttributes record{{"op", std::string(ops::kLeakyRelu)},
                        {"x", NodeRef{input_name}},
                        {"alpha", alpha},
                        {"datatype", out.datatype},
                        {"output_shape", input.output_shape()}};
  copy_quantization(out.tensor_id, record);
  add_handler_node(*this, out, record, {input_name});
  if (input.has("np_tensor")) report_not_folded(*this, op);
}

void FlatgraphLoader::import_HARD_SWISH(const tflite::Operator& op) {
  const HandlerOutput out = handler_output(*this, op);
  const std::string& input_name = input_node(op, kActivationData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints output_shape = input.output_shape();

  if (out.datatype != DType::float32) {
    NodeAttributes record{{"op", std::string(ops::kSwish)},
                          {"x", NodeRef{input_name}},
                          {"hard", std::int64_t{1}},
                          {"beta", std::int64_t{1}},
                          {"datatype", out.datatype},
                          {"output_shape", output_shape}};
    copy_quantization(out.tensor_id, record);
    add_handler_node(*this, out, record, {input_name});
    if (input.has("np_tensor")) report_not_folded(*this, op);
    return;
  }

  // x * relu6(x + 3) / 6 from operations the runtime has. The generated
  // names must not take a name that a tensor of the model holds. Its
  // constants are [1], which would give a shapeless input a dimension.
  if (output_shape.empty()) {
    throw Error(ErrorKind::unsupported,
                operator_label(op) + " '" + out.name + "': a float hard swish of '" + input_name +
                    "', whose shape is [], is not supported",
                out.name);
  }
  lower_hard_swish(nxgraph, out.name, input_name, output_shape, std::nullopt,
                   model_tensor_names(*this));
  tensor_map[out.tensor_id] = out.name;
}

}  // namespace bryndal
