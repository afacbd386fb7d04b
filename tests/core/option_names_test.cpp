/*
 * Checks the table of command-line options and the rewriting of messages from its flags to Python
 * keyword arguments. The first test walks the table and holds each entry against the lookup by
 * option, then joins flags with values. The second passes whole sentences through in_python_forms
 * and compares the full result, so the words around a flag have to survive as well. The tests keep
 * no state between them.
 */
#include "bryndal/option_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace bryndal {
namespace {

TEST(OptionNames, EveryFlagIsNamedOnceAndWritesItsValueAfterIt) {
  std::set<std::string_view> flags;
  for (const OptionName& name : option_names()) {
    // insert reports false in `second` when the flag is already in the set, so a flag listed twice
    // fails here.
    EXPECT_TRUE(flags.insert(name.flag).second) << name.flag;
    // Comparing addresses demands the table's own entry: a copy fails, and so does the second of
    // two entries that share one option.
    EXPECT_EQ(&option_name(name.option), &name);
    // This holds in both directions: a choice has to list its values, and an entry of another form
    // must list none.
    EXPECT_EQ(name.form == ValueForm::choice, !name.values.empty()) << name.flag;
  }
  // One blank joins flag and value; without a value the flag stands alone, with no blank after it.
  EXPECT_EQ(option_named(Option::default_shape, "T,1,2"), "--default-shape T,1,2");
  EXPECT_EQ(option_named(Option::onnx_input_format), "--onnx-input-format");
}

// (the command line's line, the Python caller's)
struct Forms {
  const char* command_line;
  const char* python;
};

TEST(OptionNames, ALineNamesEachOptionInItsPythonForm) {
  // The Python side depends on the kind of option: a list gets brackets, a choice quotes, a switch
  // =True, and --no-mem-map turns into mem_map=False. In a list, numbers are split at the commas
  // and T stays a bare name, so T,1,2 becomes [T, 1, 2]. An option that opens the line with a
  // colon after it is only named, without the equals sign.
  const Forms cases[] = {
      // A refusal starts with its option; a value of its form follows it.
      {"--input-type: int4 not in {none,float32,int8,uint8}",
       "input_type: int4 not in {none,float32,int8,uint8}"},
      {"--save-map '': an empty path names no file", "save_map='': an empty path names no file"},
      {"--save-map: --no-mem-map plans no memory", "save_map: mem_map=False plans no memory"},
      {"m.onnx: LSTM 'l': give its input shape with --default-shape",
       "m.onnx: LSTM 'l': give its input shape with default_shape="},
      {"an open length (--default-shape T,1,2 for T steps)",
       "an open length (default_shape=[T, 1, 2] for T steps)"},
      {"input 'x': its open extents are filled from --default-shape 1,224,224,3, as [1, 3]",
       "input 'x': its open extents are filled from default_shape=[1, 224, 224, 3], as [1, 3]"},
      // A word of the sentence after a flag is no value of it.
      {"; --default-shape fills the open extents", "; default_shape= fills the open extents"},
      {"while --onnx-input-format nhwc reads the last extent",
       "while onnx_input_format=\"nhwc\" reads the last extent"},
      {"while --onnx-input-format reads", "while onnx_input_format= reads"},
      {"own; --skip-optimizations +shared_const_split keeps one copy",
       "own; skip_optimizations=[\"+shared_const_split\"] keeps one copy"},
      {"read only by --quantize, which is not given", "read only by quantize=True, which is not given"},
      {"would run; allow model code (--allow-model-code) only",
       "would run; allow model code (allow_model_code=True) only"},
      {"images (--samples)", "images (samples=)"},
      {"; --subgraph-outputs can end the model before it (--list-operators lists what converts)",
       "; subgraph_names= can end the model before it (bryndal_convert.list_operators() lists "
       "what converts)"},
      {"--num-samples 5 of them", "num_samples=5 of them"},
      {"--quantize: applies to Keras models only", "quantize: applies to Keras models only"},
      // What is no option of the table, or no flag that starts a word, stays.
      {"/tmp/a--quantize.onnx: --bogus", "/tmp/a--quantize.onnx: --bogus"},
      {"--quantize-all and --quantize=1", "--quantize-all and --quantize=1"},
      {"two lines --verify\n--quiet", "two lines verify=True\nquiet=True"},
  };
  for (const Forms& each : cases) EXPECT_EQ(in_python_forms(each.command_line), each.python);
}

}  // namespace
}  // namespace bryndal
