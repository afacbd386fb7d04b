// FULLY_CONNECTED: one `linear` node (weights stored [units, input size]),
// plus a zero bias constant when the model gives none, so every `linear`
// node names a bias. Constant operands are folded at import.

#include <limits>
#include <vector>

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "ops_conv_support.h"

namespace bryndal {
namespace {

using namespace flatgraph;

constexpr std::size_t kWeightsUnits = 0;
constexpr std::size_t kWeightsDepth = 1;
constexpr const char* kZeroBiasSuffix = "_bd_linear_zeros_bias";

std::int64_t known_size(const Ints& shape) {
  std::int64_t size = 1;
  for (const std::int64_t d : shape) {
    if (d < 0) return -1;
    size *= d;
  }
  return size;
}

// The operator multiplies rows of `depth` values by the weights. Without
// keep_num_dims every leading dimension folds into the rows, so [2, 5, 256]
// by [units, 256] gives [10, units]; with it the leading dimensions stay.
Ints fully_connected_shape(const FlatgraphLoader& loader, const tflite::Operator& op,
                           const Ints& data, const Ints& weights, bool keep_num_dims) {
  const std::int64_t units = weights[kWeightsUnits];
  const std::int64_t depth = weights[kWeightsDepth];
  // Rows are the data's last extent when it keeps its dimensions or has
  // only two.
  if (keep_num_dims || data.size() == 2)
    refuse_shape_problem(dense_extents_problem(data.back(), weights, true),
                         loader.operator_label(op), loader.operator_label(op));
  if (keep_num_dims) {
    Ints shape = data;
    shape.back() = units;
    return shape;
  }
  if (data.size() == 2) return {data[0], units};
  const std::int64_t size = known_size(data);
  if (size >= 0 && depth > 0 && size % depth == 0) return {size / depth, units};
  // An unknown (negative) leading dimension still gives the row count when
  // the others make exactly one row.
  const std::int64_t row = known_size(Ints(data.begin() + 1, data.end()));
  if (row == depth) return {data[0], units};
  raise_value_error(loader.operator_label(op) + ": data of shape " + shape_to_string(data) +
                        " does not split into rows of the weights' " + std::to_string(depth) +
                        " values",
                    loader.operator_label(op));
}

Tensor activated(const Tensor& value, const std::string& activation) {
  if (activation == ops::kRelu) return value.clip(0.0, std::numeric_limits<double>::infinity());
  if (activation == ops::kRelu6) return value.clip(0.0, 6.0);
  if (activation == ops::kReluN1To1Activation) return value.clip(-1.0, 1.0);
  if (activation == ops::kTanh) return value.tanh();
  return value;
}

// data x weights^T + bias, over rows of the data, then the fused activation:
// the constant that replaces the node must hold what the layer would output.
Tensor fold_fully_connected(const FlatgraphLoader& loader, const tflite::Operator& op,
                            const Tensor& data, const Tensor& weights, const Tensor& bias,
                            const Ints& output_shape, const std::string& activation) {
  const Shape& w = weights.shape();
  const std::int64_t depth = w.size() == 2 ? w[kWeightsDepth] : 0;
  if (depth <= 0 || data.size() % depth != 0) {
    raise_value_error(loader.operator_label(op) + ": constant data of shape " +
                          shape_to_string(data.shape()) + " and weights of shape " +
                          shape_to_string(w) + " do not multiply",
                      loader.operator_label(op));
  }
  const std::int64_t rows = data.size() / depth;
  const std::int64_t units = w[kWeightsUnits];
  const std::vector<double> a = data.as_doubles();
  const std::vector<double> b = weights.as_doubles();
  std::vector<double> product(static_cast<std::size_t>(rows * units), 0.0);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t u = 0; u < units; ++u) {
      double sum = 0.0;
      for (std::int64_t k = 0; k < depth; ++k) sum += a[r * depth + k] * b[u * depth + k];
      product[r * units + u] = sum;
    }
  Tensor value = add(Tensor::from_vector(std::move(product), {rows, units})
                         .astype(result_type(data.dtype(), weights.dtype())),
                     bias);
  if (known_size(output_shape) == value.size()) value = value.reshape(output_shape);
  return activated(value, activation);
}

}  // namespace

void FlatgraphLoader::import_FULLY_CONNECTED(const tflite::Operator& op) {
  // Everything is read and checked before the graph changes.
  const std::int32_t output = output_tensor(op, 0);
  const std::string name = tensor_name(output);
  const std::string data = input_node(op, kFcData);
  const NodeAttributes& data_record = nxgraph.node(data);
  const std::string weights = input_node(op, kFcWeights);
  const NodeAttributes& weights_record = nxgraph.node(weights);
  const DType datatype = tensor_dtype(output);
  const Ints& data_shape = operand_shape(*this, op, data, data_record, 1, "data input");
  const Ints& weights_shape = operand_shape(*this, op, weights, weights_record, 2, "weights");
  if (weights_shape.size() != 2) {
    raise_value_error(operator_label(op) + ": its weights '" + weights + "' have shape " +
                          shape_to_string(weights_shape) + "; two dimensions are needed",
                      weights);
  }

  const auto& options = required_options<tflite::FullyConnectedOptions>(*this, op);
  // Shuffled weights are stored in blocks that no reader here undoes.
  if (options.weights_format() != tflite::FullyConnectedOptionsWeightsFormat::DEFAULT) {
    throw Error(ErrorKind::unsupported,
                operator_label(op) + ": weights stored as " +
                    tflite::EnumNameFullyConnectedOptionsWeightsFormat(options.weights_format()) +
                    " cannot be imported",
                name);
  }
  const Ints output_shape =
      fully_connected_shape(*this, op, data_shape, weights_shape, options.keep_num_dims());
  const std::optional<ReaderBias> reader = reader_bias(*this, op, kFcBias, name);
  const std::optional<std::string> model_bias =
      reader ? std::optional<std::string>(reader->name) : std::nullopt;
  const std::string activation =
      activation_name(op, static_cast<std::int32_t>(options.fused_activation_function()));

  const std::string bias = model_bias ? *model_bias : free_node_name(*this, name + kZeroBiasSuffix);
  NodeAttributes zeros;
  if (!model_bias) {
    const Shape bias_shape{output_shape.back()};
    zeros = NodeAttributes{{"op", std::string(ops::kConstant)},
                           {"datatype", datatype},
                           {"output_shape", Ints(bias_shape)},
                           {"np_tensor", Tensor::zeros(datatype, bias_shape)}};
    if (datatype == DType::int8 || datatype == DType::int32 || datatype == DType::uint8) {
      zeros.set("quant_scale", Tensor::from_vector<float>({1.0f}, {1}));
      zeros.set("zero_point", Tensor::zeros(datatype, {1}));
      zeros.set("quant_axis", std::int64_t{0});
    }
  }
  const NodeAttributes& bias_record = model_bias ? reader->record(*this) : zeros;
  refuse_shape_problem(bias_length_problem(output_shape.back(), bias_record.output_shape()),
                       operator_label(op), name);

  NodeAttributes record{{"op", std::string(ops::kLinear)},
                        {"A", NodeRef{data}},
                        {"B", NodeRef{weights}},
                        {"bias", NodeRef{bias}},
                        {"activation", activation},
                        {"datatype", datatype},
                        {"output_shape", output_shape}};
  copy_quantization(output, record);
  // Stored integer values are quantised: multiplying them as they stand
  // would mix scales and overflow, so only real-valued operands fold.
  const auto real_constant = [](const NodeAttributes& operand) {
    return operand.has("np_tensor") && is_floating(operand.tensor("np_tensor").dtype());
  };
  if (real_constant(data_record) && real_constant(weights_record) && real_constant(bias_record)) {
    record.set("np_tensor", fold_fully_connected(*this, op, data_record.tensor("np_tensor"),
                                                 weights_record.tensor("np_tensor"),
                                                 bias_record.tensor("np_tensor"), output_shape,
                                                 activation));
  }

  // The zero bias goes first, so the cleaning passes meet it before its
  // consumer.
  if (!model_bias) nxgraph.add_node(bias, zeros);
  add_reader_bias(*this, reader);
  add_node_reading(nxgraph, name, record, {data, weights, bias});
  tensor_map[output] = name;
}

}  // namespace bryndal
