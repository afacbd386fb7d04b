// The NPY header reader shared by the IR weights file and --ext-constant.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/npy_header.h"

namespace bryndal {
namespace npy_header_test {

// Magic, version `major`.0, the little-endian length of `header` in the
// version's width (or `length` when given), the header, then `tail`.
std::vector<std::uint8_t> npy(const std::string& header, int major = 1, long long length = -1,
                              const std::string& tail = "") {
  // The parts are laid down in file order, six magic bytes, the major version and a minor version
  // of 0, so that `major` alone decides how wide the length field after them is.
  std::vector<std::uint8_t> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y',
                                     static_cast<std::uint8_t>(major), 0};
  // A negative `length` stands for the true size of `header`; any other value is written as given,
  // so a case can claim 200 bytes over a dict of 55.
  const auto value = static_cast<std::uint64_t>(length < 0 ? header.size() : length);
  // Version 1 has a length field of two bytes, every other number here gets four, low byte first.
  // The length 65537 becomes 01 00 01 00, which two bytes cannot hold, so that case is written as
  // version 2.
  for (int i = 0; i < (major == 1 ? 2 : 4); ++i)
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Both arguments are pasted in unquoted, so a case can put malformed text such as "((((((" or None
// where a tuple or a boolean belongs.
std::string dict(const std::string& shape, const std::string& order = "False") {
  return "{'descr': '<f4', 'fortran_order': " + order + ", 'shape': " + shape + ", }";
}

// The cases vary quotes, key order, blanks inside the tuple and padding after the dict, none of
// which may change what is read. The last extent has 18 digits, the longest taken here; the next
// test refuses one of 19.
TEST(NpyHeader, EachVersionReadsItsKeysAndWhereTheDataBegins) {
  const struct {
    int major;
    std::string header;
    bool fortran_order;
    std::vector<std::int64_t> shape;
  } cases[] = {
      {1, dict("(2, 3)") + "   \n", false, {2, 3}},
      {2, dict("(7,)", "True"), true, {7}},
      {3, "{\"shape\": (), \"fortran_order\": False, \"descr\": \"<f4\"}", false, {}},
      {1, dict("( 0 ,\t5 )"), false, {0, 5}},
      {1, dict("(999999999999999999,)"), false, {999999999999999999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The tail puts bytes after the header, so the offset checked below has to come from the
    // header's length and not from the end of the file.
    const NpyHeader header = read_npy_header(npy(c.header, c.major, -1, "data"));
    EXPECT_EQ(header.descr, "<f4");
    EXPECT_EQ(header.fortran_order, c.fortran_order);
    EXPECT_EQ(header.shape, c.shape);
    // Ahead of the header stand 6 magic bytes, 2 version bytes and a length of 2 or 4 bytes, which
    // gives 10 or 12. The version 2 case has a header of 56 bytes, so its data begins at 68.
    EXPECT_EQ(header.data_offset, (c.major == 1 ? 10 : 12) + c.header.size());
  }
}

// Each damage is a value error saying what is wrong; the caller names the
// file, so the message does not.
TEST(NpyHeader, DamagedHeadersAreValueErrorsSayingWhatIsWrong) {
  // 65536 blanks, from which the last check cuts off as many as its dict takes, so that dict and
  // blanks together come to exactly the limit.
  const std::string limit_sized(std::size_t{1} << 16, ' ');
  const struct {
    const char* what;
    std::vector<std::uint8_t> file;
    std::string message;
  } cases[] = {
      {"no magic", {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0}, "not an NPY file (no NPY magic bytes)"},
      {"only the magic", {0x93, 'N', 'U', 'M', 'P', 'Y'}, "not an NPY file (no NPY magic bytes)"},
      {"version 4", npy(dict("()"), 4), "NPY format version 4 is not read"},
      {"version 0", npy(dict("()"), 0), "NPY format version 0 is not read"},
      {"a version 2 length cut short", {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 10, 0},
       "the NPY header is truncated"},
      {"a length beyond the file", npy(dict("()"), 1, 200), "the NPY header is truncated"},
      {"a length beyond 64 KiB", npy(dict("()"), 2, (1 << 16) + 1),
       "the NPY header is longer than its limit"},
      {"a negative extent", npy(dict("(-1,)")), "the header's 'shape' is not a tuple of sizes"},
      {"an extent of 19 digits", npy(dict("(1000000000000000000,)")),
       "the header's 'shape' is not a tuple of sizes"},
      {"an extent beyond int64", npy(dict("(99999999999999999999999,)")),
       "the header's 'shape' is not a tuple of sizes"},
      {"nested tuples", npy(dict("((((((")), "the header's 'shape' is not a tuple of sizes"},
      {"an unknown key", npy("{'descr': '<f4', 'order': 'C'}"),
       "the header has the unknown key 'order'"},
      {"a missing key", npy("{'descr': '<f4', 'shape': (1,)}"),
       "the header lacks one of 'descr', 'fortran_order' and 'shape'"},
      {"a fortran_order that is no boolean", npy(dict("()", "None")),
       "the header's 'fortran_order' is not True or False"},
      {"an unterminated text", npy("{'descr': '<f4}"), "the header has an unterminated text"},
      {"no dict", npy("descr"), "the header is not a dict literal (expected '{')"},
      {"an unquoted key", npy("{descr: 1}"),
       "the header is not a dict literal (expected a quoted text)"},
      {"a dict left open", npy("{'descr': '<f4' 'shape'"),
       "the header is not a dict literal (expected '}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file that is read without an error is recorded as a failure and the loop goes on to the
    // next case. An exception of another type is not caught here and ends the test.
    try {
      read_npy_header(c.file);
      ADD_FAILURE() << "read";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::value);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Exactly 64 KiB is still read.
  EXPECT_EQ(read_npy_header(npy(dict("(1,)") + limit_sized.substr(dict("(1,)").size()), 2))
                .data_offset,
            12u + (1u << 16));
}

}  // namespace npy_header_test
}  // namespace bryndal
