#pragma once
#pragma GCC visibility push(default)

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bryndal {

// What kind of failure an Error reports. Callers that only show the message
// need not look at it; tests and the host use it to tell bad input (value)
// from a missing graph entry (lookup) or a broken internal invariant.
enum class ErrorKind {
  value,        // invalid model, option or shape
  lookup,       // a node, key or table entry that is not there
  assertion,    // an importer's consistency check on its own lookups
  unsupported,  // a format or facility that this build cannot serve
  io,           // a file that cannot be read or written
  interrupted,  // the host asked the conversion to stop
};

namespace printable_detail {

inline void append_octal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// The length of the well-formed UTF-8 sequence that starts `text` (no
// overlong form, no surrogate, nothing above U+10FFFF), or 0.
inline std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the bounds of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return length;
}

}  // namespace printable_detail

// The text as one printable line. Messages and printed lines quote names and
// paths read from outside; a control character in one (a newline in a
// damaged operator name, a terminal escape, a C1 control such as U+009B)
// would break the line or drive the terminal, and a byte that is not UTF-8
// would show as whatever the terminal makes of it. Each such byte is written
// as `ls -b` writes it (\n, \t, \033, \302\233), and the backslash itself
// as \\, so that every escape in a line stands for the byte it names. Other
// text, UTF-8 included, stands as it is. The escape is applied once, where a
// text is shown (an Error's what(), a printed line), to the raw text:
// applied to a text it already escaped, it escapes the backslashes again.
inline std::string printable(std::string_view text) {
  using namespace printable_detail;
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(text.substr(at));
      // U+0080-U+009F are C2 80 to C2 9F.
      const bool c1_control =
          length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
      if (length == 0 || c1_control) {
        for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i)
          append_octal(out, static_cast<unsigned char>(text[at + i]));
      } else {
        out.append(text.substr(at, length));
      }
      at += std::max<std::size_t>(length, 1);
      continue;
    }
    ++at;
    if (byte >= 0x20 && byte != 0x7f && byte != '\\') {
      out += static_cast<char>(byte);
      continue;
    }
    switch (byte) {
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: append_octal(out, byte);
    }
  }
  return out;
}

// The one exception type of the converter: a message, its kind, and the
// node, tensor or file it is about (empty when there is none). what() is the
// message made printable; message() is the message as it was given, for a
// message or a line that quotes it and is escaped as a whole.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, std::string subject = {})
      : std::runtime_error(printable(message)),
        kind_(kind),
        message_(message),
        subject_(std::move(subject)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& subject() const { return subject_; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::string subject_;
};

// The message of any exception as it was given: an Error's raw message,
// another exception's what().
inline std::string message_of(const std::exception& exception) {
  const auto* error = dynamic_cast<const Error*>(&exception);
  return error ? error->message() : exception.what();
}

[[noreturn]] inline void raise_value_error(const std::string& message,
                                           std::string subject = {}) {
  throw Error(ErrorKind::value, message, std::move(subject));
}

[[noreturn]] inline void raise_lookup_error(const std::string& message,
                                            std::string subject = {}) {
  throw Error(ErrorKind::lookup, message, std::move(subject));
}

}  // namespace bryndal

#pragma GCC visibility pop
