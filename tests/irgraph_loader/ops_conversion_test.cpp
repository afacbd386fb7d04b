// IR graphs of the shape, slicing, element-wise and reduction operations
// converted end to end, memory mapping on, and read back.

#include "ops_fixtures.h"

namespace bryndal::ir_test {
namespace ops_conversion_test {

using Names = std::vector<std::string>;

std::vector<std::uint32_t> inputs_of(const testkit::VynFile& file, const std::string& name) {
  return file.layer(name).inputs;
}

std::uint32_t index_of(const testkit::VynFile& file, const std::string& name) {
  const auto index = file.layer_index(name);
  EXPECT_TRUE(index.has_value()) << "no layer " << name;
  return index ? static_cast<std::uint32_t>(*index) : 0xFFFFFFFFu;
}

// A split whose parts are combined, squared, pooled and normalised: every
// part reaches the layer that reads it.
TEST(IrConversion, SplitPartsReachTheirConsumersThroughToTheFile) {
  IrGraph g;
  g.input("x", {-1, 4, 4, 6});
  g.ints("axis", {}, {3});
  (*g.add("s", "Split", {"axis", "x"}).mutable_attr())["num_split"].set_i(3);
  g.add("a", "Add", {"s", "s:1"});
  g.add("m", "Mul", {"a", "s:2"});
  g.add("sq", "Square", {"m"});
  g.ints("spatial", {2}, {1, 2});
  g.add("mean", "Mean", {"sq", "spatial"});
  g.add("prob", "Softmax", {"mean"});
  const IrConversion c = convert_ir(g);
  ASSERT_TRUE(c.file.ok()) << c.file.problem();
  EXPECT_EQ(c.inputs, Names{"x"});
  EXPECT_EQ(c.outputs, Names{"prob"});
  EXPECT_NE(c.printed.find("Model imported successfully"), std::string::npos);
  EXPECT_EQ(c.printed.find("WARNING"), std::string::npos) << c.printed;
  EXPECT_TRUE(c.file.model().block_count() > 0) << "the memory plan is in the file";

  const testkit::VynFile& f = c.file;
  EXPECT_EQ(f.layer("s:1").type, vynx::Op::slice);
  EXPECT_EQ(testkit::VynFile::param(f.layer("s:2"), "head")->shape, (std::vector<int>{0, 0, 0, 4}));
  EXPECT_EQ(inputs_of(f, "a"), (std::vector<std::uint32_t>{index_of(f, "s"), index_of(f, "s:1")}));
  EXPECT_EQ(inputs_of(f, "m"), (std::vector<std::uint32_t>{index_of(f, "a"), index_of(f, "s:2")}));
  EXPECT_EQ(f.layer("sq").type, vynx::Op::multiply) << "a square is x * x";
  EXPECT_EQ(inputs_of(f, "sq"), (std::vector<std::uint32_t>{index_of(f, "m"), index_of(f, "m")}));
  EXPECT_EQ(f.layer("mean_mean").type, vynx::Op::pool2d);
  EXPECT_EQ(f.layer("mean").type, vynx::Op::reshape);
  EXPECT_EQ(f.layer("mean").shape, (std::vector<int>{1, 2}));
  const vynx::LayerT& prob = f.layer("prob");
  EXPECT_EQ(prob.type, vynx::Op::softmax);
  EXPECT_EQ(testkit::VynFile::param(prob, "axes")->shape, (std::vector<int>{1}));
}

// Shapes, slices and reductions of other than two entries keep the element
// counts the memory plan sizes its blocks from.
TEST(IrConversion, ShapesAndReductionsKeepTheirElementCounts) {
  IrGraph g;
  g.input("x", {-1, 6, 8, 3});
  g.ints("perm", {4}, {0, 3, 1, 2});
  g.add("t", "Transpose", {"x", "perm"});
  g.ints("b", {4}, {0, 1, 2, 0});
  g.ints("e", {4}, {0, 3, -1, 0});
  g.ints("st", {4}, {1, 1, 1, 1});
  ir::NodeDef& ss = g.add("ss", "StridedSlice", {"t", "b", "e", "st"});
  (*ss.mutable_attr())["end_mask"].set_i(0b1001);
  (*ss.mutable_attr())["shrink_axis_mask"].set_i(0b10);
  g.ints("last", {1}, {2});
  g.add("rows", "Max", {"ss", "last"});
  ir::NodeDef& leaky = g.add("act", "Leaky_relu", {"rows"});
  (*leaky.mutable_attr())["alpha"].set_f(0.5f);
  g.add("flat", "Reshape", {"act"}, Ints{-1, 3});
  const IrConversion c = convert_ir(g);
  ASSERT_TRUE(c.file.ok()) << c.file.problem();
  EXPECT_EQ(c.outputs, Names{"flat"});
  const testkit::VynFile& f = c.file;
  EXPECT_EQ(f.layer("t").shape, (std::vector<int>{1, 3, 6, 8}));
  // [1, 3, 6, 8] sliced to [1, 1, 3, 8] (an end of -1 on axis 2, the whole
  // of axis 3 by the end mask), then the shrunk axis 1 dropped.
  EXPECT_EQ(f.layer("ss_slice").shape, (std::vector<int>{1, 1, 3, 8}));
  EXPECT_EQ(testkit::VynFile::param(f.layer("ss_slice"), "tail")->shape,
            (std::vector<int>{1, 2, 5, 8}));
  EXPECT_EQ(f.layer("ss").shape, (std::vector<int>{1, 3, 8}));
  // The maximum over the last axis of [1, 3, 8]: 3 elements.
  EXPECT_EQ(f.layer("rows_max").type, vynx::Op::reduce_max);
  EXPECT_EQ(f.layer("rows_max").shape, (std::vector<int>{1, 1, 1, 3}));
  EXPECT_EQ(f.layer("rows").shape, (std::vector<int>{1, 3}));
  EXPECT_EQ(f.layer("act").type, vynx::Op::leaky_relu);
  EXPECT_EQ(f.layer("flat").shape, (std::vector<int>{1, 3}));
}

}  // namespace ops_conversion_test
}  // namespace bryndal::ir_test
