// Sizes worked out from damaged IR attributes. Each once overflowed a
// signed 64-bit product or sum (undefined behaviour under the sanitizers)
// and is now one error line naming the node. IR constants hold 32-bit
// integers, so pads and slice bounds cannot reach the limit.

#include <limits>

#include "ops_fixtures.h"

namespace bryndal::ir_test {
namespace checked_sizes_test {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

void set_list(ir::NodeDef& node, const std::string& key, const Ints& values) {
  auto* list = (*node.mutable_attr())[key].mutable_list();
  for (const std::int64_t v : values) list->add_i(v);
}

// x [-1, 4, 4, 1] -> MaxPoolWithArgmax, SAME.
IrGraph pooled(const Ints& ksize, const Ints& strides) {
  IrGraph g;
  g.input("x", {-1, 4, 4, 1});
  ir::NodeDef& pool = g.add("p", "MaxPoolWithArgmax", {"x"});
  (*pool.mutable_attr())["padding"].set_s("SAME");
  set_list(pool, "ksize", ksize);
  set_list(pool, "strides", strides);
  return g;
}

// x [1, 4, 4, 3] -> 1x1 Pool with the given pads.
IrGraph padded_pool(const Ints& pads) {
  IrGraph g;
  g.input("x", {1, 4, 4, 3});
  ir::NodeDef& pool = g.add("pl", "Pool", {"x"}, Ints{1, 4, 4, 3});
  (*pool.mutable_attr())["pooling_type"].set_s("MAX");
  set_list(pool, "kernel_shape", {1, 1, 1, 1});
  set_list(pool, "strides", {1, 1, 1, 1});
  set_list(pool, "pads", pads);
  return g;
}

TEST(IrCheckedSizes, DamagedAttributesAreOneLineNamingTheNode) {
  const struct {
    const char* label;
    IrGraph graph;
    const char* message;
  } cases[] = {
      {"pool window 2^63-1", pooled({1, kLargest, 1, 1}, {1, 1, 1, 1}),
       "IR node 'p': the window span overflows 64 bits (3 + 9223372036854775807)"},
      {"pool stride 2^63-1", pooled({1, 1, 1, 1}, {1, kLargest, 1, 1}),
       "IR node 'p': the padded input overflows 64 bits (4 + 9223372036854775806)"},
      // Its message once read the node's label after it was freed.
      {"pool pads 1 and 2^63-1", padded_pool({0, 1, 0, 0, 0, kLargest, 0, 0}),
       "IR node 'pl': the padded input overflows 64 bits (5 + 9223372036854775807)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome outcome = import_graph(c.graph);
    EXPECT_EQ(outcome.kind, ErrorKind::value) << outcome.error;
    EXPECT_NE(outcome.error.find(c.message), std::string::npos) << outcome.error;
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << outcome.error;
  }
}

}  // namespace checked_sizes_test
}  // namespace bryndal::ir_test
