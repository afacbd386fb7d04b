// Operators whose value is known at import: Constant and ConstantOfShape,
// Expand as a product with ones, Gather (folded, or a slice of a single
// index), and the operators that only fold: Mod, Floor, Ceil, Round, Sign,
// ArgMax, ArgMin, Equal, Not, Where and Range of constants.

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <span>
#include <sstream>

#include "bryndal/operation_names.h"
#include "quant_support.h"
#include "shape_ops.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kShapeInput = 0;
constexpr std::size_t kData = 0;
constexpr std::size_t kExpandShape = 1;
constexpr std::size_t kGatherIndices = 1;
constexpr std::size_t kDividend = 0;
constexpr std::size_t kDivisor = 1;
constexpr std::size_t kLeft = 0;
constexpr std::size_t kRight = 1;
constexpr std::size_t kCondition = 0;
constexpr std::size_t kChosen = 1;
constexpr std::size_t kOther = 2;
constexpr std::size_t kStart = 0;
constexpr std::size_t kLimit = 1;
constexpr std::size_t kDelta = 2;


template <class T, class Field>
Tensor vector_of(const Field& field) {
  std::vector<T> values(field.begin(), field.end());
  const auto count = static_cast<std::int64_t>(values.size());
  return Tensor::from_vector(std::move(values), Shape{count});
}

// The value of a Constant in any of the attribute forms ONNX defines.
std::optional<Tensor> constant_attribute(const ProtographLoader& loader,
                                         const onnx::AttributeProto& attribute,
                                         const std::string& name, const std::string& where) {
  const std::string& key = attribute.name();
  if (key == "value") return loader.decode_tensor(attribute.t(), name);
  // The single-value forms are scalars, of rank 0.
  if (key == "value_float") return Tensor::from_vector(std::vector<float>{attribute.f()}, Shape{});
  if (key == "value_floats") return vector_of<float>(attribute.floats());
  if (key == "value_int")
    return Tensor::from_vector(std::vector<std::int64_t>{attribute.i()}, Shape{});
  if (key == "value_ints") return vector_of<std::int64_t>(attribute.ints());
  if (key == "value_string") return Tensor::from_strings({attribute.s()}, Shape{});
  if (key == "value_strings") return vector_of<std::string>(attribute.strings());
  if (key == "sparse_value") {
    throw Error(ErrorKind::unsupported, where + ": sparse constant values are not supported",
                name);
  }
  return std::nullopt;
}

// Gathers `indices` along `axis` of a constant: numpy's take.
Tensor take(const Tensor& data, const Tensor& indices, std::int64_t axis, const std::string& where) {
  const std::int64_t extent = data.shape()[static_cast<std::size_t>(axis)];
  std::vector<Tensor> parts;
  for (std::int64_t index : integer_values(indices, where + " indices")) {
    if (index < -extent || index >= extent) {
      raise_value_error(where + ": index " + std::to_string(index) + " is outside an axis of " +
                            std::to_string(extent),
                        where);
    }
    if (index < 0) index += extent;
    std::vector<SliceSpec> specs(static_cast<std::size_t>(axis) + 1);
    specs.back() = SliceSpec{index, index + 1, 1};
    parts.push_back(data.slice(specs));
  }
  Shape shape(data.shape().begin(), data.shape().begin() + axis);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), data.shape().begin() + axis + 1, data.shape().end());
  if (parts.empty()) return Tensor::zeros(data.dtype(), shape);
  return Tensor::concatenate(parts, axis).reshape(shape);
}

// The values of every input of a node that only computes at import; a value
// error naming the node when one is computed at run time, or when one of the
// first `needed` is missing.
std::vector<Tensor> folded_inputs(const ProtographLoader& loader, const onnx::NodeProto& node,
                                  std::size_t needed = 1) {
  for (std::size_t i = 0; i < needed; ++i) loader.input_name(node, i);
  std::vector<Tensor> values;
  for (std::size_t i = 0; i < static_cast<std::size_t>(node.input_size()); ++i) {
    std::optional<Tensor> value = full_value(loader.operand(node, i));
    if (!value) {
      raise_value_error(loader.node_label(node) + ": " + node.op_type() +
                            " of values computed at run time is not supported",
                        loader.output_name(node));
    }
    values.push_back(std::move(*value));
  }
  if (values.empty())
    raise_value_error(loader.node_label(node) + ": " + node.op_type() + " has no inputs",
                      loader.output_name(node));
  return values;
}

// The shape the values broadcast to, as the node's inputs do; a mismatch is
// a value error naming the node.
Shape broadcast_of(const ProtographLoader& loader, const onnx::NodeProto& node,
                   const std::vector<Tensor>& values) {
  Ints shape;
  try {
    for (const Tensor& value : values) shape = loader.calc_binary_shape(shape, Ints(value.shape()));
  } catch (const Error& error) {
    raise_value_error(loader.node_label(node) + ": " + error.message(), loader.output_name(node));
  }
  return Shape(shape.begin(), shape.end());
}

void add_folded_node(ProtographLoader& loader, const onnx::NodeProto& node, const Tensor& value) {
  loader.nxgraph.add_node(loader.output_name(node), folded_constant_record(value));
  loader.apply_rank_limit(loader.output_name(node));
}

// A range is counted out from three numbers and held whole in the file, so
// it is bounded like a filled constant.
void check_range_length(std::int64_t count, const std::string& where, const std::string& name) {
  if (count > kMaxFilledElements)
    raise_value_error(where + ": the range holds " + std::to_string(count) +
                          " elements; the importer computes ranges of at most " +
                          std::to_string(kMaxFilledElements),
                      name);
}

// start + i * delta for i below ceil((limit - start) / delta), as Range
// defines it, in exact integer arithmetic.
Tensor integer_range(std::int64_t start, std::int64_t limit, std::int64_t delta,
                     const std::string& where, const std::string& name) {
  const SizeSite site{where, name};
  const std::int64_t span = checked_difference(limit, start, "the range", site);
  std::int64_t count = span / delta;
  if (span % delta != 0 && (span < 0) == (delta < 0)) ++count;
  count = std::max<std::int64_t>(count, 0);
  checked_allocation({count}, DType::int64, where, name);
  check_range_length(count, where, name);
  std::vector<std::int64_t> values(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = start + i * delta;
  return Tensor::from_vector(std::move(values), Shape{count});
}

// Range counts in its own type; ONNX Runtime widens the three bounds to
// float64 and counts there (Range(-0.5, 0.55, 0.35) has 3 entries one way,
// the span 1.05 rounding down in float32, and 4 the other): where the two
// ceilings part, the file, which holds one length, would disagree with one
// of them. Called once the count is bounded, so both fit int64.
void check_count_agrees(std::int64_t count, float start, float limit, float delta,
                        const std::string& where, const std::string& name) {
  const double wide = std::ceil((static_cast<double>(limit) - static_cast<double>(start)) /
                                static_cast<double>(delta));
  const auto wide_count = static_cast<std::int64_t>(std::max(wide, 0.0));
  if (wide_count != count)
    raise_value_error(where + ": the range has " + std::to_string(count) +
                          " entries counted in float32, as ONNX defines it, and " +
                          std::to_string(wide_count) +
                          " as ONNX Runtime counts it, in float64; the file holds one length",
                      name);
}

// ONNX Runtime adds delta to a running value entry by entry, which drifts
// from start + i * delta by a rounding a step: within a few float32 steps
// over a short range, far more over a long one. The file holds the
// definition's values; where the sum has drifted past what the check of a
// float file allows (1e-4 of the values' spread, or four float32 steps at
// their largest magnitude), the file would compute other numbers than the
// runtime, and the range is refused.
template <class T>
void check_running_sum_agrees(const std::vector<T>& values, T delta, const std::string& where,
                              const std::string& name) {
  if (values.empty()) return;
  T running = values.front();
  double worst = 0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < values.size(); ++i, running += delta) {
    const double off = std::abs(static_cast<double>(running) - static_cast<double>(values[i]));
    if (off > worst) {
      worst = off;
      worst_at = i;
    }
  }
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const double largest = std::max(std::abs(static_cast<double>(*low)), std::abs(static_cast<double>(*high)));
  const double step = std::nextafter(static_cast<T>(largest), std::numeric_limits<T>::infinity()) -
                      static_cast<T>(largest);
  const double allowed =
      std::max(1e-4 * (static_cast<double>(*high) - static_cast<double>(*low)), 4 * step);
  if (worst > allowed) {
    std::ostringstream off;
    off << std::setprecision(3) << worst;
    raise_value_error(where + ": ONNX Runtime adds the delta up entry by entry, which at entry " +
                          std::to_string(worst_at) + " is " + off.str() +
                          " from start + i * delta, as ONNX defines it; the file holds one set "
                          "of values",
                      name);
  }
}

// The same in the bounds' own float type, each operation of the count and
// each entry start + i * delta rounded to it, not a running sum.
template <class T>
Tensor float_range(const std::vector<Tensor>& bounds, const std::string& where,
                   const std::string& name) {
  const T start = static_cast<T>(bounds[kStart].item_double(0));
  const T limit = static_cast<T>(bounds[kLimit].item_double(0));
  const T delta = static_cast<T>(bounds[kDelta].item_double(0));
  const T span = limit - start;
  const T quotient = span / delta;
  const T steps = std::ceil(quotient);
  if (!std::isfinite(steps))
    raise_value_error(where + ": the range has no finite length", name);
  // Bounded before the conversion, which a count past int64 would overflow;
  // the bound is above any length the allocation check lets through.
  const T bounded = std::clamp<T>(steps, 0, static_cast<T>(kLargestMadeTensorBytes));
  const auto count = static_cast<std::int64_t>(bounded);
  checked_allocation({count}, dtype_of<T>(), where, name);
  check_range_length(count, where, name);
  if constexpr (std::is_same_v<T, float>) check_count_agrees(count, start, limit, delta, where, name);
  std::vector<T> values(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const T offset = static_cast<T>(i) * delta;
    values[static_cast<std::size_t>(i)] = start + offset;
  }
  check_running_sum_agrees(values, delta, where, name);
  return Tensor::from_vector(std::move(values), Shape{count});
}

}  // namespace

void ProtographLoader::import_Constant(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  std::optional<Tensor> value;
  for (const auto& attribute : node.attribute()) {
    if (auto decoded = constant_attribute(*this, attribute, name, where)) value = std::move(decoded);
  }
  if (!value) raise_value_error(where + ": Constant has no value attribute", name);
  nxgraph.add_node(name, folded_constant_record(*value));
}

void ProtographLoader::import_ConstantOfShape(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const Value* held = operand(node, kShapeInput).find("np_tensor");
  if (!held) {
    raise_value_error(where + ": Unable to import ConstantOfShape, cannot determine shape: its input '" +
                          input_name(node, kShapeInput) +
                          "' is computed at run time; it must be known at import",
                      name);
  }
  Ints shape = integer_values(std::get<Tensor>(*held), where + " shape");
  for (auto& extent : shape)
    if (extent == -1) extent = batch;
  // Without a value attribute ONNX fills with float32 zeros.
  Tensor fill = Tensor::from_vector(std::vector<float>{0.0f}, Shape{1});
  if (const auto* attribute = find_attribute(node, "value")) fill = decode_tensor(attribute->t(), name);
  if (fill.size() != 1)
    raise_value_error(where + ": the value must hold one element, not " +
                          std::to_string(fill.size()), name);
  checked_allocation(shape, fill.dtype(), where);
  nxgraph.add_node(name, folded_constant_record(fill.reshape(Shape{}).broadcast_to(shape)));
}

void ProtographLoader::import_Expand(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& x_name = input_name(node, kData);
  const NodeAttributes& x = operand(node, kData);
  const Value* held = operand(node, kExpandShape).find("np_tensor");
  if (!held) raise_value_error(where + ": the target shape is not a constant", name);
  const Ints target = integer_values(std::get<Tensor>(*held), where + " shape");
  const Ints& x_shape = full_shape(x);
  // An extent of 0 is an empty tensor, not an open extent: against 1 it
  // expands to nothing, against any other extent it does not broadcast.
  // Neither has a layer.
  if (std::find(target.begin(), target.end(), 0) != target.end()) {
    bool empty = true;
    for (std::size_t k = 0; k < target.size(); ++k) {
      const std::int64_t from = k < x_shape.size() ? x_shape[x_shape.size() - 1 - k] : 1;
      if (target[target.size() - 1 - k] == 0 && from != 1) empty = false;
    }
    raise_value_error(where + ": the target shape " + shape_to_string(target) +
                          " has an extent of 0, " +
                          (empty ? "to which the input of shape " + shape_to_string(x_shape) +
                                       " expands as an empty tensor, which no layer holds"
                                 : "to which the input of shape " + shape_to_string(x_shape) +
                                       " does not broadcast"),
                      name);
  }
  // The product's true shape is the broadcast of the data with the target,
  // which can be larger than the target itself.
  Ints shape;
  try {
    shape = calc_binary_shape(x_shape, target);
  } catch (const Error& error) {
    raise_value_error(where + ": " + error.message(), name);
  }
  const DType datatype = x.datatype();
  // The ones are made here; a constant input is multiplied by them at once,
  // so that shape arithmetic reading the product folds in turn, and the
  // product is held beside them.
  const std::optional<Tensor> value = held_quant(x) ? std::nullopt : full_value(x);
  if (value) checked_allocations({target, shape}, datatype, where);
  else checked_allocation(target, datatype, where);
  const Value format = x.at("format");
  const std::string ones = add_made_node(nxgraph, name + "_bd_ones",
                                         {{"op", text(ops::kConstant)},
                                          {"datatype", datatype},
                                          {"format", text("none")},
                                          {"output_shape", target},
                                          {"np_tensor", Tensor::full(datatype, target, 1.0)}},
                                         {}, model_names());
  add_node_reading(nxgraph, name, {{"op", text(ops::kMul)},
                                   {"x", NodeRef{x_name}},
                                   {"y", NodeRef{ones}},
                                   {"datatype", datatype},
                                   {"format", format},
                                   {"output_shape", shape}}, {x_name, ones});
  if (value)
    nxgraph.node(name).set("np_tensor", multiply(*value, nxgraph.node(ones).tensor("np_tensor")));
  // Quantised integers times ones are their bytes repeated: the product
  // holds their quantisation, and the ones are read as 1 (one scale; scales
  // along an axis would need broadcasting too).
  if (const auto quant = integer_quant(x); quant && quant->per_tensor()) {
    set_quant(nxgraph.node(name), *quant);
    set_quant(nxgraph.node(ones), unit_quant(datatype));
  }
}

void ProtographLoader::import_Gather(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& data_name = input_name(node, kData);
  const NodeAttributes& data = operand(node, kData);
  const NodeAttributes& indices = operand(node, kGatherIndices);
  const DType datatype = data.datatype();
  const Value* index_value = indices.find("np_tensor");
  if (!index_value) {
    raise_value_error(where + ": Unable to determine Gather op output: its indices '" +
                          input_name(node, kGatherIndices) +
                          "' are computed at run time; they must be known at import",
                      name);
  }
  const Tensor& index_tensor = std::get<Tensor>(*index_value);

  // Folding: the axis counts in the model's shape, so a constant held under
  // the four-dimension limit is taken in full, and the result kept under it.
  if (const std::optional<Tensor> values = full_value(data)) {
    const std::int64_t axis = normalise_axis(int_attribute(node, "axis", 0), values->rank(), where);
    const Tensor result = take(*values, index_tensor, axis, where);
    nxgraph.add_node(name, {{"op", text(ops::kConstant)},
                            {"datatype", datatype},
                            {"output_shape", Ints(result.shape())},
                            {"format", text("none")},
                            {"np_tensor", result}});
    apply_rank_limit(name);
    return;
  }

  // Computed data: one index becomes a slice of that axis and a reshape to
  // ONNX's shape, which drops the axis for a scalar index and keeps it for
  // a one-element vector. Anything else has no node form here and is
  // refused, so that no consumer or output is left without its producer.
  const Ints s = full_shape(data);
  const auto d = static_cast<std::int64_t>(s.size());
  const std::int64_t axis = normalise_axis(int_attribute(node, "axis", 0), d, where);
  if (index_tensor.size() != 1) {
    raise_value_error(where + ": Gather of computed data with more than one index is not "
                              "supported",
                      name);
  }
  std::int64_t k = integer_values(index_tensor, where + " indices")[0];
  std::int64_t extent = s[static_cast<std::size_t>(axis)];
  if (extent < 0) {
    // The batch fills the open extent when the import ends, and the index
    // must lie inside it. Only a shape's one open extent is filled so; with
    // another, the slice's bounds and output would take the batch on the
    // wrong axis.
    if (std::count_if(s.begin(), s.end(), [](std::int64_t e) { return e < 0; }) != 1) {
      raise_value_error(where + ": it gathers from axis " + std::to_string(axis) +
                            ", whose extent is not known at import",
                        name);
    }
    extent = batch;
  }
  const bool filled = s[static_cast<std::size_t>(axis)] < 0;
  if (k < 0) k += extent;
  if (k < 0 || k >= extent) {
    raise_value_error(where + ": index " + std::to_string(k) + " is outside an axis of " +
                          std::to_string(extent) +
                          (filled ? " (an open extent, which the batch fills)" : ""),
                      name);
  }
  Ints begin(static_cast<std::size_t>(d), 0);
  begin[static_cast<std::size_t>(axis)] = k;
  Ints end = s;
  end[static_cast<std::size_t>(axis)] = checked_sum(k, 1, "the index", SizeSite{where, name});
  Ints sliced = s;
  sliced[static_cast<std::size_t>(axis)] = 1;
  Ints reshaped(s.begin(), s.begin() + axis);
  reshaped.insert(reshaped.end(), index_tensor.shape().begin(), index_tensor.shape().end());
  reshaped.insert(reshaped.end(), s.begin() + axis + 1, s.end());
  // The slice keeps the four-dimension limit as every slice does, so that
  // its lists fit data held under it.
  const std::string slice = free_node_name(name + "_slice");
  add_slice_node(*this, slice, data_name, data,
                 SliceBounds{axis_range(d), begin, end, std::nullopt, sliced});
  nxgraph.node(slice).set("format", text("none"));
  add_node_reading(nxgraph, name, {{"op", text(ops::kReshape)},
                                   {"input", NodeRef{slice}},
                                   {"datatype", datatype},
                                   {"format", text("none")},
                                   {"output_shape", reshaped}}, {slice});
  apply_rank_limit(name);
  // The slice holds the quantisation of quantised integers (one scale), and
  // the reshape of its bytes holds it too.
  hand_over_quantisation(nxgraph.node(slice), nxgraph.node(name),
                         [](std::int64_t axis) { return std::optional{axis}; });
}

void ProtographLoader::import_Mod(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::vector<Tensor> values = folded_inputs(*this, node, 2);
  const Tensor& dividend = values[kDividend];
  const Tensor& divisor = values[kDivisor];
  checked_allocation(broadcast_of(*this, node, values), dividend.dtype(), where, name);
  const bool fmod = int_attribute(node, "fmod", 0) != 0;
  if (is_integer(divisor.dtype())) {
    for (const std::int64_t value : divisor.as_int64s())
      if (value == 0) raise_value_error(where + ": integer Mod by zero", name);
  }
  // fmod takes the sign of the dividend (C's fmod); otherwise the remainder
  // takes the sign of the divisor, as integer Mod is defined.
  const Tensor result = fmod ? subtract(dividend, multiply(trunc_divide(dividend, divisor), divisor))
                             : remainder(dividend, divisor);
  nxgraph.add_node(name, folded_constant_record(result));
  apply_rank_limit(name);
}

void ProtographLoader::import_Floor(const onnx::NodeProto& node) {
  const Tensor x = folded_inputs(*this, node)[kData];
  add_folded_node(*this, node, x.floor().astype(x.dtype()));
}

// Ceil, Round (half to even, as ONNX rounds) and Sign of integers are the
// integers themselves, Sign's in their own type.
void ProtographLoader::import_Ceil(const onnx::NodeProto& node) {
  const Tensor x = folded_inputs(*this, node)[kData];
  add_folded_node(*this, node, x.ceil().astype(x.dtype()));
}

void ProtographLoader::import_Round(const onnx::NodeProto& node) {
  const Tensor x = folded_inputs(*this, node)[kData];
  add_folded_node(*this, node, x.round().astype(x.dtype()));
}

void ProtographLoader::import_Sign(const onnx::NodeProto& node) {
  const Tensor x = folded_inputs(*this, node)[kData];
  add_folded_node(*this, node, x.sign().astype(x.dtype()));
}

// The index of the largest (smallest) value along `axis`, the first of
// equal ones or, with select_last_index, the last; int64, the axis kept
// as 1 unless keepdims is 0.
void ProtographLoader::import_arg_extremum(const onnx::NodeProto& node, bool largest) {
  const std::string where = node_label(node);
  const Tensor x = folded_inputs(*this, node)[kData];
  const Shape& shape = x.shape();
  const auto rank = static_cast<std::int64_t>(shape.size());
  if (rank == 0) raise_value_error(where + ": " + node.op_type() + " of a value of rank 0",
                                   output_name(node));
  const std::int64_t axis = normalise_axis(int_attribute(node, "axis", 0), rank, where);
  const bool keep = flag_attribute(node, "keepdims", true, where);
  const bool last = flag_attribute(node, "select_last_index", false, where);
  const std::int64_t extent = shape[static_cast<std::size_t>(axis)];
  if (extent == 0)
    raise_value_error(where + ": " + node.op_type() + " along an axis of extent 0",
                      output_name(node));
  std::int64_t inner = 1;
  for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
  const std::int64_t outer = x.size() / (extent * inner);
  const std::vector<double> values = x.as_doubles();
  std::vector<std::int64_t> found;
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t i = 0; i < inner; ++i) {
      std::int64_t best = 0;
      for (std::int64_t k = 1; k < extent; ++k) {
        const double v = values[static_cast<std::size_t>((o * extent + k) * inner + i)];
        const double b = values[static_cast<std::size_t>((o * extent + best) * inner + i)];
        if ((largest ? v > b : v < b) || (last && v == b)) best = k;
      }
      found.push_back(best);
    }
  Shape result(shape.begin(), shape.end());
  if (keep) result[static_cast<std::size_t>(axis)] = 1;
  else result.erase(result.begin() + axis);
  add_folded_node(*this, node, Tensor::from_vector(std::move(found), result));
}

void ProtographLoader::import_ArgMax(const onnx::NodeProto& node) {
  import_arg_extremum(node, true);
}
void ProtographLoader::import_ArgMin(const onnx::NodeProto& node) {
  import_arg_extremum(node, false);
}

void ProtographLoader::import_Equal(const onnx::NodeProto& node) {
  const std::vector<Tensor> values = folded_inputs(*this, node, 2);
  checked_allocation(broadcast_of(*this, node, values), DType::boolean, node_label(node),
                     output_name(node));
  add_folded_node(*this, node, equal(values[kLeft], values[kRight]));
}

void ProtographLoader::import_Not(const onnx::NodeProto& node) {
  const Tensor x = folded_inputs(*this, node)[kData];
  add_folded_node(*this, node, equal(x.astype(DType::boolean), Tensor::scalar(false)));
}

// Chooses element by element, copying the bytes of the chosen one, so that
// every element type keeps its exact values.
void ProtographLoader::import_Where(const onnx::NodeProto& node) {
  const std::vector<Tensor> values = folded_inputs(*this, node, 3);
  const Shape shape = broadcast_of(*this, node, values);
  checked_allocations({shape, shape}, values[kChosen].dtype(), node_label(node));
  const Tensor condition = values[kCondition].astype(DType::boolean).broadcast_to(shape);
  const Tensor chosen = values[kChosen].broadcast_to(shape);
  const Tensor other = values[kOther].astype(chosen.dtype()).broadcast_to(shape);
  const std::size_t width =
      chosen.size() == 0 ? 0 : chosen.nbytes() / static_cast<std::size_t>(chosen.size());
  const std::vector<bool> take = condition.values<bool>();
  std::vector<std::uint8_t> bytes(chosen.bytes().begin(), chosen.bytes().end());
  const std::span<const std::uint8_t> otherwise = other.bytes();
  for (std::size_t k = 0; k < take.size(); ++k)
    if (!take[k]) std::copy_n(otherwise.begin() + k * width, width, bytes.begin() + k * width);
  add_folded_node(*this, node, Tensor::from_bytes(chosen.dtype(), shape, bytes));
}

void ProtographLoader::import_Range(const onnx::NodeProto& node) {
  const std::string where = node_label(node);
  const std::vector<Tensor> bounds = folded_inputs(*this, node);
  if (bounds.size() != 3)
    raise_value_error(where + ": Range takes a start, a limit and a delta", output_name(node));
  for (const Tensor& bound : bounds)
    if (bound.size() != 1)
      raise_value_error(where + ": its start, limit and delta must each hold one value",
                        output_name(node));
  const DType type = bounds[kStart].dtype();
  if (bounds[kDelta].item_double(0) == 0.0)
    raise_value_error(where + ": a delta of 0 makes no range", output_name(node));
  Tensor result;
  if (is_integer(type)) {
    result = integer_range(bounds[kStart].as_int64s()[0], bounds[kLimit].as_int64s()[0],
                           bounds[kDelta].as_int64s()[0], where, output_name(node));
  } else if (type == DType::float32) {
    result = float_range<float>(bounds, where, output_name(node));
  } else {
    result = float_range<double>(bounds, where, output_name(node));
  }
  add_folded_node(*this, node, result.astype(type));
}

}  // namespace bryndal
