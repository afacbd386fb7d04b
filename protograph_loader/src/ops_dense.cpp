// Batch normalisation, the matrix products Gemm and MatMul, and Pad.

#include "loader_support.h"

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
  if (row) a.insert(a.begin(), 1);
  if (column) b.push_back(1);
  Ints batch;
  try {
    batch = loader.calc_binary_shape(Ints(a.begin(), a.end() - 2), Ints(b.begin(), b.end() - 2));
  } catch (const Error& error) {
    raise_value_error(where + ": " + error.what(), where);
  }
  Ints shape = batch;
  if (!row) shape.push_back(a[a.size() - 2]);
  if (!column) shape.push_back(b.back());
  return shape;
}

}  // namespace protograph

void ProtographLoader::import_BatchNormalization(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const NodeAttributes& x = operand(node, kBnInput);
  for (const std::size_t position : {kBnScale, kBnOffset, kBnMean, kBnVariance}) operand(node, position);
  // In training mode the output uses the batch's own statistics, not the
  // stored ones the layer is written with.
  if (int_attribute(node, "training_mode", 0) != 0)
    raise_value_error(where + ": training_mode batch normalisation is not supported", name);
  const float epsilon = float_attribute(node, "epsilon", 1e-05f);
  const std::string epsilon_name = name + "_bn_epsilon_bd";
  NodeAttributes record{{"op", text("batch_normalization")},
                        {"input", NodeRef{input_name(node, kBnInput)}},
                        {"scale", NodeRef{input_name(node, kBnScale)}},
                        {"offset", NodeRef{input_name(node, kBnOffset)}},
                        {"mean", NodeRef{input_name(node, kBnMean)}},
                        {"variance", NodeRef{input_name(node, kBnVariance)}},
                        {"epsilon", NodeRef{epsilon_name}},
                        {"datatype", x.datatype()},
                        {"format", x.at("format")},
                        {"output_shape", x.output_shape()}};
  nxgraph.add_node(epsilon_name,
                   {{"op", text("constant")},
                    {"datatype", DType::float32},
                    {"format", text("none")},
                    {"output_shape", Ints{1}},
                    {"np_tensor", Tensor::from_vector(std::vector<float>{epsilon}, Shape{1})}});
  nxgraph.add_node(name, record);
  for (const std::size_t position : {kBnInput, kBnScale, kBnOffset, kBnMean, kBnVariance})
    nxgraph.add_edge(input_name(node, position), name);
  nxgraph.add_edge(epsilon_name, name);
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
  const bool has_bias = has_input(node, kGemmBias);
  if (has_bias) operand(node, kGemmBias);
  // The dense and linear layers compute A x B + bias with A as stored: a
  // scale or a transposed A would be silently lost.
  if (float_attribute(node, "alpha", 1.0f) != 1.0f)
    raise_value_error(where + ": Gemm with alpha other than 1 is not supported", name);
  if (has_bias && float_attribute(node, "beta", 1.0f) != 1.0f)
    raise_value_error(where + ": Gemm with beta other than 1 is not supported", name);
  if (transpose_a) raise_value_error(where + ": Gemm with transA is not supported", name);
  if (a.size() != 2 || b.size() != 2) {
    raise_value_error(where + ": Gemm operands must be two-dimensional, not " +
                          shape_to_string(a) + " and " + shape_to_string(b),
                      name);
  }
  const Ints shape{a[0], transpose_b ? b[0] : b[1]};
  nxgraph.add_node(name, {{"op", text(transpose_b ? "linear" : "dense")},
                          {"A", NodeRef{a_name}},
                          {"B", NodeRef{b_name}},
                          {"transposeA", false},
                          {"transposeB", transpose_b},
                          {"datatype", datatype},
                          {"format", text("none")},
                          {"output_shape", shape}});
  nxgraph.add_edge(a_name, name);
  nxgraph.add_edge(b_name, name);
  if (has_bias) {
    nxgraph.node(name).set("bias", NodeRef{input_name(node, kGemmBias)});
    nxgraph.add_edge(input_name(node, kGemmBias), name);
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
  nxgraph.add_node(name, {{"op", text("matmul")},
                          {"A", NodeRef{a_name}},
                          {"B", NodeRef{b_name}},
                          {"transposeA", false},
                          {"transposeB", false},
                          {"datatype", datatype},
                          {"format", text("none")},
                          {"output_shape", shape}});
  nxgraph.add_edge(a_name, name);
  nxgraph.add_edge(b_name, name);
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
      print_line("WARNING: Unable to determine pad value. Defaulting to 0.");
    }
  }
  const std::string mode = string_attribute(node, "mode", "constant");
  if (auto attribute = ints_attribute(node, "pads")) pads = std::move(*attribute);
  if (mode != "constant") raise_value_error("Unable to support pad type " + mode + ".", name);
  if (!pads && node.input_size() == 1) pads = Ints(static_cast<std::size_t>(2 * rank), 0);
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
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) continue;
    shape[i] += head[i] + tail[i];
    if (shape[i] < 0) raise_value_error(where + ": the pads crop away a whole dimension", name);
  }
  nxgraph.add_node(name, {{"op", text("pad")},
                          {"input", NodeRef{input}},
                          {"head", head},
                          {"tail", tail},
                          {"value", value},
                          {"datatype", producer.datatype()},
                          {"format", producer.at("format")},
                          {"output_shape", shape}});
  nxgraph.add_edge(input, name);
}

}  // namespace bryndal
