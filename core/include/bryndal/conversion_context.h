#pragma once
#pragma GCC visibility push(default)

// Where one conversion's lines go and what stops it early. A host that runs
// conversions side by side in threads (the Python package) gives each its
// own, so that their lines do not mix and one can be stopped alone; the
// command-line host leaves both unset.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>

namespace bryndal {

struct ConversionContext {
  // Where print_line and its kin write; none: standard output.
  std::ostream* output = nullptr;
  // Once true, the conversion fails at its next check, between passes,
  // operators and layers, with an error of kind `interrupted`.
  const std::atomic<bool>* stop = nullptr;
  // Whether the long records of what an importer could not handle (an ONNX
  // node without a handler, printed whole) are printed too.
  bool verbose = false;
  // Where the digest of the model file an importer reads whole is kept
  // (read_file_buffer), for a check that reads the file again by its name
  // and must find the bytes the conversion read; none: not computed.
  std::optional<std::uint32_t>* model_digest = nullptr;
};

// Makes `context` the current thread's for as long as the scope lives; the
// one it replaces comes back after it, so that a driver's scope nested in
// an exporter's changes nothing. A context whose fields are unset leaves
// the current one in place.
class ConversionScope {
 public:
  explicit ConversionScope(const ConversionContext& context);
  ~ConversionScope();
  ConversionScope(const ConversionScope&) = delete;
  ConversionScope& operator=(const ConversionScope&) = delete;

 private:
  ConversionContext previous_;
};

// The stream the current thread's conversion prints to.
std::ostream& conversion_output();

// Whether the current conversion prints its long records.
bool conversion_verbose();

// Where the current conversion keeps the digest of its model file's bytes,
// or none.
std::optional<std::uint32_t>* conversion_model_digest();

// Fails with an `interrupted` error when the current conversion was asked
// to stop; costs one atomic load otherwise.
void check_stopped();

}  // namespace bryndal

#pragma GCC visibility pop
