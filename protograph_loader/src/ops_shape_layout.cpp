// Transpose, Softmax, Resize and Upsample: operators that keep the elements
// but move, normalise or resample them.

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <numeric>
#include <sstream>

#include "bryndal/operation_names.h"
#include "quant_support.h"
#include "shape_ops.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kLayoutData = 0;
constexpr std::size_t kResizeScalesEarly = 1;
constexpr std::size_t kResizeScales = 2;
constexpr std::size_t kResizeSizes = 3;
constexpr std::size_t kUpsampleScales = 1;

// Softmax became a per-axis operation with the last axis as default in
// operator set 13; before, it normalised the input flattened from `axis`.
constexpr std::int64_t kSoftmaxPerAxisOpset = 13;
// Resize's coordinate modes arrived with operator set 11; version 10 maps
// output to input coordinates by the scale alone and takes the floor.
constexpr std::int64_t kResizeCoordinateModesOpset = 11;
// Upsample took its scales as an attribute until operator set 9 made them
// an input.
constexpr std::int64_t kUpsampleScalesInputOpset = 9;

Ints transpose_axes(const onnx::NodeProto& node, std::int64_t rank, const std::string& where,
                    const std::string& name) {
  const std::optional<Ints> perm = ints_attribute(node, "perm");
  if (!perm) {
    // ONNX's default reverses the dimensions.
    Ints axes = axis_range(rank);
    std::reverse(axes.begin(), axes.end());
    return axes;
  }
  Ints sorted = *perm;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != axis_range(rank)) {
    raise_value_error(where + ": perm " + shape_to_string(*perm) +
                          " is not a permutation of the " + std::to_string(rank) +
                          " input dimensions",
                      name);
  }
  return *perm;
}

struct ResizeLayerFlags {
  std::int64_t mode = 0;
  bool align_corners = false;
  bool half_pixel_centers = false;
};

// Whether an output index of an axis from `in` to `out` meets an input
// coordinate that lies exactly halfway, where the two round-to-nearest
// modes part. Half-pixel: (x + 0.5) * in / out - 0.5 is a half when
// (2x + 1) * in is a multiple of 2 * out. Align-corners: x * (in - 1) /
// (out - 1) is one when 2x * (in - 1) leaves out - 1 modulo 2 * (out - 1).
bool half_pixel_meets_half(std::int64_t in, std::int64_t out) {
  for (std::int64_t x = 0; x < out; ++x)
    if (((2 * x + 1) * in) % (2 * out) == 0) return true;
  return false;
}
bool align_corners_meets_half(std::int64_t in, std::int64_t out) {
  const std::int64_t den = out - 1;
  if (den <= 0) return false;
  for (std::int64_t x = 0; x < out; ++x)
    if ((2 * x * (in - 1)) % (2 * den) == den) return true;
  return false;
}

// Maps ONNX's interpolation onto the resize layer, which computes either
// nearest or bilinear sampling with the input coordinate x * in / out
// (both flags false), (x + 0.5) * in / out - 0.5 (half_pixel_centers; the
// nearest form floors (x + 0.5) * in / out), or x * (in - 1) / (out - 1)
// (align_corners; nearest rounds half up). What it cannot compute is
// refused rather than approximated.
ResizeLayerFlags resize_flags(const std::string& mode, const std::string& coordinates,
                              const std::string& nearest, const Ints& in, const Ints& out,
                              const std::string& where, const std::string& name) {
  const auto refuse = [&](const std::string& why) -> ResizeLayerFlags {
    throw Error(ErrorKind::unsupported, where + ": " + why, name);
  };
  const auto changed = [&](auto test) {
    for (std::size_t d = 0; d < in.size(); ++d)
      if (in[d] != out[d] && test(in[d], out[d])) return true;
    return false;
  };
  // PyTorch's half-pixel form differs from ONNX's only for an output of one.
  const bool one_wide = changed([](std::int64_t, std::int64_t o) { return o == 1; });
  std::string mapped = coordinates;
  if (coordinates == "pytorch_half_pixel") {
    if (one_wide)
      return refuse("coordinate_transformation_mode 'pytorch_half_pixel' with an output extent "
                    "of 1 cannot be computed by the resize layer");
    mapped = "half_pixel";
  }
  if (mode == "linear") {
    if (mapped == "half_pixel") return {1, false, true};
    if (mapped == "align_corners") return {1, true, false};
    if (mapped == "asymmetric") return {1, false, false};
    return refuse("linear resize with coordinate_transformation_mode '" + coordinates +
                  "' is not supported (half_pixel, pytorch_half_pixel, align_corners and "
                  "asymmetric are)");
  }
  if (mode != "nearest") {
    return refuse("resize mode '" + mode + "' is not supported (nearest and linear are)");
  }
  if (mapped == "asymmetric" && nearest == "floor") return {0, false, false};
  if (mapped == "tf_half_pixel_for_nn" && nearest == "floor") return {0, false, true};
  if (mapped == "half_pixel" &&
      (nearest == "round_prefer_ceil" ||
       (nearest == "round_prefer_floor" && !changed(half_pixel_meets_half))))
    return {0, false, true};
  if (mapped == "align_corners" &&
      (nearest == "round_prefer_ceil" ||
       (nearest == "round_prefer_floor" && !changed(align_corners_meets_half))))
    return {0, true, false};
  return refuse("nearest resize with coordinate_transformation_mode '" + coordinates +
                "' and nearest_mode '" + nearest + "' cannot be computed by the resize layer");
}

// Where ONNX samples output index x of an axis from `in` to `out` that a
// scale resizes: the input coordinate of the coordinate mode (ONNX's own
// reading takes the resized length as in * scale, not the whole output
// size), rounded by the nearest mode, or clamped into the input for linear
// sampling. Nearest gives an index, linear a coordinate. Both this and the
// layer's form below compute in float32, as the runtimes do, so that an
// index on a whole number rounds alike.
float onnx_sample(const std::string& mode, const std::string& coordinates,
                  const std::string& nearest, float scale, std::int64_t in, std::int64_t out,
                  std::int64_t x) {
  const float length = static_cast<float>(in) * scale;
  const float last = static_cast<float>(in - 1);
  const auto at = static_cast<float>(x);
  float c = 0.0f;
  if (coordinates == "half_pixel") c = (at + 0.5f) / scale - 0.5f;
  else if (coordinates == "pytorch_half_pixel") c = out > 1 ? (at + 0.5f) / scale - 0.5f : 0.0f;
  else if (coordinates == "tf_half_pixel_for_nn") c = (at + 0.5f) / scale;
  else if (coordinates == "align_corners") c = length > 1.0f ? at * last / (length - 1.0f) : 0.0f;
  else c = at / scale;
  if (mode == "linear") return std::clamp(c, 0.0f, last);
  float index = 0.0f;
  const bool tie = c - std::floor(c) == 0.5f;
  if (nearest == "floor") index = std::floor(c);
  else if (nearest == "ceil") index = std::ceil(c);
  else if (nearest == "round_prefer_ceil") index = tie ? std::ceil(c) : std::round(c);
  else index = tie ? std::floor(c) : std::round(c);
  return std::clamp(index, 0.0f, last);
}

// The same for the resize layer, which scales by in / out ((in - 1) /
// (out - 1) with align_corners): bilinear at (x + 0.5) * scale - 0.5 with
// half-pixel centres, else x * scale; nearest floors (x + 0.5) * scale with
// half-pixel centres, rounds x * scale with align_corners, else floors it.
float layer_sample(const ResizeLayerFlags& flags, std::int64_t in, std::int64_t out,
                   std::int64_t x) {
  const float last = static_cast<float>(in - 1);
  const float scale = flags.align_corners && out > 1
                          ? last / static_cast<float>(out - 1)
                          : static_cast<float>(in) / static_cast<float>(out);
  const auto at = static_cast<float>(x);
  if (flags.mode == 1) {
    const float c = flags.half_pixel_centers ? (at + 0.5f) * scale - 0.5f : at * scale;
    return std::clamp(c, 0.0f, last);
  }
  float index = 0.0f;
  if (flags.half_pixel_centers) index = std::floor((at + 0.5f) * scale);
  else if (flags.align_corners) index = std::round(at * scale);
  else index = std::floor(at * scale);
  return std::clamp(index, 0.0f, last);
}

// Given scales, ONNX maps output to input coordinates with 1 / scale while
// the layer maps them with its in / out sizes; the two agree only where the
// scale times the input extent is the output extent itself (or the axis has
// one element). An axis where any output index samples elsewhere is
// refused with what the layer would compute instead.
void check_scale_mapping(const std::string& mode, const std::string& coordinates,
                         const std::string& nearest, const ResizeLayerFlags& flags,
                         const std::vector<double>& scales, const Ints& in, const Ints& out,
                         const std::string& where, const std::string& name) {
  for (std::size_t d = 0; d < in.size(); ++d) {
    if (in[d] <= 1 || (in[d] == out[d] && scales[d] == 1.0)) continue;
    for (std::int64_t x = 0; x < out[d]; ++x) {
      const float onnx = onnx_sample(mode, coordinates, nearest, static_cast<float>(scales[d]),
                                     in[d], out[d], x);
      const float layer = layer_sample(flags, in[d], out[d], x);
      const float tolerance = mode == "linear" ? 1e-5f * static_cast<float>(in[d]) : 0.0f;
      if (std::abs(onnx - layer) <= tolerance) continue;
      // The product in full, so that one just below a whole number shows.
      std::ostringstream product;
      product << std::setprecision(9) << static_cast<double>(in[d]) * scales[d];
      std::ostringstream text;
      text << where << ": the scale " << scales[d] << " takes axis " << d << " from " << in[d]
           << " to " << out[d] << " elements (" << product.str()
           << " before rounding down), and with coordinate_transformation_mode '" << coordinates
           << "' output index " << x << " samples input " << onnx
           << ", which the resize layer, mapping by the sizes, samples at " << layer
           << "; the layer cannot express this resize";
      throw Error(ErrorKind::unsupported, text.str(), name);
    }
  }
}

// The output extents the scales give an input: each extent times its
// scale, rounded down.
Ints scaled_shape(const Ints& input_shape, const std::vector<double>& factors,
                  const std::string& where, const std::string& name) {
  Ints shape;
  for (std::size_t d = 0; d < input_shape.size(); ++d) {
    const double factor = factors[d];
    if (!(factor > 0)) raise_value_error(where + ": a scale is not positive", name);
    if (input_shape[d] < 0) {
      if (factor != 1.0)
        raise_value_error(where + ": an extent not known at import cannot be scaled", name);
      shape.push_back(-1);
    } else {
      // float32 scales are widened before the product, so 0.7f on 10 is 6.
      const double extent = factor * static_cast<double>(input_shape[d]);
      if (!(extent < static_cast<double>(kMaxDeclaredElements)))
        raise_value_error(where + ": the scale " + describe(Value(factor)) + " takes axis " +
                              std::to_string(d) + " from " + std::to_string(input_shape[d]) +
                              " to more than " + std::to_string(kMaxDeclaredElements) +
                              " elements",
                          name);
      shape.push_back(static_cast<std::int64_t>(extent));
    }
  }
  return shape;
}

// What a Resize and an Upsample share once the output extents are known:
// the checks of what the resize layer can compute, and its node.
struct ResizeForm {
  std::string mode;
  std::string coordinates;
  std::string nearest_mode;
  bool antialias = false;
  float cubic_coeff_a = -0.75f;
  std::int64_t exclude_outside = 0;
  float extrap_value = 0.0f;
};

void add_resize_node(ProtographLoader& loader, const onnx::NodeProto& node,
                     const ResizeForm& form, const Ints& shape,
                     const std::optional<std::vector<double>>& factors) {
  const std::string& name = loader.output_name(node);
  const std::string where = loader.node_label(node);
  const std::string& x_name = loader.input_name(node, kLayoutData);
  const NodeAttributes& x = loader.operand(node, kLayoutData);
  const Ints& input_shape = x.output_shape();
  if (shape.size() != input_shape.size())
    raise_value_error(where + ": the sizes " + shape_to_string(shape) + " do not match the rank-" +
                          std::to_string(input_shape.size()) + " input", name);
  for (const std::int64_t extent : shape)
    if (extent == 0 || extent < -1)
      raise_value_error(where + ": the output " + shape_to_string(shape) + " is empty", name);
  if (const auto problem = declared_shape_problem(shape))
    raise_value_error(where + ": the output " + shape_to_string(shape) + " has " + *problem, name);

  // The layer resamples the two spatial axes of an image.
  const std::string& format = x.text("format");
  const std::size_t first_spatial = format == "nhwc" ? 1 : 2;
  // An open extent, the input's only one, is the batch, which fills it when
  // the import ends: sizes that give it the batch keep it.
  const bool one_open = std::count_if(input_shape.begin(), input_shape.end(),
                                      [](std::int64_t extent) { return extent < 0; }) == 1;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    const bool spatial = input_shape.size() == 4 && (d == first_spatial || d == first_spatial + 1);
    const bool batch_kept = one_open && input_shape[d] < 0 && shape[d] == loader.batch;
    if (shape[d] != input_shape[d] && !spatial && !batch_kept) {
      throw Error(ErrorKind::unsupported,
                  where + ": resizing " + shape_to_string(input_shape) + " to " +
                      shape_to_string(shape) +
                      " changes a dimension other than the two spatial ones of an image",
                  name);
    }
  }
  if (form.antialias && form.mode != "nearest") {
    for (std::size_t d = 0; d < shape.size(); ++d) {
      if (shape[d] < input_shape[d]) {
        throw Error(ErrorKind::unsupported,
                    where + ": an antialiased downsampling from " + shape_to_string(input_shape) +
                        " to " + shape_to_string(shape) +
                        " cannot be expressed by the resize layer, which samples without a "
                        "filter",
                    name);
      }
    }
  }
  const ResizeLayerFlags flags =
      resize_flags(form.mode, form.coordinates, form.nearest_mode, input_shape, shape, where, name);
  if (factors)
    check_scale_mapping(form.mode, form.coordinates, form.nearest_mode, flags, *factors,
                        input_shape, shape, where, name);

  add_node_reading(loader.nxgraph, name,
                   {{"op", text(ops::kResize)},
                    {"input", NodeRef{x_name}},
                    {"mode", flags.mode},
                    {"align_corners", flags.align_corners},
                    {"half_pixel_centers", flags.half_pixel_centers},
                    {"cubic_coeff_a", static_cast<double>(form.cubic_coeff_a)},
                    {"exclude_outside", form.exclude_outside},
                    {"extrap_value", static_cast<double>(form.extrap_value)},
                    {"nearest_mode", text(form.nearest_mode)},
                    {"datatype", x.datatype()},
                    {"format", x.at("format")},
                    {"output_shape", shape}},
                   {x_name});
  // A resize of quantised integers samples their bytes, or blends them,
  // which their one affine reading keeps: it holds their quantisation
  // (scales along an axis only where it keeps its extent).
  if (integer_quant(x)) {
    hand_over_quantisation(x, loader.nxgraph.node(name), [&](std::int64_t axis) {
      const auto d = static_cast<std::size_t>(axis);
      return d < shape.size() && shape[d] == input_shape[d] ? std::optional{axis} : std::nullopt;
    });
  }
}

}  // namespace

void ProtographLoader::import_Transpose(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& x_name = input_name(node, kLayoutData);
  const NodeAttributes& x = operand(node, kLayoutData);
  const Ints input_shape = full_shape(x);
  const auto rank = static_cast<std::int64_t>(input_shape.size());
  const Ints axes = transpose_axes(node, rank, where, name);
  Ints shape;
  for (const std::int64_t axis : axes) shape.push_back(input_shape[static_cast<std::size_t>(axis)]);
  // A layout tag names one letter per dimension; one of another length
  // says nothing about this tensor.
  const std::string& orig_format = x.text("format");
  std::string layer_format = "none";
  if (orig_format != "none" && static_cast<std::int64_t>(orig_format.size()) == rank) {
    layer_format.clear();
    for (const std::int64_t axis : axes) layer_format += orig_format[static_cast<std::size_t>(axis)];
  }
  // A transpose of dequantised constants is the dequantise of the transposed
  // constants, so that a filter or weights read through it are constants of
  // the model as they are in the other order.
  if (op_of(x) == ops::kDequant && rank <= 4 && x.output_shape() == input_shape) {
    const std::string& stored_name = x.ref("x");
    const NodeAttributes& stored = nxgraph.node(stored_name);
    if (op_of(stored) == ops::kConstant && stored.has("np_tensor") &&
        stored.output_shape() == input_shape) {
      const auto moved_axis = [&](NodeAttributes& record) {
        if (!record.has("quant_axis")) return;
        const std::int64_t axis = record.integer("quant_axis");
        const auto at = std::find(axes.begin(), axes.end(), axis);
        if (at != axes.end()) record.set("quant_axis", std::int64_t{at - axes.begin()});
      };
      const std::string moved = free_node_name(name + "_bd_stored");
      NodeAttributes constant = stored;
      constant.set("np_tensor", stored.tensor("np_tensor").transpose(axes));
      constant.set("output_shape", shape);
      moved_axis(constant);
      nxgraph.add_node(moved, constant);
      NodeAttributes dequant = x;
      dequant.set("x", NodeRef{moved});
      dequant.set("output_shape", shape);
      dequant.set("format", text(layer_format));
      moved_axis(dequant);
      add_node_reading(nxgraph, name, dequant, {moved});
      return;
    }
  }
  const std::optional<Tensor> value = full_value(x);
  // The layer sheds one leading 1 of a fifth dimension and no more; an
  // input that holds six or more as they stand (a graph input) would be
  // read under another shape than it has, unless no more than one of its
  // extents is above 1, so that no element moves.
  const Ints& held = x.output_shape();
  if (held.size() > 5 && !value &&
      std::count_if(held.begin(), held.end(), [](std::int64_t extent) { return extent != 1; }) > 1)
    raise_value_error(where + ": its input '" + x_name + "' has the shape " +
                          shape_to_string(x.output_shape()) +
                          ", more dimensions than a layer holds",
                      name);
  if (shape.size() > 4 && shape[0] != 1 && input_shape[0] == 1) {
    const auto moved = std::find(axes.begin(), axes.end(), 0) - axes.begin();
    throw Error(ErrorKind::unsupported,
                where + ": it moves the leading extent of 1 of " + shape_to_string(input_shape) +
                    " to axis " + std::to_string(moved) + " and brings " +
                    std::to_string(shape[0]) + " first, " + shape_to_string(shape) +
                    ": a layer holds at most four dimensions, so a value of " +
                    std::to_string(shape.size()) +
                    " is held only without a leading 1; --subgraph-outputs can end the model "
                    "before it",
                name);
  }
  if (shape.size() > 4 && shape[0] != 1) refuse_five_dims(name, shape);
  // Five dimensions are held without their leading 1, which the permutation
  // brings from the input's axis axes[0]. The layer reads the input in a
  // four-dimensional form too: a computed value without its own leading 1,
  // a graph input through a reshape that drops that 1 or, where its leading
  // extent is larger, the one the permutation brings first. Axes of extent
  // 1 trade places without moving an element, so the layer's permutation
  // is the full one with the axis its input lacks in place of axes[0],
  // counted without that axis.
  std::string source = x_name;
  Ints layer_axes = axes;
  if (shape.size() > 4) {
    std::int64_t unit_axis = 0;
    if (!x.has("base_shape")) {
      if (input_shape[0] != 1) unit_axis = axes[0];
      source = four_dimensional_form(*this, x_name, unit_axis);
    }
    layer_axes.clear();
    for (std::size_t k = 1; k < axes.size(); ++k) {
      std::int64_t axis = axes[k] == unit_axis ? axes[0] : axes[k];
      layer_axes.push_back(axis > unit_axis ? axis - 1 : axis);
    }
  }
  add_node_reading(nxgraph, name, {{"op", text(ops::kTranspose)},
                                   {"input", NodeRef{source}},
                                   {"axes", axes},
                                   {"datatype", x.datatype()},
                                   {"format", text(layer_format)},
                                   {"output_shape", shape}}, {source});
  NodeAttributes& record = nxgraph.node(name);
  if (shape.size() > 4) {
    record.set("base_shape", shape);
    record.set("output_shape", Ints(shape.begin() + 1, shape.end()));
    record.set("base_axes", axes);
    record.set("axes", layer_axes);
  }
  hand_over_quantisation(x, record, [&](std::int64_t axis) {
    return std::optional<std::int64_t>(std::find(axes.begin(), axes.end(), axis) - axes.begin());
  });
  if (value) record.set("np_tensor", value->transpose(axes).reshape(record.output_shape()));
}

void ProtographLoader::import_Softmax(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& x_name = input_name(node, kLayoutData);
  const NodeAttributes& x = operand(node, kLayoutData);
  const Ints shape = full_shape(x);
  const auto rank = static_cast<std::int64_t>(shape.size());
  const bool per_axis = opset_version() >= kSoftmaxPerAxisOpset;
  std::int64_t axis =
      normalise_axis(int_attribute(node, "axis", per_axis ? -1 : 1), rank, where);
  if (!per_axis) {
    // The flattened form normalises every dimension from `axis` on
    // together: a softmax over the one of them with more than one element
    // (over `axis` when none has), as the others add nothing to a row.
    std::optional<std::int64_t> wide;
    for (std::int64_t d = axis; d < rank; ++d) {
      if (shape[static_cast<std::size_t>(d)] == 1) continue;
      if (wide) {
        throw Error(ErrorKind::unsupported,
                    where + ": this operator set's Softmax normalises over every dimension from "
                            "axis " + std::to_string(axis) + " of " + shape_to_string(shape) +
                            " together, which the softmax layer cannot compute",
                    name);
      }
      wide = d;
    }
    if (wide) axis = *wide;
  }
  // The layer normalises along the axis of its input as stored.
  bool dropped = false;
  const Ints layer_axes = stored_axes(x, {axis}, dropped);
  if (dropped) {
    throw Error(ErrorKind::unsupported,
                where + ": a softmax along the leading axis of extent 1 of " +
                    shape_to_string(shape) + " has no form within four dimensions",
                name);
  }
  add_node_reading(nxgraph, name, {{"op", text(ops::kSoftmax)},
                                   {"x", NodeRef{x_name}},
                                   {"axes", layer_axes},
                                   {"datatype", x.datatype()},
                                   {"format", x.at("format")},
                                   {"output_shape", shape}}, {x_name});
  apply_rank_limit(name);
}

void ProtographLoader::import_Resize(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const NodeAttributes& x = operand(node, kLayoutData);
  const Ints& input_shape = x.output_shape();
  const bool early = opset_version() < kResizeCoordinateModesOpset;
  const std::string coordinates = string_attribute(
      node, "coordinate_transformation_mode", early ? "asymmetric" : "half_pixel");
  const float cubic_coeff_a = float_attribute(node, "cubic_coeff_a", -0.75f);
  const std::int64_t exclude_outside = int_attribute(node, "exclude_outside", 0);
  const float extrap_value = float_attribute(node, "extrapolation_value", 0.0f);
  const std::string mode = string_attribute(node, "mode", "nearest");
  const std::string nearest_mode =
      string_attribute(node, "nearest_mode", early ? "floor" : "round_prefer_floor");
  if (coordinates == "tf_crop_and_resize") {
    throw Error(ErrorKind::unsupported, where + ": We do not currently support crop and resize.",
                name);
  }
  // Later operator sets added attributes that change which axes the scales
  // or sizes name and how the output size or the samples are made; the
  // layer has none of them.
  if (const auto axes = ints_attribute(node, "axes");
      axes && *axes != axis_range(static_cast<std::int64_t>(input_shape.size()))) {
    throw Error(ErrorKind::unsupported,
                where + ": resizing only the axes " + shape_to_string(*axes) +
                    " is not supported (the scales or sizes must name every axis)",
                name);
  }
  const std::string aspect = string_attribute(node, "keep_aspect_ratio_policy", "stretch");
  if (aspect != "stretch") {
    throw Error(ErrorKind::unsupported,
                where + ": keep_aspect_ratio_policy '" + aspect +
                    "' cannot be expressed by the resize layer (only 'stretch' can)",
                name);
  }
  const bool antialias = int_attribute(node, "antialias", 0) != 0;

  // The operand says which it is: sizes stand in input 3, scales in input 2
  // (input 1 in the two-input form). An empty scales tensor stands for none.
  Ints shape;
  std::optional<std::vector<double>> factors;
  if (has_input(node, kResizeSizes)) {
    const NodeAttributes& sizes = operand(node, kResizeSizes);
    if (!sizes.has("np_tensor"))
      raise_value_error(where + ": Unable to determine sizes tensor.", name);
    shape = integer_values(sizes.tensor("np_tensor"), where + " sizes");
  } else {
    const std::size_t position = node.input_size() == 2 ? kResizeScalesEarly : kResizeScales;
    const NodeAttributes& scales_node = operand(node, position);
    if (!scales_node.has("np_tensor"))
      raise_value_error(where + ": the scales are computed at run time; they must be known at "
                                "import", name);
    const Tensor& scales = scales_node.tensor("np_tensor");
    if (!is_floating(scales.dtype()))
      raise_value_error(where + ": the scales must be floating-point values", name);
    if (scales.size() != static_cast<std::int64_t>(input_shape.size()))
      raise_value_error(where + ": " + std::to_string(scales.size()) + " scales for a rank-" +
                            std::to_string(input_shape.size()) + " input", name);
    factors = scales.as_doubles();
    shape = scaled_shape(input_shape, *factors, where, name);
  }
  add_resize_node(*this, node,
                  {mode, coordinates, nearest_mode, antialias, cubic_coeff_a, exclude_outside,
                   extrap_value},
                  shape, factors);
}

// Upsample is the Resize of operator set 10 with scales only: output
// coordinates map to input ones by the scale alone, and nearest sampling
// takes the floor. Its scales are at least 1.
void ProtographLoader::import_Upsample(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const Ints& input_shape = operand(node, kLayoutData).output_shape();
  std::vector<double> factors;
  if (opset_version() >= kUpsampleScalesInputOpset || has_input(node, kUpsampleScales)) {
    const NodeAttributes& scales_node = operand(node, kUpsampleScales);
    if (!scales_node.has("np_tensor"))
      raise_value_error(where + ": the scales are computed at run time; they must be known at "
                                "import", name);
    factors = scales_node.tensor("np_tensor").as_doubles();
  } else if (const auto* attribute = find_attribute(node, "scales")) {
    factors.assign(attribute->floats().begin(), attribute->floats().end());
  }
  if (factors.size() != input_shape.size())
    raise_value_error(where + ": " + std::to_string(factors.size()) + " scales for a rank-" +
                          std::to_string(input_shape.size()) + " input", name);
  for (const double factor : factors)
    if (!(factor >= 1.0)) raise_value_error(where + ": an Upsample scale is below 1", name);
  ResizeForm form;
  form.mode = string_attribute(node, "mode", "nearest");
  form.coordinates = "asymmetric";
  form.nearest_mode = "floor";
  add_resize_node(*this, node, form, scaled_shape(input_shape, factors, where, name), factors);
}

}  // namespace bryndal
