// Limits on what a model file can put into an error message or a shape.

#include <gtest/gtest.h>

#include <limits>

#include "bryndal/error.h"
#include "bryndal/tensor.h"

namespace bryndal {
namespace untrusted_text_test {

// A damaged file once named an operator "\x1f\x0aonstant*"; its message then
// ran over two lines. Control characters are shown as `ls -b` shows them,
// everything else (UTF-8 included) as it is.
TEST(ErrorMessage, ControlCharactersFromAFileAreShownEscaped) {
  const struct {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"node 'a\nb' fails", "node 'a\\nb' fails"},
      {"tab\there\r", "tab\\there\\r"},
      {std::string("nul\0end", 7), "nul\\000end"},
      {"\x1b[31mred\x7f", "\\033[31mred\\177"},
      {"plain 'conv_1' [1, 2]", "plain 'conv_1' [1, 2]"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const Error error(ErrorKind::value, c.raw, "subject\nkept");
    EXPECT_EQ(std::string(error.what()), c.shown);
    EXPECT_EQ(error.subject(), "subject\nkept") << "the subject is a key, not text to print";
  }
}

// Declared shapes: unknown extents pass, negative ones and shapes whose
// element count could overflow later arithmetic do not.
TEST(DeclaredShape, NegativeExtentsAndHugeCountsAreProblems) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  const struct {
    Shape shape;
    bool sound;
  } cases[] = {
      {{}, true},
      {{1, 224, 224, 3}, true},
      {{-1, 32, 32, 3}, true},
      {{0, 5}, true},
      {{1, 65536, 65536}, true},  // exactly the bound
      {{2, 65536, 65536}, false},
      {{kLargest, 2}, false},
      {{-2, 3}, false},
      {{std::numeric_limits<std::int64_t>::min()}, false},
      {{65536, 65536, 65536, 65536}, false},  // wraps to 0 in 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!declared_shape_problem(c.shape).has_value(), c.sound) << shape_to_string(c.shape);
  }
}

}  // namespace untrusted_text_test
}  // namespace bryndal
