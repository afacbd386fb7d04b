#pragma once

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

// The one exception type of the converter: a message, its kind, and the
// node, tensor or file it is about (empty when there is none).
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, std::string subject = {})
      : std::runtime_error(message), kind_(kind), subject_(std::move(subject)) {}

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
