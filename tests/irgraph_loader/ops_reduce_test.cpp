// Max, Mean, Min, Prod and Sum.

#include "ops_fixtures.h"

namespace bryndal::ir_test {
namespace ops_reduce_test {

using Names = std::vector<std::string>;

IrGraph reduce_graph(const std::string& op, const Ints& input, const std::vector<int>& axes,
                     bool keep_dims = false) {
  IrGraph g;
  g.input("x", input);
  g.ints("axes", {static_cast<std::int64_t>(axes.size())}, axes);
  ir::NodeDef& node = g.add("n", op, {"x", "axes"});
  if (keep_dims) (*node.mutable_attr())["keep_dims"].set_b(true);
  return g;
}

struct ReduceCase {
  std::string what;
  std::string ir_op;
  Ints input;
  std::vector<int> axes;
  bool keep_dims;
  std::string op;      // of the reduction or pooling node
  std::string name;    // that node's name
  Ints node_shape;
  Ints reduced;        // the reshape under the IR name; empty when none
  Ints node_axes = {};  // of a reduction node
};

// Whenever dimensions are dropped the reduction keeps the reduced element
// count and a reshape under the IR name restores the reduced shape.
TEST(IrReduce, ReductionsAndPoolsWithTheReducedShape) {
  const std::vector<ReduceCase> cases = {
      {"spatial mean", "Mean", {1, 7, 7, 512}, {1, 2}, false, "avg_pool", "n_mean",
       {1, 1, 1, 512}, {1, 512}},
      {"spatial mean kept", "Mean", {1, 7, 7, 512}, {1, 2}, true, "avg_pool", "n",
       {1, 1, 1, 512}, {}},
      {"spatial max, axes unsorted", "Max", {1, 7, 7, 8}, {2, 1}, false, "max_pool", "n_max",
       {1, 1, 1, 8}, {1, 8}},
      {"spatial max from the end", "Max", {1, 7, 7, 8}, {-3, -2}, true, "max_pool", "n",
       {1, 1, 1, 8}, {}},
      {"sum is never a pool", "Sum", {1, 7, 7, 8}, {1, 2}, false, "sum_reduce", "n_sum",
       {1, 1, 1, 8}, {1, 8}, {1, 2}},
      {"channel mean kept", "Mean", {1, 7, 7, 8}, {3}, true, "mean_reduce", "n", {1, 7, 7, 1},
       {}, {3}},
      {"rank 3", "Sum", {2, 5, 8}, {1}, false, "sum_reduce", "n_sum", {2, 1, 1, 8}, {2, 8}, {1}},
      {"axes normalised", "Min", {1, 7, 7, 8}, {-1, 3}, true, "min_reduce", "n", {1, 7, 7, 1},
       {}, {3}},
      {"rank 1", "Prod", {6}, {0}, false, "prod_reduce", "n", {1}, {}, {0}},
      // Reduced shapes of other than two entries keep the reduced dimensions.
      {"matrix rows", "Sum", {2, 10}, {1}, false, "sum_reduce", "n_sum", {2, 1}, {2}, {1}},
      {"whole matrix", "Mean", {2, 10}, {0, 1}, false, "mean_reduce", "n_mean", {1, 1}, {1},
       {0, 1}},
      {"channels of a map", "Max", {1, 7, 7, 8}, {3}, false, "max_reduce", "n_max",
       {1, 7, 7, 1}, {1, 7, 7}, {3}},
      // The pooling window is that of an NHWC map: other ranks reduce.
      {"rank 3 over 1 and 2", "Mean", {1, 5, 6}, {1, 2}, false, "mean_reduce", "n_mean",
       {1, 1, 1}, {1}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = import_ok(reduce_graph(c.ir_op, c.input, c.axes, c.keep_dims));
    const NodeAttributes& node = o.node(c.name);
    EXPECT_EQ(node.op(), c.op);
    EXPECT_EQ(node.ref("input"), "x");
    EXPECT_EQ(node.output_shape(), c.node_shape);
    EXPECT_EQ(shape_size(node.output_shape()), shape_size(c.reduced.empty() ? c.node_shape
                                                                             : c.reduced));
    if (c.op.ends_with("_pool")) {
      EXPECT_EQ(node.keys(), (Names{"op", "input", "size", "stride", "dilation", "output_shape"}));
      EXPECT_EQ(node.ints("size"), (Ints{1, c.input[1], c.input[2], 1}));
      EXPECT_EQ(node.ints("stride"), (Ints{1, 1, 1, 1}));
    } else {
      EXPECT_EQ(node.keys(), (Names{"op", "input", "axes", "output_shape"}));
      EXPECT_EQ(node.ints("axes"), c.node_axes);
    }
    EXPECT_FALSE(o.has("axes"));
    if (c.reduced.empty()) {
      EXPECT_EQ(names_of(o.graph()), (Names{"x", "n"}));
      continue;
    }
    EXPECT_EQ(names_of(o.graph()), (Names{"x", c.name, "n"}));
    const NodeAttributes& reshape = o.node("n");
    EXPECT_EQ(reshape.op(), "reshape");
    EXPECT_EQ(reshape.ref("input"), c.name);
    EXPECT_EQ(reshape.ints("shape"), c.reduced);
    EXPECT_EQ(reshape.output_shape(), c.reduced);
  }
}

TEST(IrReduce, AxesOutOfRangeOrRepeatedAreShapeFailures) {
  const std::vector<std::vector<int>> cases = {{4}, {-4}, {0, 9}};
  for (const auto& axes : cases) {
    const Outcome o = import_graph(reduce_graph("Mean", {1, 7, 7, 8}, axes));
    expect_shape_failure(o, "n", {"x"},
                         "All items in axes must be in the range (-rank(input), rank(input))");
    EXPECT_TRUE(o.has("axes")) << "the axes stay when the check fails";
  }
  const Outcome o = import_graph(reduce_graph("Sum", {1, 7, 7, 8}, {1, 1}));
  expect_shape_failure(o, "n", {"x"}, "All items in axes must be unique");
}

// Two tensors instead of a tensor and its axes: an element-wise maximum,
// which no layer computes. It is reported and passed through like any
// unsupported operation, and the import is refused.
TEST(IrReduce, AnElementWiseMaximumIsReportedAsUnsupported) {
  IrGraph g;
  g.input("a", {1, 4, 4, 8});
  g.input("b", {1, 4, 4, 8});
  g.add("m", "Max", {"a", "b"});
  const Outcome o = import_graph(g);
  EXPECT_NE(o.printed.find("WARNING: IR node 'm': operation 'Max' is not supported"),
            std::string::npos)
      << o.printed;
  EXPECT_EQ(o.kind, ErrorKind::unsupported);
  EXPECT_NE(o.error.find("the first IR node 'm' (operation 'Max')"), std::string::npos) << o.error;
  EXPECT_EQ(o.loader->unsupported_nodes, Names{"m"});
  EXPECT_EQ(o.node("m").op(), "reshape");
}

}  // namespace ops_reduce_test
}  // namespace bryndal::ir_test
