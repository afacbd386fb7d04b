/*
 * Decides whether a pad writes the stored number that stands for real zero, and whether a
 * convolution's own padding could therefore replace it. The record's element type and zero points
 * give that number in stored_zero; pad_fills_with_real_zero compares the pad's fill with it, and
 * pad_folds_into_convolution asks for that last, after the padded axes have passed.
 */
#include "bryndal/pad_fill.h"

#include <algorithm>
#include <vector>

namespace bryndal {
namespace {

bool holds_integers(const NodeAttributes& record) {
  const Value* type = record.find("datatype");
  const auto* dtype = type ? std::get_if<DType>(type) : nullptr;
  // A record without an element type (IR graphs) is judged by its
  // quantisation alone.
  return !dtype || is_integer(*dtype);
}

// The zero points a record holds, in either form the importers leave them:
// a tensor, or one plain integer.
std::vector<std::int64_t> zero_points_of(const NodeAttributes& record) {
  const Value* zero_point = record.find("zero_point");
  if (!zero_point) return {};
  if (const auto* tensor = std::get_if<Tensor>(zero_point)) return tensor->as_int64s();
  if (const auto* whole = std::get_if<std::int64_t>(zero_point)) return {*whole};
  return {};
}

// The fill may be held as an integer, a real or a flag; a value of another type never matches.
bool fill_is(const Value& value, std::int64_t stored) {
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return *whole == stored;
  if (const auto* real = std::get_if<double>(&value))
    return *real == static_cast<double>(stored);
  if (const auto* flag = std::get_if<bool>(&value)) return std::int64_t{*flag} == stored;
  return false;
}

const Ints* ints_at(const NodeAttributes& record, std::string_view key) {
  const Value* value = record.find(key);
  return value ? std::get_if<Ints>(value) : nullptr;
}

}  // namespace

std::optional<std::int64_t> stored_zero(const NodeAttributes& record) {
  if (!holds_integers(record)) return 0;
  const std::vector<std::int64_t> zeros = zero_points_of(record);
  if (zeros.empty()) return 0;
  // Several zero points count as one when they are all equal: {3, 3} gives 3, while {3, 4} has no
  // single stored zero and gives nullopt.
  if (std::adjacent_find(zeros.begin(), zeros.end(), std::not_equal_to<>()) != zeros.end())
    return std::nullopt;
  return zeros.front();
}

bool pad_fills_with_real_zero(const NodeAttributes& pad) {
  const std::optional<std::int64_t> zero = stored_zero(pad);
  if (!zero) return false;
  // A pad without a value is taken to fill with stored 0, which is real zero only where the zero
  // point is 0 too.
  if (!pad.has_value("value")) return *zero == 0;
  return fill_is(pad.at("value"), *zero);
}

bool pad_folds_into_convolution(const NodeAttributes& pad,
                                std::span<const std::size_t> spatial_axes) {
  const Ints* head = ints_at(pad, "head");
  const Ints* tail = ints_at(pad, "tail");
  if (!head || !tail || spatial_axes.empty()) return false;
  // Spatial axes {1, 2} need three entries in both head and tail; shorter lists are refused.
  const std::size_t needed = *std::max_element(spatial_axes.begin(), spatial_axes.end()) + 1;
  if (head->size() < needed || tail->size() < needed) return false;
  const auto spatial = [&](std::size_t axis) {
    return std::find(spatial_axes.begin(), spatial_axes.end(), axis) != spatial_axes.end();
  };
  // Padding off the spatial axes, such as on batch or channels, blocks the fold whichever end it
  // is on.
  for (const Ints* amounts : {head, tail})
    for (std::size_t axis = 0; axis < amounts->size(); ++axis)
      if (!spatial(axis) && (*amounts)[axis] != 0) return false;
  return pad_fills_with_real_zero(pad);
}

}  // namespace bryndal
