#pragma once
#pragma GCC visibility push(default)

// The converter's n-dimensional array: an element type, an int64 shape and
// row-major little-endian data behind shared, immutable storage. Operations
// follow numpy's semantics and result types, because the models being
// converted were written against numpy and their constant folds must give the
// same bytes. The array library that runs the kernels stays inside the .cpp
// files so that this header is cheap to include everywhere.

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bryndal/dtype.h"
#include "bryndal/float16.h"

namespace bryndal {

static_assert(std::endian::native == std::endian::little,
              "tensor bytes are little-endian; a big-endian host needs byte swapping");

using Shape = std::vector<std::int64_t>;

// Number of elements; raises a value error for a negative dimension or an
// element count that does not fit in int64 (shapes come from untrusted files).
std::int64_t shape_size(const Shape& shape);
// "[2, 3]"; "[]" for a scalar.
std::string shape_to_string(const Shape& shape);

// How many items a message lists of a long list (scales, zero points).
inline constexpr std::size_t kListedItems = 4;
// "a, b, c, d, ... (76 more)": the first `shown` items and a count of the
// rest, so that a line naming a long list stays short enough to keep what
// it says after the list.
std::string short_list(const std::vector<std::string>& items, std::size_t shown = kListedItems);

// The most elements a shape that a model file declares (an input or an
// activation) may describe. Shapes computed from it are summed, multiplied and
// turned into byte counts; beyond this that arithmetic could overflow, and no
// model for the runtime's devices comes near it.
inline constexpr std::int64_t kMaxDeclaredElements = std::int64_t{1} << 32;
// What is wrong with a declared shape, or nothing: an extent below -1, or
// more than kMaxDeclaredElements elements with the unknown extents (-1)
// counted as one.
std::optional<std::string> declared_shape_problem(const Shape& shape);

// numpy broadcasting of two shapes; raises a value error naming both.
Shape broadcast_shapes(const Shape& a, const Shape& b);

// numpy's promote_types for two arrays (not value-based scalar casting):
// int8+uint8 -> int16, int64+uint64 -> float64, float16+int16 -> float32.
// Raises a value error when a string meets a number.
DType result_type(DType a, DType b);

// One axis of a strided slice, numpy style: a missing begin/end means "from
// the start/to the end" in the direction of step; out-of-range bounds clamp.
struct SliceSpec {
  std::optional<std::int64_t> begin;
  std::optional<std::int64_t> end;
  std::int64_t step = 1;
};

// The element type stored for a C++ type. float16 is Float16; bool, the
// fixed-width integers, float, double, std::complex<float|double> and
// std::string map to the DType of the same name.
template <class T>
constexpr DType dtype_of() {
  if constexpr (std::is_same_v<T, bool>) return DType::boolean;
  else if constexpr (std::is_same_v<T, Float16>) return DType::float16;
  else if constexpr (std::is_same_v<T, float>) return DType::float32;
  else if constexpr (std::is_same_v<T, double>) return DType::float64;
  else if constexpr (std::is_same_v<T, std::complex<float>>) return DType::complex64;
  else if constexpr (std::is_same_v<T, std::complex<double>>) return DType::complex128;
  else if constexpr (std::is_same_v<T, std::string>) return DType::string;
  else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return s ? DType::int8 : DType::uint8;
    else if constexpr (sizeof(T) == 2) return s ? DType::int16 : DType::uint16;
    else if constexpr (sizeof(T) == 4) return s ? DType::int32 : DType::uint32;
    else {
      static_assert(sizeof(T) == 8, "no tensor element type of this width");
      return s ? DType::int64 : DType::uint64;
    }
  } else {
    static_assert(std::is_same_v<T, void>, "no tensor element type for this C++ type");
    return DType::float32;
  }
}

class Tensor {
 public:
  // An empty float32 vector (shape [0]), so that records holding a Tensor
  // can be default-constructed.
  Tensor();

  // --- construction -------------------------------------------------------

  // Wraps `nbytes` bytes at `data` without copying; `owner` keeps them alive
  // (typically the model file buffer). The bytes may be unaligned: every typed
  // read goes through memcpy. Raises a value error when nbytes does not match
  // the shape, or for string tensors, which have no byte form.
  static Tensor view(DType type, Shape shape, std::shared_ptr<const void> owner,
                     const std::uint8_t* data, std::size_t nbytes);
  // Copies the bytes (same checks as view).
  static Tensor from_bytes(DType type, Shape shape, std::span<const std::uint8_t> data);

  template <class T>
  static Tensor from_vector(std::vector<T> data, Shape shape);
  template <class T>
  static Tensor scalar(T value) {
    return from_vector<T>(std::vector<T>{value}, Shape{});
  }
  static Tensor from_strings(std::vector<std::string> data, Shape shape);
  // zeros(string) gives empty strings.
  static Tensor zeros(DType type, Shape shape);
  // `value` converted as astype converts a float64 (truncation for integers).
  static Tensor full(DType type, Shape shape, double value);

  // Reproducible on every platform: std::mt19937_64 with our own transforms
  // (53-bit uniform, Box-Muller normal), computed in float64 and converted to
  // `type` as astype does.
  static Tensor random_uniform(std::uint64_t seed, Shape shape, double lo = 0.0,
                               double hi = 1.0, DType type = DType::float32);
  static Tensor random_normal(std::uint64_t seed, Shape shape, double mean = 0.0,
                              double stddev = 1.0, DType type = DType::float32);

  // --- inspection ---------------------------------------------------------

  DType dtype() const { return head_->dtype; }
  const Shape& shape() const { return head_->shape; }
  std::int64_t rank() const { return static_cast<std::int64_t>(head_->shape.size()); }
  std::int64_t size() const { return head_->size; }
  // Byte count of the data; 0 for string tensors.
  std::size_t nbytes() const { return head_->nbytes; }

  // Raw row-major little-endian bytes. Raises a value error for strings.
  std::span<const std::uint8_t> bytes() const;
  // Whether this tensor alone keeps its bytes alive: no copy of it and no
  // other tensor or holder shares its storage.
  bool holds_bytes_alone() const {
    return head_.use_count() == 1 && (!head_->owner || head_->owner.use_count() == 1);
  }

  // Elements as T; T must be exactly the element type (see dtype_of).
  template <class T>
  std::vector<T> values() const;
  // Any numeric type except complex, converted as astype(float64)/astype(int64).
  std::vector<double> as_doubles() const;
  std::vector<std::int64_t> as_int64s() const;
  double item_double(std::int64_t flat_index) const;
  const std::vector<std::string>& strings() const;

  // Same dtype, shape and values. Unlike numpy's ==, NaN equals NaN so that
  // tests can compare folded results; -0.0 equals +0.0.
  bool equal(const Tensor& other) const;
  // "int8[2, 2] {1, 2, 3, 4}", shortened after 64 elements (for test output).
  std::string to_string() const;
  // The same shortened after `shown` elements (short_list), for messages.
  std::string to_string(std::size_t shown) const;

  // --- layout (every element type, strings included) ----------------------

  // One entry may be -1 and is inferred.
  Tensor reshape(Shape shape) const;
  // `perm` entries may be negative (counted from the end).
  Tensor transpose(std::vector<std::int64_t> perm) const;
  Tensor transpose() const;  // reverses the axes
  // Empty `axes` removes every axis of length 1.
  Tensor squeeze(std::vector<std::int64_t> axes = {}) const;
  Tensor expand_dims(std::int64_t axis) const;
  // Fewer specs than axes leaves the remaining axes whole.
  Tensor slice(const std::vector<SliceSpec>& specs) const;
  Tensor broadcast_to(const Shape& shape) const;
  // Inputs are promoted to their common type first, as numpy does.
  static Tensor concatenate(const std::vector<Tensor>& parts, std::int64_t axis);
  // Equal sections; the axis length must divide evenly.
  std::vector<Tensor> split(std::int64_t sections, std::int64_t axis) const;
  // Pieces [0, i0), [i0, i1), ..., [ik, end) with slice clamping.
  std::vector<Tensor> split_at(std::vector<std::int64_t> indices, std::int64_t axis) const;

  // --- element-wise unary -------------------------------------------------
  // Float functions on integers compute in numpy's float type for the width:
  // int8/uint8/bool -> float16, int16/uint16 -> float32, wider -> float64.

  Tensor neg() const;  // integers wrap; bool is rejected as in numpy
  Tensor abs() const;  // integers wrap (abs(int8 -128) == -128)
  Tensor exp() const;
  Tensor log() const;
  Tensor sqrt() const;
  Tensor sin() const;
  Tensor cos() const;
  Tensor tanh() const;
  Tensor floor() const;
  Tensor ceil() const;
  Tensor sign() const;     // keeps integer types
  Tensor sigmoid() const;  // 1 / (1 + exp(-x))
  Tensor rsqrt() const;    // 1 / sqrt(x)
  Tensor round() const;    // half to even; integers unchanged
  // Keeps the dtype; for integers the bounds are rounded inwards first.
  Tensor clip(double lo, double hi) const;

  // Conversion with numpy's astype results: float -> int truncates toward
  // zero, integers wrap, "!= 0" gives bool, complex -> real drops the
  // imaginary part. See tensor_cast.cpp for NaN and out-of-range floats.
  Tensor astype(DType type) const;

  // --- reductions ---------------------------------------------------------
  // Empty `axes` reduces every axis; negative axes count from the end;
  // duplicate or out-of-range axes raise a value error. Result types follow
  // numpy: sum/prod of bool and signed ints -> int64, of unsigned -> uint64;
  // mean of integers -> float64; max/min keep the type.

  Tensor sum(std::vector<std::int64_t> axes = {}, bool keepdims = false) const;
  Tensor mean(std::vector<std::int64_t> axes = {}, bool keepdims = false) const;
  Tensor prod(std::vector<std::int64_t> axes = {}, bool keepdims = false) const;
  Tensor max(std::vector<std::int64_t> axes = {}, bool keepdims = false) const;
  Tensor min(std::vector<std::int64_t> axes = {}, bool keepdims = false) const;

 private:
  // The one place a Tensor is assembled; `op` names the caller in errors.
  static Tensor make(DType type, Shape shape, std::shared_ptr<const void> owner,
                     const std::uint8_t* data, std::size_t nbytes, const char* op);
  void require_dtype(DType type, const char* op) const;

  // What a tensor is, shared by its copies: a tensor never changes, so a
  // copy (a record holding it, a list of them) is one pointer.
  struct Header {
    DType dtype = DType::float32;
    Shape shape;
    std::int64_t size = 0;
    // Numeric data: `data` points into memory kept alive by `owner`.
    std::shared_ptr<const void> owner;
    const std::uint8_t* data = nullptr;
    std::size_t nbytes = 0;
    // String data (dtype string only).
    std::shared_ptr<const std::vector<std::string>> strings;
  };
  explicit Tensor(Header header) : head_(std::make_shared<const Header>(std::move(header))) {}
  // The same tensor with another shape of as many elements.
  Tensor with_shape(Shape shape) const;

  std::shared_ptr<const Header> head_;
};

// --- element-wise binary, with numpy broadcasting and result types ---------
// Integer arithmetic wraps like numpy's fixed-width loops. Integer division
// or remainder by zero gives 0 (numpy warns and returns 0) instead of trapping.

Tensor add(const Tensor& a, const Tensor& b);
Tensor subtract(const Tensor& a, const Tensor& b);
Tensor multiply(const Tensor& a, const Tensor& b);
// True division: integer and bool inputs give float64.
Tensor divide(const Tensor& a, const Tensor& b);
// Rounds toward negative infinity; remainder takes the sign of the divisor.
Tensor floor_divide(const Tensor& a, const Tensor& b);
Tensor remainder(const Tensor& a, const Tensor& b);
inline Tensor mod(const Tensor& a, const Tensor& b) { return remainder(a, b); }
// C division: rounds toward zero (integer DIV of the runtime being targeted).
Tensor trunc_divide(const Tensor& a, const Tensor& b);
// Integers to negative integer powers raise a value error, as in numpy.
Tensor power(const Tensor& a, const Tensor& b);
// NaN propagates.
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);

// Comparisons give bool tensors. equal/not_equal also accept two string
// tensors. (Tensor::equal, by contrast, answers whether two tensors match.)
Tensor equal(const Tensor& a, const Tensor& b);
Tensor not_equal(const Tensor& a, const Tensor& b);
Tensor less(const Tensor& a, const Tensor& b);
Tensor less_equal(const Tensor& a, const Tensor& b);
Tensor greater(const Tensor& a, const Tensor& b);
Tensor greater_equal(const Tensor& a, const Tensor& b);

// --- template definitions ---------------------------------------------------

template <class T>
Tensor Tensor::from_vector(std::vector<T> data, Shape shape) {
  if constexpr (std::is_same_v<T, std::string>) {
    return from_strings(std::move(data), std::move(shape));
  } else if constexpr (std::is_same_v<T, bool>) {
    // std::vector<bool> is packed; tensors hold one 0/1 byte per element.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
    return make(DType::boolean, std::move(shape), bytes, bytes->data(), bytes->size(),
                "Tensor::from_vector");
  } else {
    static_assert(std::is_trivially_copyable_v<T>);
    auto held = std::make_shared<std::vector<T>>(std::move(data));
    return make(dtype_of<T>(), std::move(shape), held,
                reinterpret_cast<const std::uint8_t*>(held->data()), held->size() * sizeof(T),
                "Tensor::from_vector");
  }
}

template <class T>
std::vector<T> Tensor::values() const {
  require_dtype(dtype_of<T>(), "Tensor::values");
  if constexpr (std::is_same_v<T, std::string>) {
    return strings();
  } else if constexpr (std::is_same_v<T, bool>) {
    std::vector<bool> out(static_cast<std::size_t>(size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = head_->data[i] != 0;
    return out;
  } else {
    std::vector<T> out(static_cast<std::size_t>(size()));
    if (nbytes() != 0) std::memcpy(out.data(), head_->data, nbytes());
    return out;
  }
}

}  // namespace bryndal

#pragma GCC visibility pop
