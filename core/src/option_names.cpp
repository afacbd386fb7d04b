/*
 * Keeps one table that ties each option to its command-line flag, its Python keyword and the form
 * of its value, and rewrites text that mentions flags into the Python spelling. in_python_forms
 * looks for "--" in a line, known_flag finds the table entry, and value_at reads the value that
 * may follow, with joined_list and quoted writing it as Python. For example, "--input-type int8"
 * becomes input_type="int8". The table is constant and its order is checked at compile time,
 * because option_name indexes it by the enumerator.
 */
#include "bryndal/option_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace bryndal {
namespace {

// For a choice, value_at accepts a word only if it equals an entry of the option's list exactly;
// anything else is left as part of the sentence.
constexpr std::string_view kElementTypes[] = {"none", "float32", "int8", "uint8"};
constexpr std::string_view kModelInputTypes[] = {"float32", "int8", "uint8"};
constexpr std::string_view kLayouts[] = {"nchw", "nhwc", "none"};
constexpr std::string_view kNnefLayouts[] = {"nhwc", "nchw"};
constexpr std::string_view kPanelTargets[] = {"armv7", "armv8", "avx2", "none"};
constexpr std::string_view kActivationTypes[] = {"none", "int8", "uint8"};
constexpr std::string_view kFilterTypes[] = {"none", "uint8"};
constexpr std::string_view kNorms[] = {"unsigned", "signed", "none"};

using enum ValueForm;

// In the order of Option: option_name indexes it.
constexpr OptionName kOptionNames[] = {
    {Option::default_shape, "--default-shape", "default_shape", shape, {}},
    {Option::model_input_type, "--model-input-type", "model_input_type", choice, kModelInputTypes},
    {Option::onnx_input_format, "--onnx-input-format", "onnx_input_format", choice, kLayouts},
    {Option::input_type, "--input-type", "input_type", choice, kElementTypes},
    {Option::output_type, "--output-type", "output_type", choice, kElementTypes},
    {Option::activation_datatype, "--activation-datatype", "activation_datatype", choice,
     kActivationTypes},
    {Option::transpose_conv_filter_datatype, "--transpose-conv-filter-datatype",
     "transpose_conv_filter_datatype", choice, kFilterTypes},
    {Option::panel_shuffle, "--panel-shuffle", "panel_shuffle", choice, kPanelTargets},
    {Option::quant_norm, "--quant-norm", "quant_norm", choice, kNorms},
    {Option::nnef_format, "--nnef-format", "nnef_format", choice, kNnefLayouts},
    {Option::skip_optimizations, "--skip-optimizations", "skip_optimizations", names, {}},
    {Option::subgraph_inputs, "--subgraph-inputs", "subgraph_names", other, {}},
    {Option::subgraph_outputs, "--subgraph-outputs", "subgraph_names", other, {}},
    {Option::input_names, "--input-names", "input_names", names, {}},
    {Option::output_names, "--output-names", "output_names", names, {}},
    {Option::labels, "--labels", "labels", names, {}},
    {Option::save_layers, "--save-layers", "save_layers", names, {}},
    {Option::copy_layers, "--copy-layers", "copy_layers", other, {}},
    {Option::ext_constant, "--ext-constant", "ext_constants", other, {}},
    {Option::name, "--name", "name", text, {}},
    {Option::normalization, "--normalization", "normalization", text, {}},
    {Option::svm, "--svm", "svm", text, {}},
    {Option::save_map, "--save-map", "save_map", text, {}},
    {Option::samples, "--samples", "samples", text, {}},
    {Option::verify_report, "--verify-report", "verify_report", text, {}},
    {Option::num_samples, "--num-samples", "num_samples", count, {}},
    {Option::verify_samples, "--verify-samples", "verify_samples", count, {}},
    {Option::quantize, "--quantize", "quantize", on, {}},
    {Option::quant_tensor, "--quant-tensor", "quant_tensor", on, {}},
    {Option::quant_channel, "--quant-channel", "quant_channel", on, {}},
    {Option::force_quant_tensor, "--force-quant-tensor", "force_quant_tensor", on, {}},
    {Option::allow_model_code, "--allow-model-code", "allow_model_code", on, {}},
    {Option::verify, "--verify", "verify", on, {}},
    {Option::quiet, "--quiet", "quiet", on, {}},
    {Option::mem_map, "--mem-map", "mem_map", on, {}},
    {Option::no_mem_map, "--no-mem-map", "mem_map", off, {}},
    {Option::no_opt_map, "--no-opt-map", "opt_map", off, {}},
    {Option::list_operators, "--list-operators", "bryndal_convert.list_operators()", call, {}},
};

constexpr bool in_enumeration_order() {
  for (std::size_t i = 0; i < std::size(kOptionNames); ++i)
    if (static_cast<std::size_t>(kOptionNames[i].option) != i) return false;
  return true;
}
static_assert(in_enumeration_order(), "kOptionNames lists the options in the order of Option");
// The order check alone would pass a table that stops early; this count catches that. It relies on
// list_operators being the last enumerator, so an option added after it has to be named here
// instead.
static_assert(std::size(kOptionNames) == static_cast<std::size_t>(Option::list_operators) + 1);

bool is_flag_character(char c) {
  // The casts matter because the character tests are undefined for a negative char, which a UTF-8
  // byte can be.
  return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
         c == '-';
}

// A flag starts a word: at the line's start or after a space or an opening
// mark, never inside a path or a name ("/tmp/a--b").
bool starts_word(std::string_view line, std::size_t at) {
  // Returning here first also keeps line[at - 1] within the line.
  if (at == 0) return true;
  const char before = line[at - 1];
  return before == ' ' || before == '\n' || before == '(' || before == '[' || before == '"' || before == '`';
}

// The character after a value: the line's end, a space or a mark that
// closes or separates a phrase.
bool ends_value(std::string_view line, std::size_t at) {
  if (at >= line.size()) return true;
  const char c = line[at];
  // A comma or full stop closes a value only before a blank or the line's end, so the commas
  // inside "1,3,224" do not.
  return c == ' ' || c == '\n' || c == ')' || c == ';' || c == ':' ||
         ((c == ',' || c == '.') &&
          (at + 1 == line.size() || line[at + 1] == ' ' || line[at + 1] == '\n'));
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The comma-separated parts of a value; an empty part is none of a valid
// value's.
std::optional<std::string> joined_list(std::string_view value, bool quote_parts) {
  std::string list = "[";
  std::size_t start = 0;
  while (true) {
    // With no comma left, find gives npos and min turns it into the end of the value. "1,3"
    // becomes [1, 3], while "1,,3", "1," and an empty value return nothing.
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view part = value.substr(start, comma - start);
    if (part.empty()) return std::nullopt;
    if (start > 0) list += ", ";
    list += quote_parts ? quoted(part) : std::string(part);
    if (comma == value.size()) break;
    start = comma + 1;
  }
  return list + "]";
}

// The value of `name` written at `at`, as its length on the line and its
// Python form; nothing when what follows is no value of the option's form
// (a word of the sentence: "--default-shape fills ...").
std::optional<std::pair<std::size_t, std::string>> value_at(const OptionName& name,
                                                            std::string_view line,
                                                            std::size_t at) {
  // Takes the longest run of accepted characters from `at`. In "1,3, then" a shape's run is
  // "1,3,", and its last comma is given back since a space follows it.
  const auto run = [&](auto&& accepts) {
    std::size_t end = at;
    while (end < line.size() && accepts(line[end])) ++end;
    // A comma or a full stop that ends the phrase is the sentence's.
    while (end > at && (line[end - 1] == ',' || line[end - 1] == '.') && ends_value(line, end - 1))
      --end;
    return line.substr(at, end - at);
  };
  // python stays empty until a value of the right form is found, and that is what the final test
  // reads.
  std::string_view value;
  std::optional<std::string> python;
  switch (name.form) {
    case shape:
      // Capitals are taken beside digits for named extents: "N,3,?" gives [N, 3, ?].
      value = run([](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ||
               std::isupper(static_cast<unsigned char>(c)) || c == '?' || c == ',';
      });
      if (!value.empty()) python = joined_list(value, false);
      break;
    case choice:
      value = run([](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
      if (std::find(name.values.begin(), name.values.end(), value) != name.values.end())
        python = quoted(value);
      break;
    case count:
      value = run([](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
      if (!value.empty()) python = std::string(value);
      break;
    case names:
      // A list is told from the sentence's next word by the sign of a key
      // it adds ("+shared_const_split").
      if (at < line.size() && line[at] == '+') {
        value = run([](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == ',' ||
                 c == '.' || c == '/';
        });
        // The plus sign stays in its part: "+a,b" becomes ["+a", "b"].
        python = joined_list(value, true);
      }
      break;
    case text:
      if (at < line.size() && line[at] == '\'') {
        const std::size_t close = line.find('\'', at + 1);
        if (close != std::string_view::npos) {
          // Both quotes are kept, so the text is copied as it stands, spaces included.
          value = line.substr(at, close + 1 - at);
          python = std::string(value);
        }
      }
      break;
    // on, off and call are finished by in_python_forms and do not get here; an option of form
    // other has its value left in the text.
    case on:
    case off:
    case call:
    case other:
      break;
  }
  // A run that stops inside a word is no value: "3x" gives the run "3" for a count, but x does not
  // end a value. The length returned is that of the text on the line, not of the Python form,
  // which may be longer.
  if (!python || !ends_value(line, at + value.size())) return std::nullopt;
  return std::pair{value.size(), "=" + *python};
}

// The whole flag has to match, so "--input" does not find "--input-type". The pointer leads into
// the constant table and stays valid.
const OptionName* known_flag(std::string_view flag) {
  for (const OptionName& name : kOptionNames)
    if (name.flag == flag) return &name;
  return nullptr;
}

}  // namespace

std::span<const OptionName> option_names() { return kOptionNames; }

const OptionName& option_name(Option option) {
  // The enumerator is the index, with no bounds check; the static_asserts on the table are what
  // this relies on.
  return kOptionNames[static_cast<std::size_t>(option)];
}

std::string option_named(Option option) { return std::string(option_name(option).flag); }

std::string option_named(Option option, std::string_view value) {
  // One space between flag and value is the spacing that in_python_forms expects when it turns
  // such a text into Python.
  return option_named(option) + " " + std::string(value);
}

// Copies the line to out piece by piece; `at` is the first character not yet handled, and
// everything before it is already in out, rewritten or not.
std::string in_python_forms(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t dashes = line.find("--", at);
    if (dashes == std::string_view::npos) break;
    // end is at least two past dashes, so each pass moves on even when nothing follows the dashes.
    std::size_t end = dashes + 2;
    while (end < line.size() && is_flag_character(line[end])) ++end;
    const OptionName* name = starts_word(line, dashes) ? known_flag(line.substr(dashes, end - dashes))
                                                        : nullptr;
    // An unknown flag, one inside a word, or one directly followed by = or _ is copied unchanged,
    // along with the text before it.
    if (name == nullptr || (end < line.size() && (line[end] == '=' || line[end] == '_'))) {
      out.append(line.substr(at, end - at));
      at = end;
      continue;
    }
    out.append(line.substr(at, dashes - at));
    out.append(name->keyword);
    at = end;
    // The option a refusal starts with is its keyword alone.
    if (at < line.size() && line[at] == ':' && name->form != call) continue;
    switch (name->form) {
      case on: out += "=True"; break;
      case off: out += "=False"; break;
      case call: break;
      default: {
        // A value is looked for only after a single space, hence at + 1 here and the extra 1 when
        // it is skipped below.
        const auto value =
            at < line.size() && line[at] == ' ' ? value_at(*name, line, at + 1) : std::nullopt;
        if (value) {
          out += value->second;
          at += 1 + value->first;
        } else {
          // With no value recognised the keyword keeps a bare equals sign and the sentence goes
          // on: "--default-shape fills" becomes "default_shape= fills".
          out += '=';
        }
      }
    }
  }
  // Adds what follows the last flag; when at equals the line's size this is empty.
  out.append(line.substr(at));
  return out;
}

}  // namespace bryndal
