// Batch normalisation, the matrix products Gemm and MatMul, and Pad.

#include <algorithm>

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "loader_support.h"
#include "quant_support.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kBnInput = 0;
constexpr std::size_t kBnScale = 1;
constexpr std::size_t kBnOffset = 2;
constexpr std::size_t kBnMean = 3;
constexpr std::size_t kBnVariance = 4;

constexpr std::size_t kMatrixA = 0;
constexpr std::size_t kMatrixB = 1;
constexpr std::size_t kGemmBias = 2;

constexpr std::size_t kPadInput = 0;
constexpr std::size_t kPadPads = 1;
constexpr std::size_t kPadValue = 2;
constexpr std::size_t kPadAxes = 3;

}  // namespace

namespace protograph {

Ints matmul_shape(const ProtographLoader& loader, Ints a, Ints b, const std::string& where) {
  if (a.empty() || b.empty())
    raise_value_error(where + ": MatMul operands need at least one dimension", where);
  const bool row = a.size() == 1;
  const bool column = b.size() == 1;
  const Ints given_a = a;
  const Ints given_b = b;
  if (row) a.insert(a.begin(), 1);
  if (column) b.push_back(1);
  Ints batch;
  try {
    batch = loader.calc_binary_shape(Ints(a.begin(), a.end() - 2), Ints(b.begin(), b.end() - 2));
  } catch (const Error& error) {
    raise_value_error(where + ": " + error.message(), where);
  }
  refuse_shape_problem(matmul_extents_problem(given_a, given_b), where, where);
  // An open inner extent is a batch the file fills with 1: against a known
  // inner extent other than 1 the product cannot be made.
  const std::int64_t inner_a = a.back();
  const std::int64_t inner_b = b[b.size() - 2];
  if ((inner_a < 0) != (inner_b < 0) && std::max(inner_a, inner_b) != 1) {
    raise_value_error(where + ": the inner extents of " + shape_to_string(given_a) + " and " +
                          shape_to_string(given_b) + " differ (" +
                          (inner_a < 0 ? std::string("an open batch, 1 in the file,")
                                       : std::to_string(inner_a)) +
                          " against " +
                          (inner_b < 0 ? std::string("an open batch, 1 in the file")
                                       : std::to_string(inner_b)) +
                          "), so the product cannot be made",
                      where);
  }
  Ints shape = batch;
  if (!row) shape.push_back(a[a.size() - 2]);
  if (!column) shape.push_back(b.back());
  return shape;
}

// The dense and linear layers add one bias value per output column to
// every row. Gemm's C broadcasts to [M, N]: [N] and [1, N] are that row
// already (nothing returned, the bias is used as it is); a constant C that
// is the same in every row (a scalar, one value, [M, N] of equal rows)
// becomes a constant of exactly N values, returned for the caller to add;
// anything else is refused.
std::optional<NodeAttributes> gemm_bias_row(const ProtographLoader& loader,
                                            const onnx::NodeProto& node, const Ints& shape,
                                            const std::string& where) {
  const NodeAttributes& bias = loader.operand(node, kGemmBias);
  const Ints bias_shape = bias.output_shape();
  const std::int64_t n = shape[1];
  if (bias_shape == Ints{n} || bias_shape == Ints{1, n}) return std::nullopt;
  const std::string& bias_name = loader.input_name(node, kGemmBias);
  const std::string& name = loader.output_name(node);
  const Value* held = bias.find("np_tensor");
  if (!held || n <= 0) {
    raise_value_error(where + ": the bias '" + bias_name + "' of shape " +
                          shape_to_string(bias_shape) +
                          " is not a constant, and the layer adds a bias of " +
                          std::to_string(n) + " values to every row",
                      name);
  }
  const Tensor& value = std::get<Tensor>(*held);
  const std::int64_t rows =
      shape[0] > 0 ? shape[0] : (value.rank() == 2 ? value.shape()[0] : 1);
  // The row count is A's declared one: the bias made from it, and the copy
  // of its first row it is compared with, are bounded before they are
  // allocated.
  checked_allocations({Shape{rows, n}, Shape{rows, n}}, value.dtype(), where, name);
  Tensor full;
  try {
    full = value.broadcast_to(Shape{rows, n});
  } catch (const Error&) {
    raise_value_error(where + ": the bias '" + bias_name + "' of shape " +
                          shape_to_string(bias_shape) + " does not broadcast to the output [" +
                          std::to_string(rows) + ", " + std::to_string(n) + "]",
                      name);
  }
  const Tensor row = full.slice({SliceSpec{0, 1, 1}});
  if (!row.broadcast_to(Shape{rows, n}).equal(full)) {
    raise_value_error(where + ": the bias '" + bias_name + "' of shape " +
                          shape_to_string(bias_shape) +
                          " differs between rows, and the layer adds the same bias to every row",
                      name);
  }
  return NodeAttributes{{"op", text(ops::kConstant)},
                        {"datatype", bias.datatype()},
                        {"format", text("none")},
                        {"output_shape", Ints{n}},
                        {"np_tensor", row.reshape(Shape{n})}};
}

}  // namespace protograph

namespace {

// A constant's value times `factor`, in its own element type.
Tensor scaled_constant(const Tensor& value, float factor) {
  const Tensor by = Tensor::from_vector(std::vector<float>{factor}, Shape{}).astype(value.dtype());
  return multiply(value, by).astype(value.dtype());
}

// The record of a constant that holds what `record` holds.
NodeAttributes constant_like(const NodeAttributes& record) {
  return {{"op", text(ops::kConstant)},
          {"datatype", record.datatype()},
          {"format", text("none")},
          {"output_shape", record.output_shape()},
          {"np_tensor", record.tensor("np_tensor")}};
}

}  // namespace

void ProtographLoader::import_BatchNormalization(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const NodeAttributes& x = operand(node, kBnInput);
  for (const std::size_t position : {kBnScale, kBnOffset, kBnMean, kBnVariance}) operand(node, position);
  // In training mode the output uses the batch's own statistics, not the
  // stored ones the layer is written with.
  if (int_attribute(node, "training_mode", 0) != 0)
    raise_value_error(where + ": training_mode batch normalisation is not supported", name);
  const Ints x_shape = x.output_shape();
  if (x_shape.size() < 2) {
    raise_value_error(where + ": the input has shape " + shape_to_string(x_shape) +
                          "; batch normalisation needs a channel axis (N, C, ...)",
                      name);
  }
  // The parameters hold one value per channel, axis 1 of the input. The
  // normalisation becomes a multiplication and an addition that broadcast
  // them against the last axis, which is the channel axis for [N, C] and
  // for four dimensions once they are NHWC. Any other rank gets parameters
  // of their own shaped [C, 1, ...], which broadcast on axis 1.
  std::vector<std::string> parameters;
  for (const std::size_t position : {kBnScale, kBnOffset, kBnMean, kBnVariance})
    parameters.push_back(input_name(node, position));
  const char* keys[] = {"scale", "offset", "mean", "variance"};
  // Statistics per element (the `spatial` 0 form) or of another length
  // would broadcast against other axes than the channels.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Value* held = nxgraph.node(parameters[i]).find("np_tensor");
    if (!held) continue;
    const Tensor& value = std::get<Tensor>(*held);
    // An open channel extent is fixed to 1 with the batch, and parameters
    // of more values would then broadcast the channels out.
    if (x_shape[1] < 0 && value.size() > 1)
      raise_value_error(where + ": the " + keys[i] + " '" + parameters[i] + "' has shape " +
                            shape_to_string(value.shape()) + ", but the input " +
                            shape_to_string(x_shape) + " leaves its channel count open",
                        name);
    if (x_shape[1] <= 0) continue;
    if (value.size() != x_shape[1] || value.rank() > 1) {
      raise_value_error(where + ": the " + keys[i] + " '" + parameters[i] + "' has shape " +
                            shape_to_string(value.shape()) + ", not one value for each of the " +
                            std::to_string(x_shape[1]) + " channels",
                        name);
    }
  }
  std::vector<std::pair<std::string, NodeAttributes>> shaped;
  std::vector<std::string> planned;
  if (x_shape.size() != 2 && x_shape.size() != 4) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const NodeAttributes& parameter = nxgraph.node(parameters[i]);
      const Value* held = parameter.find("np_tensor");
      if (!held) {
        raise_value_error(where + ": the " + keys[i] + " '" + parameters[i] +
                              "' is not a constant, and an input of " +
                              std::to_string(x_shape.size()) +
                              " dimensions needs its parameters shaped to the channel axis",
                          name);
      }
      const Tensor& value = std::get<Tensor>(*held);
      Shape on_channels(x_shape.size() - 1, 1);
      on_channels[0] = value.size();
      const std::string shaped_name = free_node_name(name + "_bn_" + keys[i] + "_bd", planned);
      planned.push_back(shaped_name);
      shaped.emplace_back(shaped_name,
                          NodeAttributes{{"op", text(ops::kConstant)},
                                         {"datatype", parameter.datatype()},
                                         {"format", text("none")},
                                         {"output_shape", Ints(on_channels)},
                                         {"np_tensor", value.reshape(on_channels)}});
      parameters[i] = shaped_name;
    }
  }
  const float epsilon = float_attribute(node, "epsilon", 1e-05f);
  const std::string epsilon_name = free_node_name(name + "_bn_epsilon_bd", planned);
  NodeAttributes record{{"op", text(ops::kBatchNormalization)},
                        {"input", NodeRef{input_name(node, kBnInput)}},
                        {"scale", NodeRef{parameters[0]}},
                        {"offset", NodeRef{parameters[1]}},
                        {"mean", NodeRef{parameters[2]}},
                        {"variance", NodeRef{parameters[3]}},
                        {"epsilon", NodeRef{epsilon_name}},
                        {"datatype", x.datatype()},
                        {"format", protograph::channels_first_reading(x)},
                        {"output_shape", x_shape}};
  for (auto& [shaped_name, constant] : shaped) nxgraph.add_node(shaped_name, std::move(constant));
  nxgraph.add_node(epsilon_name,
                   {{"op", text(ops::kConstant)},
                    {"datatype", DType::float32},
                    {"format", text("none")},
                    {"output_shape", Ints{1}},
                    {"np_tensor", Tensor::from_vector(std::vector<float>{epsilon}, Shape{1})}});
  std::vector<std::string> operands{input_name(node, kBnInput)};
  operands.insert(operands.end(), parameters.begin(), parameters.end());
  operands.push_back(epsilon_name);
  add_node_reading(nxgraph, name, record, operands);
}

void ProtographLoader::import_Gemm(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& a_name = input_name(node, kMatrixA);
  const std::string& b_name = input_name(node, kMatrixB);
  const Ints a = operand(node, kMatrixA).output_shape();
  const Ints b = operand(node, kMatrixB).output_shape();
  const DType datatype = operand(node, kMatrixA).datatype();
  const bool transpose_a = int_attribute(node, "transA", 0) != 0;
  const bool transpose_b = int_attribute(node, "transB", 0) != 0;
  bool has_bias = has_input(node, kGemmBias);
  if (has_bias) operand(node, kGemmBias);
  // The dense and linear layers compute A x B + bias with A as stored: a
  // transposed A would be silently lost, and alpha and beta go into B and C
  // as constants scaled here.
  const float alpha = float_attribute(node, "alpha", 1.0f);
  const float beta = has_bias ? float_attribute(node, "beta", 1.0f) : 1.0f;
  const auto refuse_scale = [&](const char* what, float value, const char* matrix,
                                const std::string& operand_name) {
    if (value == 1.0f) return;
    const NodeAttributes& scaled = nxgraph.node(operand_name);
    const Value* held = scaled.find("np_tensor");
    if (held && is_floating(std::get<Tensor>(*held).dtype()) && !scaled.has("quant_scale"))
      return;
    raise_value_error(where + ": Gemm with " + what + " other than 1 needs a constant float " +
                          matrix + " to scale, and '" + operand_name + "' is not one",
                      name);
  };
  // A bias that beta removes is left out: its values and their layout
  // across rows, whatever they are, take no part.
  if (has_bias && beta == 0.0f) has_bias = false;
  refuse_scale("alpha", alpha, "B", b_name);
  if (has_bias) refuse_scale("beta", beta, "C", input_name(node, kGemmBias));
  if (transpose_a) raise_value_error(where + ": Gemm with transA is not supported", name);
  if (a.size() != 2 || b.size() != 2) {
    raise_value_error(where + ": Gemm operands must be two-dimensional, not " +
                          shape_to_string(a) + " and " + shape_to_string(b),
                      name);
  }
  refuse_shape_problem(dense_extents_problem(a[1], b, transpose_b), where, name);
  const Ints shape{a[0], transpose_b ? b[0] : b[1]};
  std::optional<NodeAttributes> row_bias =
      has_bias ? gemm_bias_row(*this, node, shape, where) : std::nullopt;
  // Scaled copies, under names of their own: other nodes may read the
  // constants as they are.
  std::vector<std::string> planned;
  std::string weights = b_name;
  if (alpha != 1.0f) {
    NodeAttributes scaled = nxgraph.node(b_name);
    scaled.set("np_tensor", scaled_constant(scaled.tensor("np_tensor"), alpha));
    weights = free_node_name(name + "_alpha_B_bd");
    planned.push_back(weights);
    nxgraph.add_node(weights, constant_like(scaled));
  }
  if (has_bias && beta != 1.0f) {
    if (!row_bias) row_bias = constant_like(nxgraph.node(input_name(node, kGemmBias)));
    row_bias->set("np_tensor", scaled_constant(row_bias->tensor("np_tensor"), beta));
  }
  add_node_reading(nxgraph, name, {{"op", text(transpose_b ? ops::kLinear : ops::kDense)},
                                   {"A", NodeRef{a_name}},
                                   {"B", NodeRef{weights}},
                                   {"transposeA", false},
                                   {"transposeB", transpose_b},
                                   {"datatype", datatype},
                                   {"format", text("none")},
                                   {"output_shape", shape}}, {a_name, weights});
  if (row_bias) {
    const std::string bias = free_node_name(name + "_bias_bd", planned);
    nxgraph.add_node(bias, *row_bias);
    add_operand(nxgraph, name, "bias", bias);
  } else if (has_bias) {
    add_operand(nxgraph, name, "bias", input_name(node, kGemmBias));
  }
}

void ProtographLoader::import_MatMul(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string& a_name = input_name(node, kMatrixA);
  const std::string& b_name = input_name(node, kMatrixB);
  const Ints a = operand(node, kMatrixA).output_shape();
  const Ints b = operand(node, kMatrixB).output_shape();
  const DType datatype = operand(node, kMatrixA).datatype();
  const Ints shape = matmul_shape(*this, a, b, node_label(node));
  add_node_reading(nxgraph, name, {{"op", text(ops::kMatmul)},
                                   {"A", NodeRef{a_name}},
                                   {"B", NodeRef{b_name}},
                                   {"transposeA", false},
                                   {"transposeB", false},
                                   {"datatype", datatype},
                                   {"format", text("none")},
                                   {"output_shape", shape}}, {a_name, b_name});
}

void ProtographLoader::import_Pad(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& input = input_name(node, kPadInput);
  const NodeAttributes& producer = operand(node, kPadInput);
  const Ints input_shape = producer.output_shape();
  const auto rank = static_cast<std::int64_t>(input_shape.size());

  std::optional<Ints> pads;
  if (has_input(node, kPadPads)) {
    const NodeAttributes& source = operand(node, kPadPads);
    if (const Value* held = source.find("np_tensor"))
      pads = integer_values(std::get<Tensor>(*held), where + " pads");
  }
  Value value = std::int64_t{0};
  if (const auto* attribute = find_attribute(node, "value")) value = static_cast<double>(attribute->f());
  if (has_input(node, kPadValue)) {
    const NodeAttributes& source = operand(node, kPadValue);
    if (const Value* held = source.find("np_tensor")) {
      const Tensor& fill = std::get<Tensor>(*held);
      if (fill.size() < 1) raise_value_error(where + ": the pad value is empty", name);
      if (is_floating(fill.dtype())) value = fill.item_double(0);
      else value = fill.as_int64s()[0];
    } else {
      print_warning("Unable to determine pad value. Defaulting to 0.");
    }
  }
  const std::string mode = string_attribute(node, "mode", "constant");
  if (auto attribute = ints_attribute(node, "pads")) pads = std::move(*attribute);
  if (mode != "constant") raise_value_error(where + ": Unable to support pad type " + mode + ".", name);
  if (!pads && node.input_size() == 1) pads = Ints(static_cast<std::size_t>(2 * rank), 0);
  if (!pads && has_input(node, kPadPads)) {
    raise_value_error("Cannot get pad shapes for node " + name + ": its pads '" +
                          input_name(node, kPadPads) +
                          "' are computed at run time; they must be known at import",
                      name);
  }
  if (!pads) raise_value_error("Cannot get pad shapes for node " + name + ".", name);

  // The pads cover every dimension, or only those the axes input lists.
  Ints axes;
  if (has_input(node, kPadAxes)) {
    const Value* held = operand(node, kPadAxes).find("np_tensor");
    if (!held) raise_value_error(where + ": the axes input holds no constant", name);
    for (const std::int64_t axis : integer_values(std::get<Tensor>(*held), where + " axes"))
      axes.push_back(normalise_axis(axis, rank, where));
  } else {
    for (std::int64_t axis = 0; axis < rank; ++axis) axes.push_back(axis);
    // A shorter list leaves the later dimensions unpadded.
    if (pads->size() < 2 * axes.size()) {
      const std::size_t begins = std::min(pads->size(), axes.size());
      Ints padded(2 * axes.size(), 0);
      for (std::size_t i = 0; i < pads->size(); ++i)
        padded[i < begins ? i : i - begins + axes.size()] = (*pads)[i];
      pads = padded;
    }
  }
  if (pads->size() != 2 * axes.size()) {
    raise_value_error(where + ": " + std::to_string(pads->size()) + " pads do not fit " +
                          std::to_string(axes.size()) + " padded dimensions",
                      name);
  }
  // Pads beyond any tensor's extent would overflow the sums below.
  for (const std::int64_t pad : *pads) {
    if (pad > kMaxDeclaredElements || pad < -kMaxDeclaredElements)
      raise_value_error(where + ": the pad " + std::to_string(pad) + " is beyond any extent", name);
  }
  Ints head(input_shape.size(), 0);
  Ints tail(input_shape.size(), 0);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    head[axes[i]] = (*pads)[i];
    tail[axes[i]] = (*pads)[i + axes.size()];
  }
  Ints shape = input_shape;
  const auto open_extents = std::count_if(shape.begin(), shape.end(),
                                          [](std::int64_t extent) { return extent < 0; });
  for (std::size_t i = 0; i < shape.size(); ++i) {
    std::int64_t extent = shape[i];
    if (extent < 0) {
      if (head[i] == 0 && tail[i] == 0) continue;
      // The batch fills an open extent when the import ends. Padded, the
      // extent is the batch plus its pads here, where it is the shape's only
      // open one; with another, the batch would fill this one in the input
      // and the other in the output, and the layer's lists and output would
      // disagree.
      if (open_extents != 1) {
        raise_value_error(where + ": it pads axis " + std::to_string(i) +
                              ", whose extent is not known at import",
                          name);
      }
      extent = batch;
    }
    const SizeSite site{where, name};
    shape[i] = checked_sum(checked_sum(extent, head[i], "the padded extent", site), tail[i],
                           "the padded extent", site);
    if (shape[i] <= 0) {
      raise_value_error(where + ": the pads crop axis " + std::to_string(i) + " (of extent " +
                            std::to_string(extent) + ", pads " + std::to_string(head[i]) +
                            " and " + std::to_string(tail[i]) + ") to an extent of " +
                            std::to_string(shape[i]),
                        name);
    }
  }
  add_node_reading(nxgraph, name, {{"op", text(ops::kPad)},
                                   {"input", NodeRef{input}},
                                   {"head", head},
                                   {"tail", tail},
                                   {"value", value},
                                   {"datatype", producer.datatype()},
                                   {"format", producer.at("format")},
                                   {"output_shape", shape}}, {input});
  // A pad of quantised integers keeps their bytes and fills with a stored
  // value: it holds their quantisation (one scale; per-channel scales would
  // not cover padded channels).
  if (const auto quant = protograph::integer_quant(producer); quant && quant->per_tensor())
    protograph::set_quant(nxgraph.node(name), *quant);
}

}  // namespace bryndal
