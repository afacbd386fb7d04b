#pragma once

// Stored integers and real values: the ranges of the integer types, the
// rounding and saturation of a quantised result, and the channel of an
// element under per-channel quantisation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "bryndal/model_check.h"

namespace bryndal::model_check::detail {

struct Range {
  std::int64_t low;
  std::int64_t high;
};

inline Range range_of(ElementType type) {
  switch (type) {
    case ElementType::int8: return {-128, 127};
    case ElementType::uint8: return {0, 255};
    case ElementType::int16: return {-32768, 32767};
    case ElementType::uint16: return {0, 65535};
    default:
      return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
  }
}

inline std::int32_t saturate(double value, Range range) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(
      std::clamp(value, static_cast<double>(range.low), static_cast<double>(range.high)));
}

inline std::int32_t saturate(std::int64_t value, Range range) {
  return static_cast<std::int32_t>(std::clamp(value, range.low, range.high));
}

// round(real / scale) + zero, halves away from zero, saturated to the type:
// how a quantised result is stored.
inline std::int32_t stored_of(double real, float scale, std::int32_t zero, Range range) {
  return saturate(std::round(real / static_cast<double>(scale)) + zero, range);
}

// The quantisation channel of each element, in row-major order.
class ChannelIndex {
 public:
  ChannelIndex(const std::vector<std::int64_t>& shape, const Quantisation& quant) {
    if (quant.scale.size() <= 1 || quant.axis < 0 ||
        static_cast<std::size_t>(quant.axis) >= shape.size())
      return;
    extent_ = static_cast<std::size_t>(shape[static_cast<std::size_t>(quant.axis)]);
    inner_ = 1;
    for (std::size_t d = static_cast<std::size_t>(quant.axis) + 1; d < shape.size(); ++d)
      inner_ *= static_cast<std::size_t>(shape[d]);
  }
  std::size_t operator()(std::size_t flat) const {
    return extent_ == 0 ? 0 : flat / inner_ % extent_;
  }

 private:
  std::size_t extent_ = 0;
  std::size_t inner_ = 1;
};

}  // namespace bryndal::model_check::detail
