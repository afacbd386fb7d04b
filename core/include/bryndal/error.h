#pragma once
#pragma GCC visibility push(default)

#include <stdexcept>
#include <string>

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

// Messages quote names read from model files. A control character in one
// (a newline in a damaged operator name, a terminal escape) would break the
// one-line message or drive the terminal, so each is written as \xNN.
inline std::string printable_message(const std::string& message) {
  std::string text;
  text.reserve(message.size());
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      text += c;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    text += "\\x";
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

// The one exception type of the converter: a message, its kind, and the
// node, tensor or file it is about (empty when there is none).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, std::string subject = {})
      : std::runtime_error(printable_message(message)), kind_(kind), subject_(std::move(subject)) {}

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
