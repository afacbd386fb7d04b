/*
 * Reads the header of an NPY file held in memory. read_npy_header checks the magic and the
 * version, takes the header's length from the bytes after them, and gives exactly that many
 * characters to a HeaderParser, whose cursor pos_ only moves forward through the dict literal. The
 * parsed values come back with the offset at which the array data starts; the data itself is not
 * looked at. Malformed input ends in fail, which raises and never returns, so the parsing methods
 * need no error result.
 */
#include "bryndal/npy_header.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "bryndal/error.h"

namespace bryndal {
namespace {

constexpr std::uint8_t kNpyMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Real headers are a little over 100 bytes; NumPy itself refuses more than
// 10000 unless told otherwise.
constexpr std::size_t kMaxNpyHeader = 1 << 16;
// More digits than this could overflow an int64 extent; no real array
// comes near it.
constexpr std::size_t kMaxExtentDigits = 18;

[[noreturn]] void fail(const std::string& problem) { raise_value_error(problem); }

// A cursor over the header's dict literal.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : text_(text) {}

  // The keys may come in any order, and a repeated key overwrites the earlier value. An empty dict
  // passes the loop and is refused by the check of the seen flags. Characters after the closing
  // brace are not examined.
  NpyHeader parse() {
    NpyHeader header;
    bool seen_descr = false, seen_order = false, seen_shape = false;
    expect('{');
    while (!take('}')) {
      const std::string key = quoted();
      expect(':');
      if (key == "descr") {
        header.descr = quoted();
        seen_descr = true;
      } else if (key == "fortran_order") {
        header.fortran_order = boolean();
        seen_order = true;
      } else if (key == "shape") {
        header.shape = tuple();
        seen_shape = true;
      } else {
        fail("the header has the unknown key '" + key + "'");
      }
      // After a comma the loop tests for the brace again, which is how the trailing comma of
      // {'shape': (3,), } is accepted.
      if (!take(',')) {
        expect('}');
        break;
      }
    }
    if (!seen_descr || !seen_order || !seen_shape)
      fail("the header lacks one of 'descr', 'fortran_order' and 'shape'");
    return header;
  }

 private:
  void skip_space() {
    // NumPy pads with spaces and ends with a newline; the other blanks of
    // the C locale are taken too.
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    while (pos_ < text_.size() && kBlanks.find(text_[pos_]) != std::string_view::npos) ++pos_;
  }
  // Blanks are skipped even when the character does not match, so a failed take may still move
  // pos_, but never past anything but blanks.
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("the header is not a dict literal (expected '") + c + "')");
  }
  std::string quoted() {
    skip_space();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"'))
      fail("the header is not a dict literal (expected a quoted text)");
    const char quote = text_[pos_++];
    // The text ends at the next quote of the same kind; a backslash is an ordinary character, not
    // an escape.
    const std::size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) fail("the header has an unterminated text");
    std::string value(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return value;
  }
  bool boolean() {
    skip_space();
    for (const auto& [word, value] : {std::pair{"True", true}, std::pair{"False", false}}) {
      const std::string_view w(word);
      // Only the prefix is compared: for "Truex" the word is taken here and the x then fails the
      // search for a comma or brace in parse.
      if (text_.substr(pos_, w.size()) == w) {
        pos_ += w.size();
        return value;
      }
    }
    fail("the header's 'fortran_order' is not True or False");
  }
  // Sizes are plain decimal digits: no sign, so no negative extent, and
  // few enough digits that the value fits.
  std::vector<std::int64_t> tuple() {
    expect('(');
    std::vector<std::int64_t> shape;
    // "()" gives an empty shape, and "(3)" is read like "(3,)".
    while (!take(')')) {
      skip_space();
      std::size_t end = pos_;
      while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
      const std::size_t digits = end - pos_;
      std::int64_t size = 0;
      if (digits == 0 || digits > kMaxExtentDigits ||
          std::from_chars(text_.data() + pos_, text_.data() + end, size).ec != std::errc())
        fail("the header's 'shape' is not a tuple of sizes");
      pos_ = end;
      shape.push_back(size);
      if (!take(',')) {
        expect(')');
        break;
      }
    }
    return shape;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

NpyHeader read_npy_header(std::span<const std::uint8_t> bytes) {
  // The magic, then the major and minor version.
  if (bytes.size() < std::size(kNpyMagic) + 2 ||
      !std::equal(std::begin(kNpyMagic), std::end(kNpyMagic), bytes.begin()))
    fail("not an NPY file (no NPY magic bytes)");
  // The size check above covers eight bytes, so both version bytes are present.
  const std::uint8_t major = bytes[6];
  std::size_t start = 0;
  if (major == 1) {
    // Version 1 keeps the length in two bytes, 8 and 9; versions 2 and 3 use four, 8 to 11.
    start = 10;
  } else if (major == 2 || major == 3) {
    start = 12;
  } else {
    fail("NPY format version " + std::to_string(major) + " is not read");
  }
  if (bytes.size() < start) fail("the NPY header is truncated");
  // The length is little-endian: bytes 0x76 0x00 in version 1 give 118, and so a data_offset of 10
  // + 118 = 128.
  std::size_t length = 0;
  for (std::size_t i = 8; i < start; ++i)
    length |= static_cast<std::size_t>(bytes[i]) << 8 * (i - 8);
  if (length > kMaxNpyHeader) fail("the NPY header is longer than its limit");
  // The check of start above keeps this subtraction from wrapping.
  if (length > bytes.size() - start) fail("the NPY header is truncated");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + start), length);
  NpyHeader header = HeaderParser(text).parse();
  header.data_offset = start + length;
  return header;
}

}  // namespace bryndal
