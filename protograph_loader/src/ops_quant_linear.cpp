// QuantizeLinear and DequantizeLinear: a `quant` node that holds its own
// output's quantisation, and a float32 `dequant` node that holds the
// quantisation its input is read with.

#include <algorithm>

#include "bryndal/operation_names.h"
#include "quant_support.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kQdqInput = 0;
constexpr std::size_t kQdqScale = 1;
constexpr std::size_t kQdqZeroPoint = 2;
constexpr std::int64_t kQdqDefaultAxis = 1;

// What both operators read, before the graph changes.
struct QdqOperands {
  std::string name;
  std::string x;
  Ints shape;
  Value format;
  TensorQuant quant;
};

// The quantisation axis, counted against the shape the node ends with: the
// four-dimension limit drops a leading 1, and the axis moves with it. With
// one scale the axis is only a label, so one outside the shape is left at
// 0 rather than refused (ONNX ignores it then).
std::int64_t qdq_axis(std::int64_t axis, const TensorQuant& quant, const Ints& shape,
                      const std::string& name, const std::string& where) {
  const auto rank = static_cast<std::int64_t>(shape.size());
  const bool drops_first = rank > 4 && shape[0] == 1;
  if (quant.per_tensor()) {
    std::int64_t counted = axis < 0 ? axis + rank : axis;
    if (counted < 0 || counted >= rank) counted = 0;
    return drops_first ? std::max<std::int64_t>(counted - 1, 0) : counted;
  }
  TensorQuant full = quant;
  full.axis = normalise_axis(axis, rank, where);
  check_quant_fits(full, shape, name, where);
  // The dropped entry is 1, so several scales never run along it.
  return drops_first ? full.axis - 1 : full.axis;
}

// The node whose stored values a dequantise node reads: exporters write a
// Cast to the type the values already have between the quantise and the
// dequantise node. Such a cast changes nothing and has no layer, so the
// dequantise node reads through it (the cast is pruned once unread).
std::string through_noop_casts(const ModelGraph& graph, std::string name) {
  while (true) {
    const NodeAttributes& record = graph.node(name);
    if (op_of(record) != ops::kCast || record.has("np_tensor")) return name;
    const std::string& source = record.ref("x");
    if (graph.node(source).datatype() != record.datatype()) return name;
    name = source;
  }
}

// `zero_type` is the element type of the zero point an operator without
// one uses.
QdqOperands read_qdq(const ProtographLoader& loader, const onnx::NodeProto& node,
                     DType zero_type, bool skip_casts) {
  QdqOperands q;
  q.name = loader.output_name(node);
  const std::string where = loader.node_label(node);
  q.x = loader.input_name(node, kQdqInput);
  loader.operand(node, kQdqInput);
  if (skip_casts) q.x = through_noop_casts(loader.nxgraph, q.x);
  const NodeAttributes& x = loader.nxgraph.node(q.x);
  q.shape = full_shape(x);
  q.format = x.at("format");
  const NodeAttributes& scale = loader.operand(node, kQdqScale);

  // The zero point is asked for first, so a node whose two parameters are
  // both computed names the zero point.
  std::optional<Tensor> zero;
  if (loader.has_input(node, kQdqZeroPoint)) {
    const Value* held = loader.operand(node, kQdqZeroPoint).find("np_tensor");
    if (!held)
      raise_value_error("Cannot retrieve zero point for node " + q.name + ".", q.name);
    zero = as_vector(std::get<Tensor>(*held));
  }
  const Value* held = scale.find("np_tensor");
  if (!held) raise_value_error("Cannot retrieve scale for node " + q.name + ".", q.name);
  q.quant.scale = as_vector(std::get<Tensor>(*held));
  if (!is_floating(q.quant.scale.dtype()))
    raise_value_error(where + ": the scale must be real, not " +
                          std::string(dtype_name(q.quant.scale.dtype())),
                      q.name);
  require_nonzero_scales(q.quant.scale, where, loader.input_name(node, kQdqScale), q.name);
  // Without a zero point every scale gets a zero of its own.
  q.quant.zero_point = zero ? *zero : Tensor::zeros(zero_type, Shape{q.quant.scale.size()});
  if (!is_integer(q.quant.zero_point.dtype()) ||
      q.quant.zero_point.size() != q.quant.scale.size()) {
    raise_value_error(where + ": " + std::to_string(q.quant.scale.size()) +
                          " scales need as many integer zero points, not " +
                          std::to_string(q.quant.zero_point.size()) + " " +
                          std::string(dtype_name(q.quant.zero_point.dtype())) + " values",
                      q.name);
  }
  q.quant.axis = qdq_axis(int_attribute(node, "axis", kQdqDefaultAxis), q.quant, q.shape,
                          q.x, where);
  return q;
}

void add_qdq_node(ProtographLoader& loader, const char* op, const QdqOperands& q, DType datatype) {
  add_node_reading(loader.nxgraph, q.name, {{"op", text(op)},
                                            {"x", NodeRef{q.x}},
                                            {"quant_scale", q.quant.scale},
                                            {"zero_point", q.quant.zero_point},
                                            {"quant_axis", q.quant.axis},
                                            {"datatype", datatype},
                                            {"format", q.format},
                                            {"output_shape", q.shape}}, {q.x});
  loader.apply_rank_limit(q.name);
}

}  // namespace

void ProtographLoader::import_QuantizeLinear(const onnx::NodeProto& node) {
  const QdqOperands q = read_qdq(*this, node, DType::uint8, false);
  // The stored values take the zero point's element type.
  add_qdq_node(*this, ops::kQuant, q, q.quant.zero_point.dtype());
}

void ProtographLoader::import_DequantizeLinear(const onnx::NodeProto& node) {
  const QdqOperands q = read_qdq(*this, node, DType::int32, true);
  add_qdq_node(*this, ops::kDequant, q, DType::float32);
}

}  // namespace bryndal
