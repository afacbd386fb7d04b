// Expansion of a dilated convolution filter into an undilated one.

#include <cstring>
#include <memory>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/vyn_utils.h"

namespace bryndal::vyn_utils {

// The first two dimensions are height and width, and the rest travel with each tap. A 3x3 filter
// dilated by (2, 2) becomes 5x5, since (3 - 1) * 2 + 1 = 5; dilation (1, 1) gives back the same
// shape and data.
Tensor pad_kernel(const Tensor& filter, std::int64_t dh, std::int64_t dw) {
  if (filter.rank() < 2)
    raise_value_error("pad_kernel: a filter needs at least two dimensions, not " +
                      shape_to_string(filter.shape()));
  if (dh < 1 || dw < 1)
    raise_value_error("pad_kernel: dilation (" + std::to_string(dh) + ", " + std::to_string(dw) +
                      ") must be at least 1 in both dimensions");
  const Shape& shape = filter.shape();
  const std::int64_t kh = shape[0];
  const std::int64_t kw = shape[1];
  Shape expanded = shape;
  // A dilation read from a damaged file can ask for a filter of terabytes,
  // or overflow on the way there.
  std::int64_t span_h = 0;
  std::int64_t span_w = 0;
  // An extent of 0 has no span and stays 0 in the result. Keeping both spans below the limit means
  // the + 1 that follows cannot overflow for an accepted filter.
  const bool overflow = __builtin_mul_overflow(kh == 0 ? 0 : kh - 1, dh, &span_h) ||
                        __builtin_mul_overflow(kw == 0 ? 0 : kw - 1, dw, &span_w) ||
                        span_h >= kMaxDeclaredElements || span_w >= kMaxDeclaredElements;
  expanded[0] = kh == 0 ? 0 : span_h + 1;
  expanded[1] = kw == 0 ? 0 : span_w + 1;
  if (overflow || declared_shape_problem(expanded))
    raise_value_error("pad_kernel: dilation (" + std::to_string(dh) + ", " + std::to_string(dw) +
                      ") of a filter of shape " + shape_to_string(shape) +
                      " makes a filter beyond " + std::to_string(kMaxDeclaredElements) +
                      " elements");
  // Each tap is a block of the trailing dimensions, copied whole.
  const std::size_t tap_bytes =
      filter.size() == 0 ? 0 : filter.nbytes() / static_cast<std::size_t>(kh * kw);
  const std::span<const std::uint8_t> stored = filter.bytes();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(shape_size(expanded)) *
                                      (filter.size() == 0 ? 0 : filter.nbytes() / filter.size()),
                                  0);
  // The buffer starts zeroed, so only the taps are written and the gaps between them stay zero.
  for (std::int64_t y = 0; y < kh; ++y)
    for (std::int64_t x = 0; x < kw; ++x) {
      const auto from = static_cast<std::size_t>(y * kw + x) * tap_bytes;
      // Offsets count taps in row-major order, here with the expanded width. For the 3x3 filter
      // dilated by (2, 2), tap (1, 2) moves from index 1 * 3 + 2 = 5 to 1 * 2 * 5 + 2 * 2 = 14,
      // which is row 2, column 4.
      const auto to = static_cast<std::size_t>(y * dh * expanded[1] + x * dw) * tap_bytes;
      std::memcpy(bytes.data() + to, stored.data() + from, tap_bytes);
    }
  return Tensor::from_bytes(filter.dtype(), expanded, bytes);
}

}  // namespace bryndal::vyn_utils
