// Element-wise binary operations with numpy broadcasting and result types.
// Both operands are first converted to numpy's common type (as its ufunc
// loops do), then one scalar function per operation runs over xtensor's
// broadcast of the two arrays.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <xtensor/xbroadcast.hpp>
#include <xtensor/xmath.hpp>

#include "bryndal/large_buffer.h"
#include "bryndal/tensor.h"
#include "tensor_dispatch.h"

namespace bryndal {
namespace {

using detail::kIsComplex;
using detail::kIsFloat;
using detail::kIsInt;

enum class BinaryOp {
  add, subtract, multiply, divide, floor_divide, remainder, trunc_divide, power,
  maximum, minimum, equal, not_equal, less, less_equal, greater, greater_equal,
};

const char* op_name(BinaryOp op) {
  switch (op) {
    case BinaryOp::add: return "add";
    case BinaryOp::subtract: return "subtract";
    case BinaryOp::multiply: return "multiply";
    case BinaryOp::divide: return "divide";
    case BinaryOp::floor_divide: return "floor_divide";
    case BinaryOp::remainder: return "remainder";
    case BinaryOp::trunc_divide: return "trunc_divide";
    case BinaryOp::power: return "power";
    case BinaryOp::maximum: return "maximum";
    case BinaryOp::minimum: return "minimum";
    case BinaryOp::equal: return "equal";
    case BinaryOp::not_equal: return "not_equal";
    case BinaryOp::less: return "less";
    case BinaryOp::less_equal: return "less_equal";
    case BinaryOp::greater: return "greater";
    case BinaryOp::greater_equal: return "greater_equal";
  }
  return "binary operation";
}

bool is_comparison(BinaryOp op) { return op >= BinaryOp::equal; }

// Quotient rounded toward -inf, as numpy's integer floor_divide: division by
// zero gives 0 and MIN // -1 wraps to MIN (numpy warns in both cases).
template <class T>
T int_floor_divide(T a, T b) {
  if (b == 0) return 0;
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return detail::wrap_neg(a);
    T q = static_cast<T>(a / b);
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  } else {
    return static_cast<T>(a / b);
  }
}

// Remainder with the divisor's sign; 0 for a zero divisor, as numpy gives.
template <class T>
T int_remainder(T a, T b) {
  if (b == 0) return 0;
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return 0;  // MIN % -1 is undefined in C++
    T r = static_cast<T>(a % b);
    if (r != 0 && ((r < 0) != (b < 0))) r = static_cast<T>(r + b);
    return r;
  } else {
    return static_cast<T>(a % b);
  }
}

template <class T>
T int_trunc_divide(T a, T b) {
  if (b == 0) return 0;
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return detail::wrap_neg(a);
  }
  return static_cast<T>(a / b);
}

// Exponentiation by squaring with wrapping; callers reject negative exponents.
template <class T>
T int_power(T base, T exponent) {
  T result = 1;
  while (exponent > 0) {
    if (exponent & 1) result = detail::wrap_mul(result, base);
    base = detail::wrap_mul(base, base);
    exponent = static_cast<T>(exponent >> 1);
  }
  return result;
}

// numpy's npy_divmod for floats: fmod corrected to the divisor's sign, and
// the quotient snapped to an integral value.
template <class T>
T float_floor_divide(T a, T b) {
  if (b == 0) return a / b;
  T mod = std::fmod(a, b);
  T div = (a - mod) / b;
  if (mod != 0 && ((b < 0) != (mod < 0))) div -= 1;
  if (div == 0) return std::copysign(T{0}, a / b);
  T floor_div = std::floor(div);
  if (div - floor_div > T{0.5}) floor_div += 1;
  return floor_div;
}

template <class T>
T float_remainder(T a, T b) {
  T mod = std::fmod(a, b);
  if (b == 0) return mod;
  if (mod != 0) {
    if ((b < 0) != (mod < 0)) mod += b;
  } else {
    mod = std::copysign(T{0}, b);
  }
  return mod;
}

// The scalar function of `op` for kernel type K (after promotion).
template <class K>
auto arithmetic(BinaryOp op) {
  return [op](K a, K b) -> K {
    switch (op) {
      case BinaryOp::add:
        if constexpr (kIsInt<K>) return detail::wrap_add(a, b);
        else if constexpr (std::is_same_v<K, bool>) return a || b;
        else return a + b;
      case BinaryOp::subtract:
        if constexpr (kIsInt<K>) return detail::wrap_sub(a, b);
        else if constexpr (!std::is_same_v<K, bool>) return a - b;
        break;
      case BinaryOp::multiply:
        if constexpr (kIsInt<K>) return detail::wrap_mul(a, b);
        else if constexpr (std::is_same_v<K, bool>) return a && b;
        else return a * b;
      case BinaryOp::divide:
        if constexpr (kIsFloat<K> || kIsComplex<K>) return a / b;
        break;
      case BinaryOp::floor_divide:
        if constexpr (kIsInt<K>) return int_floor_divide(a, b);
        else if constexpr (kIsFloat<K>) return float_floor_divide(a, b);
        break;
      case BinaryOp::remainder:
        if constexpr (kIsInt<K>) return int_remainder(a, b);
        else if constexpr (kIsFloat<K>) return float_remainder(a, b);
        break;
      case BinaryOp::trunc_divide:
        if constexpr (kIsInt<K>) return int_trunc_divide(a, b);
        else if constexpr (kIsFloat<K>) return std::trunc(a / b);
        break;
      case BinaryOp::power:
        if constexpr (kIsInt<K>) return int_power(a, b);
        else if constexpr (kIsFloat<K> || kIsComplex<K>) return std::pow(a, b);
        break;
      case BinaryOp::maximum:
        if constexpr (kIsFloat<K>) return (a >= b || std::isnan(a)) ? a : b;
        else if constexpr (!kIsComplex<K>) return std::max(a, b);
        break;
      case BinaryOp::minimum:
        if constexpr (kIsFloat<K>) return (a <= b || std::isnan(a)) ? a : b;
        else if constexpr (!kIsComplex<K>) return std::min(a, b);
        break;
      default: break;
    }
    return K{};  // unreachable: binary() rejects these combinations first
  };
}

template <class K>
auto comparison(BinaryOp op) {
  return [op](K a, K b) -> bool {
    switch (op) {
      case BinaryOp::equal: return a == b;
      case BinaryOp::not_equal: return a != b;
      default: break;
    }
    if constexpr (!kIsComplex<K>) {
      switch (op) {
        case BinaryOp::less: return a < b;
        case BinaryOp::less_equal: return a <= b;
        case BinaryOp::greater: return a > b;
        case BinaryOp::greater_equal: return a >= b;
        default: break;
      }
    }
    return false;  // unreachable: binary() rejects complex ordering first
  };
}

// The dtype both operands are converted to before the kernel runs.
DType compute_type(BinaryOp op, DType a, DType b) {
  const char* name = op_name(op);
  const DType common = result_type(a, b);
  const auto reject = [&](const char* why) {
    raise_value_error(std::string(name) + ": " + why + " (" + detail::type_text(a) + " and " +
                      detail::type_text(b) + ")");
  };
  const bool orders = op == BinaryOp::maximum || op == BinaryOp::minimum ||
                      (is_comparison(op) && op != BinaryOp::equal && op != BinaryOp::not_equal);
  if (is_complex(common) &&
      (orders || op == BinaryOp::floor_divide || op == BinaryOp::remainder ||
       op == BinaryOp::trunc_divide)) {
    reject("not supported for complex numbers");
  }
  if (common == DType::boolean) {
    if (op == BinaryOp::subtract) reject("boolean subtract is not supported, use not_equal");
    // numpy has no boolean loops for these and runs them in int8.
    if (op == BinaryOp::floor_divide || op == BinaryOp::remainder ||
        op == BinaryOp::trunc_divide || op == BinaryOp::power) {
      return DType::int8;
    }
  }
  if (op == BinaryOp::divide && !is_floating(common) && !is_complex(common)) return DType::float64;
  return common;
}

Tensor compare_strings(BinaryOp op, const Tensor& a, const Tensor& b, const Shape& shape) {
  const auto xshape = detail::to_xshape(shape);
  const xt::xarray<std::int64_t> pa = xt::broadcast(detail::flat_positions(a.shape()), xshape);
  const xt::xarray<std::int64_t> pb = xt::broadcast(detail::flat_positions(b.shape()), xshape);
  auto out = xt::xarray<bool>::from_shape(xshape);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool same = a.strings()[static_cast<std::size_t>(pa.data()[i])] ==
                      b.strings()[static_cast<std::size_t>(pb.data()[i])];
    out.data()[i] = (op == BinaryOp::equal) == same;
  }
  return detail::store<bool>(DType::boolean, shape, std::move(out));
}

Shape broadcast_for(const char* op, const Shape& a, const Shape& b) {
  try {
    return broadcast_shapes(a, b);
  } catch (const Error&) {
    raise_value_error(std::string(op) + ": operands could not be broadcast together with shapes " +
                      shape_to_string(a) + " and " + shape_to_string(b));
  }
}

// An operand's elements as K: the tensor's own bytes where they already
// hold K values (every type but float16 and bool, whose kernel types differ
// from their storage), a converted copy otherwise. Large constants, a
// filter scaled by a batch normalisation, are then read in place.
template <class K>
class Operand {
 public:
  explicit Operand(const Tensor& t) : shape_(t.shape()) {
    if (t.dtype() == DType::float16 || t.dtype() == DType::boolean) {
      held_ = detail::load<K>(t);
      bytes_ = reinterpret_cast<const std::uint8_t*>(held_.data());
    } else {
      bytes_ = t.bytes().data();
    }
    size_ = static_cast<std::size_t>(t.size());
  }

  const Shape& shape() const { return shape_; }
  std::size_t size() const { return size_; }
  // Element `i`, read through memcpy: a view's bytes need not be aligned.
  K at(std::int64_t i) const {
    K value;
    std::memcpy(&value, bytes_ + static_cast<std::size_t>(i) * sizeof(K), sizeof(K));
    return value;
  }

 private:
  Shape shape_;
  xt::xarray<K> held_;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// f over the broadcast of x and y, written in row-major order while an
// odometer over the output axes follows both operands' strides: one call of
// f per element, where an expression over broadcast views paid for the
// view's iterator on every element.
template <class R, class K, class F>
xt::xarray<R> broadcast_apply(const Operand<K>& x, const Operand<K>& y, const Shape& shape, F f) {
  auto out = xt::xarray<R>::from_shape(detail::to_xshape(shape));
  if (out.size() == 0) return out;
  // A folded filter is as large as the model's weights: its pages come in
  // one call, not one fault per 4 KB as it is written.
  prepare_block_for_writing(out.data(), out.size() * sizeof(R));
  const std::size_t rank = shape.size();
  R* result = out.data();
  if (rank == 0) {
    *result = f(x.at(0), y.at(0));
    return out;
  }
  const std::vector<std::int64_t> sx = detail::broadcast_strides(x.shape(), rank);
  const std::vector<std::int64_t> sy = detail::broadcast_strides(y.shape(), rank);
  const std::int64_t inner = shape[rank - 1];
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t ox = 0;
  std::int64_t oy = 0;
  const std::int64_t step_x = sx[rank - 1];
  const std::int64_t step_y = sy[rank - 1];
  for (;;) {
    if (step_y == 0) {
      // A row against one value of y: a per-channel factor or a scalar.
      const K b = y.at(oy);
      for (std::int64_t i = 0, px = ox; i < inner; ++i, px += step_x) *result++ = f(x.at(px), b);
    } else if (step_x == 0) {
      const K a = x.at(ox);
      for (std::int64_t i = 0, py = oy; i < inner; ++i, py += step_y) *result++ = f(a, y.at(py));
    } else {
      for (std::int64_t i = 0, px = ox, py = oy; i < inner; ++i, px += step_x, py += step_y)
        *result++ = f(x.at(px), y.at(py));
    }
    std::size_t axis = rank - 1;
    for (;;) {
      if (axis == 0) return out;
      --axis;
      ox += sx[axis];
      oy += sy[axis];
      if (++index[axis] < shape[axis]) break;
      ox -= sx[axis] * shape[axis];
      oy -= sy[axis] * shape[axis];
      index[axis] = 0;
    }
  }
}

// The arithmetic of `op` over the broadcast. The four operations that fold
// float constants (a filter scaled per channel, a bias shifted) get a kernel
// of their own, without the choice of operation on every element.
template <class K>
xt::xarray<K> arithmetic_apply(BinaryOp op, const Operand<K>& x, const Operand<K>& y,
                               const Shape& shape) {
  if constexpr (kIsFloat<K>) {
    switch (op) {
      case BinaryOp::add: return broadcast_apply<K>(x, y, shape, [](K a, K b) { return a + b; });
      case BinaryOp::subtract:
        return broadcast_apply<K>(x, y, shape, [](K a, K b) { return a - b; });
      case BinaryOp::multiply:
        return broadcast_apply<K>(x, y, shape, [](K a, K b) { return a * b; });
      case BinaryOp::divide: return broadcast_apply<K>(x, y, shape, [](K a, K b) { return a / b; });
      default: break;
    }
  }
  return broadcast_apply<K>(x, y, shape, arithmetic<K>(op));
}

Tensor binary(BinaryOp op, const Tensor& a, const Tensor& b) {
  const char* name = op_name(op);
  const Shape shape = broadcast_for(name, a.shape(), b.shape());
  if (a.dtype() == DType::string || b.dtype() == DType::string) {
    if (a.dtype() == b.dtype() && (op == BinaryOp::equal || op == BinaryOp::not_equal)) {
      return compare_strings(op, a, b, shape);
    }
    raise_value_error(std::string(name) + ": not supported for string tensors (" +
                      detail::type_text(a.dtype()) + " and " + detail::type_text(b.dtype()) + ")");
  }
  const DType type = compute_type(op, a.dtype(), b.dtype());
  const Tensor lhs = a.astype(type);
  const Tensor rhs = b.astype(type);
  return detail::visit_numeric(type, name, [&](auto tag) {
    using K = typename decltype(tag)::type;
    const Operand<K> x(lhs);
    const Operand<K> y(rhs);
    if (is_comparison(op)) {
      xt::xarray<bool> out = broadcast_apply<bool>(x, y, shape, comparison<K>(op));
      return detail::store<bool>(DType::boolean, shape, std::move(out));
    }
    if constexpr (kIsInt<K> && std::is_signed_v<K>) {
      if (op == BinaryOp::power) {
        for (std::size_t i = 0; i < y.size(); ++i) {
          if (y.at(static_cast<std::int64_t>(i)) < 0) {
            raise_value_error("power: integers to negative integer powers are not allowed (" +
                              detail::type_text(type) + ")");
          }
        }
      }
    }
    return detail::store<K>(type, shape, arithmetic_apply(op, x, y, shape));
  });
}

}  // namespace

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  Shape out(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::int64_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::int64_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (da != db && da != 1 && db != 1) {
      raise_value_error("broadcast_shapes: shapes " + shape_to_string(a) + " and " +
                        shape_to_string(b) + " cannot be broadcast together");
    }
    out[out.size() - 1 - i] = da == 1 ? db : da;
  }
  return out;
}

Tensor add(const Tensor& a, const Tensor& b) { return binary(BinaryOp::add, a, b); }
Tensor subtract(const Tensor& a, const Tensor& b) { return binary(BinaryOp::subtract, a, b); }
Tensor multiply(const Tensor& a, const Tensor& b) { return binary(BinaryOp::multiply, a, b); }
Tensor divide(const Tensor& a, const Tensor& b) { return binary(BinaryOp::divide, a, b); }
Tensor floor_divide(const Tensor& a, const Tensor& b) {
  return binary(BinaryOp::floor_divide, a, b);
}
Tensor remainder(const Tensor& a, const Tensor& b) { return binary(BinaryOp::remainder, a, b); }
Tensor trunc_divide(const Tensor& a, const Tensor& b) {
  return binary(BinaryOp::trunc_divide, a, b);
}
Tensor power(const Tensor& a, const Tensor& b) { return binary(BinaryOp::power, a, b); }
Tensor maximum(const Tensor& a, const Tensor& b) { return binary(BinaryOp::maximum, a, b); }
Tensor minimum(const Tensor& a, const Tensor& b) { return binary(BinaryOp::minimum, a, b); }
Tensor equal(const Tensor& a, const Tensor& b) { return binary(BinaryOp::equal, a, b); }
Tensor not_equal(const Tensor& a, const Tensor& b) { return binary(BinaryOp::not_equal, a, b); }
Tensor less(const Tensor& a, const Tensor& b) { return binary(BinaryOp::less, a, b); }
Tensor less_equal(const Tensor& a, const Tensor& b) { return binary(BinaryOp::less_equal, a, b); }
Tensor greater(const Tensor& a, const Tensor& b) { return binary(BinaryOp::greater, a, b); }
Tensor greater_equal(const Tensor& a, const Tensor& b) {
  return binary(BinaryOp::greater_equal, a, b);
}

}  // namespace bryndal
