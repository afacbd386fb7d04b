// The layers that move values (concat, pad, reshape, shuffle, slice,
// resize) and the reductions. Stored integers are moved as they stand when
// the result is stored alike; otherwise real values are moved and stored in
// the layer's own form, which requantises them.

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/layer_families.h"
#include "compute/operands.h"
#include "compute/reduction.h"

namespace bryndal::model_check::detail {
namespace {

// Row-major strides: the last extent steps by 1 and each earlier one by the product of the extents
// after it, so [2, 3, 4] gives [12, 4, 1]. A shape without extents gives an empty list.
std::vector<std::int64_t> row_strides(const Extents& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
  return strides;
}

// A gather whose source offset is a sum of one term per output extent:
// tables[d][c] is the term of coordinate c along extent d, or -1 where the
// element takes `fill`.
using Tables = std::vector<std::vector<std::int64_t>>;

// Fills the output one innermost row at a time: the terms of the outer coordinates are summed once
// into `base`, and the last table supplies the rest per element. The tables need one entry per
// output extent, each as long as that extent, and their sums must lie within `in`, since no bound
// is checked here.
template <class T>
std::vector<T> gather(const Extents& out, const Tables& tables, const T* in, T fill) {
  std::vector<T> result(element_count(out), fill);
  // Past this point the output has elements, so `inner` is at least 1 and the row loop below
  // advances.
  if (result.empty()) return result;
  const std::size_t rank = out.size();
  // A value without extents still holds one element, but it has no last table, and `rank - 1`
  // would wrap around.
  if (rank == 0) {
    result[0] = in[0];
    return result;
  }
  const std::vector<std::int64_t>& last = tables[rank - 1];
  const auto inner = static_cast<std::size_t>(out[rank - 1]);
  // The coordinates of the current row along the outer extents; the last entry stays 0, as the
  // inner loop covers that extent.
  std::vector<std::int64_t> at(rank, 0);
  for (std::size_t k = 0; k < result.size(); k += inner) {
    std::int64_t base = 0;
    bool inside = true;
    for (std::size_t d = 0; d + 1 < rank; ++d) {
      const std::int64_t term = tables[d][static_cast<std::size_t>(at[d])];
      // A term of -1 is still added to `base`, which is harmless because `base` is read only when
      // no outer term was negative. Otherwise the whole row keeps the fill.
      inside = inside && term >= 0;
      base += term;
    }
    if (inside)
      for (std::size_t i = 0; i < inner; ++i)
        if (last[i] >= 0) result[k + i] = in[base + last[i]];
    // Steps the outer coordinates like an odometer, the last of them fastest: one that reaches its
    // extent returns to 0 and carries into the one before. With outer extents [2, 3], (0, 2) is
    // followed by (1, 0).
    for (std::size_t d = rank - 1; d-- > 0;) {
      if (++at[d] < out[d]) break;
      at[d] = 0;
    }
  }
  return result;
}

// Moves the values of `source` by the tables into the layer's shape.
TensorValues moved(const Layer& layer, const TensorValues& source, const Tables& tables,
                   double fill_stored, float fill_real) {
  // The two fills must stand for the same value, one as a stored integer and one as a real number,
  // because the source's storage decides which is used. On this path the integers are copied
  // without decoding, so no rounding takes place.
  if (stored_alike(source, layer))
    return finish_stored(layer, gather(layer.shape, tables, source.stored.data(),
                                       static_cast<std::int32_t>(fill_stored)));
  // Kept in a named local because the gather reads through its data pointer.
  const RealOperand real(source);
  return finish_real(layer, gather(layer.shape, tables, real.data(), fill_real));
}

// Maps an axis counted from the end into [0, rank): -1 of 4 extents becomes 3, while -5 becomes -1
// and is refused. With no extents every axis is refused. Callers index shapes with the result
// unchecked, so not_computable must not come back here.
std::int64_t normalised_axis(const Layer& layer, std::int64_t axis, std::size_t rank) {
  if (axis < 0) axis += static_cast<std::int64_t>(rank);
  if (axis < 0 || axis >= static_cast<std::int64_t>(rank))
    not_computable(layer, "its axis " + std::to_string(axis) + " lies outside a value of " +
                              std::to_string(rank) + " extents");
  return axis;
}

// Callers go on to index both shapes with the same extent number, so this has to run before they
// do.
void require_same_rank(const Layer& layer, const TensorValues& source) {
  if (source.shape.size() != layer.shape.size())
    not_computable(layer, "its input has " + std::to_string(source.shape.size()) +
                              " extents and it has " + std::to_string(layer.shape.size()));
}

}  // namespace

// Assigns each element of `shape` to a group numbered in row-major order over the kept extents.
// `of` holds the group per element, `count` the number of groups and `size` the elements in each.
// For [2, 3, 4] reduced over axis 1 the strides are 4, 0 and 1, so element (1, 2, 3) falls in
// group 7 of 8, each of size 3.
Reduction reduction_over(const Layer& layer, const Extents& shape, const Extents& axes) {
  // Flags instead of a list, so an axis named twice, say as 1 and -1 of two extents, multiplies
  // `size` once.
  std::vector<bool> reduced(shape.size(), false);
  for (const std::int64_t axis : axes)
    reduced[static_cast<std::size_t>(normalised_axis(layer, axis, shape.size()))] = true;
  Reduction out;
  out.count = 1;
  out.size = 1;
  // The group term of each extent: its coordinate times the kept extents
  // after it, or nothing for a reduced one.
  Tables tables(shape.size());
  // Grows over kept extents alone, going from the last to the first, which keeps the group numbers
  // dense from 0 to count - 1.
  std::int64_t stride = 1;
  for (std::size_t d = shape.size(); d-- > 0;) {
    tables[d].resize(static_cast<std::size_t>(shape[d]));
    for (std::int64_t c = 0; c < shape[d]; ++c)
      tables[d][static_cast<std::size_t>(c)] = reduced[d] ? 0 : c * stride;
    if (reduced[d]) out.size *= static_cast<std::size_t>(shape[d]);
    else stride *= shape[d], out.count *= static_cast<std::size_t>(shape[d]);
  }
  // The gather of a counting sequence gives each element's group.
  std::vector<std::size_t> counting(out.count);
  for (std::size_t g = 0; g < counting.size(); ++g) counting[g] = g;
  out.of = gather(shape, tables, counting.data(), std::size_t{0});
  return out;
}

// Joins by block copies: `outer` counts the blocks before the axis, `inner` the elements per step
// along it, and `row` the result's elements per block. Joining [2, 3] and [2, 5] on axis 1 gives
// outer 2, inner 1 and row 8; the second input's chunks of 5 land at 3 and 11.
TensorValues compute_concat(const Layer& layer, Operands in) {
  if (in.empty()) not_computable(layer, "it reads no layer");
  const std::size_t rank = layer.shape.size();
  // The axis is resolved against the result's extents, and require_same_rank then makes it valid
  // for each input too.
  const auto axis = static_cast<std::size_t>(
      normalised_axis(layer, static_cast<std::int64_t>(param_number(layer, "axis", 0.0)), rank));
  std::int64_t joined = 0;
  for (const TensorValues* part : in) {
    require_same_rank(layer, *part);
    for (std::size_t d = 0; d < rank; ++d)
      if (d != axis && part->shape[d] != layer.shape[d])
        not_computable(layer, "its inputs' extents differ off the join axis");
    joined += part->shape[axis];
  }
  // An exact match means the chunks of one block fill `row` with neither a gap nor a write past
  // the end.
  if (joined != layer.shape[axis]) not_computable(layer, "its inputs do not add up to its shape");
  std::size_t outer = 1, inner = 1;
  for (std::size_t d = 0; d < axis; ++d) outer *= static_cast<std::size_t>(layer.shape[d]);
  for (std::size_t d = axis + 1; d < rank; ++d) inner *= static_cast<std::size_t>(layer.shape[d]);
  const std::size_t row = static_cast<std::size_t>(layer.shape[axis]) * inner;
  // Shared by the integer and the real path, which differ in how values are fetched. It calls
  // `values_of` once per input, in input order; the real path below depends on that.
  const auto join = [&](auto&& values_of, auto& out) {
    std::size_t offset = 0;
    for (const TensorValues* part : in) {
      const auto* values = values_of(*part);
      const std::size_t chunk = static_cast<std::size_t>(part->shape[axis]) * inner;
      for (std::size_t o = 0; o < outer; ++o)
        std::copy(values + o * chunk, values + (o + 1) * chunk, out.begin() + o * row + offset);
      offset += chunk;
    }
  };
  // One input stored differently sends all of them through real values, as the result has a single
  // form.
  const bool alike = std::all_of(in.begin(), in.end(),
                                 [&](const TensorValues* part) { return stored_alike(*part, layer); });
  if (alike) {
    std::vector<std::int32_t> out(outer * row);
    join([](const TensorValues& part) { return part.stored.data(); }, out);
    return finish_stored(layer, std::move(out));
  }
  // Each input's real values, requantised to the result: inputs of another
  // scale are rescaled as the runtime does, through their real values.
  std::vector<RealOperand> reals;
  reals.reserve(in.size());
  for (const TensorValues* part : in) reals.emplace_back(*part);
  std::vector<float> out(outer * row);
  // Selects the converted operand by counting calls instead of looking at the part, which works
  // because `join` visits the inputs in the order they were converted.
  std::size_t index = 0;
  join([&](const TensorValues&) { return reals[index++].data(); }, out);
  return finish_real(layer, std::move(out));
}

// Reads no tail padding: whatever the layer's shape leaves after the head and the source is
// filled. A source extent of 3 with head 1 in an extent of 6 gives one fill, the three elements,
// then two fills.
TensorValues compute_pad(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const TensorValues& source = *in[0];
  require_same_rank(layer, source);
  const Extents head = required_list(layer, "head");
  if (head.size() != source.shape.size()) not_computable(layer, "its 'head' does not fit its input");
  const std::vector<std::int64_t> strides = row_strides(source.shape);
  Tables tables(layer.shape.size());
  for (std::size_t d = 0; d < tables.size(); ++d)
    for (std::int64_t c = 0; c < layer.shape[d]; ++c) {
      // Coordinates before or past the source get -1, which the gather turns into the fill. One
      // such extent is enough to make an element fill.
      const std::int64_t from = c - head[d];
      tables[d].push_back(from >= 0 && from < source.shape[d] ? from * strides[d] : -1);
    }
  // The fill is stored in the layer's own form: a stored integer of a
  // quantised layer, a real value otherwise.
  const double value = param_number(layer, "value", 0.0);
  double real_fill = value;
  // Decodes the fill for the path that moves real values: a stored 13 with zero point 3 and scale
  // 0.5 becomes 5.0. This reads the first zero point, so a layer with one scale needs one as well.
  if (!is_float(layer.type) && layer.quant.scale.size() == 1)
    real_fill = (value - layer.quant.zero_point[0]) * layer.quant.scale[0];
  return moved(layer, source, tables, value, static_cast<float>(real_fill));
}

// Row-major order does not change with the extents, so the values pass through in sequence without
// tables, and the new shape comes from the layer.
TensorValues compute_reshape(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const TensorValues& source = *in[0];
  if (stored_alike(source, layer)) return finish_stored(layer, source.stored);
  const RealOperand real(source);
  return finish_real(layer, std::vector<float>(real.data(), real.data() + real.size()));
}

// Output extent d walks source extent axes[d] by giving it that extent's stride. A source of [2,
// 3, 4] with axes [2, 0, 1] has strides [12, 4, 1] and yields shape [4, 2, 3] with strides [1, 12,
// 4].
TensorValues compute_shuffle(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const TensorValues& source = *in[0];
  require_same_rank(layer, source);
  const Extents axes = required_list(layer, "axes");
  const std::size_t rank = source.shape.size();
  std::vector<bool> seen(rank, false);
  // Comes before the loop, which reads axes[d] for each source extent. Together with `seen`, equal
  // length makes the list a true permutation.
  if (axes.size() != rank) not_computable(layer, "its 'axes' is no permutation of its input's");
  const std::vector<std::int64_t> strides = row_strides(source.shape);
  Tables tables(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    const auto from = static_cast<std::size_t>(normalised_axis(layer, axes[d], rank));
    if (seen[from] || source.shape[from] != layer.shape[d])
      not_computable(layer, "its 'axes' is no permutation of its input's");
    seen[from] = true;
    for (std::int64_t c = 0; c < layer.shape[d]; ++c) tables[d].push_back(c * strides[from]);
  }
  return moved(layer, source, tables, 0, 0.0f);
}

// Per listed axis the elements from head to tail by the stride: a negative
// head or tail counts from the end, a tail of 0 is the whole extent, both
// clamped to it.
TensorValues compute_slice(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const TensorValues& source = *in[0];
  require_same_rank(layer, source);
  const std::size_t rank = source.shape.size();
  const Extents axes = param_list(layer, "axes", {});
  const Extents head = param_list(layer, "head", {});
  const Extents tail = param_list(layer, "tail", {});
  // Without strides each listed axis steps by 1, and the default has the length that the check
  // below expects.
  const Extents steps = param_list(layer, "strides", Extents(axes.size(), 1));
  if (head.size() != axes.size() || tail.size() != axes.size() || steps.size() != axes.size())
    not_computable(layer, "its axes, head, tail and strides differ in length");
  // An axis that is not listed keeps these values and so is read from its first element in steps
  // of 1.
  std::vector<std::int64_t> begin(rank, 0), step(rank, 1);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const auto axis = static_cast<std::size_t>(normalised_axis(layer, axes[i], rank));
    const std::int64_t extent = source.shape[axis];
    // Checked before the stride divides the span below.
    if (steps[i] <= 0) not_computable(layer, "its stride " + std::to_string(steps[i]) + " is not positive");
    std::int64_t b = head[i] < 0 ? head[i] + extent : head[i];
    std::int64_t e = tail[i] == 0 ? extent : (tail[i] < 0 ? tail[i] + extent : tail[i]);
    b = std::clamp<std::int64_t>(b, 0, extent);
    e = std::clamp<std::int64_t>(e, 0, extent);
    // Rounds the division up, so a last partial step still yields an element. Extent 10, head 2,
    // tail -1 and stride 3 give b = 2, e = 9 and a count of (7 + 2) / 3 = 3, the elements 2, 5 and
    // 8. A head at or past the tail gives 0.
    const std::int64_t count = e > b ? (e - b + steps[i] - 1) / steps[i] : 0;
    // Equality also bounds the reads: the last coordinate taken, b + (count - 1) * stride, stays
    // below e.
    if (count != layer.shape[axis])
      not_computable(layer, "its slice of axis " + std::to_string(axis) + " holds " +
                                std::to_string(count) + " elements, its shape " +
                                std::to_string(layer.shape[axis]));
    begin[axis] = b;
    step[axis] = steps[i];
  }
  const std::vector<std::int64_t> strides = row_strides(source.shape);
  Tables tables(rank);
  for (std::size_t d = 0; d < rank; ++d)
    for (std::int64_t c = 0; c < layer.shape[d]; ++c)
      tables[d].push_back((begin[d] + c * step[d]) * strides[d]);
  return moved(layer, source, tables, 0, 0.0f);
}

// TensorFlow Lite's resize formulas: the scale (in - 1) / (out - 1) with
// align_corners, else in / out; nearest takes the floor (rounded with
// align_corners, half a pixel on with half_pixel_centers); bilinear weighs
// the two neighbours, clamped to the input, of stored values where the
// result is stored alike.
TensorValues compute_resize(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const TensorValues& source = *in[0];
  require_rank(layer, source, 4, "input");
  // Batch and channels must match, because only height and width are resampled and the other two
  // are walked one to one.
  if (layer.shape.size() != 4 || layer.shape[0] != source.shape[0] ||
      layer.shape[3] != source.shape[3])
    not_computable(layer, "its shape is not its input's NHWC resized");
  const auto mode = static_cast<int>(param_number(layer, "mode", 0.0));
  const bool align = param_flag(layer, "align_corners");
  const bool half = param_flag(layer, "half_pixel_centers");
  // A single output with align_corners uses in / out, since out - 1 would divide by zero. Going
  // from 3 to 5 gives 2 / 4 = 0.5 with align_corners and 3 / 5 = 0.6 without.
  const auto scale = [&](std::int64_t in_size, std::int64_t out_size) {
    return align && out_size > 1
               ? static_cast<float>(in_size - 1) / static_cast<float>(out_size - 1)
               : static_cast<float>(in_size) / static_cast<float>(out_size);
  };
  // With an extent of 0 the clamps to in_size - 1 below would produce -1 as a coordinate.
  if (source.count() == 0) not_computable(layer, "its input holds no values");
  const std::vector<std::int64_t> strides = row_strides(source.shape);
  // Nearest picks row and column independently, so it fits the gather's sum of one term per
  // extent, and stored integers can move unchanged.
  if (mode == 0) {
    Tables tables(4);
    for (std::int64_t c = 0; c < layer.shape[0]; ++c) tables[0].push_back(c * strides[0]);
    for (std::int64_t c = 0; c < layer.shape[3]; ++c) tables[3].push_back(c);
    for (int d = 1; d <= 2; ++d) {
      const std::int64_t in_size = source.shape[d], out_size = layer.shape[d];
      const float s = scale(in_size, out_size);
      for (std::int64_t o = 0; o < out_size; ++o) {
        const float at = (static_cast<float>(o) + (half ? 0.5f : 0.0f)) * s;
        auto from = static_cast<std::int64_t>(align ? std::round(at) : std::floor(at));
        // Needed when both flags are set: from 4 to 4 the scale is 1, and the last output at 3.5
        // rounds to 4, one past the end.
        from = std::min(from, in_size - 1);
        if (half) from = std::max<std::int64_t>(from, 0);
        tables[static_cast<std::size_t>(d)].push_back(from * strides[static_cast<std::size_t>(d)]);
      }
    }
    return moved(layer, source, tables, 0, 0.0f);
  }
  if (mode != 1) not_computable(layer, "its mode " + std::to_string(mode) + " is neither 0 (nearest) nor 1 (bilinear)");
  // The two source coordinates along one extent and the weight of `high`; `low` gets 1 - fraction.
  struct Tap {
    std::int64_t low, high;
    float fraction;
  };
  const auto taps = [&](std::int64_t in_size, std::int64_t out_size) {
    const float s = scale(in_size, out_size);
    std::vector<Tap> out;
    for (std::int64_t o = 0; o < out_size; ++o) {
      // Half-pixel centres can place a sample outside the input. From 2 to 4 the first lies at
      // -0.25: both neighbours clamp to 0 and the fraction is -0.25, yet the weights 1.25 and
      // -0.25 fall on the same element and add up to 1, so the edge value comes out unchanged. The
      // last, at 1.25, behaves likewise with both neighbours at 1.
      const float at = half ? (static_cast<float>(o) + 0.5f) * s - 0.5f : static_cast<float>(o) * s;
      const auto low = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(at)), 0);
      const auto high = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(at)), in_size - 1);
      out.push_back({low, high, at - static_cast<float>(low)});
    }
    return out;
  };
  const std::vector<Tap> ys = taps(source.shape[1], layer.shape[1]);
  const std::vector<Tap> xs = taps(source.shape[2], layer.shape[2]);
  const std::int64_t channels = source.shape[3];
  // Stored alike, the samples of the stored values less their zero point,
  // exact in double and rounded once, halves away from zero: the real
  // samples on the same steps. Where they fall on a half step (a quarter
  // and three quarters of a pixel, 1 value in 16 of an upsampling by 2),
  // real values weighed in float32 land either side of it, a step apart
  // from TensorFlow Lite's integer kernels.
  if (stored_alike(source, layer) && layer.quant.zero_point.size() == 1) {
    const std::int32_t zero = layer.quant.zero_point[0];
    const Range range = range_of(layer.type);
    std::vector<std::int32_t> out(element_count(layer.shape));
    // Runs on through the loops, whose order of batch, row, column and channel must match the
    // row-major layout of the result.
    std::size_t k = 0;
    for (std::int64_t n = 0; n < layer.shape[0]; ++n)
      for (const Tap& ty : ys)
        for (const Tap& tx : xs) {
          // Points at channel 0 of a pixel; the channels follow one another, as the last stride is
          // 1.
          const auto at = [&](std::int64_t y, std::int64_t xx) {
            return source.stored.data() + n * strides[0] + y * strides[1] + xx * strides[2];
          };
          const std::int32_t* p00 = at(ty.low, tx.low);
          const std::int32_t* p01 = at(ty.low, tx.high);
          const std::int32_t* p10 = at(ty.high, tx.low);
          const std::int32_t* p11 = at(ty.high, tx.high);
          const double fy = ty.fraction, fx = tx.fraction;
          for (std::int64_t c = 0; c < channels; ++c) {
            // The weights sum to 1, so the scale can stay out of it, but the zero point decides
            // which way a half rounds. Stored 10 and 13 halfway with zero point 20 average -8.5,
            // round to -9 and store as 11; rounding 11.5 directly would give 12.
            const double sample = (p00[c] - zero) * (1 - fy) * (1 - fx) +
                                  (p10[c] - zero) * fy * (1 - fx) +
                                  (p01[c] - zero) * (1 - fy) * fx + (p11[c] - zero) * fy * fx;
            out[k++] = saturate(std::round(sample) + zero, range);
          }
        }
    return finish_stored(layer, std::move(out));
  }
  // The same four weighted neighbours in float32, for results stored differently; converting to
  // the layer's form is left to finish_real.
  const RealOperand x(source);
  std::vector<float> out(element_count(layer.shape));
  std::size_t k = 0;
  for (std::int64_t n = 0; n < layer.shape[0]; ++n)
    for (const Tap& ty : ys)
      for (const Tap& tx : xs) {
        const auto at = [&](std::int64_t y, std::int64_t xx) {
          return x.data() + n * strides[0] + y * strides[1] + xx * strides[2];
        };
        const float* p00 = at(ty.low, tx.low);
        const float* p01 = at(ty.low, tx.high);
        const float* p10 = at(ty.high, tx.low);
        const float* p11 = at(ty.high, tx.high);
        for (std::int64_t c = 0; c < channels; ++c)
          out[k++] = p00[c] * (1 - ty.fraction) * (1 - tx.fraction) +
                     p10[c] * ty.fraction * (1 - tx.fraction) +
                     p01[c] * (1 - ty.fraction) * tx.fraction + p11[c] * ty.fraction * tx.fraction;
      }
  return finish_real(layer, std::move(out));
}

// Folds each element into its group's slot, with the groups worked out by reduction_over from the
// source's shape.
TensorValues compute_reduce(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const TensorValues& source = *in[0];
  const Reduction groups = reduction_over(layer, source.shape, required_list(layer, "axes"));
  const bool largest = layer.op == vynx::Op::reduce_max;
  // With the same form on both sides the extreme integer can be kept as it stands. Sums, means and
  // products go through real values, since zero point and scale do not carry through that
  // arithmetic.
  if ((largest || layer.op == vynx::Op::reduce_min) && stored_alike(source, layer)) {
    // Starts at the opposite extreme, so the first element of a group replaces it.
    std::vector<std::int32_t> out(groups.count, largest ? std::numeric_limits<std::int32_t>::min()
                                                        : std::numeric_limits<std::int32_t>::max());
    for (std::size_t k = 0; k < source.stored.size(); ++k) {
      std::int32_t& target = out[groups.of[k]];
      target = largest ? std::max(target, source.stored[k]) : std::min(target, source.stored[k]);
    }
    return finish_stored(layer, std::move(out));
  }
  const RealOperand x(source);
  // The neutral value of each fold: 0 for sums and means, an infinity for the extremes and 1 for
  // products, so the first element passes through unchanged.
  float start = 0.0f;
  if (largest) start = -std::numeric_limits<float>::infinity();
  if (layer.op == vynx::Op::reduce_min) start = std::numeric_limits<float>::infinity();
  if (layer.op == vynx::Op::reduce_product) start = 1.0f;
  std::vector<float> out(groups.count, start);
  for (std::size_t k = 0; k < x.size(); ++k) {
    float& target = out[groups.of[k]];
    switch (layer.op) {
      case vynx::Op::reduce_max: target = std::max(target, x[k]); break;
      case vynx::Op::reduce_min: target = std::min(target, x[k]); break;
      case vynx::Op::reduce_product: target *= x[k]; break;
      default: target += x[k]; break;
    }
  }
  // A mean is accumulated as a sum by the default case above and divided once here. Reducing [2,
  // 3] over axis 1 divides both sums by 3.
  if (layer.op == vynx::Op::reduce_mean)
    for (float& value : out) value /= static_cast<float>(groups.size);
  return finish_real(layer, std::move(out));
}

}  // namespace bryndal::model_check::detail
