// Slice and Split: per-dimension bounds, ONNX's clamping and negative
// axes, folding, and the sizes rule of the operator set.

#include <limits>

#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// ONNX models use the largest integer as an end for "up to the last element"; clamping turns it
// into the extent.
constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int64_t>::max();

// The version decides whether Split may leave a smaller last part, so the Split rows set it for
// each model.
void set_opset(OnnxBuilder& b, std::int64_t version) {
  auto* entry = b.model().add_opset_import();
  entry->set_domain("");
  entry->set_version(version);
}

// A row names only the axes it cuts, but the recorded bounds cover every input dimension: the
// others get begin 0, their full extent as end, and stride 1. An open batch keeps -1 as both its
// end and its output extent.
TEST(ProtographSlice, BoundsPerDimension) {
  const struct {
    Ints input;
    // Parallel lists with one entry for each cut axis. Empty steps mean that the node gets no
    // fifth input and the strides are 1.
    Ints starts, ends, axes, steps;
    // The output extent is (end - begin) / stride rounded up, so 0 to 7 by 2 gives 4. Negative
    // bounds have the extent added before clamping: on {8}, -100 becomes -92 and then 0, while -1
    // becomes 7.
    Ints begin, end, strides, shape;
  } cases[] = {
      {{1, 3, 224, 224}, {10, 20}, {110, kToTheEnd}, {2, 3}, {},
       {0, 0, 10, 20}, {1, 3, 110, 224}, {1, 1, 1, 1}, {1, 3, 100, 204}},
      // Negative axes count from the back.
      {{1, 10, 64}, {-1}, {kToTheEnd}, {-2}, {},
       {0, 9, 0}, {1, 10, 64}, {1, 1, 1}, {1, 1, 64}},
      {{1, 7, 5}, {0}, {7}, {1}, {2}, {0, 0, 0}, {1, 7, 5}, {1, 2, 1}, {1, 4, 5}},
      {{8}, {-100}, {-1}, {0}, {}, {0}, {7}, {1}, {7}},
      {{-1, 3, 32, 32}, {0}, {2}, {1}, {}, {0, 0, 0, 0}, {-1, 2, 32, 32}, {1, 1, 1, 1},
       {-1, 2, 32, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_to_string(c.input) + " starts " + shape_to_string(c.starts));
    OnnxBuilder b;
    b.input("x", dims_of(c.input));
    const auto n = static_cast<std::int64_t>(c.starts.size());
    b.initializer(int64_tensor("s", {n}, c.starts)).initializer(int64_tensor("e", {n}, c.ends));
    b.initializer(int64_tensor("a", {n}, c.axes));
    Names inputs{"x", "s", "e", "a"};
    if (!c.steps.empty()) {
      b.initializer(int64_tensor("st", {n}, c.steps));
      inputs.push_back("st");
    }
    b.node("Slice", inputs, {"y"});
    const auto loader = imported_nodes(b, {.input_format = "nchw"});
    const NodeAttributes& y = loader->nxgraph.node("y");
    // strides is recorded even for the rows that give no steps.
    EXPECT_EQ(y.keys(), (Names{"op", "input", "axes", "begin", "end", "strides", "datatype",
                               "format", "output_shape"}));
    EXPECT_EQ(y.ints("begin"), c.begin);
    EXPECT_EQ(y.ints("end"), c.end);
    EXPECT_EQ(y.ints("strides"), c.strides);
    EXPECT_EQ(y.output_shape(), c.shape);
  }
}

// Slices of constants are computed at import, where negative steps work too.
TEST(ProtographSlice, FoldsForwardAndBackward) {
  OnnxBuilder b;
  b.initializer(float_tensor("k", {1, 7}, {0, 1, 2, 3, 4, 5, 6}));
  b.initializer(int64_tensor("s", {1}, {0})).initializer(int64_tensor("e", {1}, {7}));
  b.initializer(int64_tensor("a", {1}, {1})).initializer(int64_tensor("two", {1}, {2}));
  b.initializer(int64_tensor("back_s", {1}, {-1}));
  // Going backward, the end is exclusive, so reaching element 0 needs an end before it. Neither 0
  // nor -1 would do: 0 leaves that element out, and -1 means index 6. The smallest integer clamps
  // to just before the first element.
  b.initializer(int64_tensor("back_e", {1}, {std::numeric_limits<std::int64_t>::min()}));
  b.initializer(int64_tensor("minus_two", {1}, {-2}));
  b.node("Slice", {"k", "s", "e", "a", "two"}, {"even"});
  b.node("Slice", {"k", "back_s", "back_e", "a", "minus_two"}, {"reversed"});
  const auto loader = imported_nodes(b);
  EXPECT_TRUE(loader->nxgraph.node("even").tensor("np_tensor").equal(
      Tensor::from_vector<float>({0, 2, 4, 6}, {1, 4})));
  const NodeAttributes& reversed = loader->nxgraph.node("reversed");
  EXPECT_EQ(reversed.output_shape(), (Ints{1, 4}));
  // Starting at index 6 and stepping by -2 visits 6, 4, 2 and 0.
  EXPECT_TRUE(reversed.tensor("np_tensor").equal(Tensor::from_vector<float>({6, 4, 2, 0}, {1, 4})))
      << reversed.tensor("np_tensor").to_string();
}

// The starts are a graph input and so have no value at import. The ends are constant, which leaves
// input 1 as the one the message has to name.
TEST(ProtographSlice, BoundsKnownOnlyAtRunTimeAreAnError) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 8})).input("s", dims_of({1}), P::INT64);
  b.initializer(int64_tensor("e", {1}, {4}));
  b.node("Slice", {"x", "s", "e"}, {"y"});
  b.output("y");
  const Error error = error_of([&] { import(b); });
  EXPECT_NE(std::string(error.what()).find("input 1 's' (starts) is computed at run time"),
            std::string::npos)
      << error.what();
}

// Without sizes the axis is cut evenly. From operator set 18 the part size is rounded up and the
// last part takes the rest: 10 in 3 gives 4, 4 and 2.
TEST(ProtographSplit, PartsFollowSizesAndTheOperatorSet) {
  const struct {
    std::int64_t opset;
    Ints input;
    std::int64_t axis;
    int outputs;
    // Empty means that the node gets no sizes input. Given sizes must add up to the axis extent,
    // so {2, 2} on 6 is refused.
    Ints split;
    std::vector<Ints> shapes;  // empty: refused
  } cases[] = {
      {13, {1, 6, 8, 8}, 1, 3, {}, {{1, 2, 8, 8}, {1, 2, 8, 8}, {1, 2, 8, 8}}},
      {13, {1, 6, 4, 4}, 1, 2, {1, 5}, {{1, 1, 4, 4}, {1, 5, 4, 4}}},
      {13, {1, 4, 4, 6}, -1, 2, {}, {{1, 4, 4, 3}, {1, 4, 4, 3}}},
      // Ten in three parts: not allowed before operator set 18, then 4, 4, 2.
      {13, {10}, 0, 3, {}, {}},
      {18, {10}, 0, 3, {}, {{4}, {4}, {2}}},
      // Sizes must cover the axis.
      {13, {1, 6}, 1, 2, {2, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_to_string(c.input) + " opset " + std::to_string(c.opset));
    OnnxBuilder b;
    set_opset(b, c.opset);
    b.input("x", dims_of(c.input));
    Names outputs;
    for (int i = 0; i < c.outputs; ++i) outputs.push_back("p" + std::to_string(i));
    Names inputs{"x"};
    if (!c.split.empty()) {
      b.initializer(int64_tensor("sizes", {static_cast<std::int64_t>(c.split.size())}, c.split));
      inputs.push_back("sizes");
    }
    set_attribute(b.node("Split", inputs, outputs), "axis", c.axis);
    if (c.shapes.empty()) {
      EXPECT_EQ(error_of([&] { imported_nodes(b); }).kind(), ErrorKind::value);
      continue;
    }
    const auto loader = imported_nodes(b);
    // Running offset along the split axis. Each part must begin where the previous one ended:
    // sizes {1, 5} give 0 to 1 and then 1 to 6.
    std::int64_t start = 0;
    // begin and end are indexed from the front, so a negative axis is converted first: -1 with
    // four dimensions is 3.
    const auto axis = static_cast<std::size_t>(c.axis < 0 ? c.axis + static_cast<std::int64_t>(c.input.size()) : c.axis);
    for (int i = 0; i < c.outputs; ++i) {
      const NodeAttributes& part = loader->nxgraph.node(outputs[static_cast<std::size_t>(i)]);
      EXPECT_EQ(part.output_shape(), c.shapes[static_cast<std::size_t>(i)]) << i;
      EXPECT_EQ(part.ints("begin")[axis], start) << i;
      start += c.shapes[static_cast<std::size_t>(i)][axis];
      EXPECT_EQ(part.ints("end")[axis], start) << i;
      // Unlike Slice, Split records no strides key.
      EXPECT_FALSE(part.has("strides"));
    }
  }
}

// Dropping the leading 1 shortens the bounds along with the shape, and the base_ keys keep the
// five-dimensional form. The last axis, of extent 6, is halved, so "c" covers 3 to 6.
TEST(ProtographSplit, FiveDimensionsKeepTheirFullBoundsAndConstantsFold) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 2, 3, 4, 6}));
  b.initializer(float_tensor("k", {2, 2}, {1, 2, 3, 4}));
  set_attribute(b.node("Split", {"x"}, {"a", "c"}), "axis", std::int64_t{-1});
  set_attribute(b.node("Split", {"k"}, {"k0", "k1"}), "axis", std::int64_t{1});
  const auto loader = imported_nodes(b);
  const NodeAttributes& c = loader->nxgraph.node("c");
  EXPECT_EQ(c.output_shape(), (Ints{2, 3, 4, 3}));
  EXPECT_EQ(c.ints("base_shape"), (Ints{1, 2, 3, 4, 3}));
  EXPECT_EQ(c.ints("begin"), (Ints{0, 0, 0, 3}));
  EXPECT_EQ(c.ints("end"), (Ints{2, 3, 4, 6}));
  EXPECT_EQ(c.ints("base_begin"), (Ints{0, 0, 0, 0, 3}));
  EXPECT_EQ(c.ints("base_end"), (Ints{1, 2, 3, 4, 6}));
  // The axes number the four dimensions that are left, not the original five.
  EXPECT_EQ(c.ints("axes"), (Ints{0, 1, 2, 3}));
  // Splitting {{1, 2}, {3, 4}} along axis 1 separates the columns, so the second part holds 2 and
  // 4.
  EXPECT_TRUE(loader->nxgraph.node("k1").tensor("np_tensor").equal(
      Tensor::from_vector<float>({2, 4}, {2, 1})));
}

}  // namespace
}  // namespace bryndal::onnx_test
