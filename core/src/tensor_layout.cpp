// Layout operations: reshape, transpose, squeeze, slicing, broadcasting,
// concatenation and splitting. Reshapes share storage; the others move flat
// element positions through an xtensor view and gather the elements by
// position, which works alike for numbers and strings.

#include <algorithm>

#include <xtensor/xbroadcast.hpp>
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

}  // namespace detail

namespace {

// A transpose moves elements as values of their width: the bytes of an
// element are one T, loaded and stored whole (the input may be an unaligned
// view, so through memcpy, which compiles to one move).
struct Bytes16 {
  std::uint64_t low;
  std::uint64_t high;
};

template <class T>
inline void move_element(const std::uint8_t* from, std::uint8_t* to) {
  T value;
  std::memcpy(&value, from, sizeof(T));
  std::memcpy(to, &value, sizeof(T));
}

// Elements per side of a tile: one 64-byte line of output per tile row.
template <class T>
constexpr std::int64_t kTileSide = sizeof(T) >= 64 ? 1 : static_cast<std::int64_t>(64 / sizeof(T));

// One plane of a transpose whose input runs down the output's columns:
// out[r * out_row + c] = in[c * in_col + r] for r < rows, c < cols (in
// elements). A filter [O, kH x kW x I] to [kH x kW x I, O] is one such
// plane. Square tiles keep both the input lines read and the output lines
// written in cache; whole tiles run with a fixed trip count.
template <class T>
void transpose_plane(const std::uint8_t* in, std::int64_t in_col, std::uint8_t* out,
                     std::int64_t out_row, std::int64_t rows, std::int64_t cols) {
  constexpr std::int64_t side = kTileSide<T>;
  constexpr auto width = static_cast<std::int64_t>(sizeof(T));
  const auto tile = [&](std::int64_t r0, std::int64_t c0, std::int64_t row_count,
                        std::int64_t col_count) {
    for (std::int64_t c = 0; c < col_count; ++c) {
      const std::uint8_t* from = in + ((c0 + c) * in_col + r0) * width;
      std::uint8_t* to = out + (r0 * out_row + c0 + c) * width;
      for (std::int64_t r = 0; r < row_count; ++r)
        move_element<T>(from + r * width, to + r * out_row * width);
    }
  };
  for (std::int64_t r0 = 0; r0 < rows; r0 += side) {
    const std::int64_t row_count = std::min(side, rows - r0);
    for (std::int64_t c0 = 0; c0 < cols; c0 += side) {
      const std::int64_t col_count = std::min(side, cols - c0);
      if (row_count == side && col_count == side)
        tile(r0, c0, side, side);
      else
        tile(r0, c0, row_count, col_count);
    }
  }
}

// Calls visit(in_offset, out_offset), in elements, at every position of the
// axes `outer` of the output, the last of them fastest.
template <class Visit>
void for_each_position(const Shape& out_shape, const std::vector<std::int64_t>& in_strides,
                       const std::vector<std::int64_t>& out_strides,
                       const std::vector<std::size_t>& outer, Visit visit) {
  std::vector<std::int64_t> index(outer.size(), 0);
  std::int64_t in_offset = 0;
  std::int64_t out_offset = 0;
  for (;;) {
    visit(in_offset, out_offset);
    for (std::size_t k = outer.size();;) {
      if (k == 0) return;
      --k;
      const std::size_t axis = outer[k];
      in_offset += in_strides[axis];
      out_offset += out_strides[axis];
      if (++index[k] < out_shape[axis]) break;
      in_offset -= in_strides[axis] * out_shape[axis];
      out_offset -= out_strides[axis] * out_shape[axis];
      index[k] = 0;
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

// The transpose on the compacted axes. The input's contiguous axis (stride
// 1; every compacted transpose has one) decides the form: where it is the
// output's last axis, the output is whole rows of the input, copied as
// blocks; elsewhere each plane of that axis and the output's last one is
// transposed in tiles, over every position of the other axes.
template <class T>
void transpose_elements(const std::uint8_t* in, std::uint8_t* out, const Shape& full_shape,
                        const std::vector<std::int64_t>& full_strides) {
  constexpr auto width = static_cast<std::int64_t>(sizeof(T));
  Shape out_shape = full_shape;
  std::vector<std::int64_t> in_strides = full_strides;
  compact_axes(out_shape, in_strides);
  const std::size_t rank = out_shape.size();
  const std::size_t last = rank - 1;
  std::vector<std::int64_t> out_strides(rank, 1);
  for (std::size_t i = last; i > 0; --i) out_strides[i - 1] = out_strides[i] * out_shape[i];
  const auto contiguous = static_cast<std::size_t>(
      std::find(in_strides.begin(), in_strides.end(), 1) - in_strides.begin());
  std::vector<std::size_t> outer;
  if (contiguous == rank) {
    // Not reached (the input's last axis of extent above 1 has stride 1 and
    // keeps it through compaction), but correct: element by element.
    for (std::size_t i = 0; i < rank; ++i) outer.push_back(i);
    for_each_position(out_shape, in_strides, out_strides, outer,
                      [&](std::int64_t from, std::int64_t to) {
                        move_element<T>(in + from * width, out + to * width);
                      });
    return;
  }
  for (std::size_t i = 0; i < last; ++i)
    if (i != contiguous) outer.push_back(i);
  if (contiguous == last) {
    const auto row_bytes = static_cast<std::size_t>(out_shape[last] * width);
    for_each_position(out_shape, in_strides, out_strides, outer,
                      [&](std::int64_t from, std::int64_t to) {
                        std::memcpy(out + to * width, in + from * width, row_bytes);
                      });
    return;
  }
  for_each_position(out_shape, in_strides, out_strides, outer,
                    [&](std::int64_t from, std::int64_t to) {
                      transpose_plane<T>(in + from * width, in_strides[last], out + to * width,
                                         out_strides[contiguous], out_shape[contiguous],
                                         out_shape[last]);
                    });
}

using TransposeKernel = void (*)(const std::uint8_t*, std::uint8_t*, const Shape&,
                                 const std::vector<std::int64_t>&);

TransposeKernel transpose_kernel(std::size_t width) {
  switch (width) {
    case 1: return transpose_elements<std::uint8_t>;
    case 2: return transpose_elements<std::uint16_t>;
    case 4: return transpose_elements<std::uint32_t>;
    case 8: return transpose_elements<std::uint64_t>;
    case 16: return transpose_elements<Bytes16>;
    default: return nullptr;
  }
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
    std::int64_t count = 0;
    if (step > 0 && stop > start) count = (stop - start + step - 1) / step;
    if (step < 0 && start > stop) count = (start - stop - step - 1) / -step;
    out_shape[i] = count;
    whole = whole && step == 1 && start == 0 && count == length;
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
  shape_size(shape);  // rejects negative dimensions before xtensor sees them
  const xt::xarray<std::int64_t> positions =
      xt::broadcast(detail::flat_positions(this->shape()), detail::to_xshape(shape));
  return detail::gather(*this, shape, positions);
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
