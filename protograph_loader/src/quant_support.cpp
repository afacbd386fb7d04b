// Scales, zero points and their placement, for the quantised handlers.

#include "quant_support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/operation_names.h"

namespace bryndal::protograph {
std::string quant_text(const TensorQuant& quant) {
  std::string text = "scale " + quant.scale.to_string(kListedItems) + ", zero point " +
                     quant.zero_point.to_string(kListedItems);
  if (!quant.per_tensor()) text += " along axis " + std::to_string(quant.axis);
  return text;
}

std::optional<std::pair<double, std::int64_t>> uniform_values(const TensorQuant& quant) {
  const std::vector<double> scales = quant.scale.as_doubles();
  const std::vector<std::int64_t> zeros = quant.zero_point.as_int64s();
  if (scales.empty() || zeros.empty()) return std::nullopt;
  const auto all_equal = [](const auto& values) {
    return std::all_of(values.begin(), values.end(),
                       [&](const auto& value) { return value == values.front(); });
  };
  if (!all_equal(scales) || !all_equal(zeros)) return std::nullopt;
  return std::pair{scales.front(), zeros.front()};
}

bool same_quant(const TensorQuant& a, const TensorQuant& b) {
  // The same scale and zero point for every entry is one quantisation
  // however it is listed: once, or once per entry of any axis.
  const auto uniform_a = uniform_values(a);
  const auto uniform_b = uniform_values(b);
  if (uniform_a || uniform_b) return uniform_a == uniform_b;
  if (a.scale.as_doubles() != b.scale.as_doubles()) return false;
  if (a.zero_point.as_int64s() != b.zero_point.as_int64s()) return false;
  return a.per_tensor() || a.axis == b.axis;
}

void require_finite_scales(const TensorQuant& quant, const std::string& node) {
  for (const double scale : quant.scale.as_doubles())
    if (!std::isfinite(scale))
      raise_value_error("Model contains NaN/Inf scale values (node '" + node + "')", node);
}

void require_nonzero_scales(const Tensor& scale, const std::string& where,
                            const std::string& scale_name, const std::string& node) {
  const std::vector<double> scales = scale.as_doubles();
  for (std::size_t i = 0; i < scales.size(); ++i) {
    if (scales[i] != 0) continue;
    raise_value_error(where + ": the scale '" + scale_name + "' is 0" +
                          (scales.size() > 1 ? " (entry " + std::to_string(i) + " of " +
                                                   std::to_string(scales.size()) + ")"
                                             : std::string()) +
                          ", which the file cannot read: a scale must be positive",
                      node);
  }
}

std::optional<TensorQuant> held_quant(const NodeAttributes& record) {
  const Value* scale = record.find("quant_scale");
  const Value* zero = record.find("zero_point");
  if (!scale || !zero || !std::holds_alternative<Tensor>(*scale) ||
      !std::holds_alternative<Tensor>(*zero))
    return std::nullopt;
  TensorQuant held{std::get<Tensor>(*scale), std::get<Tensor>(*zero), 0};
  if (const Value* axis = record.find("quant_axis"))
    if (const auto* value = std::get_if<std::int64_t>(axis)) held.axis = *value;
  return held;
}

std::optional<std::pair<float, float>> quantised_range(const TensorQuant& quant) {
  const DType stored = quant.zero_point.dtype();
  if (!is_integer(stored) || dtype_size(stored) > 2) return std::nullopt;
  const int bits = 8 * static_cast<int>(dtype_size(stored));
  const std::int64_t least = is_signed_integer(stored) ? -(std::int64_t{1} << (bits - 1)) : 0;
  const std::int64_t most = is_signed_integer(stored) ? (std::int64_t{1} << (bits - 1)) - 1
                                                      : (std::int64_t{1} << bits) - 1;
  const std::vector<double> scales = quant.scale.as_doubles();
  const std::vector<std::int64_t> zeros = quant.zero_point.as_int64s();
  if (scales.empty() || (zeros.size() != 1 && zeros.size() != scales.size())) return std::nullopt;
  std::pair<float, float> range{std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
  for (std::size_t i = 0; i < scales.size(); ++i) {
    const float scale = static_cast<float>(scales[i]);
    if (!std::isfinite(scale)) return std::nullopt;
    const std::int64_t zero = zeros[zeros.size() == 1 ? 0 : i];
    const float low = static_cast<float>(least - zero) * scale;
    const float high = static_cast<float>(most - zero) * scale;
    range.first = std::min({range.first, low, high});
    range.second = std::max({range.second, low, high});
  }
  return range;
}

std::optional<TensorQuant> integer_quant(const NodeAttributes& record) {
  if (!is_integer(record.datatype())) return std::nullopt;
  return held_quant(record);
}

const Tensor& stored_parameter(const ProtographLoader& loader, const onnx::NodeProto& node,
                               std::size_t position, const char* role) {
  const NodeAttributes& producer = loader.operand(node, position);
  const Value* held = producer.find("np_tensor");
  if (!held) {
    const std::string where = loader.node_label(node);
    raise_value_error(where + ": " + role + " '" + loader.input_name(node, position) +
                          "' is computed while the model runs; quantisation parameters must "
                          "be constants",
                      loader.input_name(node, position));
  }
  return std::get<Tensor>(*held);
}

Tensor as_vector(const Tensor& parameter) {
  return parameter.rank() == 0 ? parameter.reshape(Shape{1}) : parameter;
}

TensorQuant read_quant(const ProtographLoader& loader, const onnx::NodeProto& node,
                       std::size_t scale_position, std::size_t zero_position,
                       std::int64_t axis, std::optional<DType> omitted_zero) {
  TensorQuant quant;
  quant.scale = as_vector(stored_parameter(loader, node, scale_position, "the scale"));
  quant.axis = axis;
  if (omitted_zero && !loader.has_input(node, zero_position))
    quant.zero_point = Tensor::zeros(*omitted_zero, Shape{quant.scale.size()});
  else
    quant.zero_point = as_vector(stored_parameter(loader, node, zero_position, "the zero point"));
  const std::string where = loader.node_label(node);
  if (!is_floating(quant.scale.dtype()) || !is_integer(quant.zero_point.dtype())) {
    raise_value_error(where + ": the scale must be real and the zero point an integer, not " +
                          std::string(dtype_name(quant.scale.dtype())) + " and " +
                          std::string(dtype_name(quant.zero_point.dtype())),
                      loader.output_name(node));
  }
  if (quant.scale.size() != quant.zero_point.size()) {
    raise_value_error(where + ": " + std::to_string(quant.scale.size()) + " scales but " +
                          std::to_string(quant.zero_point.size()) + " zero points",
                      loader.output_name(node));
  }
  require_nonzero_scales(quant.scale, where, loader.input_name(node, scale_position),
                         loader.output_name(node));
  return quant;
}

void check_quant_fits(const TensorQuant& quant, const Ints& shape, const std::string& tensor,
                      const std::string& where) {
  if (quant.per_tensor()) return;
  const auto rank = static_cast<std::int64_t>(shape.size());
  if (quant.axis < 0 || quant.axis >= rank) {
    raise_value_error(where + ": the scales of '" + tensor + "' run along axis " +
                          std::to_string(quant.axis) + ", outside its shape " +
                          shape_to_string(shape),
                      tensor);
  }
  const std::int64_t extent = shape[static_cast<std::size_t>(quant.axis)];
  if (extent > 0 && extent != quant.scale.size()) {
    raise_value_error(where + ": '" + tensor + "' of shape " + shape_to_string(shape) + " has " +
                          std::to_string(extent) + " entries along axis " +
                          std::to_string(quant.axis) + " but " +
                          std::to_string(quant.scale.size()) + " scales",
                      tensor);
  }
}

TensorQuant unit_quant(DType type) {
  return {Tensor::from_vector(std::vector<float>{1.0f}, Shape{1}), Tensor::zeros(type, Shape{1}), 0};
}

void set_quant(NodeAttributes& record, const TensorQuant& quant) {
  record.set("quant_scale", quant.scale);
  record.set("zero_point", quant.zero_point);
  record.set("quant_axis", quant.axis);
}

void refuse_integer_input(const ProtographLoader& loader, const onnx::NodeProto& node,
                          std::size_t position) {
  const DType type = loader.operand(node, position).datatype();
  if (!is_integer(type)) return;
  raise_value_error(loader.node_label(node) + ": " + node.op_type() + " of " +
                        std::string(dtype_name(type)) + " values (input '" +
                        loader.input_name(node, position) +
                        "') is not supported: its layer would compute on the real values of a "
                        "quantised tensor, ONNX computes on the stored integers",
                    loader.output_name(node));
}

void require_relu_zero_point_0(const std::string& where, const std::string& relu,
                               const std::string& input, const TensorQuant& quant) {
  const std::vector<std::int64_t> zero = quant.zero_point.as_int64s();
  if (std::all_of(zero.begin(), zero.end(), [](std::int64_t z) { return z == 0; })) return;
  raise_value_error(where + ": its input '" + input + "' has the zero point " +
                        quant.zero_point.to_string(kListedItems) +
                        "; a Relu of stored integers keeps them at or above 0, a relu of real "
                        "values only at zero point 0",
                    relu);
}

std::optional<std::int64_t> reshaped_axis(const Ints& from, const Ints& to, std::int64_t axis) {
  if (axis < 0 || axis >= static_cast<std::int64_t>(from.size())) return std::nullopt;
  // Elements before an axis, as a known product and a count of open
  // extents: two prefixes hold as many elements when both agree.
  const auto prefix = [](const Ints& shape, std::int64_t end) {
    std::pair<std::int64_t, std::int64_t> count{1, 0};
    for (std::int64_t k = 0; k < end; ++k) {
      const std::int64_t extent = shape[static_cast<std::size_t>(k)];
      if (extent < 0) ++count.second; else count.first *= extent;
    }
    return count;
  };
  const std::int64_t extent = from[static_cast<std::size_t>(axis)];
  const auto before = prefix(from, axis);
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(to.size()); ++k)
    if (to[static_cast<std::size_t>(k)] == extent && prefix(to, k) == before) return k;
  return std::nullopt;
}

std::int64_t source_axis(const NodeAttributes& source, const NodeAttributes& reader,
                         std::int64_t axis) {
  const bool shortened = reader.has("base_shape") && !source.has("base_shape") &&
                         source.output_shape().size() == reader.output_shape().size() + 1;
  return shortened ? axis + 1 : axis;
}

namespace {

// The line for scales along an axis that a node of moved bytes cannot hand
// back to where the bytes start.
[[noreturn]] void refuse_moved_scales(const std::string& source_label, const std::string& at,
                                      std::string_view op, const TensorQuant& quant,
                                      const std::string& why) {
  raise_value_error(source_label + ": the stored integers of " + std::string(op) + " node '" +
                        at + "' are read with " + quant_text(quant) + ", but " + why +
                        "; scales along an axis are read only where the bytes keep that axis "
                        "from the graph input or constant they come from",
                    at);
}

// The line for moved bytes whose reader states another quantisation than
// the producer they come from holds.
[[noreturn]] void refuse_moved_bytes_quant(const std::string& source_label,
                                           const std::string& producer, const std::string& moved,
                                           const TensorQuant& own, const TensorQuant& read) {
  raise_value_error(source_label + ": tensor '" + producer +
                        "' is read with two quantisations: it holds " + quant_text(own) +
                        ", its bytes in '" + moved + "' are read with " + quant_text(read) +
                        "; a tensor can hold only one quantisation",
                    producer);
}

// The same quantisation listed once: one scale and zero point that give
// every entry the same ones, as uniform_values finds them.
TensorQuant one_scale_form(const TensorQuant& quant) {
  const std::vector<SliceSpec> first{SliceSpec{0, 1}};
  return {quant.scale.reshape(Shape{quant.scale.size()}).slice(first),
          quant.zero_point.reshape(Shape{quant.zero_point.size()}).slice(first), 0};
}

}  // namespace

void hold_stored_quant(ModelGraph& graph, const std::string& name, const TensorQuant& quant,
                       const std::string& source_label) {
  // A walk with its own stack: a chain of such nodes may be long. Each
  // entry holds the quantisation in the axes of its own node.
  std::vector<std::pair<std::string, TensorQuant>> pending{{name, quant}};
  while (!pending.empty()) {
    auto [at, held] = pending.back();
    pending.pop_back();
    if (!graph.has_node(at)) continue;
    NodeAttributes& record = graph.node(at);
    if (!is_integer(record.datatype())) continue;
    if (const std::optional<TensorQuant> own = held_quant(record)) {
      // The bytes already stand for the real values of the quantisation
      // their producer holds (a quantise node's, say, whose scales along
      // an axis a flatten merged, so the moved bytes carry none): read
      // under another, they mean other values, as when a dequantise node
      // reads the producer itself at another scale.
      require_finite_scales(*own, at);
      require_finite_scales(held, name);
      if (!same_quant(*own, held)) refuse_moved_bytes_quant(source_label, at, name, *own, held);
      continue;
    }
    const std::string_view op = op_of(record);
    bool along_axis = !held.per_tensor();
    // Scales along an axis that these bytes do not keep: one scale and
    // zero point listed once per entry hold along any axis and go on listed
    // once; any others are refused.
    const auto lose_axis = [&](std::string_view what, const std::string& why) {
      if (!uniform_values(held)) refuse_moved_scales(source_label, at, what, held, why);
      held = one_scale_form(held);
      along_axis = false;
    };
    std::vector<std::pair<std::string, TensorQuant>> sources;
    const auto from = [&](const std::string& source, std::int64_t axis) {
      TensorQuant moved = held;
      moved.axis = axis;
      sources.emplace_back(source, std::move(moved));
    };
    // A node whose bytes keep their positions: its axes are its source's.
    const auto from_same_axes = [&](const std::string& source) {
      const bool known = along_axis && graph.has_node(source);
      from(source, known ? source_axis(graph.node(source), record, held.axis) : held.axis);
    };
    if (op == ops::kRelu) {
      const std::string x = record.optional_ref("x").value_or("");
      require_relu_zero_point_0(source_label + ": Relu node '" + at + "'", at, x, held);
      from_same_axes(x);
    } else if (op == ops::kMaxPool || op == ops::kSlice || op == ops::kPad) {
      from_same_axes(record.optional_ref("input").value_or(""));
    } else if (op == ops::kReshape) {
      const std::string input = record.optional_ref("input").value_or("");
      std::optional<std::int64_t> axis = held.axis;
      if (along_axis && graph.has_node(input)) {
        const Ints& input_shape = graph.node(input).output_shape();
        axis = reshaped_axis(record.output_shape(), input_shape, held.axis);
        if (!axis) {
          lose_axis(op, "it reshapes '" + input + "' of shape " + shape_to_string(input_shape) +
                            " to " + shape_to_string(record.output_shape()) +
                            ", which makes that axis of other ones");
          axis = held.axis;
        }
      }
      from(input, *axis);
    } else if (op == ops::kTranspose) {
      // Transposes (DepthToSpace and SpaceToDepth are made of them) put the
      // bytes on other axes: output axis k is input axis axes[k].
      const Ints& axes = record.ints("axes");
      std::int64_t axis = held.axis;
      if (along_axis) {
        if (held.axis < 0 || held.axis >= static_cast<std::int64_t>(axes.size())) continue;
        axis = axes[static_cast<std::size_t>(held.axis)];
      }
      from(record.optional_ref("input").value_or(""), axis);
    } else if (op == ops::kMaxReduce || op == ops::kMinReduce || op == ops::kResize) {
      // The largest or smallest of stored values and a resize (its samples,
      // or its blends of them, which an affine reading keeps) move bytes
      // too, but onto other extents: one scale holds for them.
      if (along_axis) lose_axis(op, "it gathers them from other extents");
      from(record.optional_ref("input").value_or(""), held.axis);
    } else if (const std::optional<std::string> ones = expand_ones(graph, record)) {
      // An Expand is its input times ones: the input's bytes repeated. The
      // ones are read as the real value 1 whatever the scale that is stated.
      if (along_axis) lose_axis("expand", "it repeats them from other extents");
      set_quant(graph.node(*ones), unit_quant(record.datatype()));
      from(record.optional_ref("x").value_or(""), held.axis);
    } else if (op == ops::kConcat) {
      for (const NodeRef& value : record.refs("values")) from_same_axes(value.name);
    } else if (op != ops::kExternal && op != ops::kConstant) {
      // Any other node computes its integers: they stand for no real values
      // of this quantisation.
      continue;
    }
    // Scales along an axis hold for a producer only with one entry per
    // scale along it (a slice, pad or concatenation along that axis has
    // more or fewer).
    for (const auto& [source, moved] : sources) {
      if (moved.per_tensor() || !graph.has_node(source)) continue;
      const Ints& shape = graph.node(source).output_shape();
      // An extent not known yet is not checked.
      const bool fits = moved.axis >= 0 && moved.axis < static_cast<std::int64_t>(shape.size()) &&
                        (shape[static_cast<std::size_t>(moved.axis)] < 0 ||
                         shape[static_cast<std::size_t>(moved.axis)] == moved.scale.size());
      if (fits) continue;
      lose_axis(op, "it makes them from '" + source + "' of shape " + shape_to_string(shape) +
                        ", which has another count along that axis");
      for (auto& entry : sources) entry.second = held;
      break;
    }
    set_quant(record, held);
    pending.insert(pending.end(), sources.rbegin(), sources.rend());
  }
}

void check_input_quant(const ProtographLoader& loader, const std::string& where,
                       const std::string& producer, const TensorQuant& quant) {
  const NodeAttributes& record = loader.nxgraph.node(producer);
  check_quant_fits(quant, record.output_shape(), producer, where);
  const std::optional<TensorQuant> held = held_quant(record);
  if (!held) return;
  // Both describe the producer's tensor.
  require_finite_scales(*held, producer);
  require_finite_scales(quant, producer);
  if (same_quant(*held, quant)) return;
  raise_value_error(where + ": reads '" + producer + "' with " + quant_text(quant) +
                        ", but it already has " + quant_text(*held) +
                        "; a tensor can hold only one quantisation",
                    producer);
}

void place_input_quant(ProtographLoader& loader, const std::string& where,
                       const std::string& producer, const TensorQuant& quant) {
  check_input_quant(loader, where, producer, quant);
  // Bytes that only moved from a graph input or constant are read under
  // this quantisation where they start, as a dequantise node reading them
  // has them read.
  hold_stored_quant(loader.nxgraph, producer, quant, where);
  set_quant(loader.nxgraph.node(producer), quant);
}

TensorQuant bias_quant(const Tensor& input_scale, const Tensor& weight_scale, DType bias_type,
                       std::int64_t axis, const std::string& where) {
  const std::int64_t a = input_scale.size();
  const std::int64_t b = weight_scale.size();
  if (a != b && a != 1 && b != 1) {
    raise_value_error(where + ": " + std::to_string(a) + " input scales and " +
                          std::to_string(b) + " weight scales give no bias scale",
                      where);
  }
  const Tensor flat_a = input_scale.reshape(Shape{a}).astype(DType::float32);
  const Tensor flat_b = weight_scale.reshape(Shape{b}).astype(DType::float32);
  Tensor scale = multiply(flat_a, flat_b).astype(DType::float32);
  Tensor zeros = Tensor::zeros(bias_type, Shape{scale.size()});
  return {std::move(scale), std::move(zeros), axis};
}

std::string unshared_bias(ProtographLoader& loader, const std::string& bias) {
  if (loader.nxgraph.out_degree(bias) == 0) return bias;
  // The bias bears its name, so the copy takes the first numbered one.
  const std::string copy = loader.free_node_name(bias);
  // The values are shared with the original: records hold Tensors by value
  // over shared, immutable storage.
  loader.nxgraph.add_node(copy, loader.nxgraph.node(bias));
  return copy;
}

}  // namespace bryndal::protograph
