// Layout operations: reshape, transpose, squeeze, slicing, broadcasting,
// concatenation and splitting. Reshapes share storage; the others move flat
// element positions through an xtensor view and gather the elements by
// position, which works alike for numbers and strings.

#include <algorithm>

#include <xtensor/xbuilder.hpp>
#include <xtensor/xmanipulation.hpp>
#include <xtensor/xstrided_view.hpp>

#include "bryndal/large_buffer.h"
#include "bryndal/tensor.h"
#include "tensor_dispatch.h"

namespace bryndal {
namespace detail {

xt::xarray<std::int64_t> flat_positions(const Shape& shape) {
  xt::xarray<std::int64_t> positions = xt::arange<std::int64_t>(shape_size(shape));
  positions.reshape(to_xshape(shape));
  return positions;
}

Tensor gather(const Tensor& src, const Shape& out_shape,
              const xt::xarray<std::int64_t>& positions) {
  const std::size_t count = positions.size();
  const std::int64_t* index = positions.data();
  if (src.dtype() == DType::string) {
    const auto& in = src.strings();
    std::vector<std::string> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = in[static_cast<std::size_t>(index[i])];
    return Tensor::from_strings(std::move(out), out_shape);
  }
  const std::size_t width = dtype_size(src.dtype());
  const std::uint8_t* in = src.bytes().data();
  auto out = std::make_shared<std::vector<std::uint8_t>>(count * width);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out->data() + i * width, in + static_cast<std::size_t>(index[i]) * width, width);
  }
  return Tensor::view(src.dtype(), out_shape, out, out->data(), out->size());
}

std::int64_t normalize_axis(std::int64_t axis, std::int64_t rank, const char* op,
                            const Shape& shape) {
  if (axis < -rank || axis >= rank) {
    raise_value_error(std::string(op) + ": axis " + std::to_string(axis) +
                      " is out of range for a tensor of shape " + shape_to_string(shape));
  }
  return axis < 0 ? axis + rank : axis;
}

std::vector<std::int64_t> broadcast_strides(const Shape& shape, std::size_t rank) {
  std::vector<std::int64_t> strides(rank, 0);
  std::int64_t stride = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const std::int64_t extent = shape[shape.size() - 1 - i];
    if (extent != 1) strides[rank - 1 - i] = stride;
    stride *= extent;
  }
  return strides;
}

}  // namespace detail

namespace {

// Moves fixed-width elements into the order of a transpose: the output is
// written in row-major order while an odometer over its axes follows the
// input's strides, taken in the output's axis order. A constant width lets
// each element move as one load and store instead of a call per element.
template <std::size_t Width>
void transpose_rows(const std::uint8_t* in, std::uint8_t* out, const Shape& out_shape,
                    const std::vector<std::int64_t>& in_strides) {
  const std::size_t rank = out_shape.size();
  const std::int64_t inner = out_shape[rank - 1];
  const std::int64_t inner_stride = in_strides[rank - 1] * static_cast<std::int64_t>(Width);
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t base = 0;  // byte offset in the input of the current row
  for (;;) {
    const std::uint8_t* from = in + base;
    for (std::int64_t i = 0; i < inner; ++i, from += inner_stride, out += Width)
      std::memcpy(out, from, Width);
    // Next row: advance the odometer over every axis but the last.
    std::size_t axis = rank - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      base += in_strides[axis] * static_cast<std::int64_t>(Width);
      if (++index[axis] < out_shape[axis]) break;
      base -= in_strides[axis] * static_cast<std::int64_t>(Width) * out_shape[axis];
      index[axis] = 0;
    }
  }
}

// Walks a broadcast of `from` to `to` (extents already checked to
// broadcast) row by row in the output's row-major order: each call of
// `row(first, run, repeat)` covers `run` output elements of the last axis,
// read from the source's flat position `first` onwards, or all from that
// one element when `repeat` (the source's last axis is 1 or missing).
// Leading output axes the source broadcasts over repeat whole blocks,
// which are still written row by row so that the caller needs no read of
// its own output.
template <class Row>
void broadcast_rows(const Shape& from, const Shape& to, Row row) {
  const std::size_t rank = to.size();
  if (rank == 0) {
    row(0, 1, false);
    return;
  }
  const std::vector<std::int64_t> strides = detail::broadcast_strides(from, rank);
  const std::int64_t inner = to[rank - 1];
  const bool repeat = strides[rank - 1] == 0;
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t base = 0;
  for (;;) {
    row(base, inner, repeat);
    std::size_t axis = rank - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      base += strides[axis];
      if (++index[axis] < to[axis]) break;
      base -= strides[axis] * to[axis];
      index[axis] = 0;
    }
  }
}

// `length` bytes at `to` filled with the `width`-byte element at `value`,
// doubling the filled part with each copy.
void fill_repeating(std::uint8_t* to, const std::uint8_t* value, std::size_t width,
                    std::size_t length) {
  if (length == 0) return;
  std::memcpy(to, value, width);
  for (std::size_t done = width; done < length;) {
    const std::size_t part = std::min(done, length - done);
    std::memcpy(to + done, to, part);
    done += part;
  }
}

// Elements per tile side: a tile's output rows are one 64-byte line each.
template <std::size_t Width>
constexpr std::int64_t kTile = Width >= 64 ? 1 : static_cast<std::int64_t>(64 / Width);

// The same move in tiles, for a transpose whose output rows read the input
// far apart (a filter [M, C, kH, kW] to [kH, kW, C, M] reads one element per
// input row of C x kH x kW): tiles span the output's last axis and `across`,
// an axis along which the input is nearly contiguous, and every other axis
// is walked inside a tile, so that the input lines a tile reads are used up
// while they are cached.
template <std::size_t Width>
void transpose_tiles(const std::uint8_t* in, std::uint8_t* out, const Shape& out_shape,
                     const std::vector<std::int64_t>& in_strides, std::size_t across) {
  constexpr auto width = static_cast<std::int64_t>(Width);
  constexpr std::int64_t tile = kTile<Width>;
  const std::size_t rank = out_shape.size();
  const std::size_t last = rank - 1;
  std::vector<std::int64_t> out_strides(rank, 1);
  for (std::size_t i = last; i > 0; --i) out_strides[i - 1] = out_strides[i] * out_shape[i];
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < last; ++i)
    if (i != across) others.push_back(i);
  const std::int64_t step = in_strides[last] * width;
  for (std::int64_t a0 = 0; a0 < out_shape[across]; a0 += tile) {
    const std::int64_t a1 = std::min(out_shape[across], a0 + tile);
    for (std::int64_t l0 = 0; l0 < out_shape[last]; l0 += tile) {
      const std::int64_t count = std::min(out_shape[last], l0 + tile) - l0;
      std::vector<std::int64_t> index(others.size(), 0);
      std::int64_t in_base = l0 * in_strides[last];
      std::int64_t out_base = l0;
      for (bool more = true; more;) {
        for (std::int64_t a = a0; a < a1; ++a) {
          const std::uint8_t* from = in + (in_base + a * in_strides[across]) * width;
          std::uint8_t* to = out + (out_base + a * out_strides[across]) * width;
          for (std::int64_t i = 0; i < count; ++i, from += step, to += Width)
            std::memcpy(to, from, Width);
        }
        // Next position of the other axes, the last of them fastest.
        more = false;
        for (std::size_t k = others.size(); k > 0; --k) {
          const std::size_t axis = others[k - 1];
          in_base += in_strides[axis];
          out_base += out_strides[axis];
          if (++index[k - 1] < out_shape[axis]) {
            more = true;
            break;
          }
          in_base -= in_strides[axis] * out_shape[axis];
          out_base -= out_strides[axis] * out_shape[axis];
          index[k - 1] = 0;
        }
      }
    }
  }
}

// The same transpose over fewer axes: axes of extent 1 dropped, and output
// axes merged where the input holds them in the same order, contiguously
// (a depthwise filter [C, 1, kH, kW] to [kH, kW, C, 1] moves as
// [kH x kW, C]). At least one axis is left.
void compact_axes(Shape& out_shape, std::vector<std::int64_t>& in_strides) {
  Shape shape;
  std::vector<std::int64_t> strides;
  for (std::size_t i = 0; i < out_shape.size(); ++i) {
    if (out_shape[i] == 1) continue;
    if (!shape.empty() && strides.back() == in_strides[i] * out_shape[i]) {
      shape.back() *= out_shape[i];
      strides.back() = in_strides[i];
    } else {
      shape.push_back(out_shape[i]);
      strides.push_back(in_strides[i]);
    }
  }
  if (shape.empty()) {
    shape.push_back(1);
    strides.push_back(1);
  }
  out_shape = std::move(shape);
  in_strides = std::move(strides);
}

template <std::size_t Width>
void transpose_elements(const std::uint8_t* in, std::uint8_t* out, const Shape& full_shape,
                        const std::vector<std::int64_t>& full_strides) {
  constexpr std::int64_t tile = kTile<Width>;
  Shape out_shape = full_shape;
  std::vector<std::int64_t> in_strides = full_strides;
  compact_axes(out_shape, in_strides);
  const std::size_t last = out_shape.size() - 1;
  // Rows that read the input in order, or too short to tile, move as rows.
  if (last == 0 || in_strides[last] == 1 || out_shape[last] < tile)
    return transpose_rows<Width>(in, out, out_shape, in_strides);
  // The axis of the smallest input stride that fills a tile.
  std::size_t across = last;
  for (std::size_t i = 0; i < last; ++i) {
    if (out_shape[i] >= tile && (across == last || in_strides[i] < in_strides[across]))
      across = i;
  }
  if (across == last || in_strides[across] >= in_strides[last])
    return transpose_rows<Width>(in, out, out_shape, in_strides);
  transpose_tiles<Width>(in, out, out_shape, in_strides, across);
}

using TransposeKernel = void (*)(const std::uint8_t*, std::uint8_t*, const Shape&,
                                 const std::vector<std::int64_t>&);

TransposeKernel transpose_kernel(std::size_t width) {
  switch (width) {
    case 1: return transpose_elements<1>;
    case 2: return transpose_elements<2>;
    case 4: return transpose_elements<4>;
    case 8: return transpose_elements<8>;
    case 16: return transpose_elements<16>;
    default: return nullptr;
  }
}

// Axes of length 1 move without moving an element: when the others keep
// their order (a depthwise filter [1, H, W, C] to [H, W, C, 1]), the
// transpose is a reshape, and the result shares the storage.
bool moves_only_unit_axes(const Shape& shape, const std::vector<std::size_t>& axes) {
  std::size_t previous = 0;
  for (const std::size_t axis : axes) {
    if (shape[axis] == 1) continue;
    if (axis < previous) return false;
    previous = axis;
  }
  return true;
}

}  // namespace

using detail::normalize_axis;

Tensor Tensor::reshape(Shape shape) const {
  const auto fail = [&](const std::string& why) {
    raise_value_error("reshape: cannot reshape tensor of shape " + shape_to_string(this->shape()) +
                      " into shape " + shape_to_string(shape) + " (" + why + ")");
  };
  std::optional<std::size_t> inferred;
  std::int64_t known = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (inferred) fail("more than one -1");
      inferred = i;
    } else if (shape[i] < 0) {
      fail("negative dimension");
    } else if (__builtin_mul_overflow(known, shape[i], &known)) {
      fail("too many elements");
    }
  }
  if (inferred) {
    if (known == 0 || size() % known != 0) fail("no length fits the -1");
    shape[*inferred] = size() / known;
  } else if (known != size()) {
    fail(std::to_string(size()) + " elements");
  }
  return with_shape(std::move(shape));
}

Tensor Tensor::transpose(std::vector<std::int64_t> perm) const {
  const std::int64_t r = rank();
  std::string perm_text = shape_to_string(perm);
  if (static_cast<std::int64_t>(perm.size()) != r) {
    raise_value_error("transpose: permutation " + perm_text + " does not match shape " +
                      shape_to_string(shape()));
  }
  std::vector<bool> seen(perm.size(), false);
  std::vector<std::size_t> axes(perm.size());
  Shape out_shape(perm.size());
  bool identity = true;
  for (std::size_t i = 0; i < perm.size(); ++i) {
    const auto axis = static_cast<std::size_t>(normalize_axis(perm[i], r, "transpose", shape()));
    if (seen[axis]) {
      raise_value_error("transpose: " + perm_text + " repeats an axis (shape " +
                        shape_to_string(shape()) + ")");
    }
    seen[axis] = true;
    axes[i] = axis;
    out_shape[i] = shape()[axis];
    identity = identity && axis == i;
  }
  if (identity) return *this;
  if (dtype() != DType::string && size() > 0) {
    if (moves_only_unit_axes(shape(), axes)) return with_shape(std::move(out_shape));
    if (const TransposeKernel kernel = transpose_kernel(dtype_size(dtype()))) {
      std::vector<std::int64_t> strides(shape().size(), 1);
      for (std::size_t i = shape().size() - 1; i > 0; --i) strides[i - 1] = strides[i] * shape()[i];
      std::vector<std::int64_t> in_strides(axes.size());
      for (std::size_t i = 0; i < axes.size(); ++i) in_strides[i] = strides[axes[i]];
      // Every byte is written, so the buffer need not be zeroed first.
      std::shared_ptr<std::uint8_t[]> out = allocate_large_buffer(nbytes());
      kernel(head_->data, out.get(), out_shape, in_strides);
      return Tensor::view(dtype(), std::move(out_shape), out, out.get(), nbytes());
    }
  }
  const xt::xarray<std::int64_t> positions = xt::transpose(detail::flat_positions(shape()), axes);
  return detail::gather(*this, out_shape, positions);
}

Tensor Tensor::transpose() const {
  std::vector<std::int64_t> perm(shape().size());
  for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = rank() - 1 - static_cast<std::int64_t>(i);
  return transpose(std::move(perm));
}

Tensor Tensor::squeeze(std::vector<std::int64_t> axes) const {
  std::vector<bool> drop(shape().size(), false);
  if (axes.empty()) {
    for (std::size_t i = 0; i < shape().size(); ++i) drop[i] = shape()[i] == 1;
  }
  for (std::int64_t axis : axes) {
    const auto a = static_cast<std::size_t>(normalize_axis(axis, rank(), "squeeze", shape()));
    if (shape()[a] != 1) {
      raise_value_error("squeeze: axis " + std::to_string(axis) + " of shape " +
                        shape_to_string(shape()) + " does not have length 1");
    }
    drop[a] = true;
  }
  Shape out_shape;
  for (std::size_t i = 0; i < shape().size(); ++i) {
    if (!drop[i]) out_shape.push_back(shape()[i]);
  }
  return reshape(std::move(out_shape));
}

Tensor Tensor::expand_dims(std::int64_t axis) const {
  const std::int64_t a = normalize_axis(axis, rank() + 1, "expand_dims", shape());
  Shape out_shape = shape();
  out_shape.insert(out_shape.begin() + a, 1);
  return reshape(std::move(out_shape));
}

Tensor Tensor::slice(const std::vector<SliceSpec>& specs) const {
  if (specs.size() > shape().size()) {
    raise_value_error("slice: " + std::to_string(specs.size()) +
                      " slice specs for a tensor of shape " + shape_to_string(shape()));
  }
  xt::xstrided_slice_vector slices;
  Shape out_shape = shape();
  bool whole = true;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const SliceSpec& spec = specs[i];
    const std::int64_t length = shape()[i];
    const std::int64_t step = spec.step;
    if (step == 0) raise_value_error("slice: step 0 on axis " + std::to_string(i));
    // Python's slice.indices(): negative bounds count from the end, then
    // clamp to [0, length] going forwards or [-1, length - 1] going backwards.
    const std::int64_t lower = step > 0 ? 0 : -1;
    const std::int64_t upper = step > 0 ? length : length - 1;
    const auto clamp_bound = [&](std::optional<std::int64_t> bound, std::int64_t fallback) {
      if (!bound) return fallback;
      if (*bound < 0) return std::max(*bound + length, lower);
      return std::min(*bound, upper);
    };
    const std::int64_t start = clamp_bound(spec.begin, step > 0 ? lower : upper);
    const std::int64_t stop = clamp_bound(spec.end, step > 0 ? upper : lower);
    // Counted in unsigned magnitudes: a step near either 64-bit limit (a
    // model file may hold one) neither overflows nor loses its one element.
    const std::uint64_t stride = step > 0 ? static_cast<std::uint64_t>(step)
                                          : static_cast<std::uint64_t>(-(step + 1)) + 1;
    const std::int64_t span = step > 0 ? stop - start : start - stop;
    const std::int64_t count =
        span > 0 ? static_cast<std::int64_t>((static_cast<std::uint64_t>(span) - 1) / stride + 1)
                 : 0;
    out_shape[i] = count;
    whole = whole && step == 1 && start == 0 && count == length;
    if (count == 1)
      slices.push_back(xt::xrange<std::ptrdiff_t>(start, start + 1));
    else
      slices.push_back(xt::xstepped_range<std::ptrdiff_t>(start, stop, step));
  }
  if (whole) return *this;
  if (shape_size(out_shape) == 0) return zeros(dtype(), out_shape);
  const xt::xarray<std::int64_t> positions =
      xt::strided_view(detail::flat_positions(shape()), slices);
  return detail::gather(*this, out_shape, positions);
}

Tensor Tensor::broadcast_to(const Shape& shape) const {
  bool compatible = shape.size() >= this->shape().size();
  for (std::size_t i = 0; compatible && i < this->shape().size(); ++i) {
    const std::int64_t from = this->shape()[this->shape().size() - 1 - i];
    compatible = from == 1 || from == shape[shape.size() - 1 - i];
  }
  if (!compatible) {
    raise_value_error("broadcast_to: cannot broadcast shape " + shape_to_string(this->shape()) +
                      " to " + shape_to_string(shape));
  }
  if (shape == this->shape()) return *this;
  const auto count = static_cast<std::size_t>(shape_size(shape));
  if (dtype() == DType::string) {
    std::vector<std::string> out;
    out.reserve(count);
    if (count != 0) {
      broadcast_rows(this->shape(), shape, [&](std::int64_t from, std::int64_t run, bool repeat) {
        const auto first = strings().begin() + from;
        if (repeat) out.insert(out.end(), static_cast<std::size_t>(run), *first);
        else out.insert(out.end(), first, first + run);
      });
    }
    return from_strings(std::move(out), shape);
  }
  // Written straight into the output, which is the only memory the
  // broadcast takes: a constant filled from one value can be most of what a
  // model asks for.
  const std::size_t width = dtype_size(dtype());
  const std::size_t nbytes = count * width;
  std::shared_ptr<std::uint8_t[]> out = allocate_large_buffer(nbytes);
  std::uint8_t* to = out.get();
  const std::uint8_t* in = bytes().data();
  if (count != 0) {
    broadcast_rows(this->shape(), shape, [&](std::int64_t from, std::int64_t run, bool repeat) {
      const std::uint8_t* source = in + static_cast<std::size_t>(from) * width;
      const std::size_t length = static_cast<std::size_t>(run) * width;
      if (repeat) fill_repeating(to, source, width, length);
      else std::memcpy(to, source, length);
      to += length;
    });
  }
  return view(dtype(), shape, std::shared_ptr<const void>(out, out.get()), out.get(), nbytes);
}

Tensor Tensor::concatenate(const std::vector<Tensor>& parts, std::int64_t axis) {
  if (parts.empty()) raise_value_error("concatenate: no tensors given");
  const Shape& first = parts.front().shape();
  if (first.empty()) raise_value_error("concatenate: scalars cannot be concatenated");
  const std::int64_t a = normalize_axis(axis, static_cast<std::int64_t>(first.size()),
                                        "concatenate", first);
  DType type = parts.front().dtype();
  Shape out_shape = first;
  out_shape[a] = 0;
  for (const Tensor& part : parts) {
    bool matches = part.rank() == static_cast<std::int64_t>(first.size());
    for (std::size_t i = 0; matches && i < first.size(); ++i) {
      matches = static_cast<std::int64_t>(i) == a || part.shape()[i] == first[i];
    }
    if (!matches) {
      raise_value_error("concatenate: shape " + shape_to_string(part.shape()) +
                        " does not match " + shape_to_string(first) + " along axis " +
                        std::to_string(axis));
    }
    out_shape[a] += part.shape()[a];
    type = result_type(type, part.dtype());
  }
  // Row-major: each part contributes one contiguous run per outer index.
  std::int64_t outer = 1;
  for (std::int64_t i = 0; i < a; ++i) outer *= first[i];
  std::vector<Tensor> same;
  std::vector<std::size_t> runs;
  for (const Tensor& part : parts) {
    same.push_back(part.astype(type));
    runs.push_back(outer == 0 ? 0 : static_cast<std::size_t>(part.size() / outer));
  }
  if (type == DType::string) {
    std::vector<std::string> out;
    for (std::int64_t o = 0; o < outer; ++o) {
      for (std::size_t p = 0; p < same.size(); ++p) {
        const auto begin = same[p].strings().begin() + static_cast<std::ptrdiff_t>(o * runs[p]);
        out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(runs[p]));
      }
    }
    return from_strings(std::move(out), out_shape);
  }
  const std::size_t width = dtype_size(type);
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  out->reserve(static_cast<std::size_t>(shape_size(out_shape)) * width);
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::size_t p = 0; p < same.size(); ++p) {
      const auto run = same[p].bytes().subspan(static_cast<std::size_t>(o) * runs[p] * width,
                                               runs[p] * width);
      out->insert(out->end(), run.begin(), run.end());
    }
  }
  return view(type, out_shape, out, out->data(), out->size());
}

std::vector<Tensor> Tensor::split(std::int64_t sections, std::int64_t axis) const {
  const std::int64_t a = normalize_axis(axis, rank(), "split", shape());
  if (sections <= 0 || shape()[a] % sections != 0) {
    raise_value_error("split: axis " + std::to_string(axis) + " of shape " +
                      shape_to_string(shape()) + " does not divide into " +
                      std::to_string(sections) + " equal sections");
  }
  std::vector<std::int64_t> indices;
  for (std::int64_t i = 1; i < sections; ++i) indices.push_back(i * (shape()[a] / sections));
  return split_at(std::move(indices), axis);
}

std::vector<Tensor> Tensor::split_at(std::vector<std::int64_t> indices, std::int64_t axis) const {
  const std::int64_t a = normalize_axis(axis, rank(), "split_at", shape());
  std::vector<Tensor> pieces;
  std::vector<SliceSpec> specs(static_cast<std::size_t>(a) + 1);
  std::optional<std::int64_t> begin;
  for (std::size_t i = 0; i <= indices.size(); ++i) {
    specs.back().begin = begin;
    specs.back().end =
        i < indices.size() ? std::optional<std::int64_t>(indices[i]) : std::nullopt;
    pieces.push_back(slice(specs));
    begin = specs.back().end;
  }
  return pieces;
}

}  // namespace bryndal
