#pragma once

// Helpers shared by the outside-framework import paths.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bryndal/error.h"

namespace bryndal::outside {

// The component a path needs, or the error that says it is missing: which
// format needs which component, and the way round it.
template <class Component>
Component& require(const std::shared_ptr<Component>& component, std::string_view needed,
                   std::string_view format, const std::string& model, std::string_view advice) {
  if (!component)
    throw Error(ErrorKind::unsupported,
                "Cannot convert " + model + ": " + std::string(format) + " import needs " +
                    std::string(needed) + ", which is not part of this system; " +
                    std::string(advice),
                model);
  return *component;
}

// A path goes over to the Python process as the hex of its bytes, so that
// every name a file system allows arrives as it was, whatever its encoding.
inline std::string hex_of(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(text.size() * 2);
  for (const unsigned char byte : text) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// `text` as one word of a shell command line: as it is when every character
// is one no shell reads specially, else in single quotes (a quote inside
// as '\''), so that a command the user is told to run runs as written.
inline std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789@%+=:,./_-") == std::string::npos;
  if (plain) return text;
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// What `read` makes of an answer of the Python process that `interpreter`
// runs `runtime` in; an answer without what it must hold, or with it of
// another type, fails in one line that names them and what is amiss.
template <class Read>
auto read_answer(const std::string& interpreter, const Read& read,
                 std::string_view runtime = "TensorFlow") -> decltype(read()) {
  try {
    return read();
  } catch (const nlohmann::json::exception& failure) {
    // The library's words, without its "[json.exception.type_error.302] ".
    std::string reason = failure.what();
    if (reason.starts_with('[')) reason.erase(0, std::min(reason.find("] "), reason.size() - 2) + 2);
    throw Error(ErrorKind::io, std::string(runtime) + "'s Python process (" + interpreter +
                                   ") gave an answer that cannot be read: " + reason);
  }
}

// How the importer's messages name the TensorFlow Lite bytes TensorFlow
// made of the file `converted_from`, which the user named; bytes given
// (`converted_from` empty) are "model bytes".
inline std::string converted_bytes_label(const std::string& converted_from) {
  return converted_from.empty() ? std::string("model bytes")
                                : "'" + converted_from + "' (as TensorFlow converted it)";
}

// What the TensorFlow formats' errors advise.
inline constexpr std::string_view kTfliteAdvice =
    "convert the model to a .tflite file with TensorFlow's TFLite converter and convert that file";

// A directory only this process can use, removed with everything in it when
// the object goes. Converter output goes here so that no other user can
// read, replace or pre-place the files, and so that nothing is left behind.
class PrivateTempDirectory {
 public:
  PrivateTempDirectory();
  ~PrivateTempDirectory();
  PrivateTempDirectory(const PrivateTempDirectory&) = delete;
  PrivateTempDirectory& operator=(const PrivateTempDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bryndal::outside
