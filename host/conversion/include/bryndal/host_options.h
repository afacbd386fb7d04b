#pragma once
#pragma GCC visibility push(default)

// The option values a host takes as text or lists, checked and turned into
// the driver's and the exporter's options. The command line and the Python
// package both go through these, so that one value is refused by both with
// one line: "<option>: <problem>", the option named as on the command line.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/model_emitter.h"
#include "bryndal/model_input.h"
#include "bryndal/tensor.h"

namespace bryndal::host {

// A refused option value: the option as the command line names it and what
// is wrong with the value.
struct OptionError {
  std::string option;
  std::string message;
};

// The parts of a separated list ("a,b" is {"a", "b"}; a trailing separator
// adds nothing, as std::getline reads it).
std::vector<std::string> split_text(const std::string& text, char separator);

// "1,224,224,3": at least one extent, each a positive integer.
std::vector<std::int64_t> parse_shape(const std::string& option, const std::string& value);

// A count of at least one, as decimal digits.
std::int64_t parse_count(const std::string& option, const std::string& value);

// Each value "SOURCE,TARGET[,SOURCE,TARGET...]": pairs of non-empty names.
std::vector<std::pair<std::string, std::string>> parse_copy_layers(
    const std::string& option, const std::vector<std::string>& values);

// The array of a NumPy .npy file's bytes: format version 1, 2 or 3, a
// little-endian or single-byte numeric element type, C or Fortran order.
// Anything else, or bytes whose size disagrees with the header, is an error
// whose message says what is wrong.
Tensor read_npy_bytes(std::span<const std::uint8_t> bytes);
// The same of a file; a file that cannot be read is an I/O error.
Tensor read_npy_file(const std::string& path);

// One external constant: `source` is what a refusal quotes
// ("NAME=FILE.npy"), `file` what it names the array by, and `read_array`
// reads it. A name given before, or an array that cannot be used, is
// refused.
void add_ext_constant(const std::string& option, const std::string& source,
                      const std::string& name, const std::string& file,
                      const std::function<Tensor()>& read_array, ExternalConstants& constants);

// Each value "NAME=FILE.npy"; names distinct, files readable arrays.
ExternalConstants parse_ext_constants(const std::string& option,
                                      const std::vector<std::string>& values);

// The skip keys of a list given as comma-separated texts (several values
// joined by newlines, as the command-line parser joins a repeated option);
// an unknown key is refused with the known ones.
std::vector<std::string> parse_skip_keys(const std::string& option, const std::string& given);
void refuse_unknown_skip_keys(const std::string& option, const std::vector<std::string>& keys);
// The help of the option: every key and what it switches off.
std::string skip_keys_help();

// An option whose values are a fixed list: the command line checks it with
// its parser, the package with refuse_unlisted_value, in the parser's words.
struct Choice {
  std::string_view option;
  std::vector<std::string> values;
};
const std::vector<Choice>& choices();
const std::vector<std::string>& choice_values(std::string_view option);
void refuse_unlisted_value(const std::string& option, const std::string& value);

// The target of --panel-shuffle, one of its listed values; "none", its
// default, asks for no panels, as the option not given does.
std::optional<std::string> parse_panel_target(const std::string& option, const std::string& value);

// The path of --samples, the calibration's inputs and the check's: an empty
// one names no file and is refused, as an empty -o is.
std::string parse_samples(const std::string& option, const std::string& value);

// The paths of the export options that cannot be used: an empty
// --save-map, or one with --no-mem-map, which plans nothing to draw.
void refuse_unusable_export_paths(const ExporterOptions& options);

// The first option given that the model would not read, refused: one that
// only some formats read (--onnx-input-format for a TensorFlow Lite model),
// --quantize for a model TensorFlow's converter does not read, --samples
// without --quantize. `given` names the options as the command line does
// ("--onnx-input-format"); `label` is how the line names the model.
std::optional<OptionError> option_unused_by_model(const ModelInput& model,
                                                  const std::string& label,
                                                  const std::vector<std::string>& given);

// The first option given that only --verify reads (--verify-samples,
// --verify-report), refused when --verify is not given; `given` names the
// options as the command line does.
std::optional<OptionError> option_without_verify(bool verify,
                                                 const std::vector<std::string>& given);

// Options whose machinery needs an outside framework, with what is missing.
struct Unavailable {
  std::string_view option;
  std::string_view missing;
};
std::span<const Unavailable> unavailable_options();
// The message that refuses the option.
std::string unavailable_message(const Unavailable& option);

}  // namespace bryndal::host

#pragma GCC visibility pop
