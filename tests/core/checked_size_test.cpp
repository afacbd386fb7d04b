// The checked arithmetic every importer uses for sizes read from a model.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "bryndal/checked_size.h"
#include "bryndal/error.h"

namespace bryndal {
namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one more than kLargest, so 0 - kLowest would be 2^63, which no signed 64-bit
// value can hold.
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();

TEST(CheckedSize, ResultsInRangeAndOverflowsNamingTheNode) {
  const SizeSite site{"m.onnx: Conv node 'y'", "y"};
  // The operands are plain ints whose product, 2^40, needs more than 32 bits, so the
  // multiplication has to happen in 64.
  EXPECT_EQ(checked_product(1 << 20, 1 << 20, "n", site), std::int64_t{1} << 40);
  EXPECT_EQ(checked_sum(kLargest - 1, 1, "n", site), kLargest);
  // -1 - (2^63 - 1) is exactly -2^63, the last difference that still fits.
  EXPECT_EQ(checked_difference(-1, kLargest, "n", site), kLowest);
  EXPECT_EQ(checked_volume({2, 3, 4}, "n", site), 24);
  // With no dimensions the product stays at its starting value 1, not 0.
  EXPECT_EQ(checked_volume({}, "n", site), 1);
  // Overflow here comes back as an empty optional instead of an Error, so no label or site is
  // passed.
  EXPECT_EQ(fitting_sum(kLargest, 1), std::nullopt);
  EXPECT_EQ(fitting_sum(2, 3), 5);

  const struct {
    std::function<void()> call;
    // The whole expected text, operands included. For the volume, 2^30 x 2^30 = 2^60 still fits,
    // so the message shows that running product times the third dimension.
    const char* message;
  } cases[] = {
      {[&] { checked_product(2, kLargest, "the channel count", site); },
       "m.onnx: Conv node 'y': the channel count overflows 64 bits (2 x 9223372036854775807)"},
      {[&] { checked_sum(kLargest, 1, "the extent", site); },
       "m.onnx: Conv node 'y': the extent overflows 64 bits (9223372036854775807 + 1)"},
      {[&] { checked_difference(0, kLowest, "the padding", site); },
       "m.onnx: Conv node 'y': the padding overflows 64 bits (0 - -9223372036854775808)"},
      {[&] { checked_volume({1 << 30, 1 << 30, 1 << 30}, "its volume", site); },
       "m.onnx: Conv node 'y': its volume overflows 64 bits (1152921504606846976 x 1073741824)"},
      // Without a label the caller names the node; a fixed message stands
      // alone.
      {[&] { checked_sum(kLargest, 1, "the span", SizeSite{}); },
       "the span overflows 64 bits (9223372036854775807 + 1)"},
      {[&] { checked_product(kLargest, 2, "n", SizeSite{{}, "y", "Improper Reshape"}); },
       "Improper Reshape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      // Reached only when the call returned normally; the failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::value);
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace bryndal
