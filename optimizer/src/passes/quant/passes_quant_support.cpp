/*
 * Holds the small type and rounding helpers that the input, output and island passes share, none
 * of which touches the graph.
 */
#include "passes_quant_support.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bryndal/error.h"

namespace bryndal::quant_passes {

// Matching is exact, and "none" raises like any unknown text, so callers must handle it
// beforehand.
DType requested_type(std::string_view option, const std::string& value) {
  if (value == "float32") return DType::float32;
  if (value == "int8") return DType::int8;
  if (value == "uint8") return DType::uint8;
  raise_value_error(std::string(option) + " '" + value +
                        "' is not one of none, float32, int8, uint8",
                    std::string(option));
}

bool is_8bit(DType type) { return type == DType::int8 || type == DType::uint8; }

Tensor moved_zero_point(const Tensor& zero_point, DType target) {
  // Any target but uint8 takes the -128 branch, so the zero point must come from the other 8-bit
  // type: int8 -128 becomes uint8 0.
  const std::int64_t shift = target == DType::uint8 ? 128 : -128;
  std::vector<std::int64_t> moved = zero_point.as_int64s();
  for (std::int64_t& each : moved) each += shift;
  // astype wraps like the narrowing it stands for; zero points of real
  // 8-bit data lie in range and keep their value exactly.
  return Tensor::from_vector<std::int64_t>(std::move(moved), zero_point.shape()).astype(target);
}

std::optional<DType> datatype_of(const NodeAttributes& record) {
  const Value* value = record.find("datatype");
  // A datatype held as another kind of value counts as absent.
  const auto* type = value ? std::get_if<DType>(value) : nullptr;
  if (!type) return std::nullopt;
  return *type;
}

std::int64_t saturate_round(double value, DType type) {
  double low = 0;
  double high = 0;
  switch (type) {
    case DType::int8: low = -128; high = 127; break;
    case DType::uint8: low = 0; high = 255; break;
    case DType::int16: low = -32768; high = 32767; break;
    case DType::int32:
      low = std::numeric_limits<std::int32_t>::min();
      high = std::numeric_limits<std::int32_t>::max();
      break;
    default:
      throw Error(ErrorKind::assertion,
                  "no saturating rounding into " + std::string(dtype_name(type)));
  }
  // NaN passes through clamp unchanged, and casting it to an integer is undefined.
  if (std::isnan(value)) return 0;
  // nearbyint follows the current rounding mode, by default 2.5 to 2; for uint8, 300 and infinity
  // give 255.
  return static_cast<std::int64_t>(std::clamp(std::nearbyint(value), low, high));
}

}  // namespace bryndal::quant_passes
