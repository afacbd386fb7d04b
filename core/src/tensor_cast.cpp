// numpy type promotion and element type conversion (astype).

#include <algorithm>
#include <cmath>

#include "bryndal/large_buffer.h"
#include "bryndal/tensor.h"
#include "tensor_dispatch.h"

namespace bryndal {
namespace {

// Bits of the narrowest float that holds every value of `type` exactly,
// which is how numpy pairs integers with floats (int8 fits float16, int16
// float32, int32 and wider only float64). Complex counts its parts.
int float_bits_for(DType type) {
  switch (type) {
    case DType::float16:
    case DType::int8:
    case DType::uint8:
    case DType::boolean: return 16;
    case DType::float32:
    case DType::int16:
    case DType::uint16:
    case DType::complex64: return 32;
    default: return 64;
  }
}

DType integer_type(bool is_signed, std::size_t bytes) {
  switch (bytes) {
    case 1: return is_signed ? DType::int8 : DType::uint8;
    case 2: return is_signed ? DType::int16 : DType::uint16;
    case 4: return is_signed ? DType::int32 : DType::uint32;
    default: return is_signed ? DType::int64 : DType::uint64;
  }
}

// float -> integer with numpy's x86 results wherever those are defined:
// truncate toward zero into int64, then wrap to the narrower type (so 300.0
// gives int8 44 and -1.0 gives uint8 255). numpy leaves NaN and values beyond
// int64 undefined; here NaN gives 0 and those values saturate at the target
// type's limits (uint64 keeps its own range up to 2^64).
template <class To, class From>
To float_to_integer(From x) {
  if (std::isnan(x)) return To{0};
  if constexpr (std::is_same_v<To, std::uint64_t>) {
    if (x >= 0x1p64) return std::numeric_limits<To>::max();
    if (x >= 0x1p63) return static_cast<To>(x);
  }
  if (x >= 0x1p63) return std::numeric_limits<To>::max();
  if (x < -0x1p63) return std::numeric_limits<To>::min();
  return static_cast<To>(static_cast<std::int64_t>(x));
}

// double -> float is undefined behaviour in C++ beyond float's range; give
// the IEEE result instead (FLT_MAX up to half an ulp above it, then inf).
float double_to_float(double x) {
  if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max()) {
    const float big = std::fabs(x) >= 0x1.ffffffp127 ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::max();
    return x < 0 ? -big : big;
  }
  return static_cast<float>(x);
}

template <class To, class From>
To convert(From x) {
  if constexpr (detail::kIsComplex<From>) {
    if constexpr (detail::kIsComplex<To>) {
      using Part = typename To::value_type;
      return To(convert<Part>(x.real()), convert<Part>(x.imag()));
    } else if constexpr (std::is_same_v<To, bool>) {
      return x.real() != 0 || x.imag() != 0;
    } else {
      return convert<To>(x.real());
    }
  } else if constexpr (detail::kIsComplex<To>) {
    return To(convert<typename To::value_type>(x), 0);
  } else if constexpr (std::is_same_v<To, bool>) {
    return x != From{0};
  } else if constexpr (std::is_same_v<To, Float16>) {
    return Float16(static_cast<double>(x));
  } else if constexpr (std::is_same_v<To, float> && std::is_same_v<From, double>) {
    return double_to_float(x);
  } else if constexpr (detail::kIsInt<To> && detail::kIsFloat<From>) {
    return float_to_integer<To>(x);
  } else {
    // Integer narrowing is modular in C++20, as in numpy.
    return static_cast<To>(x);
  }
}

// Like visit_numeric, but float16 is visited as its stored type Float16 so
// that a double is rounded to half once, not through float.
template <class F>
Tensor visit_target(DType type, F&& f) {
  if (type == DType::float16) return f(detail::TypeTag<Float16>{});
  return detail::visit_numeric(type, "astype", std::forward<F>(f));
}

}  // namespace

DType result_type(DType a, DType b) {
  if (a == b) return a;
  if (a == DType::string || b == DType::string) {
    raise_value_error("result_type: no common type for " + detail::type_text(a) + " and " +
                      detail::type_text(b));
  }
  if (a == DType::boolean) return b;
  if (b == DType::boolean) return a;
  const int bits = std::max(float_bits_for(a), float_bits_for(b));
  if (is_complex(a) || is_complex(b)) return bits <= 32 ? DType::complex64 : DType::complex128;
  if (is_floating(a) || is_floating(b)) {
    return bits == 16 ? DType::float16 : bits == 32 ? DType::float32 : DType::float64;
  }
  const std::size_t size_a = dtype_size(a);
  const std::size_t size_b = dtype_size(b);
  if (is_signed_integer(a) == is_signed_integer(b)) {
    return integer_type(is_signed_integer(a), std::max(size_a, size_b));
  }
  const std::size_t signed_size = is_signed_integer(a) ? size_a : size_b;
  const std::size_t unsigned_size = is_signed_integer(a) ? size_b : size_a;
  if (signed_size > unsigned_size) return integer_type(true, signed_size);
  if (unsigned_size < 8) return integer_type(true, 2 * unsigned_size);
  return DType::float64;  // int64 and uint64 share no integer type
}

namespace {

// Elements per step when float16 is widened first: a block that stays in
// the first-level cache.
constexpr std::size_t kCastBlock = 256;

// `source` converted element by element into a buffer of `type`, read
// straight from its bytes (any alignment) and written straight into the
// result's storage: no typed copy of the input is made first.
template <class To, class From>
Tensor cast_elements(const Tensor& source, DType type) {
  const std::size_t count = static_cast<std::size_t>(source.size());
  const std::size_t nbytes = count * sizeof(To);
  std::shared_ptr<std::uint8_t[]> storage = allocate_large_buffer(nbytes);
  To* out = reinterpret_cast<To*>(storage.get());
  const std::uint8_t* in = source.bytes().data();
  if constexpr (std::is_same_v<From, bool>) {
    // Bytes other than 0 and 1 read as true.
    for (std::size_t i = 0; i < count; ++i) out[i] = convert<To>(in[i] != 0);
  } else if constexpr (std::is_same_v<From, float>) {
    if (source.dtype() == DType::float16) {
      if constexpr (std::is_same_v<To, float>) {
        half_bits_to_floats(in, out, count);
      } else {
        float widened[kCastBlock];
        for (std::size_t i = 0; i < count; i += kCastBlock) {
          const std::size_t n = std::min(kCastBlock, count - i);
          half_bits_to_floats(in + 2 * i, widened, n);
          for (std::size_t k = 0; k < n; ++k) out[i + k] = convert<To>(widened[k]);
        }
      }
      return Tensor::view(type, source.shape(), storage, storage.get(), nbytes);
    }
  }
  if constexpr (!std::is_same_v<From, bool>) {
    for (std::size_t i = 0; i < count; ++i) {
      From x;
      std::memcpy(&x, in + i * sizeof(From), sizeof(From));
      out[i] = convert<To>(x);
    }
  }
  return Tensor::view(type, source.shape(), storage, storage.get(), nbytes);
}

}  // namespace

Tensor Tensor::astype(DType type) const {
  if (type == dtype()) return *this;
  if (type == DType::string || dtype() == DType::string) {
    raise_value_error("astype: cannot convert " + detail::type_text(dtype()) + " to " +
                      detail::type_text(type));
  }
  return detail::visit_numeric(dtype(), "astype", [&](auto from_tag) {
    using From = typename decltype(from_tag)::type;
    return visit_target(type, [&](auto to_tag) {
      using To = typename decltype(to_tag)::type;
      return cast_elements<To, From>(*this, type);
    });
  });
}

}  // namespace bryndal
