// The element-wise layers: the two-operand arithmetic with broadcasting (in
// the runtime's integer arithmetic for quantised add, subtract and
// multiply), add_n, the one-input functions (16-bit tanh and sigmoid by the
// runtime's table), softmax, quant and dequant.

#include <cmath>
#include <limits>

#include "compute/activation_table.h"
#include "compute/fixed_point.h"
#include "compute/layer_families.h"
#include "compute/operands.h"
#include "compute/reduction.h"

namespace bryndal::model_check::detail {
namespace {

// Steps for walking an operand of this shape along the layer's shape, as for_each_pair needs them.
// An empty answer means a mismatch only if the layer has extents; for a layer of empty shape it is
// the proper result.
std::vector<std::size_t> strides_into(const Layer& layer, const Extents& shape) {
  std::vector<std::size_t> strides = broadcast_strides(shape, layer.shape);
  if (strides.empty() && !layer.shape.empty())
    not_computable(layer, "an operand of shape " + std::to_string(shape.size()) +
                              " extents does not broadcast to its shape");
  return strides;
}

// True when both operands and the result have one scale and zero point each and the result is
// int8, uint8 or int16. The integer functions below read scale[0] and zero_point[0] unchecked, so
// compute_binary must ask this first.
bool integer_arithmetic_applies(const Layer& layer, const TensorValues& a, const TensorValues& b) {
  if (!per_tensor_quantised(layer) || !per_tensor_quantised(a) || !per_tensor_quantised(b))
    return false;
  return layer.type == ElementType::int8 || layer.type == ElementType::uint8 ||
         layer.type == ElementType::int16;
}

// A two-operand layer on stored integers: `f` maps the centred operands to
// the result less its zero point, which is then saturated to the type.
template <class F>
TensorValues stored_binary(const Layer& layer, const TensorValues& a, const TensorValues& b, F f) {
  const std::int32_t za = a.quant.zero_point[0], zb = b.quant.zero_point[0];
  const std::int32_t zo = layer.quant.zero_point[0];
  const Range range = range_of(layer.type);
  std::vector<std::int32_t> out(element_count(layer.shape));
  // k counts the elements of the result, while ia and ib are the matching places in the operands,
  // which repeat where an operand is broadcast.
  for_each_pair(layer.shape, strides_into(layer, a.shape), strides_into(layer, b.shape),
                [&](std::size_t k, std::size_t ia, std::size_t ib) {
                  const std::int32_t centred = f(a.stored[ia] - za, b.stored[ib] - zb);
                  // The zero point is added in 64 bits, so a centred result near the int32 limits
                  // reaches saturate without overflowing.
                  out[k] = saturate(static_cast<std::int64_t>(centred) + zo, range);
                });
  return finish_stored(layer, std::move(out));
}

// Quantised add and subtract: both operands brought to a common scale of
// twice the larger input scale, shifted left by 20 bits (15 for int16) for
// precision, summed, and rescaled to the result.
TensorValues integer_add(const Layer& layer, const TensorValues& a, const TensorValues& b,
                         bool subtract) {
  // The shift leaves room in int32 for the centred values when zero points lie in the type's
  // range: 255 * 2^20 is 267386880, and 65535 * 2^15 is 2147450880, just below 2^31. A shift of 20
  // would overflow for int16.
  const int left_shift = layer.type == ElementType::int16 ? 15 : 20;
  const double sa = a.quant.scale[0], sb = b.quant.scale[0], so = layer.quant.scale[0];
  // Dividing by twice the larger scale keeps both multipliers at one half or less, so the sum of
  // the two rescaled operands still fits in int32.
  const double twice_max = 2.0 * std::max(sa, sb);
  const FixedMultiplier ma = fixed_multiplier(sa / twice_max);
  const FixedMultiplier mb = fixed_multiplier(sb / twice_max);
  // Takes the result out of the common scale and undoes the left shift in a single step. With
  // scales 0.5, 0.25 and 1, twice_max is 1 and the input multipliers are 0.5 and 0.25; centred
  // inputs 10 and 8 become 5 * 2^20 and 2 * 2^20, whose sum is rescaled to 7, matching 5.0 + 2.0.
  const FixedMultiplier mo =
      fixed_multiplier(twice_max / (static_cast<double>(1 << left_shift) * so));
  return stored_binary(layer, a, b, [&](std::int32_t x, std::int32_t y) {
    const std::int32_t sx = multiply_by_fixed(x * (1 << left_shift), ma);
    const std::int32_t sy = multiply_by_fixed(y * (1 << left_shift), mb);
    return multiply_by_fixed(subtract ? sx - sy : sx + sy, mo);
  });
}

// Quantised multiply: the product of the centred operands rescaled once.
TensorValues integer_multiply(const Layer& layer, const TensorValues& a, const TensorValues& b) {
  // The scales are multiplied as doubles to keep precision. With 0.5, 0.25 and 0.125 the
  // multiplier is 1, so centred 6 and 4 give 24, which is 3.0 in the result's scale, as 3.0 * 1.0
  // should be. Centred 8-bit values have products of at most 255 * 255 = 65025 while zero points
  // lie in the type's range.
  const FixedMultiplier m = fixed_multiplier(static_cast<double>(a.quant.scale[0]) *
                                             b.quant.scale[0] / layer.quant.scale[0]);
  return stored_binary(layer, a, b,
                       [&](std::int32_t x, std::int32_t y) { return multiply_by_fixed(x * y, m); });
}

template <class F>
TensorValues real_binary(const Layer& layer, const TensorValues& a, const TensorValues& b, F f) {
  // Both operands are read as real values, whatever their stored form, and finish_real puts the
  // result in the layer's form. This is also the way for quantised layers the integer functions do
  // not cover.
  const RealOperand x(a), y(b);
  std::vector<float> out(element_count(layer.shape));
  for_each_pair(layer.shape, strides_into(layer, a.shape), strides_into(layer, b.shape),
                [&](std::size_t k, std::size_t ia, std::size_t ib) { out[k] = f(x[ia], y[ib]); });
  return finish_real(layer, std::move(out));
}

template <class F>
TensorValues real_unary(const Layer& layer, const TensorValues& a, F f) {
  const RealOperand x(a);
  // The result takes its size from the operand, not from layer.shape: nothing is broadcast here.
  std::vector<float> out(x.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = f(x[k]);
  return finish_real(layer, std::move(out));
}

}  // namespace

TensorValues compute_binary(const Layer& layer, Operands in) {
  // Exactly two operands, and their order counts: the second is subtracted, divides, is the
  // exponent or is the slope.
  require_operands(layer, in, 2, 2);
  const TensorValues& a = *in[0];
  const TensorValues& b = *in[1];
  switch (layer.op) {
    case vynx::Op::add:
      if (integer_arithmetic_applies(layer, a, b)) return integer_add(layer, a, b, false);
      return real_binary(layer, a, b, [](float x, float y) { return x + y; });
    case vynx::Op::subtract:
      if (integer_arithmetic_applies(layer, a, b)) return integer_add(layer, a, b, true);
      return real_binary(layer, a, b, [](float x, float y) { return x - y; });
    case vynx::Op::multiply:
      // A product of 16-bit values may pass int32: those compute on reals.
      if (integer_arithmetic_applies(layer, a, b) && layer.type != ElementType::int16)
        return integer_multiply(layer, a, b);
      return real_binary(layer, a, b, [](float x, float y) { return x * y; });
    case vynx::Op::divide:
      return real_binary(layer, a, b, [](float x, float y) { return x / y; });
    case vynx::Op::pow:
      return real_binary(layer, a, b, [](float x, float y) { return std::pow(x, y); });
    case vynx::Op::prelu:
      // The second operand holds the slopes and is broadcast like any other, so it can have one
      // slope per channel or a single one. A NaN input fails the comparison and stays NaN through
      // the product.
      return real_binary(layer, a, b, [](float x, float s) { return x >= 0.0f ? x : x * s; });
    default:
      not_computable(layer, "it is no two-operand layer");
  }
}

TensorValues compute_add_n(const Layer& layer, Operands in) {
  if (in.empty()) not_computable(layer, "it reads no layer");
  // Starts from zeros and adds operand by operand in float32, so for a quantised layer the
  // conversion to stored values happens once, at the end, and not after each addition.
  std::vector<float> out(element_count(layer.shape), 0.0f);
  for (const TensorValues* operand : in) {
    const RealOperand x(*operand);
    // for_each_pair walks two operands, but only one is added at a time. Zero strides fill the
    // second place, whose index the lambda ignores.
    const std::vector<std::size_t> none(layer.shape.size(), 0);
    for_each_pair(layer.shape, strides_into(layer, x.shape()), none,
                  [&](std::size_t k, std::size_t ia, std::size_t) { out[k] += x[ia]; });
  }
  return finish_real(layer, std::move(out));
}

TensorValues compute_unary(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const TensorValues& x = *in[0];
  switch (layer.op) {
    case vynx::Op::abs: return real_unary(layer, x, [](float v) { return std::abs(v); });
    case vynx::Op::neg: return real_unary(layer, x, [](float v) { return -v; });
    case vynx::Op::exp: return real_unary(layer, x, [](float v) { return std::exp(v); });
    case vynx::Op::log: return real_unary(layer, x, [](float v) { return std::log(v); });
    case vynx::Op::sqrt: return real_unary(layer, x, [](float v) { return std::sqrt(v); });
    case vynx::Op::sin: return real_unary(layer, x, [](float v) { return std::sin(v); });
    case vynx::Op::cos: return real_unary(layer, x, [](float v) { return std::cos(v); });
    case vynx::Op::tanh:
      // The table applies only to the exact 16-bit form that activation_by_table assumes, so the
      // test must come first; other inputs go through the real function.
      if (computes_by_activation_table(layer, x)) return activation_by_table(layer, x, true);
      return real_unary(layer, x, [](float v) { return std::tanh(v); });
    case vynx::Op::sigmoid:
      if (computes_by_activation_table(layer, x)) return activation_by_table(layer, x, false);
      return real_unary(layer, x, [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
    // A NaN fails the comparison and becomes 0 here, whereas the max and min of relu6 let it
    // through.
    case vynx::Op::relu: return real_unary(layer, x, [](float v) { return v > 0.0f ? v : 0.0f; });
    case vynx::Op::relu6:
      return real_unary(layer, x, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); });
    case vynx::Op::rsqrt: {
      // A max(x, c) before the root is folded into epsilon.
      const auto floor = static_cast<float>(param_number(layer, "epsilon", 0.0));
      return real_unary(layer, x, [floor](float v) { return 1.0f / std::sqrt(std::max(v, floor)); });
    }
    case vynx::Op::elu: {
      const auto alpha = static_cast<float>(param_number(layer, "alpha", 1.0));
      // expm1 keeps its precision for v close to 0, where exp(v) - 1 would cancel most digits.
      return real_unary(layer, x, [alpha](float v) { return v > 0.0f ? v : alpha * std::expm1(v); });
    }
    case vynx::Op::leaky_relu: {
      // Unlike elu, this type has no default slope: a layer without alpha goes through
      // required_number.
      const auto alpha = static_cast<float>(required_number(layer, "alpha"));
      return real_unary(layer, x, [alpha](float v) { return v >= 0.0f ? v : v * alpha; });
    }
    case vynx::Op::swish: {
      const auto beta = static_cast<float>(param_number(layer, "beta", 1.0));
      // The hard form replaces the exponential by a clamp and ignores beta.
      if (param_number(layer, "hard", 0.0) != 0.0)
        return real_unary(layer, x, [](float v) {
          // Gives 0 up to v = -3 and v itself from 3 on; in between, v = 1 gives 1 * 4 / 6, about
          // 0.667.
          return v * std::min(std::max(v + 3.0f, 0.0f), 6.0f) / 6.0f;
        });
      return real_unary(layer, x, [beta](float v) { return v / (1.0f + std::exp(-beta * v)); });
    }
    default:
      not_computable(layer, "it is no one-input function");
  }
}

// Softmax over the listed axes together (the last when none is listed), on
// real values, beta 1.
TensorValues compute_softmax(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const RealOperand x(*in[0]);
  Extents axes = param_list(layer, "axes", {});
  if (axes.empty()) axes.push_back(static_cast<std::int64_t>(x.shape().size()) - 1);
  // groups.of[k] names the group that element k is normalised in, and groups.count is the number
  // of groups. The passes below go through flat indices and need no knowledge of the axes.
  const Reduction groups = reduction_over(layer, x.shape(), axes);
  // Minus infinity lets the first number of a group replace it, even when all its values are
  // negative.
  std::vector<float> largest(groups.count, -std::numeric_limits<float>::infinity());
  std::vector<float> sums(groups.count, 0.0f);
  std::vector<float> out(x.size());
  for (std::size_t k = 0; k < x.size(); ++k)
    largest[groups.of[k]] = std::max(largest[groups.of[k]], x[k]);
  for (std::size_t k = 0; k < x.size(); ++k) {
    // Subtracting the group's largest value leaves the quotients unchanged but keeps exponents at
    // 0 or below. Inputs 1000 and 1000 give 1 and 1, then 0.5 each, where exp(1000) would be
    // infinite in float32. For finite inputs the largest contributes exactly 1, so the sum is
    // never 0. This pass needs the finished maxima, and the division the finished sums.
    out[k] = std::exp(x[k] - largest[groups.of[k]]);
    sums[groups.of[k]] += out[k];
  }
  for (std::size_t k = 0; k < x.size(); ++k) out[k] /= sums[groups.of[k]];
  return finish_real(layer, std::move(out));
}

TensorValues compute_quant(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  // The result is written with this layer's own scale and zero point, so without them there is
  // nothing to quantise to.
  if (is_float(layer.type) || layer.quant.scale.empty())
    not_computable(layer, "it states no integer type with scale and zero point");
  const RealOperand x(*in[0]);
  // An input that is already quantised is first read back as real values, so this also converts
  // from one quantisation to another.
  return finish_real(layer, std::vector<float>(x.data(), x.data() + x.size()));
}

// The real values as float32: with the input's quantisation, or, for an
// input that has none, with the dequant layer's own.
TensorValues compute_dequant(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const TensorValues& x = *in[0];
  TensorValues out;
  out.shape = layer.shape;
  // A float input takes this branch too and is copied as it is.
  if (x.quantised() || is_float(x.type)) {
    const RealOperand real(x);
    out.floats.assign(real.data(), real.data() + real.size());
  } else {
    // The input is made of plain integers here, so the scale and zero point come from the layer's
    // table, where both must be present with exactly one value.
    const auto* scale = layer.table->scale();
    const auto* zero = layer.table->zero();
    if (!scale || scale->size() != 1 || !zero || zero->size() != 1)
      not_computable(layer, "neither it nor its input states one scale and zero point");
    out.floats.resize(x.stored.size());
    // The zero point is subtracted as an integer before the conversion to float: a stored 130 with
    // zero point 128 and scale 0.5 gives 1.0.
    for (std::size_t k = 0; k < out.floats.size(); ++k)
      out.floats[k] = static_cast<float>(x.stored[k] - zero->Get(0)) * scale->Get(0);
  }
  // Checked after both branches, because each sizes the result by its input while the shape was
  // taken from the layer.
  if (out.floats.size() != element_count(layer.shape))
    not_computable(layer, "its input's size differs from its own");
  return out;
}

}  // namespace bryndal::model_check::detail
