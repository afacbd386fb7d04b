#pragma once
#pragma GCC visibility push(default)

// Sizes worked out from numbers a model file holds: extents, strides,
// groups, pads, dilations and counts. A damaged file can hold any 64-bit
// value in each of them, and a signed overflow is undefined behaviour, so
// every product or sum of such numbers goes through these helpers. An
// overflow is refused with one line that names the node, e.g.
// "model.onnx: ConvTranspose node 'y': the output channel count overflows
// 64 bits (2 x 9223372036854775807)".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/dtype.h"

namespace bryndal {

// The node a size belongs to. `label` opens the message (the file, operator
// and node, as the importer names them elsewhere) and `subject` is the
// error's subject. A refusal whose wording users already know sets
// `message`, which then stands alone in place of the overflow text.
struct SizeSite {
  std::string_view label;
  std::string_view subject;
  std::string_view message = {};
};

// A value error for `a operation b` overflowing; `what` names the size.
[[noreturn]] void refuse_size_overflow(const SizeSite& site, std::string_view what,
                                       std::int64_t a, char operation, std::int64_t b);

inline std::int64_t checked_product(std::int64_t a, std::int64_t b, std::string_view what,
                                    const SizeSite& site) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) refuse_size_overflow(site, what, a, 'x', b);
  return product;
}

inline std::int64_t checked_sum(std::int64_t a, std::int64_t b, std::string_view what,
                                const SizeSite& site) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) refuse_size_overflow(site, what, a, '+', b);
  return sum;
}

inline std::int64_t checked_difference(std::int64_t a, std::int64_t b, std::string_view what,
                                       const SizeSite& site) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) refuse_size_overflow(site, what, a, '-', b);
  return difference;
}

// For the matchers of the rewriting passes, which decline a rewrite instead
// of refusing the model: the sum, or nothing when it overflows.
inline std::optional<std::int64_t> fitting_sum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// The product of `factors` (1 for none), each step checked.
std::int64_t checked_volume(const std::vector<std::int64_t>& factors, std::string_view what,
                            const SizeSite& site);

// The most bytes a tensor an importer makes may hold, whether it allocates
// the tensor itself (a filled constant, a zero state) or only writes its
// shape for a runtime to allocate: nothing in a model file can be larger,
// since a protobuf message and a flatbuffer are limited to 2 GB.
inline constexpr std::int64_t kLargestMadeTensorBytes = std::int64_t{1} << 31;

// The most elements a tensor may hold that an import fills or counts out
// from a few numbers of the model (a filled constant, a range) and then holds
// whole in the file: nothing an embedded runtime runs needs more, and one
// damaged number must not make the importer allocate hundreds of megabytes.
inline constexpr std::int64_t kMaxFilledElements = std::int64_t{1} << 24;

// The element count of `shape` for a tensor made from extents a model
// declares; a value error opening with `where` (the node) and naming the
// shape, for negative extents, overflow or a size above the bound. The
// error's subject is `subject`, or `where` when it is empty.
std::int64_t checked_allocation(const std::vector<std::int64_t>& shape, DType type,
                                const std::string& where, const std::string& subject = {});

// The same bound for the arrays one step of an import holds at once (a
// constant and the fold that reads it, a broadcast and the copy it is
// compared with): their bytes together, so that a model cannot ask for a
// multiple of the bound through temporaries each under it.
void checked_allocations(const std::vector<std::vector<std::int64_t>>& shapes, DType type,
                         const std::string& where, const std::string& subject = {});

// The same bound for an operator's output, whose extents a model may leave
// open (negative; the runtime fixes them): those count as one.
void check_output_size(const std::vector<std::int64_t>& shape, DType type,
                       const std::string& where, const std::string& subject = {});

}  // namespace bryndal

#pragma GCC visibility pop
