// The window layers: conv2d (one group, several groups, depthwise), deconv2d
// and pool2d, on NHWC data. Each sums in the element type it computes in:
// float32 for float layers and for quantised ones the integers cannot serve,
// int32 on centred stored integers otherwise.

#include <algorithm>
#include <limits>
#include <type_traits>

#include "bryndal/operation_names.h"
#include "compute/accumulate.h"
#include "compute/layer_families.h"

namespace bryndal::model_check::detail {
namespace {

// Heights and widths of a window layer.
struct Geometry {
  std::int64_t n = 0, h = 0, w = 0, c = 0;  // the input
  std::int64_t oh = 0, ow = 0, o = 0;       // the output
  std::int64_t kh = 1, kw = 1;
  std::int64_t sh = 1, sw = 1, dh = 1, dw = 1;
  std::int64_t head_h = 0, head_w = 0;
};

// The spatial entries of a geometry list: [1, h, w, 1] or [h, w].
void spatial_pair(const Layer& layer, std::string_view name, std::int64_t& a, std::int64_t& b) {
  const Extents list = param_list(layer, name, {});
  if (list.empty()) return;
  if (list.size() == 4) {
    a = list[1], b = list[2];
  } else if (list.size() == 2) {
    a = list[0], b = list[1];
  } else {
    not_computable(layer, "its '" + std::string(name) + "' has " + std::to_string(list.size()) +
                              " entries; the height and width are read from 2 or 4");
  }
  if (a < 1 || b < 1) not_computable(layer, "its '" + std::string(name) + "' is not positive");
}

Geometry geometry_of(const Layer& layer, const TensorValues& data) {
  require_rank(layer, data, 4, "input");
  if (layer.shape.size() != 4) not_computable(layer, "its shape is not NHWC");
  Geometry g;
  g.n = data.shape[0], g.h = data.shape[1], g.w = data.shape[2], g.c = data.shape[3];
  g.oh = layer.shape[1], g.ow = layer.shape[2], g.o = layer.shape[3];
  if (layer.shape[0] != g.n) not_computable(layer, "its batch differs from its input's");
  spatial_pair(layer, "strides", g.sh, g.sw);
  spatial_pair(layer, "dilations", g.dh, g.dw);
  if (has_param(layer, "head") && has_param(layer, "tail")) {
    const Extents head = required_list(layer, "head");
    if (head.size() != 4) not_computable(layer, "its 'head' is not NHWC");
    g.head_h = head[1], g.head_w = head[2];
  }
  return g;
}

// Adds, for every output position, the products of the window's inputs
// with a [kH, kW, I, O] filter (groups 1) or a [kH, kW, O, I/groups] one.
template <class T>
std::vector<SumOf<T>> convolve(const Geometry& g, std::int64_t groups, const T* x, const T* w) {
  using S = SumOf<T>;
  const std::int64_t group_in = g.c / groups, group_out = g.o / groups;
  std::vector<S> out(static_cast<std::size_t>(g.n * g.oh * g.ow * g.o), S{});
  std::vector<S> sum(static_cast<std::size_t>(g.o));
  for (std::int64_t n = 0; n < g.n; ++n)
    for (std::int64_t oy = 0; oy < g.oh; ++oy)
      for (std::int64_t ox = 0; ox < g.ow; ++ox) {
        std::fill(sum.begin(), sum.end(), S{});
        for (std::int64_t ky = 0; ky < g.kh; ++ky) {
          const std::int64_t y = oy * g.sh + ky * g.dh - g.head_h;
          if (y < 0 || y >= g.h) continue;
          for (std::int64_t kx = 0; kx < g.kw; ++kx) {
            const std::int64_t xx = ox * g.sw + kx * g.dw - g.head_w;
            if (xx < 0 || xx >= g.w) continue;
            const T* pixel = x + ((n * g.h + y) * g.w + xx) * g.c;
            if (groups == 1) {
              const T* taps = w + (ky * g.kw + kx) * g.c * g.o;
              for (std::int64_t i = 0; i < g.c; ++i) {
                const S value = pixel[i];
                const T* row = taps + i * g.o;
                for (std::int64_t o = 0; o < g.o; ++o) sum[o] += value * row[o];
              }
            } else if (group_in == 1 && group_out == 1) {
              const T* taps = w + (ky * g.kw + kx) * g.o;
              for (std::int64_t o = 0; o < g.o; ++o) sum[o] += pixel[o] * taps[o];
            } else if (group_in == 1) {
              const T* taps = w + (ky * g.kw + kx) * g.o;
              for (std::int64_t o = 0; o < g.o; ++o) sum[o] += pixel[o / group_out] * taps[o];
            } else {
              const T* taps = w + (ky * g.kw + kx) * g.o * group_in;
              for (std::int64_t o = 0; o < g.o; ++o) {
                const T* in = pixel + (o / group_out) * group_in;
                const T* row = taps + o * group_in;
                S total{};
                for (std::int64_t i = 0; i < group_in; ++i) total += S(in[i]) * row[i];
                sum[o] += total;
              }
            }
          }
        }
        std::copy(sum.begin(), sum.end(),
                  out.begin() + ((n * g.oh + oy) * g.ow + ox) * g.o);
      }
  return out;
}

// A transposed convolution: each input value adds its products with the
// filter, stored turned by 180 degrees, to the full output, of which the
// layer keeps the part after `head`. `w` is [kH, kW, I, O].
template <class T>
std::vector<SumOf<T>> deconvolve(const Geometry& g, const T* x, const T* w) {
  using S = SumOf<T>;
  std::vector<S> out(static_cast<std::size_t>(g.n * g.oh * g.ow * g.o), S{});
  for (std::int64_t n = 0; n < g.n; ++n)
    for (std::int64_t iy = 0; iy < g.h; ++iy)
      for (std::int64_t ix = 0; ix < g.w; ++ix) {
        const T* pixel = x + ((n * g.h + iy) * g.w + ix) * g.c;
        for (std::int64_t a = 0; a < g.kh; ++a) {
          const std::int64_t y = iy * g.sh + a - g.head_h;
          if (y < 0 || y >= g.oh) continue;
          for (std::int64_t b = 0; b < g.kw; ++b) {
            const std::int64_t xx = ix * g.sw + b - g.head_w;
            if (xx < 0 || xx >= g.ow) continue;
            S* target = out.data() + ((n * g.oh + y) * g.ow + xx) * g.o;
            const T* taps = w + ((g.kh - 1 - a) * g.kw + (g.kw - 1 - b)) * g.c * g.o;
            for (std::int64_t i = 0; i < g.c; ++i) {
              const S value = pixel[i];
              const T* row = taps + i * g.o;
              for (std::int64_t o = 0; o < g.o; ++o) target[o] += value * row[o];
            }
          }
        }
      }
  return out;
}

// A [kH, kW, O, I] filter as [kH, kW, I, O].
template <class T>
std::vector<T> swap_last_two(const std::vector<T>& w, const Extents& shape) {
  const std::int64_t taps = shape[0] * shape[1], a = shape[2], b = shape[3];
  std::vector<T> out(w.size());
  for (std::int64_t t = 0; t < taps; ++t)
    for (std::int64_t i = 0; i < a; ++i)
      for (std::int64_t j = 0; j < b; ++j) out[(t * b + j) * a + i] = w[(t * a + i) * b + j];
  return out;
}

}  // namespace

namespace {

// The operands of a filtered window layer and its geometry, the filter's
// extents included.
struct Filtered {
  const TensorValues& data;
  const TensorValues& filter;
  const TensorValues* bias;
  Geometry g;
};

Filtered filtered_operands(const Layer& layer, Operands in) {
  require_operands(layer, in, 2, 3);
  Filtered out{*in[0], *in[1], in.size() > 2 ? in[2] : nullptr, geometry_of(layer, *in[0])};
  require_rank(layer, out.filter, 4, "filter");
  out.g.kh = out.filter.shape[0], out.g.kw = out.filter.shape[1];
  return out;
}

}  // namespace

TensorValues compute_conv2d(const Layer& layer, Operands in) {
  const Filtered f = filtered_operands(layer, in);
  const Geometry& g = f.g;
  const auto groups = static_cast<std::int64_t>(param_number(layer, "groups", 1.0));
  if (groups < 1 || g.c % groups != 0)
    not_computable(layer, "groups " + std::to_string(groups) + " do not divide its " +
                              std::to_string(g.c) + " input channels");
  int channel_axis = 3;
  if (groups == 1) {
    if (f.filter.shape[2] != g.c || f.filter.shape[3] != g.o)
      not_computable(layer, "its filter is not [kH, kW, " + std::to_string(g.c) + ", " +
                                std::to_string(g.o) + "]");
  } else {
    channel_axis = 2;
    if (f.filter.shape[2] != g.o || f.filter.shape[3] != g.c / groups || g.o % groups != 0)
      not_computable(layer, "its filter is not [kH, kW, " + std::to_string(g.o) + ", " +
                                std::to_string(g.c / groups) + "] for " + std::to_string(groups) +
                                " groups");
  }
  return weighted_sums(layer, f.data, f.filter, channel_axis, static_cast<std::size_t>(g.o), f.bias,
                       [&](const auto* x, const auto* w) { return convolve(g, groups, x, w); });
}

TensorValues compute_deconv2d(const Layer& layer, Operands in) {
  const Filtered f = filtered_operands(layer, in);
  const Geometry& g = f.g;
  const Extents& shape = f.filter.shape;
  // [kH, kW, I, O] where the shape allows it, else [kH, kW, O, I].
  bool swapped = false;
  if (shape[2] == g.c && shape[3] == g.o) {
    swapped = false;
  } else if (shape[2] == g.o && shape[3] == g.c) {
    swapped = true;
  } else {
    not_computable(layer, "its filter fits neither [kH, kW, " + std::to_string(g.c) + ", " +
                              std::to_string(g.o) + "] nor [kH, kW, " + std::to_string(g.o) +
                              ", " + std::to_string(g.c) + "]");
  }
  return weighted_sums(layer, f.data, f.filter, swapped ? 2 : 3, static_cast<std::size_t>(g.o),
                       f.bias, [&](const auto* x, const auto* w) {
                         if (!swapped) return deconvolve(g, x, w);
                         using T = std::remove_cv_t<std::remove_pointer_t<decltype(w)>>;
                         const std::vector<T> taps =
                             swap_last_two(std::vector<T>(w, w + f.filter.count()), shape);
                         return deconvolve(g, x, taps.data());
                       });
}

TensorValues compute_pool2d(const Layer& layer, Operands in) {
  require_operands(layer, in, 1, 1);
  const TensorValues& data = *in[0];
  Geometry g = geometry_of(layer, data);
  spatial_pair(layer, "ksize", g.kh, g.kw);
  if (g.o != g.c) not_computable(layer, "its output channels differ from its input's");
  const std::string kind = param_text(layer, "pooling", "");
  if (kind != ops::kAveragePooling && kind != ops::kMaximumPooling)
    not_computable(layer, "its pooling '" + kind + "' is neither " + ops::kAveragePooling +
                              " nor " + ops::kMaximumPooling);
  const bool maximum = kind == ops::kMaximumPooling;
  // Stored integers are pooled as they stand when the result has the input's
  // scale (its type and zero point may differ): the largest, or the mean of
  // the stored values, zero point and all, rounded half away from zero, then
  // moved to the result's zero point. The runtime's integer kernels round
  // that sum, not the centred one: where the sum and the centred sum differ
  // in sign (a zero point of -128 and values below the middle), a tie goes
  // the other way, always the same way.
  const bool on_integers = per_tensor_quantised(data) && per_tensor_quantised(layer) &&
                           data.quant.scale == layer.quant.scale;
  const RealOperand real(data);
  const std::size_t count = static_cast<std::size_t>(g.n * g.oh * g.ow * g.c);
  std::vector<float> reals(on_integers ? 0 : count);
  std::vector<std::int32_t> stored(on_integers ? count : 0);
  std::vector<std::int64_t> totals(static_cast<std::size_t>(g.c));
  std::vector<float> sums(static_cast<std::size_t>(g.c));
  std::size_t at = 0;
  for (std::int64_t n = 0; n < g.n; ++n)
    for (std::int64_t oy = 0; oy < g.oh; ++oy)
      for (std::int64_t ox = 0; ox < g.ow; ++ox) {
        std::int64_t cells = 0;
        std::fill(totals.begin(), totals.end(),
                  maximum ? std::numeric_limits<std::int64_t>::min() : 0);
        std::fill(sums.begin(), sums.end(), maximum ? -std::numeric_limits<float>::infinity() : 0.0f);
        for (std::int64_t ky = 0; ky < g.kh; ++ky) {
          const std::int64_t y = oy * g.sh + ky - g.head_h;
          if (y < 0 || y >= g.h) continue;
          for (std::int64_t kx = 0; kx < g.kw; ++kx) {
            const std::int64_t xx = ox * g.sw + kx - g.head_w;
            if (xx < 0 || xx >= g.w) continue;
            ++cells;
            const std::size_t base = static_cast<std::size_t>(((n * g.h + y) * g.w + xx) * g.c);
            if (on_integers) {
              for (std::int64_t c = 0; c < g.c; ++c) {
                const std::int64_t v = data.stored[base + c];
                totals[c] = maximum ? std::max(totals[c], v) : totals[c] + v;
              }
            } else {
              for (std::int64_t c = 0; c < g.c; ++c) {
                const float v = real[base + c];
                sums[c] = maximum ? std::max(sums[c], v) : sums[c] + v;
              }
            }
          }
        }
        for (std::int64_t c = 0; c < g.c; ++c, ++at) {
          if (on_integers) {
            const std::int64_t zero = data.quant.zero_point[0];
            std::int64_t v = layer.quant.zero_point[0];
            if (cells > 0 && maximum) {
              v += totals[c] - zero;
            } else if (cells > 0) {
              // Integer division truncates: halves go away from zero.
              const std::int64_t total = totals[c];
              v += (total > 0 ? (total + cells / 2) / cells : (total - cells / 2) / cells) - zero;
            }
            stored[at] = saturate(v, range_of(layer.type));
          } else {
            // A window wholly in the padding holds nothing: zero.
            reals[at] = cells == 0 ? 0.0f : maximum ? sums[c] : sums[c] / static_cast<float>(cells);
          }
        }
      }
  return on_integers ? finish_stored(layer, std::move(stored)) : finish_real(layer, std::move(reals));
}

}  // namespace bryndal::model_check::detail
