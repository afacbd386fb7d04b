#pragma once
#pragma GCC visibility push(default)

// The options a line can name, each by its command-line flag and its Python
// keyword, with how a value is written in each. A line that names an option
// (a refusal, a warning, a note of what was filled in) writes it with
// option_named, in the command line's form; a door that is not the command
// line turns the whole line into its own form with in_python_forms, so that
// a Python caller reads "default_shape=[T, 1, 2]" where the command line
// reads "--default-shape T,1,2".

#include <span>
#include <string>
#include <string_view>

namespace bryndal {

enum class Option {
  default_shape,
  model_input_type,
  onnx_input_format,
  input_type,
  output_type,
  activation_datatype,
  transpose_conv_filter_datatype,
  panel_shuffle,
  quant_norm,
  nnef_format,
  skip_optimizations,
  subgraph_inputs,
  subgraph_outputs,
  input_names,
  output_names,
  labels,
  save_layers,
  copy_layers,
  ext_constant,
  name,
  normalization,
  svm,
  save_map,
  samples,
  verify_report,
  num_samples,
  verify_samples,
  quantize,
  quant_tensor,
  quant_channel,
  force_quant_tensor,
  allow_model_code,
  verify,
  quiet,
  mem_map,
  no_mem_map,
  no_opt_map,
  list_operators,
};

// How a value follows the option in each door.
enum class ValueForm {
  on,       // a switch: "--quantize" is "quantize=True"
  off,      // a negated switch: "--no-mem-map" is "mem_map=False"
  shape,    // "--default-shape 1,T,2" is "default_shape=[1, T, 2]"
  choice,   // one of `values`: "--input-type int8" is "input_type=\"int8\""
  names,    // "--skip-optimizations +a,b" is "skip_optimizations=[\"+a\", \"b\"]"
  text,     // a text or path, quoted on the line: "--save-map ''" is "save_map=''"
  count,    // "--num-samples 5" is "num_samples=5"
  call,     // a function of the package: "--list-operators" is "bryndal_convert.list_operators()"
  other,    // a value Python writes otherwise (one half of a pair of lists, a mapping): the
            // keyword alone, "--subgraph-outputs" is "subgraph_names="
};

struct OptionName {
  Option option;
  std::string_view flag;     // "--default-shape"
  std::string_view keyword;  // "default_shape"; for a call, the whole call
  ValueForm form;
  std::span<const std::string_view> values;  // those of a choice
};

// Every option, in the order of the enumeration.
std::span<const OptionName> option_names();
const OptionName& option_name(Option option);

// The option as a command line names it ("--default-shape"), or with a
// value written in its form ("--default-shape T,1,2", "--input-type int8").
std::string option_named(Option option);
std::string option_named(Option option, std::string_view value);

// The line with each option it names in its Python form: a flag with a
// value of its form as keyword=value, a flag alone as "keyword=", a switch
// as keyword=True (False for a negated one), a call as the call; before a
// colon, as the option a refusal starts with, the keyword alone.
std::string in_python_forms(std::string_view line);

}  // namespace bryndal

#pragma GCC visibility pop
