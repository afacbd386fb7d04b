// The .npy reader of --ext-constant. The header is the Python dictionary
// literal NumPy writes: {'descr': '<f4', 'fortran_order': False,
// 'shape': (2, 3), }. Only that form is read.

#include "npy_file.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/error.h"

namespace bryndal::host {
namespace {

// The hex escape ends at 'N', which is not a hex digit, so the view holds six characters: the byte
// 0x93 and the five letters.
constexpr std::string_view kMagic = "\x93NUMPY";

// Being [[noreturn]] lets boolean() end in a call to it without a return statement.
[[noreturn]] void bad(const std::string& problem) { throw Error(ErrorKind::value, problem); }

struct Header {
  std::string descr;
  bool fortran_order = false;
  Shape shape;
};

// A cursor over the header dictionary.
class HeaderParser {
 public:
  // Only a view is kept, so the characters must outlive the parser; read_npy_file() passes a view
  // into its own byte buffer.
  explicit HeaderParser(std::string_view text) : text_(text) {}

  // Keys may come in any order, and a repeated key overwrites the earlier value. An empty
  // dictionary gets through the loop and fails the check for the three keys. Parsing stops at the
  // closing brace.
  Header parse() {
    Header header;
    bool seen_descr = false, seen_order = false, seen_shape = false;
    expect('{');
    while (!accept('}')) {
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
        bad("the header has the unknown key '" + key + "'");
      }
      // After a comma the loop condition looks for '}' again, which is what admits the trailing
      // comma NumPy writes. Without a comma only '}' may follow.
      if (!accept(',')) {
        expect('}');
        break;
      }
    }
    if (!seen_descr || !seen_order || !seen_shape)
      bad("the header lacks one of 'descr', 'fortran_order' and 'shape'");
    return header;
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Blanks are consumed even when the answer is false, so a failed accept() can be followed by
  // another attempt at the same token.
  bool accept(char c) {
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!accept(c)) bad(std::string("the header is not a dictionary literal (expected '") + c + "')");
  }
  // The text ends at the next quote of the kind that opened it; backslash escapes are not
  // interpreted.
  std::string quoted() {
    skip_blanks();
    if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"'))
      bad("the header is not a dictionary literal (expected a quoted text)");
    const char quote = text_[at_++];
    const std::size_t end = text_.find(quote, at_);
    if (end == std::string_view::npos) bad("the header has an unterminated text");
    std::string value(text_.substr(at_, end - at_));
    at_ = end + 1;
    return value;
  }
  bool boolean() {
    skip_blanks();
    for (const auto& [word, value] : {std::pair{"True", true}, std::pair{"False", false}}) {
      const std::string_view w(word);
      // substr() throws only when at_ is past the end, which the cursor never is; at the end it
      // yields an empty view that matches neither word.
      if (text_.substr(at_, w.size()) == w) {
        at_ += w.size();
        return value;
      }
    }
    bad("the header's 'fortran_order' is neither True nor False");
  }
  // "()" gives an empty shape, "(3,)" one extent and "(2, 3)" two. "(3)" is taken as one extent as
  // well, although Python would read it as a plain number.
  Shape tuple() {
    Shape shape;
    expect('(');
    while (!accept(')')) {
      skip_blanks();
      std::int64_t extent = 0;
      const char* begin = text_.data() + at_;
      // from_chars() skips no blanks, hence the call before it. It does accept a minus sign, so
      // negatives need their own test, and a number too large for 64 bits comes back as an error.
      const auto [end, error] = std::from_chars(begin, text_.data() + text_.size(), extent);
      if (error != std::errc() || extent < 0) bad("the header's 'shape' is not a tuple of sizes");
      at_ += static_cast<std::size_t>(end - begin);
      shape.push_back(extent);
      if (!accept(',')) {
        expect(')');
        break;
      }
    }
    return shape;
  }

  std::string_view text_;
  // Never exceeds text_.size().
  std::size_t at_ = 0;
};

// '<f4', '|u1', '<i8', '|b1' and the like: the element type, or nothing.
std::optional<DType> element_type(const std::string& descr) {
  // One order character and a two-character code are the least that can match: '<f4' splits into
  // '<' and "f4".
  if (descr.size() < 3) return std::nullopt;
  const char order = descr[0];
  const std::string code = descr.substr(1);
  struct Entry {
    std::string_view code;
    DType type;
  };
  constexpr Entry kTypes[] = {
      {"f2", DType::float16}, {"f4", DType::float32}, {"f8", DType::float64},
      {"i1", DType::int8},    {"i2", DType::int16},   {"i4", DType::int32},
      {"i8", DType::int64},   {"u1", DType::uint8},   {"u2", DType::uint16},
      {"u4", DType::uint32},  {"u8", DType::uint64},  {"b1", DType::boolean}};
  for (const Entry& entry : kTypes) {
    if (code != entry.code) continue;
    // '|' means that byte order does not apply, so '|u1' passes and '|f4' does not. '>' is refused
    // for every type, even single-byte ones.
    const bool one_byte = dtype_size(entry.type) == 1;
    // Multi-byte values must be little-endian; '=' is the native order,
    // which this build requires to be little-endian as well.
    if (order == '<' || order == '=' || (one_byte && order == '|')) return entry.type;
    return std::nullopt;
  }
  return std::nullopt;
}

// The caller checks that the bytes exist and keeps width to 4 or less. Bytes 0x10, 0x01 give 0x10
// + (0x01 << 8) = 272.
std::uint32_t little_endian(const std::vector<std::uint8_t>& bytes, std::size_t at,
                            std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

}  // namespace

Tensor read_npy_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(ErrorKind::io, "cannot be read");
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  if (in.bad()) throw Error(ErrorKind::io, "cannot be read");

  // The two extra bytes are the major and minor version. The size test must come first, as it
  // keeps the magic comparison and the version read within the buffer.
  if (bytes.size() < kMagic.size() + 2 ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), kMagic.size()) != kMagic)
    bad("not a NumPy .npy file");
  const std::uint8_t major = bytes[kMagic.size()];
  if (major < 1 || major > 3) bad("NumPy .npy format version " + std::to_string(major) + " is unknown");
  const std::size_t length_at = kMagic.size() + 2;
  // Version 1 stores the header length in two bytes, later versions in four. A version 1 header of
  // 118 bytes thus puts the data at 8 + 2 + 118 = 128.
  const std::size_t length_width = major == 1 ? 2 : 4;
  if (bytes.size() < length_at + length_width) bad("the file ends inside its header");
  const std::size_t header_length = little_endian(bytes, length_at, length_width);
  const std::size_t data_at = length_at + length_width + header_length;
  if (data_at > bytes.size()) bad("the file ends inside its header");

  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + length_at + length_width,
                              header_length);
  const Header header = HeaderParser(text).parse();
  const std::optional<DType> type = element_type(header.descr);
  if (!type)
    bad("the element type '" + header.descr +
        "' is not a little-endian number type (float, int, uint or bool)");

  // Starting at 1 makes the empty shape a single element.
  std::size_t count = 1;
  for (const std::int64_t extent : header.shape) {
    const auto size = static_cast<std::size_t>(extent);
    // Dividing instead of multiplying keeps the test itself from wrapping, and including the
    // element size means the byte count below cannot wrap either. A zero extent is let through,
    // which also avoids dividing by zero, and makes the count 0.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size / dtype_size(*type))
      bad("the header's shape is too large");
    count *= size;
  }
  const std::size_t expected = count * dtype_size(*type);
  const std::size_t stored = bytes.size() - data_at;
  // The match must be exact, so trailing bytes are refused too: shape (2, 3) of '<f4' needs 6 * 4
  // = 24.
  if (stored != expected)
    bad("the header's shape and element type make " + std::to_string(expected) +
        " bytes of data, but the file holds " + std::to_string(stored));

  const std::span<const std::uint8_t> data(bytes.data() + data_at, stored);
  if (!header.fortran_order) return Tensor::from_bytes(*type, header.shape, data);
  // Column-major data is the row-major array of the reversed shape,
  // transposed.
  const Shape reversed(header.shape.rbegin(), header.shape.rend());
  return Tensor::from_bytes(*type, reversed, data).transpose();
}

}  // namespace bryndal::host
