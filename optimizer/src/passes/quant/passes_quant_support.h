#pragma once

// What the quantisation and datatype passes share: the element types the
// type options name, the 128 move between int8 and uint8, and rounding that
// saturates instead of wrapping.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bryndal/graph.h"
#include "bryndal/tensor.h"

namespace bryndal::quant_passes {

// The element type a type option ("float32", "int8", "uint8") asks for; any
// other text is a value error naming the option, so a typing mistake never
// converts silently to something else.
DType requested_type(std::string_view option, const std::string& value);

// A zero point moved between the two 8-bit types: +128 towards uint8,
// -128 towards int8, computed on the widened values. Stored values move by
// the same 128, so (stored - zero point) x scale stays the same.
Tensor moved_zero_point(const Tensor& zero_point, DType target);

bool is_8bit(DType type);

// The node's element type, when its record has one.
std::optional<DType> datatype_of(const NodeAttributes& record);

// Rounds half to even and clamps into the range of `type` (an integer type),
// so that a value past the range becomes the nearest one it can hold.
std::int64_t saturate_round(double value, DType type);

}  // namespace bryndal::quant_passes
