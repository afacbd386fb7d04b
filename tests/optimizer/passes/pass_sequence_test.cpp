/*
 * Checks which passes the driver runs for given options, in what order, and how it behaves when a
 * pass fails or has no body. Most tests take the pass table from the fake setup and swap each body
 * for a logger, so step numbers, skip keys and guards still decide what is called while the graph
 * stays untouched. The logged names are then mapped back to step numbers and compared with the
 * expected steps. The last two tests instead clear the bodies, or plant two small ones, to see
 * what the driver does to its own graph.
 */
#include "bryndal/pass_sequence.h"

#include <gtest/gtest.h>

#include <set>

#include "bryndal/error.h"
#include "bryndal/optimizer.h"
#include "driver_fixtures.h"

namespace bryndal {
namespace {

using namespace driver_test;
using Steps = std::vector<int>;
using Names = std::vector<std::string>;

// Every skip key, in the order of the steps they switch off.
const Names kSkipKeys = {"const_combine",
                         "shared_const_split",
                         "prelu_relu",
                         "relu6",
                         "rsqrt_eps",
                         "mm_bn",
                         "conv_mul",
                         "conv_bias",
                         "conv_bn",
                         "conv_activ",
                         "transpose_conv_rotate",
                         "bn_remove",
                         "conv_mul4",
                         "matmul_dense",
                         "pow_to_mul",
                         "quant_pool",
                         "fold_pad",
                         "concatN",
                         "sigmoid_expand",
                         "quantize_dequant_ops"};

// The real sequence with every body replaced by one that logs its call;
// `fail_at` names a pass that fails instead.
struct LoggedRun {
  std::vector<const PassStep*> order;
  Names calls;
  std::string fail_at;

  // The logging bodies capture this, so the LoggedRun must stay in place and outlive every
  // optimize() call of the driver that receives the setup. Only the bodies change; names, steps,
  // keys and guards are kept.
  DriverSetup setup(FakeImports& imports) {
    DriverSetup result = imports.setup();
    for (PassStep& step : result.passes) {
      const std::string name(step.name);
      step.pass = [this, name](BryndalOptimizer&) {
        // The call is logged before the failure check, so a failing pass still counts among the
        // calls and its step shows up in steps().
        calls.push_back(name);
        if (name == fail_at)
          raise_value_error("Node r does not exist as an input to the min node m");
        return false;
      };
    }
    return result;
  }

  // The distinct step numbers of the calls made, in call order.
  Steps steps() const {
    // Only neighbouring repeats collapse: calls from steps 1, 2, 2, 3 give 1, 2, 3, but a sequence
    // that started over would show 1 again. Wrong order and repeated runs therefore stay visible.
    Steps result;
    const std::vector<PassStep> table = pass_sequence();
    for (const std::string& call : calls)
      for (const PassStep& step : table)
        if (step.name == call && (result.empty() || result.back() != step.step))
          result.push_back(step.step);
    return result;
  }
};

// Both ends are included: range(13, 15) gives 13, 14, 15.
Steps range(int first, int last) {
  Steps result;
  for (int s = first; s <= last; ++s) result.push_back(s);
  return result;
}

// The parts are appended as they stand, without sorting or merging, so they must be given in
// ascending order. A braced part such as {2, 4} means just the steps 2 and 4, not the range
// between them.
Steps join(std::initializer_list<Steps> parts) {
  Steps result;
  for (const Steps& part : parts) result.insert(result.end(), part.begin(), part.end());
  return result;
}

TEST(PassSequence, TableHoldsThirtySixStepsOfFortyOneCallsAndTwentySkipKeys) {
  const std::vector<PassStep> table = pass_sequence();
  ASSERT_EQ(table.size(), 41u);
  std::set<std::string_view> names;
  std::vector<std::string_view> keys;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Names have to be unique because LoggedRun::steps() finds a call's step by its name.
    EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
    if (i > 0) {
      // Passes may share a step number, but the numbers never go down along the table.
      EXPECT_LE(table[i - 1].step, table[i].step) << table[i].name;
    }
    // Passes that share a key must be adjacent: a key that came back after another one would be
    // collected twice and fail the comparison with kSkipKeys.
    if (!table[i].skip_key.empty() && (keys.empty() || keys.back() != table[i].skip_key))
      keys.push_back(table[i].skip_key);
    // A step is switched by a skip key or an option, never both.
    EXPECT_FALSE(!table[i].skip_key.empty() && table[i].guard) << table[i].name;
  }
  EXPECT_EQ(table.back().step, 36);
  EXPECT_EQ(table.back().name, "clean_zero_point");
  EXPECT_EQ(keys, std::vector<std::string_view>(kSkipKeys.begin(), kSkipKeys.end()));
}

TEST(PassSequence, OptionsAndSkipKeysChooseTheSteps) {
  // Steps 12, 16, 28 and 31 to 35 are absent by default. The cases below bring each of them in
  // through an option.
  const Steps defaults = join({range(1, 11), range(13, 15), range(17, 27), {29, 30, 36}});
  // Differs from the defaults only by step 16, which stays off while skip_optimizations is unset.
  // Once a list is set, only the keys in it count, so an empty list or an unknown key lets step 16
  // run.
  const Steps every_key_step = join({range(1, 11), range(13, 27), {29, 30, 36}});
  const struct {
    const char* what;
    std::function<void(OptimizerOptions&)> set;
    Steps steps;
  } cases[] = {
      {"defaults", [](OptimizerOptions&) {}, defaults},
      {"empty skip list", [](OptimizerOptions& o) { o.skip_optimizations = Names{}; },
       every_key_step},
      {"misspelt key skips nothing",
       [](OptimizerOptions& o) { o.skip_optimizations = Names{"conv_bais"}; }, every_key_step},
      {"every key", [](OptimizerOptions& o) { o.skip_optimizations = kSkipKeys; },
       join({{2, 4}, range(19, 24), {36}})},
      {"uint8 activations", [](OptimizerOptions& o) { o.activation_datatype = "uint8"; },
       join({range(1, 11), range(13, 15), range(17, 30), {36}})},
      {"int8 activations change nothing",
       [](OptimizerOptions& o) { o.activation_datatype = "int8"; }, defaults},
      {"any filter type but none",
       [](OptimizerOptions& o) { o.transpose_conv_filter_datatype = "int8"; },
       join({range(1, 11), range(13, 15), range(17, 27), {29, 30, 31, 36}})},
      {"empty panel target", [](OptimizerOptions& o) { o.panel_shuffle = ""; }, defaults},
      {"panel target", [](OptimizerOptions& o) { o.panel_shuffle = "armv8"; },
       join({range(1, 15), range(17, 27), {29, 30, 36}})},
      {"input and output types",
       [](OptimizerOptions& o) {
         // Set together, the two types add steps 32 and 33; this case does not tell which option
         // switches which step.
         o.input_type = "float32";
         o.output_type = "uint8";
       },
       join({range(1, 11), range(13, 15), range(17, 27), {29, 30, 32, 33, 36}})},
      {"tensor then channel scales",
       [](OptimizerOptions& o) {
         // Adds steps 34 and 35, again as a pair.
         o.quant_tensor = true;
         o.quant_channel = true;
       },
       join({range(1, 11), range(13, 15), range(17, 27), {29, 30, 34, 35, 36}})},
  };
  for (const auto& c : cases) {
    // Each case needs its own log and driver: the log only grows, and a driver that has completed
    // does not run its passes again.
    FakeImports imports;
    LoggedRun run;
    OptimizerOptions options;
    c.set(options);
    BryndalOptimizer driver("m.tflite", options, run.setup(imports));
    driver.optimize();
    EXPECT_EQ(run.steps(), c.steps) << c.what;
    EXPECT_TRUE(driver.optimized) << c.what;
  }
}

// A key that names a step of several passes switches off all of them, and
// no other key switches off only one.
TEST(PassSequence, SharedKeysSkipWholeSteps) {
  for (const std::string key : {"shared_const_split", "matmul_dense"}) {
    FakeImports imports;
    LoggedRun run;
    OptimizerOptions options;
    options.skip_optimizations = Names{key};
    BryndalOptimizer driver("m.tflite", options, run.setup(imports));
    driver.optimize();
    for (const char* pass : {"shared_filter_split_optimization", "shared_bias_split_optimization",
                             "matmul_add_optimization", "matmul_add_zero_bias",
                             "matmul_activation_folding_optimization"}) {
      const bool ran = std::find(run.calls.begin(), run.calls.end(), pass) != run.calls.end();
      // True when the pass belongs to the key under test. For matmul_dense and
      // matmul_add_zero_bias both sides are false, so the comparison is true and the pass must not
      // have run.
      const bool of_key = (key == "shared_const_split") == std::string(pass).starts_with("shared");
      EXPECT_EQ(ran, !of_key) << key << " " << pass;
    }
  }
}

TEST(PassSequence, RunsOnceAndNotAgainAfterCompleting) {
  FakeImports imports;
  LoggedRun run;
  BryndalOptimizer driver("m.tflite", {}, run.setup(imports));
  EXPECT_TRUE(run.calls.empty()) << "construction must not optimise";
  driver.optimize();
  const std::size_t first = run.calls.size();
  driver.optimize();
  EXPECT_EQ(run.calls.size(), first);
  EXPECT_TRUE(driver.optimized);
}

TEST(PassSequence, FailureLeavesOptimizedFalseAndRetryStartsOver) {
  FakeImports imports;
  LoggedRun run;
  run.fail_at = "relu6_optimization";
  BryndalOptimizer driver("m.tflite", {}, run.setup(imports));
  try {
    driver.optimize();
    FAIL() << "the failing pass did not stop the sequence";
  } catch (const Error& error) {
    // The driver passes the error on with its text unchanged.
    EXPECT_STREQ(error.what(), "Node r does not exist as an input to the min node m");
  }
  EXPECT_FALSE(driver.optimized);
  // Step 6 is the failing one: the passes before it ran, and none after it did.
  EXPECT_EQ(run.steps(), range(1, 6));

  // Without clearing, the second attempt's steps would be appended to the first's. The retry
  // begins at step 1 rather than at the failed step, so earlier passes run again on the same
  // driver.
  run.calls.clear();
  EXPECT_THROW(driver.optimize(), Error);
  EXPECT_EQ(run.steps(), range(1, 6));
}

TEST(PassSequence, PassesNotBuiltAreSkippedAndLeaveTheGraphAlone) {
  FakeImports imports;
  DriverSetup setup = imports.setup();
  // The sequence with no pass built: the conv of the fixture would get a
  // zero bias from the built sequence.
  for (PassStep& step : setup.passes) step.pass = {};
  // An empty std::function throws when called, so the driver has to test each body before calling
  // it.
  BryndalOptimizer driver("m.tflite", {}, std::move(setup));
  driver.optimize();
  EXPECT_TRUE(driver.optimized);
  EXPECT_EQ(driver.qz_nx_graph.node_names(), (Names{"x", "w", "y"}));
  // No bias key has appeared on the conv, and below, no value for one in tensor_dict.
  EXPECT_EQ(driver.qz_nx_graph.node("y").keys(), (Names{"op", "input", "filter"}));
  EXPECT_EQ(driver.tensor_dict.size(), 1u);
}

// Passes rewrite the driver itself: each sees what the earlier ones left.
TEST(PassSequence, PassesEditTheDriverInPlace) {
  FakeImports imports;
  DriverSetup setup = imports.setup();
  for (PassStep& step : setup.passes) {
    // With all other bodies empty, the changes seen at the end can come only from the two set
    // here.
    step.pass = {};
    if (step.name == "const_unary_binary_optimization")
      step.pass = [](BryndalOptimizer& o) {
        o.qz_nx_graph.remove_node("w");
        return true;
      };
    if (step.name == "clean_zero_point")
      step.pass = [](BryndalOptimizer& o) {
        // This check would be lost silently if the pass never ran; the extra output name pushed
        // next, and asserted after optimize(), proves that it did.
        EXPECT_FALSE(o.qz_nx_graph.has_node("w"));
        o.orig_outputs.push_back("extra");
        return true;
      };
  }
  BryndalOptimizer driver("m.tflite", {}, std::move(setup));
  driver.optimize();
  EXPECT_EQ(driver.orig_outputs, (Names{"y", "extra"}));
  // The data of a removed constant stays.
  EXPECT_EQ(driver.tensor_dict.count("w"), 1u);
}

}  // namespace
}  // namespace bryndal
