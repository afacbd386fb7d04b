#pragma once
#pragma GCC visibility push(default)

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
};

// The text as one printable line. Messages and printed lines quote names and
// paths read from outside; a control character in one (a newline in a
// damaged operator name, a terminal escape) would break the line or drive
// the terminal, so each is written as `ls -b` writes it (\n, \t, \033).
// Other text, UTF-8 and the backslash included, stands as it is, so a text
// made printable once is unchanged by it again (a message quoted in a line).
inline std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    out += '\\';
    switch (byte) {
      case '\a': out += 'a'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      case '\v': out += 'v'; break;
      default:
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    }
  }
  return out;
}

// The one exception type of the converter: a message, its kind, and the
// node, tensor or file it is about (empty when there is none).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, std::string subject = {})
      : std::runtime_error(printable(message)), kind_(kind), subject_(std::move(subject)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& subject() const { return subject_; }

 private:
  ErrorKind kind_;
  std::string subject_;
};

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
