#pragma once

// Private helpers shared by the tensor sources: the switch from a DType to the
// C++ element type a kernel runs in, loading a tensor into an xtensor array
// and storing one back, flat index maps for layout operations, and wrapping
// integer arithmetic. Only tensor*.cpp include this (and with it xtensor).

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <xtensor/xarray.hpp>

#include "bryndal/error.h"
#include "bryndal/tensor.h"

namespace bryndal::detail {

template <class T>
struct TypeTag {
  using type = T;
};

template <class T>
inline constexpr bool kIsComplex = false;
template <class T>
inline constexpr bool kIsComplex<std::complex<T>> = true;

// Integers proper: bool is kept apart because numpy gives it its own rules.
template <class T>
inline constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
inline constexpr bool kIsFloat = std::is_floating_point_v<T>;

inline std::string type_text(DType type) { return std::string(dtype_name(type)); }

// Calls f(TypeTag<K>{}) with the kernel element type K of a numeric DType.
// float16 runs as float: numpy's half loops compute in single precision and
// round each result to half, which store() then does. Strings raise.
template <class F>
decltype(auto) visit_numeric(DType type, const char* op, F&& f) {
  switch (type) {
    case DType::float32:
    case DType::float16: return f(TypeTag<float>{});
    case DType::float64: return f(TypeTag<double>{});
    case DType::int8: return f(TypeTag<std::int8_t>{});
    case DType::uint8: return f(TypeTag<std::uint8_t>{});
    case DType::int16: return f(TypeTag<std::int16_t>{});
    case DType::uint16: return f(TypeTag<std::uint16_t>{});
    case DType::int32: return f(TypeTag<std::int32_t>{});
    case DType::uint32: return f(TypeTag<std::uint32_t>{});
    case DType::int64: return f(TypeTag<std::int64_t>{});
    case DType::uint64: return f(TypeTag<std::uint64_t>{});
    case DType::boolean: return f(TypeTag<bool>{});
    case DType::complex64: return f(TypeTag<std::complex<float>>{});
    case DType::complex128: return f(TypeTag<std::complex<double>>{});
    case DType::string: break;
  }
  raise_value_error(std::string(op) + ": not supported for string tensors");
}

inline std::vector<std::size_t> to_xshape(const Shape& shape) {
  return std::vector<std::size_t>(shape.begin(), shape.end());
}

// The tensor's elements as K (its kernel type, see visit_numeric), in an
// aligned array of the tensor's shape. Reads go through memcpy so unaligned
// views are safe; bool bytes other than 0/1 read as true.
template <class K>
xt::xarray<K> load(const Tensor& t) {
  auto out = xt::xarray<K>::from_shape(to_xshape(t.shape()));
  const std::uint8_t* src = t.bytes().data();
  const std::size_t n = static_cast<std::size_t>(t.size());
  if constexpr (std::is_same_v<K, bool>) {
    for (std::size_t i = 0; i < n; ++i) out.data()[i] = src[i] != 0;
  } else {
    if constexpr (std::is_same_v<K, float>) {
      if (t.dtype() == DType::float16) {
        half_bits_to_floats(src, out.data(), n);
        return out;
      }
    }
    if (n != 0) std::memcpy(out.data(), src, n * sizeof(K));
  }
  return out;
}

// A tensor of `type` holding `values` (K must be the kernel type of `type`).
// The array itself becomes the storage, so nothing is copied except when
// float results are rounded to float16.
template <class K>
Tensor store(DType type, const Shape& shape, xt::xarray<K>&& values) {
  if constexpr (std::is_same_v<K, float>) {
    if (type == DType::float16) {
      std::vector<Float16> halves(values.size());
      for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = Float16(values.data()[i]);
      return Tensor::from_vector(std::move(halves), shape);
    }
  }
  auto held = std::make_shared<xt::xarray<K>>(std::move(values));
  return Tensor::view(type, shape, held, reinterpret_cast<const std::uint8_t*>(held->data()),
                      held->size() * sizeof(K));
}

// Flat row-major positions 0..n-1 laid out in `shape`. Layout operations move
// these through xtensor's views and then gather the elements by position, so
// one code path serves every element type, strings included.
xt::xarray<std::int64_t> flat_positions(const Shape& shape);

// Elements of `src` at the flat `positions` (row-major over `out_shape`).
Tensor gather(const Tensor& src, const Shape& out_shape, const xt::xarray<std::int64_t>& positions);

// Offsets of an operand's elements along each axis of a broadcast of rank
// `rank`: right-aligned row-major strides, zero where the operand has
// length 1 (or no axis) and broadcasts.
std::vector<std::int64_t> broadcast_strides(const Shape& shape, std::size_t rank);

// `axis` in [-rank, rank) mapped to [0, rank); raises naming `op` and `shape`.
std::int64_t normalize_axis(std::int64_t axis, std::int64_t rank, const char* op,
                            const Shape& shape);

// Fixed-width integer arithmetic that wraps like numpy's C loops. Signed
// overflow is undefined behaviour in C++, and small unsigned types promote to
// int, so the operation runs in an unsigned type at least as wide as int.
template <class T>
using WrapType = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <class T>
T wrap_add(T a, T b) {
  return static_cast<T>(static_cast<WrapType<T>>(a) + static_cast<WrapType<T>>(b));
}
template <class T>
T wrap_sub(T a, T b) {
  return static_cast<T>(static_cast<WrapType<T>>(a) - static_cast<WrapType<T>>(b));
}
template <class T>
T wrap_mul(T a, T b) {
  return static_cast<T>(static_cast<WrapType<T>>(a) * static_cast<WrapType<T>>(b));
}
template <class T>
T wrap_neg(T a) {
  return static_cast<T>(WrapType<T>{0} - static_cast<WrapType<T>>(a));
}

}  // namespace bryndal::detail
