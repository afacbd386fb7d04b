// Reductions over axes: sum, mean, prod, max and min with numpy result types.
// The reduced axes are moved last (an xtensor transpose of flat positions),
// so every output element reduces one contiguous run; that is also the case
// numpy's pairwise float summation is defined on, which sum follows.

#include <algorithm>
#include <cmath>

#include "bryndal/tensor.h"
#include "tensor_dispatch.h"

namespace bryndal {
namespace {

using detail::kIsComplex;
using detail::kIsFloat;
using detail::kIsInt;

enum class ReduceOp { sum, mean, prod, max, min };

const char* reduce_name(ReduceOp op) {
  switch (op) {
    case ReduceOp::sum: return "sum";
    case ReduceOp::mean: return "mean";
    case ReduceOp::prod: return "prod";
    case ReduceOp::max: return "max";
    case ReduceOp::min: return "min";
  }
  return "reduction";
}

// numpy's accumulator and result type: sums and products of bool and small
// integers widen to the platform integer (int64, or uint64 for unsigned), the
// mean of integers is float64, max/min keep the type.
DType reduce_type(ReduceOp op, DType type) {
  const bool widen_int = op == ReduceOp::sum || op == ReduceOp::prod;
  if (widen_int && (type == DType::boolean || is_signed_integer(type))) return DType::int64;
  if (widen_int && is_unsigned_integer(type)) return DType::uint64;
  if (op == ReduceOp::mean && (type == DType::boolean || is_integer(type))) return DType::float64;
  return type;
}

// numpy's pairwise summation (blocks of 8 partial sums, halving above 128
// elements): more accurate than a running sum and the same bits as numpy
// for a reduction over contiguous elements.
template <class T>
T pairwise_sum(const T* a, std::size_t n) {
  if (n < 8) {
    T sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    T r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    T sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

template <class K>
K reduce_run(ReduceOp op, const K* a, std::size_t n) {
  switch (op) {
    case ReduceOp::sum:
    case ReduceOp::mean:
      if constexpr (kIsFloat<K>) {
        return K{0} + pairwise_sum(a, n);
      } else if constexpr (!std::is_same_v<K, bool>) {
        K sum{0};
        for (std::size_t i = 0; i < n; ++i) {
          if constexpr (kIsInt<K>) sum = detail::wrap_add(sum, a[i]);
          else sum += a[i];
        }
        return sum;
      }
      break;
    case ReduceOp::prod: {
      K product{1};
      for (std::size_t i = 0; i < n; ++i) {
        if constexpr (kIsInt<K>) product = detail::wrap_mul(product, a[i]);
        else if constexpr (std::is_same_v<K, bool>) product = product && a[i];
        else product *= a[i];
      }
      return product;
    }
    case ReduceOp::max:
    case ReduceOp::min:
      if constexpr (!kIsComplex<K>) {
        // numpy starts from the first element and lets NaN win.
        K best = a[0];
        for (std::size_t i = 1; i < n; ++i) {
          if constexpr (kIsFloat<K>) {
            if (std::isnan(best)) break;
            if (std::isnan(a[i])) {
              best = a[i];
              break;
            }
          }
          best = op == ReduceOp::max ? std::max(best, a[i]) : std::min(best, a[i]);
        }
        return best;
      }
      break;
  }
  return K{};  // unreachable: reduce_type() and reduce() rule the rest out
}

std::string axes_text(const std::vector<std::int64_t>& axes) { return shape_to_string(axes); }

Tensor reduce(const Tensor& t, ReduceOp op, const std::vector<std::int64_t>& axes,
              bool keepdims) {
  const char* name = reduce_name(op);
  const Shape& shape = t.shape();
  const auto rank = static_cast<std::size_t>(t.rank());
  if (t.dtype() == DType::string ||
      (is_complex(t.dtype()) && (op == ReduceOp::max || op == ReduceOp::min))) {
    raise_value_error(std::string(name) + ": not supported for " +
                      detail::type_text(t.dtype()) + " tensors");
  }
  std::vector<bool> reduced(rank, axes.empty());
  for (std::int64_t axis : axes) {
    const auto a = static_cast<std::size_t>(detail::normalize_axis(axis, t.rank(), name, shape));
    if (reduced[a]) {
      raise_value_error(std::string(name) + ": duplicate axis in " + axes_text(axes) +
                        " for a tensor of shape " + shape_to_string(shape));
    }
    reduced[a] = true;
  }
  Shape out_shape;
  std::vector<std::size_t> order;  // kept axes, then reduced axes
  std::size_t inner = 1;
  for (std::size_t i = 0; i < rank; ++i) {
    if (!reduced[i]) {
      order.push_back(i);
      out_shape.push_back(shape[i]);
    } else if (keepdims) {
      out_shape.push_back(1);
    }
  }
  for (std::size_t i = 0; i < rank; ++i) {
    if (reduced[i]) {
      order.push_back(i);
      inner *= static_cast<std::size_t>(shape[i]);
    }
  }
  const auto outer = static_cast<std::size_t>(shape_size(out_shape));
  if (inner == 0 && outer != 0 && (op == ReduceOp::max || op == ReduceOp::min)) {
    raise_value_error(std::string(name) + ": zero-size reduction over axes " + axes_text(axes) +
                      " of shape " + shape_to_string(shape) + " has no identity");
  }

  const DType type = reduce_type(op, t.dtype());
  // A float16 mean accumulates and divides in float32, then rounds once.
  Tensor source = t.astype(type);
  if (!std::is_sorted(order.begin(), order.end())) {
    source = source.transpose(std::vector<std::int64_t>(order.begin(), order.end()));
  }
  return detail::visit_numeric(type, name, [&](auto tag) {
    using K = typename decltype(tag)::type;
    const auto values = detail::load<K>(source);
    auto out = xt::xarray<K>::from_shape(detail::to_xshape(out_shape));
    for (std::size_t o = 0; o < outer; ++o) {
      K r = reduce_run(op, values.data() + o * inner, inner);
      if constexpr (kIsFloat<K> || kIsComplex<K>) {
        if (op == ReduceOp::mean) r /= static_cast<K>(inner);  // 0/0 is NaN, as numpy gives
      }
      out.data()[o] = r;
    }
    return detail::store<K>(type, out_shape, std::move(out));
  });
}

}  // namespace

Tensor Tensor::sum(std::vector<std::int64_t> axes, bool keepdims) const {
  return reduce(*this, ReduceOp::sum, axes, keepdims);
}
Tensor Tensor::mean(std::vector<std::int64_t> axes, bool keepdims) const {
  return reduce(*this, ReduceOp::mean, axes, keepdims);
}
Tensor Tensor::prod(std::vector<std::int64_t> axes, bool keepdims) const {
  return reduce(*this, ReduceOp::prod, axes, keepdims);
}
Tensor Tensor::max(std::vector<std::int64_t> axes, bool keepdims) const {
  return reduce(*this, ReduceOp::max, axes, keepdims);
}
Tensor Tensor::min(std::vector<std::int64_t> axes, bool keepdims) const {
  return reduce(*this, ReduceOp::min, axes, keepdims);
}

}  // namespace bryndal
