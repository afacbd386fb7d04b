// Tensor storage, construction, typed access, comparison and printing.

#include <cmath>
#include <cstdio>

#include "bryndal/tensor.h"
#include "tensor_dispatch.h"

namespace bryndal {

// The product starts at 1, so an empty shape counts one element (a scalar), and a zero extent
// gives 0. Each extent is checked as it is reached, so [0, -1] still raises.
std::int64_t shape_size(const Shape& shape) {
  std::int64_t count = 1;
  for (std::int64_t dim : shape) {
    if (dim < 0) raise_value_error("negative dimension in tensor shape " + shape_to_string(shape));
    if (__builtin_mul_overflow(count, dim, &count)) {
      raise_value_error("tensor shape " + shape_to_string(shape) + " has too many elements");
    }
  }
  return count;
}

// Returns the complaint as text instead of raising, and nullopt when the shape is acceptable. An
// extent of -1 passes and takes no part in the element count.
std::optional<std::string> declared_shape_problem(const Shape& shape) {
  std::int64_t count = 1;
  for (const std::int64_t dim : shape) {
    if (dim < -1) return "the extent " + std::to_string(dim) + " is negative";
    // Dividing the limit avoids a product that could overflow. With a limit of 100, a count of 30
    // and an extent of 4, 100 / 4 is 25 and 30 exceeds it, so the shape is refused. Testing dim >
    // 0 first keeps 0 and -1 out of the division.
    if (dim > kMaxDeclaredElements || (dim > 0 && count > kMaxDeclaredElements / dim))
      return "more than " + std::to_string(kMaxDeclaredElements) + " elements";
    // Zero extents are skipped as well, so count stays at least 1 and a zero cannot hide other
    // extents that are too large together.
    if (dim > 0) count *= dim;
  }
  return std::nullopt;
}

std::string shape_to_string(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

Tensor::Tensor() {
  // One header for every default tensor.
  static const std::shared_ptr<const Header> empty = std::make_shared<const Header>(
      Header{DType::float32, Shape{0}, 0, nullptr, nullptr, 0, nullptr});
  head_ = empty;
}

// Copies the header and replaces only the shape; the elements stay shared with this tensor. The
// element count is neither recomputed nor checked, so the new shape must hold as many elements as
// the old one.
Tensor Tensor::with_shape(Shape shape) const {
  Header header = *head_;
  header.shape = std::move(shape);
  return Tensor(std::move(header));
}

// Common path of view, from_bytes and zeros. The bytes are not copied: the header keeps `data`
// together with `owner`, which must keep those bytes alive. The length must match exactly, so a
// float32 tensor of shape [2, 3] takes 24 bytes.
Tensor Tensor::make(DType type, Shape shape, std::shared_ptr<const void> owner,
                    const std::uint8_t* data, std::size_t nbytes, const char* op) {
  if (type == DType::string) {
    raise_value_error(std::string(op) + ": string tensors have no byte form");
  }
  const std::int64_t count = shape_size(shape);
  std::size_t expected = 0;
  // A count that fits int64 can still overflow in bytes: 2^61 float64 elements would need 2^64.
  if (__builtin_mul_overflow(static_cast<std::size_t>(count), dtype_size(type), &expected)) {
    raise_value_error(std::string(op) + ": tensor shape " + shape_to_string(shape) +
                      " is too large for " + detail::type_text(type));
  }
  if (nbytes != expected) {
    raise_value_error(std::string(op) + ": " + std::to_string(nbytes) + " bytes given for a " +
                      detail::type_text(type) + " tensor of shape " + shape_to_string(shape) +
                      ", which needs " + std::to_string(expected));
  }
  // Null is accepted for zero bytes, since an empty vector may return a null data().
  if (data == nullptr && nbytes != 0) raise_value_error(std::string(op) + ": null data");
  return Tensor(Header{type, std::move(shape), count, std::move(owner), data, nbytes, nullptr});
}

Tensor Tensor::view(DType type, Shape shape, std::shared_ptr<const void> owner,
                    const std::uint8_t* data, std::size_t nbytes) {
  return make(type, std::move(shape), std::move(owner), data, nbytes, "Tensor::view");
}

// The caller's bytes are copied, so the span need not outlive the call; the copy becomes the
// tensor's owner.
Tensor Tensor::from_bytes(DType type, Shape shape, std::span<const std::uint8_t> data) {
  auto copy = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
  return make(type, std::move(shape), copy, copy->data(), copy->size(), "Tensor::from_bytes");
}

Tensor Tensor::from_strings(std::vector<std::string> data, Shape shape) {
  const std::int64_t count = shape_size(shape);
  if (static_cast<std::int64_t>(data.size()) != count) {
    raise_value_error("Tensor::from_strings: " + std::to_string(data.size()) +
                      " strings given for shape " + shape_to_string(shape));
  }
  // The strings sit in a shared vector of their own, with null data and a byte count of 0, which
  // is why bytes() has to refuse this type.
  return Tensor(Header{DType::string, std::move(shape), count, nullptr, nullptr, 0,
                       std::make_shared<const std::vector<std::string>>(std::move(data))});
}

Tensor Tensor::zeros(DType type, Shape shape) {
  const auto count = static_cast<std::size_t>(shape_size(shape));
  if (type == DType::string) {
    return from_strings(std::vector<std::string>(count), std::move(shape));
  }
  // All-zero bytes are zero in every numeric type (+0.0, false, 0+0j).
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(count * dtype_size(type), 0);
  return make(type, std::move(shape), bytes, bytes->data(), bytes->size(), "Tensor::zeros");
}

// The value follows astype's rules, so 300.0 in an int8 tensor becomes 44 and NaN in an integer
// tensor becomes 0.
Tensor Tensor::full(DType type, Shape shape, double value) {
  if (type == DType::string) raise_value_error("Tensor::full: not supported for string tensors");
  // One value converted, then spread: the output is the only array made.
  return scalar(value).astype(type).broadcast_to(shape);
}

// The span does not own the bytes; it is valid only while a tensor sharing this storage lives.
std::span<const std::uint8_t> Tensor::bytes() const {
  if (dtype() == DType::string) {
    raise_value_error("Tensor::bytes: string tensor of shape " + shape_to_string(shape()) +
                      " has no byte form");
  }
  return {head_->data, nbytes()};
}

void Tensor::require_dtype(DType type, const char* op) const {
  if (type != dtype()) {
    raise_value_error(std::string(op) + ": tensor is " + detail::type_text(dtype()) +
                      ", not " + detail::type_text(type));
  }
}

const std::vector<std::string>& Tensor::strings() const {
  require_dtype(DType::string, "Tensor::strings");
  return *head_->strings;
}

// Complex is refused here because astype would silently drop the imaginary part. Integers beyond
// 2^53 may be rounded.
std::vector<double> Tensor::as_doubles() const {
  if (is_complex(dtype()) || dtype() == DType::string) {
    raise_value_error("Tensor::as_doubles: not supported for " + detail::type_text(dtype()));
  }
  return astype(DType::float64).values<double>();
}

// Floats are truncated toward zero, so -1.7 gives -1, while uint64 values from 2^63 up wrap to
// negative ones.
std::vector<std::int64_t> Tensor::as_int64s() const {
  if (is_complex(dtype()) || dtype() == DType::string) {
    raise_value_error("Tensor::as_int64s: not supported for " + detail::type_text(dtype()));
  }
  return astype(DType::int64).values<std::int64_t>();
}

double Tensor::item_double(std::int64_t flat_index) const {
  if (is_complex(dtype()) || dtype() == DType::string) {
    raise_value_error("Tensor::item_double: not supported for " + detail::type_text(dtype()));
  }
  if (flat_index < 0 || flat_index >= size()) {
    raise_value_error("Tensor::item_double: index " + std::to_string(flat_index) +
                      " out of range for shape " + shape_to_string(shape()));
  }
  const std::size_t width = dtype_size(dtype());
  // Only the chosen element is converted, not the whole tensor: index 3 of a float32 tensor takes
  // bytes 12 to 15, which then form a scalar of shape [].
  const auto one = bytes().subspan(static_cast<std::size_t>(flat_index) * width, width);
  return from_bytes(dtype(), {}, one).astype(DType::float64).values<double>()[0];
}

namespace {

// NaN matches NaN here, unlike with ==, while +0.0 and -0.0 count as equal. Complex values are
// compared part by part.
template <class K>
bool same_value(K a, K b) {
  if constexpr (detail::kIsComplex<K>) {
    return same_value(a.real(), b.real()) && same_value(a.imag(), b.imag());
  } else if constexpr (detail::kIsFloat<K>) {
    return a == b || (std::isnan(a) && std::isnan(b));
  } else {
    return a == b;
  }
}

std::string format_float(double value, int digits) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

template <class K>
std::string format_element(K value, int digits) {
  if constexpr (std::is_same_v<K, bool>) {
    return value ? "true" : "false";
  } else if constexpr (detail::kIsComplex<K>) {
    // The sign is read from the formatted text, so a negative zero prints as 1-0j and not as
    // 1+-0j.
    const std::string imag = format_float(value.imag(), digits);
    return format_float(value.real(), digits) + (imag[0] == '-' ? "" : "+") + imag + "j";
  } else if constexpr (detail::kIsFloat<K>) {
    return format_float(value, digits);
  } else {
    return std::to_string(value);
  }
}

constexpr std::size_t kMaxPrintedElements = 64;

}  // namespace

// No type promotion takes place: an int32 tensor never equals an int64 one, whatever the values.
bool Tensor::equal(const Tensor& other) const {
  if (dtype() != other.dtype() || shape() != other.shape()) return false;
  if (dtype() == DType::string) return *head_->strings == *other.head_->strings;
  return detail::visit_numeric(dtype(), "Tensor::equal", [&](auto tag) {
    using K = typename decltype(tag)::type;
    const auto a = detail::load<K>(*this);
    const auto b = detail::load<K>(other);
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a.data()[i], b.data()[i])) return false;
    }
    return true;
  });
}

// For a, b, c with two shown the result is "a, b, ... (1 more)"; with none shown it is "... (3
// more)".
std::string short_list(const std::vector<std::string>& items, std::size_t shown) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i)
    text += (i == 0 ? "" : ", ") + items[i];
  if (items.size() > shown)
    text += (shown == 0 ? "... (" : ", ... (") + std::to_string(items.size() - shown) + " more)";
  return text;
}

std::string Tensor::to_string() const { return to_string(kMaxPrintedElements); }

std::string Tensor::to_string(std::size_t most) const {
  std::vector<std::string> items;
  const std::int64_t shown = std::min(size(), static_cast<std::int64_t>(most));
  if (dtype() == DType::string) {
    for (std::int64_t i = 0; i < shown; ++i) items.push_back("\"" + (*head_->strings)[i] + "\"");
  } else {
    // Enough digits to tell neighbouring values of the type apart.
    const int digits = dtype() == DType::float16 ? 5
                       : (dtype() == DType::float32 || dtype() == DType::complex64) ? 9
                                                                                    : 17;
    detail::visit_numeric(dtype(), "Tensor::to_string", [&](auto tag) {
      using K = typename decltype(tag)::type;
      const auto a = detail::load<K>(*this);
      for (std::int64_t i = 0; i < shown; ++i) items.push_back(format_element(a.data()[i], digits));
    });
  }
  // The items beyond those shown are counted, not formatted.
  items.resize(static_cast<std::size_t>(size()));
  // short_list derives the remainder from the padded length: 100 elements with 64 shown end in
  // "... (36 more)".
  return detail::type_text(dtype()) + shape_to_string(shape()) + " {" + short_list(items, most) +
         "}";
}

}  // namespace bryndal
