/*
 * Checks the driver's shape reordering and its node-by-node printout. The printout tests build a
 * driver from a small hand-made graph, feed it input from a string stream instead of a keyboard,
 * and capture standard output. The printout reads a line after each node it shows, so the input
 * left over tells how often it waited.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "bryndal/error.h"
#include "bryndal/optimizer.h"
#include "driver_fixtures.h"

namespace bryndal {
namespace {

using namespace driver_test;
using Shape64 = std::vector<std::int64_t>;

TEST(ConvertFormat, MovesBatchAndChannelOnly) {
  const struct {
    Shape64 list;
    std::string from;
    std::string to;
    // For {2, 7} from "cn" to "nc", n is found at index 1 and c at index 0, so the sizes 7 and 2
    // come out as {7, 2}.
    Shape64 expected;
  } cases[] = {
      {{1, 224, 224, 3}, "nhwc", "nchw", {1, 3, 224, 224}},
      {{1, 3, 224, 224}, "nchw", "nhwc", {1, 224, 224, 3}},
      {{1, 224, 224, 3}, "NHWC", "NCHW", {1, 3, 224, 224}},
      // Height and width keep their order whatever the other letters say.
      {{1, 5, 6, 3}, "nhwc", "ncwh", {1, 3, 5, 6}},
      // Entries beyond the layout follow the other sizes.
      {{1, 5, 6, 3, 9}, "nhwc", "nchw", {1, 3, 5, 6, 9}},
      // The result keeps the list's length, not the layout's.
      {{1, 5, 6, 3}, "nhwc", "nc", {1, 3, 5, 6}},
      {{2, 7}, "cn", "nc", {7, 2}},
  };
  for (const auto& c : cases) {
    // The copy shows that the caller's list is left as it was, since the result is returned
    // separately.
    const Shape64 before = c.list;
    EXPECT_EQ(convert_format(c.list, c.from, c.to), c.expected) << c.from << " -> " << c.to;
    EXPECT_EQ(c.list, before);
  }
  // Without layouts the call behaves as "nhwc" to "nchw".
  EXPECT_EQ(convert_format({1, 224, 224, 3}), (Shape64{1, 3, 224, 224}));
}

// A letter that is missing, or that points past the list, must not quietly
// take some other entry.
TEST(ConvertFormat, RefusesLayoutsTheListDoesNotFit) {
  // Either layout can be at fault: "hwc" has no n and the target "nhw" no c, while {1, 3} fits
  // "nc" but has no index 3 for the c of "nhwc".
  const struct {
    Shape64 list;
    std::string from;
    std::string to;
  } cases[] = {
      {{1, 224, 224, 3}, "hwc", "nchw"},
      {{1, 224, 224, 3}, "nhwc", "nhw"},
      {{1, 224, 224, 3}, "nhwx", "nchw"},
      {{1, 224, 224}, "nhwc", "nchw"},
      {{1, 3}, "nc", "nhwc"},
      {{}, "nc", "nc"},
  };
  for (const auto& c : cases) {
    try {
      convert_format(c.list, c.from, c.to);
      ADD_FAILURE() << c.from << " -> " << c.to << " was accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::value) << c.from << " -> " << c.to;
    }
  }
}

// Three nodes in a chain, inserted out of topological order; the constant
// carries data.
ImportResult chain_import() {
  ImportResult result;
  NodeAttributes relu = record("relu");
  relu.set("x", NodeRef{"c"});
  result.graph.add_node("r", relu);
  NodeAttributes add = record("add");
  add.set("x", NodeRef{"k"});
  result.graph.add_node("c", add);
  NodeAttributes constant = record("constant");
  constant.set("np_tensor", Tensor::from_vector<std::int8_t>({1, 2}, {2}));
  result.graph.add_node("k", constant);
  // The edges allow only the order k, c, r, the reverse of insertion, so a printout in insertion
  // order would fail.
  result.graph.add_edge("k", "c");
  result.graph.add_edge("c", "r");
  return result;
}

struct Printout {
  std::string text;
  std::string input_left;
};

Printout print(BryndalOptimizer& driver, const std::string& input, bool constants = true,
               bool tensors = true) {
  std::istringstream in(input);
  ::testing::internal::CaptureStdout();
  driver.print_network(constants, tensors, in);
  Printout result{::testing::internal::GetCapturedStdout(), {}};
  // With a NUL as delimiter the read runs past newlines to the end, so several unread lines are
  // kept whole.
  std::getline(in, result.input_left, '\0');
  return result;
}

TEST(PrintNetwork, PrintsEachNodeInTopologicalOrderAndWaitsAfterIt) {
  FakeImports imports;
  imports.make = chain_import;
  BryndalOptimizer driver("m.tflite", {}, imports.setup());
  // The constant's data is looked up in the driver under its node name; the node's own attributes
  // print as {op: constant} alone.
  const std::string tensor = driver.tensor_dict.at("k").to_string();

  // Three newlines answer three nodes: a fourth wait would swallow "rest", a missing one would
  // leave a newline before it.
  const Printout all = print(driver, "\n\n\nrest");
  EXPECT_EQ(all.text, "k\n{op: constant}\n" + tensor + "\n\n\n" + "c\n{op: add, x: k}\n\n\n" +
                          "r\n{op: relu, x: c}\n\n\n");
  EXPECT_EQ(all.input_left, "rest");

  const Printout no_tensors = print(driver, "\n\n\nrest", true, false);
  EXPECT_EQ(no_tensors.text.find(tensor), std::string::npos);
  EXPECT_EQ(no_tensors.input_left, "rest");
}

TEST(PrintNetwork, LeavesOutConstantsWithoutWaitingForThem) {
  FakeImports imports;
  imports.make = [] {
    ImportResult result;
    // Constants a and b have no edges and w feeds conv, so both connected and loose ones must be
    // skipped.
    for (const char* name : {"a", "b", "w"})
      result.graph.add_node(name, record("constant")).set("np_tensor", Tensor::scalar<float>(1));
    result.graph.add_node("conv", record("conv"));
    result.graph.add_edge("w", "conv");
    return result;
  };
  BryndalOptimizer driver("m.tflite", {}, imports.setup());
  // Only conv waits and takes the empty first line; a wait for any constant would also consume
  // "second".
  const Printout printed = print(driver, "\nsecond\nthird\n", false);
  EXPECT_EQ(printed.text, "conv\n{op: conv}\n\n\n");
  EXPECT_EQ(printed.input_left, "second\nthird\n");
}

TEST(PrintNetwork, EndOfInputStopsThePrintoutWithAnError) {
  FakeImports imports;
  imports.make = chain_import;
  BryndalOptimizer driver("m.tflite", {}, imports.setup());
  // The single newline answers the wait after k; c is printed, its wait meets the end of input,
  // and r is never reached. Output is captured here because print() would lose the text when the
  // exception passes through it.
  std::istringstream in("\n");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(driver.print_network(true, true, in), Error);
  const std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("c\n"), std::string::npos);
  EXPECT_EQ(text.find("r\n"), std::string::npos);
}

}  // namespace
}  // namespace bryndal
