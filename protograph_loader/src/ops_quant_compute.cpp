// Quantised compute layers: QLinearConv, QGemm and QLinearMatMul. Each node
// carries its output's quantisation; the quantisation of every input goes
// onto the node that produces it, and a bias gets scale = input scale x
// weight scale with zero points 0.

#include <algorithm>

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "quant_support.h"
#include "window.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kQConvX = 0;
constexpr std::size_t kQConvXScale = 1;
constexpr std::size_t kQConvXZero = 2;
constexpr std::size_t kQConvW = 3;
constexpr std::size_t kQConvWScale = 4;
constexpr std::size_t kQConvWZero = 5;
constexpr std::size_t kQConvYScale = 6;
constexpr std::size_t kQConvYZero = 7;
constexpr std::size_t kQConvBias = 8;

// QGemm and QLinearMatMul share the first six positions.
constexpr std::size_t kQMatA = 0;
constexpr std::size_t kQMatAScale = 1;
constexpr std::size_t kQMatAZero = 2;
constexpr std::size_t kQMatB = 3;
constexpr std::size_t kQMatBScale = 4;
constexpr std::size_t kQMatBZero = 5;
constexpr std::size_t kQGemmC = 6;
constexpr std::size_t kQGemmYScale = 7;
constexpr std::size_t kQGemmYZero = 8;
constexpr std::size_t kQMatMulYScale = 6;
constexpr std::size_t kQMatMulYZero = 7;

void require_one_scale(const TensorQuant& quant, const char* tensor, const std::string& where) {
  if (!quant.per_tensor()) {
    raise_value_error(where + ": " + tensor + " must have one scale, not " +
                          std::to_string(quant.scale.size()),
                      where);
  }
}

// The product's bias, quantised for this node: a copy when another node
// reads the constant already, so each reader keeps its own scales.
void attach_quantised_bias(ProtographLoader& loader, const std::string& name,
                           const std::string& bias, const TensorQuant& quant) {
  const std::string own = unshared_bias(loader, bias);
  add_operand(loader.nxgraph, name, "bias", own);
  set_quant(loader.nxgraph.node(own), quant);
}

}  // namespace

void ProtographLoader::import_QLinearConv(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& input = input_name(node, kQConvX);
  const std::string& filter = input_name(node, kQConvW);
  const Ints input_shape = operand(node, kQConvX).output_shape();
  const Ints filter_shape = operand(node, kQConvW).output_shape();
  require_two_spatial_dims(input_shape, "data input", where);
  require_two_spatial_dims(filter_shape, "filter", where);

  Window window = read_window(node, where);
  refuse_shape_problem(
      conv_channels_problem(input_shape[1], filter_shape[1], window.groups, filter_shape[0]), where,
      name);
  if (has_input(node, kQConvBias))
    refuse_shape_problem(
        bias_length_problem(filter_shape[0], operand(node, kQConvBias).output_shape()), where,
        name);
  const Ints extents = dilated_extents({filter_shape[2], filter_shape[3]}, window.dilation, where);
  apply_same_padding(window, input_shape, extents, where);
  Ints shape{input_shape[0], filter_shape[0], 0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t in = input_shape[2 + i];
    shape[2 + i] = window_output_size(in, padded_extent(in, window, i, where), extents[i],
                                      window.stride[i], false, where);
  }

  const TensorQuant x_quant = read_quant(*this, node, kQConvXScale, kQConvXZero);
  const TensorQuant w_quant = read_quant(*this, node, kQConvWScale, kQConvWZero, 0);
  const TensorQuant y_quant = read_quant(*this, node, kQConvYScale, kQConvYZero);
  require_one_scale(x_quant, "x", where);
  require_one_scale(y_quant, "y", where);
  check_input_quant(*this, where, input, x_quant);
  check_input_quant(*this, where, filter, w_quant);
  std::optional<TensorQuant> bias_q;
  if (has_input(node, kQConvBias)) {
    const NodeAttributes& bias = operand(node, kQConvBias);
    bias_q = bias_quant(x_quant.scale, w_quant.scale, bias.datatype(), 0, where);
    check_quant_fits(*bias_q, bias.output_shape(), input_name(node, kQConvBias), where);
  }

  // The output's element type is its zero point's: an unsigned input may
  // give a signed result.
  add_node_reading(nxgraph, name, {{"op", text(ops::kConv)},
                                   {"input", NodeRef{input}},
                                   {"filter", NodeRef{filter}},
                                   {"dilation", window.dilation},
                                   {"stride", window.stride},
                                   {"head", window.head},
                                   {"tail", window.tail},
                                   {"groups", window.groups},
                                   {"datatype", y_quant.zero_point.dtype()},
                                   {"format", text("nchw")},
                                   {"output_shape", shape},
                                   {"quant_scale", y_quant.scale},
                                   {"zero_point", y_quant.zero_point},
                                   {"quant_axis", std::int64_t{0}}}, {input, filter});
  if (bias_q) attach_quantised_bias(*this, name, input_name(node, kQConvBias), *bias_q);
  place_input_quant(*this, where, input, x_quant);
  place_input_quant(*this, where, filter, w_quant);
}

void ProtographLoader::import_QGemm(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& a_name = input_name(node, kQMatA);
  const std::string& b_name = input_name(node, kQMatB);
  const NodeAttributes& a = operand(node, kQMatA);
  const Ints a_shape = a.output_shape();
  const Ints b_shape = operand(node, kQMatB).output_shape();
  const bool transpose_a = int_attribute(node, "transA", 0) != 0;
  const bool transpose_b = int_attribute(node, "transB", 0) != 0;
  if (float_attribute(node, "alpha", 1.0f) != 1.0f)
    raise_value_error("Support not implemented for scaled QGemm calls", name);
  if (a_shape.size() != 2 || b_shape.size() != 2) {
    raise_value_error(where + ": QGemm operands must be two-dimensional, not " +
                          shape_to_string(a_shape) + " and " + shape_to_string(b_shape),
                      name);
  }
  refuse_shape_problem(
      dense_extents_problem(transpose_a ? a_shape[0] : a_shape[1], b_shape, transpose_b), where,
      name);
  const Ints shape{transpose_a ? a_shape[1] : a_shape[0], transpose_b ? b_shape[0] : b_shape[1]};

  const DType a_type = a.datatype();
  const TensorQuant a_quant = read_quant(*this, node, kQMatAScale, kQMatAZero, 0, a_type);
  require_one_scale(a_quant, "A", where);
  // Per-column scales of B run along its N axis: the first when B is
  // stored transposed ([N, K]), else the second ([K, N]).
  const TensorQuant b_quant = read_quant(*this, node, kQMatBScale, kQMatBZero,
                                         transpose_b ? 0 : 1,
                                         operand(node, kQMatB).datatype());
  check_input_quant(*this, where, a_name, a_quant);
  check_input_quant(*this, where, b_name, b_quant);
  // Without an output scale the product is real.
  std::optional<TensorQuant> y_quant;
  if (has_input(node, kQGemmYScale)) {
    y_quant = read_quant(*this, node, kQGemmYScale, kQGemmYZero, 0, a_type);
    require_one_scale(*y_quant, "Y", where);
  }
  const bool has_bias = has_input(node, kQGemmC);
  std::optional<TensorQuant> bias_q;
  if (has_bias) {
    const NodeAttributes& bias = operand(node, kQGemmC);
    const Ints& c_shape = bias.output_shape();
    // The layer adds C as one value per output column.
    refuse_shape_problem(bias_length_problem(shape[1], c_shape), where, name);
    const auto c_axis = static_cast<std::int64_t>(c_shape.empty() ? 0 : c_shape.size() - 1);
    bias_q = bias_quant(a_quant.scale, b_quant.scale, bias.datatype(), c_axis, where);
    check_quant_fits(*bias_q, c_shape, input_name(node, kQGemmC), where);
    // A matrix product layer has no bias input; the fully connected layers
    // do, but read A as stored.
    if (transpose_a)
      raise_value_error(where + ": QGemm with transA and a bias C is not supported", name);
  }

  // With a bias the node is the fully connected layer that carries it
  // (output-major weights for transB), as for a float Gemm; a plain matmul
  // would lose C.
  const char* op = !has_bias ? ops::kMatmul : transpose_b ? ops::kLinear : ops::kDense;
  add_node_reading(nxgraph, name,
                   {{"op", text(op)},
                    {"A", NodeRef{a_name}},
                    {"B", NodeRef{b_name}},
                    {"transposeA", transpose_a},
                    {"transposeB", transpose_b},
                    {"datatype", y_quant ? y_quant->zero_point.dtype() : DType::float32},
                    {"format", text("none")},
                    {"output_shape", shape}},
                   {a_name, b_name});
  if (bias_q) attach_quantised_bias(*this, name, input_name(node, kQGemmC), *bias_q);
  if (y_quant) set_quant(nxgraph.node(name), *y_quant);
  place_input_quant(*this, where, a_name, a_quant);
  place_input_quant(*this, where, b_name, b_quant);
}

void ProtographLoader::import_QLinearMatMul(const onnx::NodeProto& node) {
  const std::string& y_name = output_name(node);
  const std::string where = node_label(node);
  const std::string& a_name = input_name(node, kQMatA);
  const std::string& b_name = input_name(node, kQMatB);
  const NodeAttributes& a = operand(node, kQMatA);
  const Ints a_shape = a.output_shape();
  const Ints b_shape = operand(node, kQMatB).output_shape();
  const Ints full = matmul_shape(*this, a_shape, b_shape, where);

  // Leading unit dimensions of A are dropped for the product and restored
  // by the reshape under the operator's name.
  const bool reshape_a = a_shape.size() > 2 &&
                         std::all_of(a_shape.begin(), a_shape.end() - 2,
                                     [](std::int64_t extent) { return extent == 1; });
  // One reshape of A serves every product that reads A: a node under the
  // made name that is that reshape is taken over, any other name is not.
  const auto is_reshape_of_a = [&](std::string_view candidate) {
    if (!nxgraph.has_node(candidate)) return false;
    const NodeAttributes& made = nxgraph.node(candidate);
    return op_of(made) == ops::kReshape && made.optional_ref("input") == a_name;
  };
  const std::string product_a =
      reshape_a ? first_free_name(a_name + "_bd_matmul_reshape",
                                  [&](std::string_view candidate) {
                                    return import_nxgraph.has_node(candidate) ||
                                           (nxgraph.has_node(candidate) &&
                                            !is_reshape_of_a(candidate));
                                  })
                : a_name;
  const Ints product_a_shape = reshape_a ? Ints(a_shape.end() - 2, a_shape.end()) : a_shape;
  const Ints product_shape = matmul_shape(*this, product_a_shape, b_shape, where);

  // Per-row scales of A run along its second-last axis, per-column scales
  // of B along its last.
  const auto a_rank = static_cast<std::int64_t>(a_shape.size());
  const auto b_rank = static_cast<std::int64_t>(b_shape.size());
  TensorQuant a_quant = read_quant(*this, node, kQMatAScale, kQMatAZero, std::max<std::int64_t>(a_rank - 2, 0));
  if (a_quant.per_tensor()) a_quant.axis = 0;
  TensorQuant b_quant = read_quant(*this, node, kQMatBScale, kQMatBZero, b_rank - 1);
  if (b_quant.per_tensor()) b_quant.axis = 0;
  const TensorQuant y_quant = read_quant(*this, node, kQMatMulYScale, kQMatMulYZero);
  require_one_scale(y_quant, "Y", where);
  TensorQuant reshaped_a_quant = a_quant;
  if (reshape_a && !a_quant.per_tensor()) reshaped_a_quant.axis = 0;
  check_input_quant(*this, where, a_name, a_quant);
  check_input_quant(*this, where, b_name, b_quant);
  if (reshape_a && nxgraph.has_node(product_a))
    check_input_quant(*this, where, product_a, reshaped_a_quant);

  // The product and its reshape hold Y: their element type is Y's zero
  // point's, which may differ from A's.
  const DType y_type = y_quant.zero_point.dtype();
  const std::string product = free_node_name(y_name + "_bd_batch_matmul", {product_a});
  if (reshape_a) {
    add_node_reading(nxgraph, product_a, {{"op", text(ops::kReshape)},
                                          {"input", NodeRef{a_name}},
                                          {"datatype", a.datatype()},
                                          {"format", text("none")},
                                          {"output_shape", product_a_shape}}, {a_name});
  }
  add_node_reading(nxgraph, product, {{"op", text(ops::kMatmul)},
                                      {"A", NodeRef{product_a}},
                                      {"B", NodeRef{b_name}},
                                      {"transposeA", false},
                                      {"transposeB", false},
                                      {"datatype", y_type},
                                      {"format", text("none")},
                                      {"output_shape", product_shape},
                                      {"quant_scale", y_quant.scale},
                                      {"zero_point", y_quant.zero_point},
                                      {"quant_axis", std::int64_t{0}}}, {product_a, b_name});
  // A's quantisation belongs to A itself as much as to its reshape.
  place_input_quant(*this, where, a_name, a_quant);
  if (reshape_a) place_input_quant(*this, where, product_a, reshaped_a_quant);
  place_input_quant(*this, where, b_name, b_quant);
  add_node_reading(nxgraph, y_name, {{"op", text(ops::kReshape)},
                                     {"input", NodeRef{product}},
                                     {"datatype", y_type},
                                     {"format", text("none")},
                                     {"output_shape", full},
                                     {"quant_scale", y_quant.scale},
                                     {"zero_point", y_quant.zero_point},
                                     {"quant_axis", std::int64_t{0}}}, {product});
}

}  // namespace bryndal
