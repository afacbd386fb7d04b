// The reductions and LogSoftmax. ReduceMax, ReduceMean, ReduceMin,
// ReduceProd and ReduceSum are one reduce layer each; ReduceL1, ReduceL2,
// ReduceSumSquare, ReduceLogSum and ReduceLogSumExp are a reduce layer with
// element-wise layers before or after it, and LogSoftmax is the shared
// lowering of reductions.

#include <algorithm>

#include "bryndal/error.h"
#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "quant_support.h"
#include "shape_ops.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kReduceData = 0;
constexpr std::size_t kReduceAxes = 1;

// LogSoftmax, like Softmax, normalises along one axis from operator set 13;
// before, over the input flattened from `axis`.
constexpr std::int64_t kLogSoftmaxPerAxisOpset = 13;

// What a reduction of `op` is called in a refusal.
std::string reduction_noun(std::string_view op) {
  if (op == ops::kMaxReduce) return "a maximum";
  if (op == ops::kMinReduce) return "a minimum";
  if (op == ops::kSumReduce) return "a sum";
  if (op == ops::kProdReduce) return "a product";
  return "a mean";
}

// The reduction an ONNX reduce node asks for, in the model's shape.
struct ReduceRequest {
  // Sorted, counted from the front; empty when the node reduces nothing or
  // its input is of rank 0.
  Ints axes;
  bool keep_dims = true;
  // `noop_with_empty_axes` and no axes: the node reduces nothing.
  bool noop = false;
};

// The axes come from the attribute or, where the operator set moved them
// there, the second input; none means every axis, unless
// `noop_with_empty_axes` says the node reduces nothing.
ReduceRequest reduce_request(const ProtographLoader& loader, const onnx::NodeProto& node,
                             std::int64_t rank) {
  const std::string where = loader.node_label(node);
  const std::string& name = loader.output_name(node);
  ReduceRequest request;
  request.keep_dims = flag_attribute(node, "keepdims", true, where);
  const Ints listed = loader.has_input(node, kReduceAxes)
                          ? constant_operand_ints(loader, node, kReduceAxes, "axes")
                          : ints_attribute(node, "axes").value_or(Ints{});
  if (listed.empty()) {
    request.noop = flag_attribute(node, "noop_with_empty_axes", false, where);
    if (!request.noop) request.axes = axis_range(rank);
    return request;
  }
  request.axes = distinct_axes(listed, rank, where, name);
  return request;
}

// The shape ONNX gives the reduction of `shape` over `axes`.
Ints reduced_shape(const Ints& shape, const Ints& axes, bool keep_dims) {
  Ints reduced;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    const bool gone = std::binary_search(axes.begin(), axes.end(), static_cast<std::int64_t>(d));
    if (!gone) reduced.push_back(shape[d]);
    else if (keep_dims) reduced.push_back(1);
  }
  return reduced;
}

// The reduction `type` (the ONNX operator) of a constant, in its element
// type; the functions around a sum are computed in float64. A value of rank 0
// reduced over its every axis is its one element with the functions around
// the sum applied (the square of ReduceSumSquare, the logarithm of
// ReduceLogSum): the Tensor reductions take no axes as every axis.
Tensor folded_reduction(std::string_view type, const Tensor& value, const ReduceRequest& request) {
  if (request.noop) return value;
  const std::vector<std::int64_t> axes(request.axes.begin(), request.axes.end());
  const bool keep = request.keep_dims;
  const Tensor wide = value.astype(DType::float64);
  Tensor result;
  if (type == "ReduceMax") result = value.max(axes, keep);
  else if (type == "ReduceMin") result = value.min(axes, keep);
  else if (type == "ReduceSum") result = value.sum(axes, keep);
  else if (type == "ReduceProd") result = value.prod(axes, keep);
  else if (type == "ReduceMean") result = wide.mean(axes, keep);
  else if (type == "ReduceL1") result = wide.abs().sum(axes, keep);
  else if (type == "ReduceL2") result = multiply(wide, wide).sum(axes, keep).sqrt();
  else if (type == "ReduceSumSquare") result = multiply(wide, wide).sum(axes, keep);
  else if (type == "ReduceLogSum") result = wide.sum(axes, keep).log();
  else result = wide.exp().sum(axes, keep).log();
  return result.astype(value.dtype());
}

}  // namespace

// A reduction of a constant is its value.
bool ProtographLoader::fold_reduction(const onnx::NodeProto& node) {
  const NodeAttributes& x = operand(node, kReduceData);
  const std::optional<Tensor> value = held_quant(x) ? std::nullopt : full_value(x);
  if (!value) return false;
  const ReduceRequest request =
      reduce_request(*this, node, static_cast<std::int64_t>(value->rank()));
  const std::string& name = output_name(node);
  Tensor folded;
  try {
    folded = folded_reduction(node.op_type(), *value, request);
  } catch (const Error& e) {
    // The reduction's own words ("max: zero-size reduction ...") with the
    // node they are about.
    throw Error(e.kind(), node_label(node) + ": " + e.message(), name);
  }
  nxgraph.add_node(name, folded_constant_record(folded));
  apply_rank_limit(name);
  return true;
}

std::string ProtographLoader::add_reduction(const onnx::NodeProto& node, const std::string& name,
                                            const char* op, const std::string& x_name,
                                            const Ints& axes, bool keep_dims) {
  const std::string where = node_label(node);
  const NodeAttributes& x = nxgraph.node(x_name);
  const Ints input_shape = full_shape(x);
  const Ints shape = reduced_shape(input_shape, axes, keep_dims);
  // The layer reduces the axes of its input as stored; the leading 1 that
  // the four-dimension limit drops has nothing to reduce. A kept-dims result
  // shortened by that limit is put back by removing the same axes from it,
  // so the input must be shortened alike.
  bool dropped = false;
  const Ints layer_axes = stored_axes(x, axes, dropped);
  const bool shortened_alone = keep_dims && shape.size() > 4 && !x.has("base_shape");
  if (layer_axes.empty() || shortened_alone) {
    throw Error(ErrorKind::unsupported,
                where + ": " + reduction_noun(op) + " over the axes " + shape_to_string(axes) +
                    " of " + shape_to_string(input_shape) + " has no form within four dimensions",
                output_name(node));
  }
  add_node_reading(nxgraph, name, {{"op", text(op)},
                                   {"input", NodeRef{x_name}},
                                   {"axes", layer_axes},
                                   {"keep_dims", keep_dims},
                                   {"datatype", x.datatype()},
                                   {"format", keep_dims ? x.at("format") : text("none")},
                                   {"output_shape", shape}}, {x_name});
  // The largest or smallest of quantised integers is one of their bytes: it
  // holds their quantisation (one scale; scales along an axis would be
  // reduced too).
  if (op == std::string_view(ops::kMaxReduce) || op == std::string_view(ops::kMinReduce))
    if (const auto quant = integer_quant(x); quant && quant->per_tensor())
      set_quant(nxgraph.node(name), *quant);
  apply_rank_limit(name);
  return name;
}

std::string ProtographLoader::add_lowering_step(const std::string& name, const char* op,
                                                const std::string& a, const std::string& b) {
  const NodeAttributes& x = nxgraph.node(a);
  Ints shape = full_shape(x);
  if (!b.empty()) shape = calc_binary_shape(shape, full_shape(nxgraph.node(b)));
  NodeAttributes record{{"op", text(op)}, {"x", NodeRef{a}}};
  if (!b.empty()) record.set("y", NodeRef{b});
  record.set("datatype", x.datatype());
  record.set("format", x.at("format"));
  record.set("output_shape", shape);
  add_node_reading(nxgraph, name, record,
                   b.empty() ? std::vector<std::string>{a} : std::vector<std::string>{a, b});
  apply_rank_limit(name);
  return name;
}

void ProtographLoader::import_reduce(const onnx::NodeProto& node, const char* op) {
  if (fold_reduction(node)) return;
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kReduceData);
  const NodeAttributes& x = operand(node, kReduceData);
  const ReduceRequest request =
      reduce_request(*this, node, static_cast<std::int64_t>(full_shape(x).size()));
  if (request.axes.empty()) {
    // Nothing reduced: the input itself, which a reshape to its own shape
    // reads in place.
    NodeAttributes record{{"op", text(ops::kReshape)},
                          {"input", NodeRef{x_name}},
                          {"datatype", x.datatype()},
                          {"format", x.at("format")},
                          {"output_shape", x.output_shape()}};
    keep_full_shape(x, record);
    add_node_reading(nxgraph, name, record, {x_name});
    return;
  }
  add_reduction(node, name, op, x_name, request.axes, request.keep_dims);
}

void ProtographLoader::import_ReduceMax(const onnx::NodeProto& node) {
  import_reduce(node, ops::kMaxReduce);
}
void ProtographLoader::import_ReduceMean(const onnx::NodeProto& node) {
  import_reduce(node, ops::kMeanReduce);
}
void ProtographLoader::import_ReduceMin(const onnx::NodeProto& node) {
  import_reduce(node, ops::kMinReduce);
}
void ProtographLoader::import_ReduceProd(const onnx::NodeProto& node) {
  import_reduce(node, ops::kProdReduce);
}
void ProtographLoader::import_ReduceSum(const onnx::NodeProto& node) {
  import_reduce(node, ops::kSumReduce);
}

void ProtographLoader::import_reduce_composite(const onnx::NodeProto& node) {
  if (fold_reduction(node)) return;
  const std::string& name = output_name(node);
  const std::string& x_name = input_name(node, kReduceData);
  const NodeAttributes& x = operand(node, kReduceData);
  // The steps keep the input's element type, so float64 values reduce as
  // float32 ones do.
  if (x.datatype() != DType::float64) require_float32(*this, node, x);
  const ReduceRequest request =
      reduce_request(*this, node, static_cast<std::int64_t>(full_shape(x).size()));
  const std::string& type = node.op_type();
  if (request.axes.empty()) {
    // The operator's text makes the unreduced result the input itself,
    // whatever the function around the sum; a runtime may still apply it.
    throw Error(ErrorKind::unsupported,
                node_label(node) + ": " + type +
                    (full_shape(x).empty() ? " of a value of rank 0 is not supported"
                                           : " with noop_with_empty_axes and no axes is not "
                                             "supported"),
                name);
  }
  const auto step = [&](const char* suffix, const char* op, const std::string& a,
                        const std::string& b = "") {
    return add_lowering_step(free_node_name(name + suffix), op, a, b);
  };
  const auto reduce = [&](const std::string& target, const char* op, const std::string& input) {
    return add_reduction(node, target, op, input, request.axes, request.keep_dims);
  };
  if (type == "ReduceL1") {
    reduce(name, ops::kSumReduce, step("_bd_abs", ops::kAbs, x_name));
  } else if (type == "ReduceSumSquare") {
    reduce(name, ops::kSumReduce, step("_bd_square", ops::kSqr, x_name));
  } else if (type == "ReduceL2") {
    const std::string sum = reduce(free_node_name(name + "_bd_sum"), ops::kSumReduce,
                                   step("_bd_square", ops::kSqr, x_name));
    add_lowering_step(name, ops::kSqrt, sum);
  } else if (type == "ReduceLogSum") {
    add_lowering_step(name, ops::kLog, reduce(free_node_name(name + "_bd_sum"), ops::kSumReduce,
                                              x_name));
  } else {
    // ReduceLogSumExp: m + log(sum(exp(x - m))) with m the largest value,
    // so that no exponential overflows and the sum is at least 1. A row of
    // -inf alone has m = -inf, and x - m would be -inf - -inf: the shift is
    // m bounded below by -6 * 2^124, relu(m) - 2^124 relu6(-2^-124 m), which
    // is m itself above the bound (the factors are powers of two) and
    // leaves such a row its sum of 0 and its logarithm -inf.
    const std::string largest = add_reduction(node, free_node_name(name + "_bd_max"),
                                              ops::kMaxReduce, x_name, request.axes, true);
    const auto constant = [&](const char* suffix, float value) {
      const std::string made = free_node_name(name + suffix);
      nxgraph.add_node(made, one_value_constant(value, DType::float32));
      return made;
    };
    const float kBound = 0x1p124f;
    const std::string above = step("_bd_max_above", ops::kRelu, largest);
    const std::string scaled_down =
        step("_bd_max_down", ops::kMul, largest, constant("_bd_minus_2_124", -1 / kBound));
    const std::string bounded = step("_bd_max_bounded", ops::kRelu6, scaled_down);
    const std::string below =
        step("_bd_max_below", ops::kMul, bounded, constant("_bd_2_124", kBound));
    const std::string shift = step("_bd_shift", ops::kSub, above, below);
    const std::string shifted = step("_bd_shifted", ops::kSub, x_name, shift);
    const std::string sum = reduce(free_node_name(name + "_bd_sum"), ops::kSumReduce,
                                   step("_bd_exp", ops::kExp, shifted));
    const std::string log_sum = step("_bd_log_sum", ops::kLog, sum);
    std::string offset = shift;
    if (!request.keep_dims) {
      // The shifts in the result's shape, without the kept ones.
      const NodeAttributes& result = nxgraph.node(log_sum);
      offset = free_node_name(name + "_bd_max_reduced");
      NodeAttributes record{{"op", text(ops::kReshape)},
                            {"input", NodeRef{shift}},
                            {"datatype", result.datatype()},
                            {"format", result.at("format")},
                            {"output_shape", result.output_shape()}};
      keep_full_shape(result, record);
      add_node_reading(nxgraph, offset, record, {shift});
    }
    add_lowering_step(name, ops::kAdd, log_sum, offset);
  }
}

void ProtographLoader::import_ReduceL1(const onnx::NodeProto& node) {
  import_reduce_composite(node);
}
void ProtographLoader::import_ReduceL2(const onnx::NodeProto& node) {
  import_reduce_composite(node);
}
void ProtographLoader::import_ReduceLogSum(const onnx::NodeProto& node) {
  import_reduce_composite(node);
}
void ProtographLoader::import_ReduceLogSumExp(const onnx::NodeProto& node) {
  import_reduce_composite(node);
}
void ProtographLoader::import_ReduceSumSquare(const onnx::NodeProto& node) {
  import_reduce_composite(node);
}

void ProtographLoader::import_LogSoftmax(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& x_name = input_name(node, kReduceData);
  const NodeAttributes& x = operand(node, kReduceData);
  require_float32(*this, node, x);
  const auto rank = static_cast<std::int64_t>(full_shape(x).size());
  const bool per_axis = opset_version() >= kLogSoftmaxPerAxisOpset;
  const std::int64_t axis =
      normalise_axis(int_attribute(node, "axis", per_axis ? -1 : 1), rank, where);
  // Before operator set 13 the input is normalised as one row per index of
  // the axes before `axis`: a reduction over every axis from it on.
  Ints axes{axis};
  if (!per_axis) {
    const Ints every = axis_range(rank);
    axes.assign(every.begin() + axis, every.end());
  }
  bool dropped = false;
  const Ints layer_axes = stored_axes(x, axes, dropped);
  // The leading 1 that the four-dimension limit drops has one element, whose
  // log-softmax along it is 0 wherever it is reduced alone.
  if (layer_axes.empty()) {
    throw Error(ErrorKind::unsupported,
                where + ": a log-softmax along the leading axis of extent 1 of " +
                    shape_to_string(full_shape(x)) + " has no form within four dimensions",
                name);
  }
  // The reductions keep their dimensions until clean_reduce_ops, so that the
  // layout pass converts them with their readers.
  lower_log_softmax(nxgraph, name, x_name, layer_axes, x.output_shape(), true, x.at("format"),
                    model_names());
  keep_full_shape(x, nxgraph.node(name));
}

}  // namespace bryndal
