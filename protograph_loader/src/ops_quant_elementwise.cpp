// Quantised element-wise, pooling and joining operators: QLinearAdd,
// QLinearMul, QLinearLeakyRelu, QLinearSigmoid, QLinearAveragePool,
// QLinearGlobalAveragePool and QLinearConcat. Each makes the node of its
// float counterpart with its output's quantisation, and places each input's
// quantisation on the input's producer.

#include <algorithm>
#include <functional>

#include "bryndal/operation_names.h"
#include "quant_support.h"
#include "window.h"

namespace bryndal {
namespace {

using namespace protograph;

// Binary operators: A, A_scale, A_zero_point, B, B_scale, B_zero_point,
// C_scale, C_zero_point.
constexpr std::size_t kQBinA = 0;
constexpr std::size_t kQBinAScale = 1;
constexpr std::size_t kQBinAZero = 2;
constexpr std::size_t kQBinB = 3;
constexpr std::size_t kQBinBScale = 4;
constexpr std::size_t kQBinBZero = 5;
constexpr std::size_t kQBinCScale = 6;
constexpr std::size_t kQBinCZero = 7;
// One-input operators, pools included: X, X_scale, X_zero_point, Y_scale,
// Y_zero_point.
constexpr std::size_t kQUnX = 0;
constexpr std::size_t kQUnXScale = 1;
constexpr std::size_t kQUnXZero = 2;
constexpr std::size_t kQUnYScale = 3;
constexpr std::size_t kQUnYZero = 4;
// QLinearConcat: Y_scale, Y_zero_point, then one (tensor, scale, zero point)
// triple per joined tensor.
constexpr std::size_t kQCatYScale = 0;
constexpr std::size_t kQCatYZero = 1;
constexpr std::size_t kQCatFirstValue = 2;
constexpr std::size_t kQCatTriple = 3;

// The zero points of these operators are optional; an omitted one is 0 in
// the data's element type.
TensorQuant data_quant(const ProtographLoader& loader, const onnx::NodeProto& node,
                       std::size_t data, std::size_t scale, std::size_t zero) {
  return read_quant(loader, node, scale, zero, 0, loader.operand(node, data).datatype());
}

// A binary node, `mul` picking its layout tag from the first tagged operand
// and `add` from the operand whose shape the result has.
void import_quantised_binary(ProtographLoader& loader, const onnx::NodeProto& node,
                             const char* op) {
  const std::string& name = loader.output_name(node);
  const std::string where = loader.node_label(node);
  const std::string& x_name = loader.input_name(node, kQBinA);
  const std::string& y_name = loader.input_name(node, kQBinB);
  const NodeAttributes& x = loader.operand(node, kQBinA);
  const NodeAttributes& y = loader.operand(node, kQBinB);
  Ints shape;
  try {
    shape = loader.calc_binary_shape(full_shape(x), full_shape(y));
  } catch (const Error& error) {
    raise_value_error(where + ": " + error.message(), name);
  }
  const DType datatype = op_of(x) == ops::kConstant ? y.datatype() : x.datatype();
  Value format;
  if (std::string_view(op) == ops::kMul)
    format = x.text("format") != "none" ? x.at("format") : y.at("format");
  else
    format = x.output_shape() == shape ? x.at("format") : y.at("format");

  const TensorQuant x_quant = data_quant(loader, node, kQBinA, kQBinAScale, kQBinAZero);
  const TensorQuant y_quant = data_quant(loader, node, kQBinB, kQBinBScale, kQBinBZero);
  const TensorQuant out_quant = read_quant(loader, node, kQBinCScale, kQBinCZero, 0, datatype);
  check_input_quant(loader, where, x_name, x_quant);
  check_input_quant(loader, where, y_name, y_quant);

  add_node_reading(loader.nxgraph, name, {{"op", text(op)},
                                          {"x", NodeRef{x_name}},
                                          {"y", NodeRef{y_name}},
                                          {"datatype", datatype},
                                          {"format", format},
                                          {"output_shape", shape},
                                          {"quant_scale", out_quant.scale},
                                          {"zero_point", out_quant.zero_point},
                                          {"quant_axis", std::int64_t{0}}}, {x_name, y_name});
  loader.apply_rank_limit(name);
  place_input_quant(loader, where, x_name, x_quant);
  place_input_quant(loader, where, y_name, y_quant);
}

// The output and input quantisation of a one-input operator, checked
// before the graph changes.
struct UnaryQuant {
  TensorQuant input;
  TensorQuant output;
};

UnaryQuant read_unary_quant(const ProtographLoader& loader, const onnx::NodeProto& node) {
  const std::string where = loader.node_label(node);
  const DType type = loader.operand(node, kQUnX).datatype();
  UnaryQuant q{data_quant(loader, node, kQUnX, kQUnXScale, kQUnXZero),
               read_quant(loader, node, kQUnYScale, kQUnYZero, 0, type)};
  check_input_quant(loader, where, loader.input_name(node, kQUnX), q.input);
  return q;
}

void finish_unary(ProtographLoader& loader, const onnx::NodeProto& node, const UnaryQuant& q) {
  set_quant(loader.nxgraph.node(loader.output_name(node)), q.output);
  place_input_quant(loader, loader.node_label(node), loader.input_name(node, kQUnX), q.input);
}

}  // namespace

void ProtographLoader::import_QLinearAdd(const onnx::NodeProto& node) {
  import_quantised_binary(*this, node, ops::kAdd);
}

void ProtographLoader::import_QLinearMul(const onnx::NodeProto& node) {
  import_quantised_binary(*this, node, ops::kMul);
}

void ProtographLoader::import_QLinearLeakyRelu(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kQUnX);
  const NodeAttributes& x = operand(node, kQUnX);
  const UnaryQuant q = read_unary_quant(*this, node);
  // The slope is the attribute's stored 32-bit value.
  const double alpha = float_attribute(node, "alpha", 0.01f);
  add_node_reading(nxgraph, name, {{"op", text(ops::kLeakyRelu)},
                                   {"x", NodeRef{x_name}},
                                   {"alpha", alpha},
                                   {"datatype", x.datatype()},
                                   {"format", x.at("format")},
                                   {"output_shape", x.output_shape()}}, {x_name});
  finish_unary(*this, node, q);
}

void ProtographLoader::import_QLinearSigmoid(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kQUnX);
  const NodeAttributes& x = operand(node, kQUnX);
  const UnaryQuant q = read_unary_quant(*this, node);
  add_node_reading(nxgraph, name, {{"op", text(ops::kSigmoid)},
                                   {"x", NodeRef{x_name}},
                                   {"datatype", x.datatype()},
                                   {"format", x.at("format")},
                                   {"output_shape", full_shape(x)}}, {x_name});
  apply_rank_limit(name);
  finish_unary(*this, node, q);
}

void ProtographLoader::import_QLinearAveragePool(const onnx::NodeProto& node) {
  const std::string where = node_label(node);
  const UnaryQuant q = read_unary_quant(*this, node);
  // Height and width are read at entries 2 and 3: a channels-last window
  // would pool over the wrong dimensions.
  if (int_attribute(node, "channels_last", 0) != 0)
    raise_value_error(where + ": channels_last average pooling is not supported",
                      output_name(node));
  // The float pool's rules: SAME padding, ceil_mode as extra end padding,
  // and padded cells counted in the average as a pad at the input's zero
  // point, the stored value of a real 0.
  const Ints zeros = q.input.zero_point.as_int64s();
  const Value zero = zeros.empty() ? 0 : zeros.front();
  if (const auto pad = import_window_pool(*this, node, ops::kAvgPool, true, zero)) {
    if (std::adjacent_find(zeros.begin(), zeros.end(), std::not_equal_to<>()) != zeros.end())
      raise_value_error(where + ": counted padding needs one zero point for every channel",
                        output_name(node));
    set_quant(nxgraph.node(*pad), q.input);
  }
  finish_unary(*this, node, q);
}

void ProtographLoader::import_QLinearGlobalAveragePool(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& x_name = input_name(node, kQUnX);
  const NodeAttributes& x = operand(node, kQUnX);
  const Ints input_shape = x.output_shape();
  require_two_spatial_dims(input_shape, "data input", where);
  const UnaryQuant q = read_unary_quant(*this, node);
  const bool channels_last = int_attribute(node, "channels_last", 0) != 0;
  Ints shape = input_shape;
  Ints size;
  Value format = x.at("format");
  if (channels_last) {
    // [N, H, W, C] as stored: already the runtime's layout.
    size = {input_shape[1], input_shape[2]};
    shape[1] = 1;
    shape[2] = 1;
    format = text("nhwc");
  } else {
    size = {input_shape[2], input_shape[3]};
    shape[2] = 1;
    shape[3] = 1;
  }
  const Window window;
  add_node_reading(nxgraph, name, {{"op", text(ops::kAvgPool)},
                                   {"input", NodeRef{x_name}},
                                   {"size", size},
                                   {"stride", window.stride},
                                   {"head", window.head},
                                   {"tail", window.tail},
                                   {"datatype", x.datatype()},
                                   {"format", format},
                                   {"output_shape", shape}}, {x_name});
  finish_unary(*this, node, q);
}

void ProtographLoader::import_QLinearConcat(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const auto inputs = static_cast<std::size_t>(node.input_size());
  if (inputs < kQCatFirstValue + kQCatTriple || (inputs - kQCatFirstValue) % kQCatTriple != 0) {
    raise_value_error(where + ": QLinearConcat needs Y_scale, Y_zero_point and one (tensor, "
                              "scale, zero point) triple per joined tensor, not " +
                          std::to_string(inputs) + " inputs",
                      name);
  }
  // The joined tensors, as a plain Concat reads them.
  onnx::NodeProto plain = node;
  plain.clear_input();
  std::vector<std::pair<std::string, TensorQuant>> placed;
  const DType datatype = operand(node, kQCatFirstValue).datatype();
  for (std::size_t i = kQCatFirstValue; i < inputs; i += kQCatTriple) {
    const std::string& value = input_name(node, i);
    const DType type = operand(node, i).datatype();
    if (type != datatype) {
      raise_value_error(where + ": joins " + std::string(dtype_name(datatype)) + " and " +
                            std::string(dtype_name(type)) + " tensors ('" + value + "')",
                        name);
    }
    TensorQuant quant = read_quant(*this, node, i + 1, i + 2, 0, type);
    check_input_quant(*this, where, value, quant);
    // The same tensor twice must be read the same way both times.
    for (const auto& [earlier, earlier_quant] : placed) {
      if (earlier == value &&
          (earlier_quant.scale.as_doubles() != quant.scale.as_doubles() ||
           earlier_quant.zero_point.as_int64s() != quant.zero_point.as_int64s()))
        raise_value_error(where + ": reads '" + value + "' with two quantisations", value);
    }
    placed.emplace_back(value, std::move(quant));
    plain.add_input(value);
  }
  const TensorQuant out_quant = read_quant(*this, node, kQCatYScale, kQCatYZero, 0, datatype);
  import_Concat(plain);
  set_quant(nxgraph.node(name), out_quant);
  for (const auto& [value, quant] : placed) place_input_quant(*this, where, value, quant);
}

}  // namespace bryndal
