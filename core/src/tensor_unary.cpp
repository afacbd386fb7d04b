// Element-wise unary math, rounding and clipping with numpy result types.

#include <algorithm>
#include <cmath>

#include <xtensor/xmath.hpp>

#include "bryndal/tensor.h"
#include "tensor_dispatch.h"

namespace bryndal {
namespace {

using detail::kIsComplex;
using detail::kIsFloat;
using detail::kIsInt;

// Each Tensor method passes one of these to float_function, which picks the matching expression
// once per tensor. floor, ceil, sigmoid and rsqrt are accepted for real types only. A new
// enumerator needs its own case in the kernel switch, because the innermost default computes
// rsqrt.
enum class FloatFn { exp, log, sqrt, sin, cos, tanh, floor, ceil, sigmoid, rsqrt };

const char* fn_name(FloatFn fn) {
  switch (fn) {
    case FloatFn::exp: return "exp";
    case FloatFn::log: return "log";
    case FloatFn::sqrt: return "sqrt";
    case FloatFn::sin: return "sin";
    case FloatFn::cos: return "cos";
    case FloatFn::tanh: return "tanh";
    case FloatFn::floor: return "floor";
    case FloatFn::ceil: return "ceil";
    case FloatFn::sigmoid: return "sigmoid";
    case FloatFn::rsqrt: return "rsqrt";
  }
  return "unary function";
}

// numpy runs float functions on integers in the narrowest float that holds
// them exactly: int8 exp is float16, int32 exp float64.
DType float_type_for(DType type) {
  switch (type) {
    case DType::boolean:
    case DType::int8:
    case DType::uint8: return DType::float16;
    case DType::int16:
    case DType::uint16: return DType::float32;
    // The 32-bit and 64-bit integers end up here as float64, while floating and complex types keep
    // their own type.
    default: return is_integer(type) ? DType::float64 : type;
  }
}

// Being noreturn lets a branch of a lambda declared to return Tensor, as in float_function and
// abs, end in this call with no return value.
[[noreturn]] void reject_type(const char* op, DType type) {
  raise_value_error(std::string(op) + ": not supported for " + detail::type_text(type) +
                    " tensors");
}

// Applies `fn` to every element of `t` (kernel type K) and stores the results
// as `out_type`, whose kernel type is R.
template <class R, class K, class F>
Tensor map_elements(const Tensor& t, DType out_type, F fn) {
  const auto x = detail::load<K>(t);
  // The xfunction is lazy and refers to x; assigning it to an xarray<R> runs fn over the elements
  // here, while x is still alive.
  xt::xarray<R> out = xt::make_lambda_xfunction(std::move(fn), x);
  return detail::store<R>(out_type, t.shape(), std::move(out));
}

Tensor float_function(const Tensor& t, FloatFn fn) {
  const char* name = fn_name(fn);
  if (t.dtype() == DType::string) reject_type(name, t.dtype());
  // This list must agree with the switch below: these four have a case only under kIsFloat, so a
  // complex tensor let through would leave `out` unassigned.
  const bool complex_ok = fn != FloatFn::floor && fn != FloatFn::ceil &&
                          fn != FloatFn::sigmoid && fn != FloatFn::rsqrt;
  if (is_complex(t.dtype()) && !complex_ok) reject_type(name, t.dtype());
  const DType type = float_type_for(t.dtype());
  // Integers are converted before the kernel is chosen, so K is a float or complex type from here
  // on: an int8 tensor becomes float16, an int32 one float64.
  const Tensor x = t.astype(type);
  return detail::visit_numeric(type, name, [&](auto tag) -> Tensor {
    using K = typename decltype(tag)::type;
    if constexpr (kIsFloat<K> || kIsComplex<K>) {
      const auto in = detail::load<K>(x);
      // The xt:: calls build lazy expressions; each assignment to `out` sizes it and computes the
      // values.
      xt::xarray<K> out;
      switch (fn) {
        case FloatFn::exp: out = xt::exp(in); break;
        case FloatFn::log: out = xt::log(in); break;
        case FloatFn::sqrt: out = xt::sqrt(in); break;
        case FloatFn::sin: out = xt::sin(in); break;
        case FloatFn::cos: out = xt::cos(in); break;
        case FloatFn::tanh: out = xt::tanh(in); break;
        default:
          if constexpr (kIsFloat<K>) {
            switch (fn) {
              case FloatFn::floor: out = xt::floor(in); break;
              case FloatFn::ceil: out = xt::ceil(in); break;
              // For a large negative input exp(-in) overflows to infinity and the quotient becomes
              // 0, the correct limit; an input of 0 gives 1 / (1 + 1) = 0.5.
              case FloatFn::sigmoid: out = K{1} / (K{1} + xt::exp(-in)); break;
              // This is rsqrt: 4 gives 0.5, 0 gives infinity and a negative input gives NaN.
              default: out = K{1} / xt::sqrt(in); break;
            }
          }
      }
      return detail::store<K>(type, x.shape(), std::move(out));
    } else {
      // The generic lambda also has to compile for integer and bool kernels, types that
      // float_type_for does not return.
      reject_type(name, t.dtype());
    }
  });
}

// Round half to even without depending on the floating-point environment's
// rounding mode. std::round keeps the sign of zero (round(-0.4) is -0.0, as
// in numpy); x - trunc(x) is exact, so ties are detected exactly.
template <class T>
T round_half_even(T x) {
  // Halving a tie leaves a fraction of .25 or .75, so the inner round meets no tie and doubling
  // gives the even neighbour: 2.5 gives 2 * round(1.25) = 2, and 3.5 gives 2 * round(1.75) = 4.
  // For an infinity the difference is NaN, the test fails and std::round returns it unchanged.
  if (std::fabs(x - std::trunc(x)) == T{0.5}) return T{2} * std::round(x / T{2});
  return std::round(x);
}

// An integer bound inside T's range: ceil(lo) or floor(hi), saturated.
template <class T>
T integer_bound(double bound, bool lower) {
  // Rounding inward keeps integer results within the real bounds: limits of 1.2 and 3.7 become 2
  // and 3.
  const double rounded = lower ? std::ceil(bound) : std::floor(bound);
  // Saturating before the cast matters, since converting an out-of-range double to an integer is
  // undefined. Infinities are caught by these two tests, but NaN passes both, so callers must rule
  // it out first, as clip does.
  if (rounded <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  // The comparison has to include equality: int64's maximum rounds up to 2^63 as a double, and a
  // bound of exactly 2^63 does not fit the type.
  if (rounded >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(rounded);
}

// A double bound as K; beyond float's range it becomes an infinity (a plain
// conversion would be undefined), which clips nothing on that side.
template <class K>
K float_bound(double bound) {
  // A NaN bound goes to the plain cast and stays NaN.
  if (std::fabs(bound) > std::numeric_limits<K>::max() && !std::isnan(bound)) {
    return bound < 0 ? -std::numeric_limits<K>::infinity() : std::numeric_limits<K>::infinity();
  }
  return static_cast<K>(bound);
}

}  // namespace

Tensor Tensor::exp() const { return float_function(*this, FloatFn::exp); }
Tensor Tensor::log() const { return float_function(*this, FloatFn::log); }
Tensor Tensor::sqrt() const { return float_function(*this, FloatFn::sqrt); }
Tensor Tensor::sin() const { return float_function(*this, FloatFn::sin); }
Tensor Tensor::cos() const { return float_function(*this, FloatFn::cos); }
Tensor Tensor::tanh() const { return float_function(*this, FloatFn::tanh); }
Tensor Tensor::floor() const { return float_function(*this, FloatFn::floor); }
Tensor Tensor::ceil() const { return float_function(*this, FloatFn::ceil); }
Tensor Tensor::sigmoid() const { return float_function(*this, FloatFn::sigmoid); }
Tensor Tensor::rsqrt() const { return float_function(*this, FloatFn::rsqrt); }

Tensor Tensor::neg() const {
  // Without this check a bool would reach `-x` below, where true becomes the int -1 and converts
  // back to true, leaving the input unchanged.
  if (dtype() == DType::boolean) {
    raise_value_error("neg: boolean negative is not supported, use logical not");
  }
  return detail::visit_numeric(dtype(), "neg", [&](auto tag) {
    using K = typename decltype(tag)::type;
    return map_elements<K, K>(*this, dtype(), [](K x) -> K {
      // The minimum of a signed type has no positive counterpart and wraps to itself: int8 -128
      // stays -128.
      if constexpr (kIsInt<K>) return detail::wrap_neg(x);
      else return -x;
    });
  });
}

Tensor Tensor::abs() const {
  // Complex input is handled apart because its result has a different dtype and kernel type from
  // its elements; 3+4i gives the real value 5.
  if (is_complex(dtype())) {
    // |z| is real: complex64 gives float32, complex128 float64.
    const DType real = dtype() == DType::complex64 ? DType::float32 : DType::float64;
    return detail::visit_numeric(dtype(), "abs", [&](auto tag) -> Tensor {
      using K = typename decltype(tag)::type;
      if constexpr (kIsComplex<K>) {
        using R = typename K::value_type;
        return map_elements<R, K>(*this, real, [](K z) -> R { return std::abs(z); });
      } else {
        reject_type("abs", dtype());
      }
    });
  }
  return detail::visit_numeric(dtype(), "abs", [&](auto tag) {
    using K = typename decltype(tag)::type;
    return map_elements<K, K>(*this, dtype(), [](K x) -> K {
      // As in neg, the signed minimum wraps to itself, so this one result remains negative.
      if constexpr (kIsInt<K> && std::is_signed_v<K>) return x < 0 ? detail::wrap_neg(x) : x;
      else if constexpr (kIsFloat<K>) return std::fabs(x);
      else return x;
    });
  });
}

Tensor Tensor::sign() const {
  if (dtype() == DType::boolean || is_complex(dtype())) reject_type("sign", dtype());
  return detail::visit_numeric(dtype(), "sign", [&](auto tag) {
    using K = typename decltype(tag)::type;
    return map_elements<K, K>(*this, dtype(), [](K x) -> K {
      if constexpr (kIsFloat<K>) {
        // Both zeros compare equal to 0, so -0.0 gives +0.0.
        return x > 0 ? K{1} : x < 0 ? K{-1} : x == 0 ? K{0} : x;  // NaN stays NaN
      } else if constexpr (kIsInt<K> && std::is_signed_v<K>) {
        // The two bools subtract as ints, giving -1, 0 or 1: for x = -5 it is 0 - 1 = -1.
        return static_cast<K>((K{0} < x) - (x < K{0}));
      } else if constexpr (kIsInt<K>) {
        return static_cast<K>(x != 0);
      } else {
        return x;  // bool and complex are rejected above
      }
    });
  });
}

Tensor Tensor::round() const {
  if (is_complex(dtype())) reject_type("round", dtype());
  // Integers and bools are already whole and are returned as they are; strings are not floating
  // either, so they have to be refused inside this branch.
  if (!is_floating(dtype())) {
    if (dtype() == DType::string) reject_type("round", dtype());
    return *this;
  }
  return detail::visit_numeric(dtype(), "round", [&](auto tag) {
    using K = typename decltype(tag)::type;
    return map_elements<K, K>(*this, dtype(), [](K x) -> K {
      if constexpr (kIsFloat<K>) return round_half_even(x);
      else return x;
    });
  });
}

Tensor Tensor::clip(double lo, double hi) const {
  if (is_complex(dtype()) || dtype() == DType::string) reject_type("clip", dtype());
  // An integer or bool cannot represent NaN, and integer_bound relies on this check. Floating
  // tensors accept a NaN bound, which turns every element into NaN.
  if (!is_floating(dtype()) && (std::isnan(lo) || std::isnan(hi))) {
    raise_value_error("clip: NaN bound for a " + detail::type_text(dtype()) + " tensor");
  }
  return detail::visit_numeric(dtype(), "clip", [&](auto tag) {
    using K = typename decltype(tag)::type;
    // numpy's clip is minimum(maximum(x, lo), hi), so lo > hi gives hi.
    if constexpr (kIsInt<K>) {
      const K low = integer_bound<K>(lo, true);
      const K high = integer_bound<K>(hi, false);
      return map_elements<K, K>(*this, dtype(),
                                [=](K x) -> K { return std::min(std::max(x, low), high); });
    } else if constexpr (kIsFloat<K>) {
      const K low = float_bound<K>(lo);
      const K high = float_bound<K>(hi);
      return map_elements<K, K>(*this, dtype(), [=](K x) -> K {
        // NaN fails every ordered comparison, so without the isnan test a NaN element would be
        // replaced by the bound; the next line keeps it in the same way.
        const K raised = (x >= low || std::isnan(x)) ? x : low;
        return (raised <= high || std::isnan(raised)) ? raised : high;
      });
    } else if constexpr (std::is_same_v<K, bool>) {
      return map_elements<K, K>(*this, dtype(), [=](K x) -> K {
        // The bounds are applied to 0.0 or 1.0 in double, and any nonzero result is true: true
        // clipped to [0, 0.5] gives 0.5, hence true, while [-1, 0] gives 0, hence false.
        return std::min(std::max(static_cast<double>(x), lo), hi) != 0;
      });
    } else {
      return *this;  // complex is rejected above
    }
  });
}

}  // namespace bryndal
