// Slice, StridedSlice, Split and Unpack.

#include "ops_fixtures.h"

namespace bryndal::ir_test {
namespace ops_slice_test {

using Names = std::vector<std::string>;
// The record shared by the slices of the four operations. The order counts, since keys are
// compared as vectors.
const Names kSliceKeys = {"op", "input", "axes", "begin", "end", "output_shape"};

// Each value is narrowed from 64 bits to int, so the bounds used with it must fit an int.
std::vector<int> as_ints(const Ints& values) { return {values.begin(), values.end()}; }

// The axes 0 to count - 1, so a count of 3 gives {0, 1, 2}. Slice records list the leading axes
// that begin and end have entries for.
Ints irgraph_axes(std::size_t count) {
  Ints axes;
  for (std::size_t i = 0; i < count; ++i) axes.push_back(static_cast<std::int64_t>(i));
  return axes;
}

// Adds a one-dimensional constant whose single extent is the number of values. Constants without
// dimensions are made with g.ints and an empty shape instead.
void add_vector(IrGraph& g, const std::string& name, const Ints& values) {
  g.ints(name, {static_cast<std::int64_t>(values.size())}, as_ints(values));
}

void set_int(ir::NodeDef& node, const std::string& key, std::int64_t value) {
  (*node.mutable_attr())[key].set_i(value);
}

// Checks a complete slice record. Entry i of begin and end belongs to axes[i], and end is
// exclusive. EXPECT is used throughout, so one run reports each field that differs.
void expect_slice(const NodeAttributes& node, const std::string& input, const Ints& axes,
                  const Ints& begin, const Ints& end, const Ints& shape) {
  EXPECT_EQ(node.keys(), kSliceKeys);
  EXPECT_EQ(node.op(), "slice");
  EXPECT_EQ(node.ref("input"), input);
  EXPECT_EQ(node.ints("axes"), axes);
  EXPECT_EQ(node.ints("begin"), begin);
  EXPECT_EQ(node.ints("end"), end);
  EXPECT_EQ(node.output_shape(), shape);
}

// --- Slice -------------------------------------------------------------------

struct SliceCase {
  // In the failure test this text is also the reason that the failed check must contain, so
  // rewording it there changes what is tested.
  std::string what;
  Ints input;
  Ints begin;
  Ints size;
  // The expected results default to empty so that the failure cases can stop after size.
  Ints axes = {};
  Ints end = {};
  Ints shape = {};
};

IrGraph slice_graph(const Ints& input, const Ints& begin, const Ints& size) {
  IrGraph g;
  g.input("x", input);
  add_vector(g, "b", begin);
  add_vector(g, "n", size);
  g.add("s", "Slice", {"x", "b", "n"});
  return g;
}

// Every end is an exclusive stop within its axis, so folding and the
// runtime read the same box; axes past the listed ones are taken whole.
TEST(IrSlice, EndsAreExplicitStopsAndTrailingAxesStayWhole) {
  // The end is begin + size: {0, 2, 2, 0} + {1, 4, 4, 3} = {1, 6, 6, 3}. A size of -1 takes the
  // rest of the axis, here to 8, which leaves 8 - 1 = 7 elements. With two entries for a rank 4
  // input, just axes 0 and 1 are listed and the 8 and 3 pass unchanged into the shape.
  const std::vector<SliceCase> cases = {
      {"box", {1, 8, 8, 3}, {0, 2, 2, 0}, {1, 4, 4, 3}, {0, 1, 2, 3}, {1, 6, 6, 3}, {1, 4, 4, 3}},
      {"size -1 runs to the end", {1, 8, 8, 3}, {0, 1, 0, 0}, {1, -1, 8, 3}, {0, 1, 2, 3},
       {1, 8, 8, 3}, {1, 7, 8, 3}},
      {"leading axes only", {1, 8, 8, 3}, {0, 1}, {1, 4}, {0, 1}, {1, 5}, {1, 4, 8, 3}},
  };
  for (const auto& c : cases) {
    const Outcome o = import_ok(slice_graph(c.input, c.begin, c.size));
    expect_slice(o.node("s"), "x", c.axes, c.begin, c.end, c.shape);
    EXPECT_EQ(o.graph().predecessors("s"), Names{"x"}) << c.what;
  }

  // A zero-dimensional begin and size give one-entry lists.
  IrGraph g;
  g.input("x", {10});
  g.ints("b", {}, {3});
  g.ints("n", {}, {2});
  g.add("s", "Slice", {"x", "b", "n"});
  expect_slice(import_ok(g).node("s"), "x", {0}, {3}, {5}, {2});
}

// Each check runs after s and its edge from x were added, so the node stays behind with an empty
// record.
TEST(IrSlice, BoxesOutsideTheInputOrEmptyAreShapeFailures) {
  // Five entries exceed rank 4, and a size of 0 selects nothing. On an axis of size 10, 0 + 11
  // runs past the end. A begin of -1 is outside the axis, as Slice does not count from the end the
  // way StridedSlice does, and -1 is the one negative size with a meaning, so -2 fails.
  const std::vector<SliceCase> cases = {
      {"All items in axes must be less than the rank of input", {1, 8, 8, 3}, {0, 0, 0, 0, 0},
       {1, 1, 1, 1, 1}},
      {"the slice is empty along axis 1", {2, 10}, {1, 4}, {1, 0}},
      {"the slice is empty along axis 0", {2, 10}, {0, 0}, {0, 10}},
      {"does not lie within axis 1 of size 10", {2, 10}, {0, 0}, {2, 11}},
      {"does not lie within axis 0 of size 2", {2, 10}, {-1, 0}, {1, 10}},
      {"does not lie within axis 1", {2, 10}, {0, 0}, {2, -2}},
      {"differ in length", {2, 10}, {0, 0}, {2}},
  };
  for (const auto& c : cases) {
    const Outcome o = import_graph(slice_graph(c.input, c.begin, c.size));
    expect_shape_failure(o, "s", {"x"}, c.what);
  }
}

// --- StridedSlice ------------------------------------------------------------

struct StridedCase {
  // As in SliceCase, the failure test reads this as the text the failed check must contain.
  std::string what;
  Ints input;
  Ints begin;
  Ints end;
  // Bit i of each mask belongs to entry i, the lowest bit to axis 0, so 0b10 selects axis 1 and
  // 0b1101 selects axes 0, 2 and 3.
  std::int64_t begin_mask = 0;
  std::int64_t end_mask = 0;
  std::int64_t shrink_mask = 0;
  // The bounds after masks, negative indices and clamping were applied, which is what the slice
  // node stores.
  Ints sliced_begin = {};
  Ints sliced_end = {};
  Ints sliced_shape = {};
  Ints reshaped = {};  // after the shrink; empty when nothing is shrunk
};

IrGraph strided_graph(const StridedCase& c, const Ints& strides) {
  IrGraph g;
  g.input("x", c.input);
  add_vector(g, "b", c.begin);
  add_vector(g, "e", c.end);
  add_vector(g, "st", strides);
  // This node must stay the last one added: the mask test below finds it by its position at the
  // end of the graph.
  ir::NodeDef& node = g.add("ss", "StridedSlice", {"x", "b", "e", "st"});
  set_int(node, "begin_mask", c.begin_mask);
  set_int(node, "end_mask", c.end_mask);
  set_int(node, "shrink_axis_mask", c.shrink_mask);
  return g;
}

IrGraph strided_graph(const StridedCase& c) { return strided_graph(c, Ints(c.begin.size(), 1)); }

// A begin mask bit replaces begin by 0 and an end mask bit replaces end by the axis size. Negative
// indices have the size added, so -3 on an axis of 10 is 7. Values still outside are clamped, -20
// to 0 and 20 to 10.
TEST(IrStridedSlice, MasksAndNegativeIndicesGiveExplicitBounds) {
  // In the first case the mask 0b1101 leaves the end of axis 1 alone, so 2 to 7 gives 5 elements.
  // For the shrink from the end, -1 on size 4 becomes 3 and the stop becomes 4, although the
  // listed end is 0. Shrinking both axes of {1, 1} gives {1} and not an empty shape.
  const std::vector<StridedCase> cases = {
      {"end mask", {1, 10, 20, 3}, {0, 2, 0, 0}, {0, 7, 0, 0}, 0, 0b1101, 0,
       {0, 2, 0, 0}, {1, 7, 20, 3}, {1, 5, 20, 3}, {}},
      {"negative begin", {4, 10}, {0, -3}, {0, 0}, 0, 0b11, 0, {0, 7}, {4, 10}, {4, 3}, {}},
      {"negative end", {4, 10}, {0, 1}, {0, -1}, 0, 0b01, 0, {0, 1}, {4, 9}, {4, 8}, {}},
      {"begin mask", {4, 10}, {2, 5}, {4, 8}, 0b01, 0, 0, {0, 5}, {4, 8}, {4, 3}, {}},
      {"clamped", {4, 10}, {0, -20}, {4, 20}, 0, 0, 0, {0, 0}, {4, 10}, {4, 10}, {}},
      {"leading axes only", {1, 10, 20, 3}, {0, 1}, {0, 0}, 0, 0b11, 0, {0, 1}, {1, 10},
       {1, 9, 20, 3}, {}},
      {"shrink", {1, 10, 20, 3}, {0, 4, 0, 0}, {0, 5, 0, 0}, 0, 0b1101, 0b10, {0, 4, 0, 0},
       {1, 5, 20, 3}, {1, 1, 20, 3}, {1, 20, 3}},
      // A shrunk axis keeps the element at begin whatever its end says.
      {"shrink from the end", {4, 10}, {-1, 0}, {0, 0}, 0, 0b10, 0b01, {3, 0}, {4, 10},
       {1, 10}, {10}},
      {"everything shrunk", {1, 1}, {0, 0}, {1, 1}, 0, 0, 0b11, {0, 0}, {1, 1}, {1, 1}, {1}},
      {"shrink bit past the entries", {1, 10, 20, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0b1111,
       0b10000, {0, 0, 0, 0}, {1, 10, 20, 3}, {1, 10, 20, 3}, {1, 10, 20, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = import_ok(strided_graph(c));
    for (const std::string constant : {"b", "e", "st"}) EXPECT_FALSE(o.has(constant));
    // Without a shrink the slice itself carries the IR name. With one, the slice is called
    // ss_slice and a reshape takes the name ss, so consumers of ss see the shape without the
    // dropped axes. A shrink mask whose bit lies past the entries still makes that reshape, to an
    // unchanged shape.
    if (c.reshaped.empty()) {
      expect_slice(o.node("ss"), "x", irgraph_axes(c.begin.size()), c.sliced_begin,
                   c.sliced_end, c.sliced_shape);
      EXPECT_FALSE(o.has("ss_slice"));
      continue;
    }
    expect_slice(o.node("ss_slice"), "x", irgraph_axes(c.begin.size()), c.sliced_begin,
                 c.sliced_end, c.sliced_shape);
    const NodeAttributes& reshape = o.node("ss");
    EXPECT_EQ(reshape.op(), "reshape");
    EXPECT_EQ(reshape.ref("input"), "ss_slice");
    EXPECT_EQ(reshape.ints("shape"), c.reshaped);
    EXPECT_EQ(reshape.output_shape(), c.reshaped);
    EXPECT_EQ(names_of(o.graph()), (Names{"x", "ss_slice", "ss"}));
    EXPECT_EQ(o.graph().predecessors("ss"), Names{"ss_slice"});
  }
}

// Clamping does not apply to a shrunk axis: it asks for one element, and element 12 of 10 does not
// exist. Elsewhere an end before begin, such as 6 to 5, counts as empty. The constants are folded
// before these checks, so they are gone even though the import failed.
TEST(IrStridedSlice, EmptyOrOutsideBoxesAndLongBeginsAreShapeFailures) {
  const std::vector<StridedCase> cases = {
      // An end of 0 without its mask bit is an empty slice, not the whole axis.
      {"the slice is empty along axis 1", {4, 10}, {0, 0}, {4, 0}},
      {"the slice is empty along axis 1", {4, 10}, {0, 6}, {4, 5}},
      {"All items in axes must be less than the rank of input", {4, 10}, {0, 0, 0}, {4, 10, 1}},
      {"element 12 of axis 1 of size 10 does not exist", {4, 10}, {0, 12}, {4, 13}, 0, 0, 0b10},
      {"differ in length", {4, 10}, {0, 0}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = import_graph(strided_graph(c, Ints(c.begin.size(), 1)));
    expect_shape_failure(o, "ss", {"x"}, c.what);
    for (const std::string constant : {"b", "e", "st"}) EXPECT_FALSE(o.has(constant));
  }
}

TEST(IrStridedSlice, StepsOtherThanOneAndMovedAxesAreRefused) {
  // The box covers the whole input and sets no masks, so the stride or mask added below is the
  // sole reason for a refusal.
  const StridedCase box{"", {4, 10}, {0, 0}, {4, 10}};
  for (const std::int64_t stride : {2, 0, -1}) {
    const Outcome o = import_graph(strided_graph(box, {1, stride}));
    expect_refusal(o, "ss", ErrorKind::assertion,
                   "Slice operation uses a stride that is not one, currently unsupported.");
    EXPECT_FALSE(o.has("b")) << "the bounds were folded before the check";
  }
  for (const std::string mask : {"ellipsis_mask", "new_axis_mask"}) {
    IrGraph g = strided_graph(box);
    // strided_graph adds the StridedSlice last, so the last node is the one to change.
    set_int(*g.graph.mutable_node(g.graph.node_size() - 1), mask, 1);
    expect_refusal(import_graph(g), "ss", ErrorKind::unsupported, "a non-zero " + mask);
  }
}

// The same constant serves as begin and end, so it has to stay readable until both are taken.
// Equal bounds would be an empty slice, hence the end mask: {1, 2} to {4, 10} leaves {3, 8}.
TEST(IrStridedSlice, OneConstantForBeginAndEndIsReadTwiceAndRemovedOnce) {
  IrGraph g;
  g.input("x", {4, 10});
  add_vector(g, "be", {1, 2});
  add_vector(g, "st", {1, 1});
  ir::NodeDef& node = g.add("ss", "StridedSlice", {"x", "be", "be", "st"});
  set_int(node, "end_mask", 0b11);
  const Outcome o = import_ok(g);
  expect_slice(o.node("ss"), "x", {0, 1}, {1, 2}, {4, 10}, {3, 8});
  EXPECT_FALSE(o.has("be"));
}

// --- Split ---------------------------------------------------------------------

IrGraph split_graph(const Ints& value, int axis, std::int64_t parts) {
  IrGraph g;
  g.ints("axis", {}, {axis});
  g.input("v", value);
  // Split takes the axis as its first operand and the tensor as its second, and the axis is a
  // constant without dimensions.
  set_int(g.add("s", "Split", {"axis", "v"}), "num_split", parts);
  return g;
}

// Each part is extent / parts wide, and part k starts at k times that. Six channels in three parts
// are 2 wide, so part 1 covers 2 to 4. The remaining axes are listed whole, which keeps the rank
// of the value.
TEST(IrSplit, EqualPartsNamedByOutputIndex) {
  struct Case {
    Ints value;
    int axis;
    std::int64_t parts;
    std::vector<Ints> begins;
    std::vector<Ints> ends;
    Ints shape;
  };
  const std::vector<Case> cases = {
      {{1, 4, 4, 6}, 3, 3, {{0, 0, 0, 0}, {0, 0, 0, 2}, {0, 0, 0, 4}},
       {{1, 4, 4, 2}, {1, 4, 4, 4}, {1, 4, 4, 6}}, {1, 4, 4, 2}},
      // A negative axis counts from the end.
      {{1, 4, 4, 6}, -1, 3, {{0, 0, 0, 0}, {0, 0, 0, 2}, {0, 0, 0, 4}},
       {{1, 4, 4, 2}, {1, 4, 4, 4}, {1, 4, 4, 6}}, {1, 4, 4, 2}},
      {{2, 6}, 0, 2, {{0, 0}, {1, 0}}, {{1, 6}, {2, 6}}, {1, 6}},
      {{2, 6}, -2, 2, {{0, 0}, {1, 0}}, {{1, 6}, {2, 6}}, {1, 6}},
      {{2, 6}, 1, 1, {{0, 0}}, {{2, 6}}, {2, 6}},
  };
  for (const auto& c : cases) {
    const Outcome o = import_ok(split_graph(c.value, c.axis, c.parts));
    // Part 0 has the plain IR name and part k the name s:k. The expression covers up to three
    // parts, so a case with more needs it extended.
    const Names parts = c.parts == 1 ? Names{"s"} : c.parts == 2 ? Names{"s", "s:1"}
                                                                 : Names{"s", "s:1", "s:2"};
    EXPECT_EQ(o.graph().successors("v"), parts);
    for (std::size_t i = 0; i < parts.size(); ++i)
      expect_slice(o.node(parts[i]), "v", irgraph_axes(c.value.size()), c.begins[i], c.ends[i],
                   c.shape);
    EXPECT_FALSE(o.has("axis"));
  }
}

// The axis must lie from -4 to 3 for this rank 4 value, so 4 and -5 both fail, and 6 channels do
// not divide into 4 parts. These are shape failures that keep s in the graph, while a count below
// 1 or above the limit is refused before any part is added.
TEST(IrSplit, BadAxesAndCountsAreRefused) {
  const Outcome past = import_graph(split_graph({1, 4, 4, 6}, 4, 3));
  expect_shape_failure(past, "s", {"v"}, "Split axis must be less than the rank of value");
  EXPECT_FALSE(past.has("axis"));
  expect_shape_failure(import_graph(split_graph({1, 4, 4, 6}, -5, 3)), "s", {"v"},
                       "Split axis must be less than the rank of value");
  expect_shape_failure(import_graph(split_graph({1, 4, 4, 6}, 3, 4)), "s", {"v"},
                       "num_split does not evenly divide value[axis]");
  // No parts at all would leave consumers of the split with nothing to read.
  for (const std::int64_t parts : {0, -2})
    expect_refusal(import_graph(split_graph({1, 4, 4, 6}, 3, parts)), "s", ErrorKind::value,
                   "num_split is " + std::to_string(parts));
  // A damaged count would make a node per part: millions of them, empty
  // ones where the extent is 0.
  for (const Ints& value : {Ints{2, 0}, Ints{2, std::int64_t{1} << 20}})
    expect_refusal(import_graph(split_graph(value, 1, std::int64_t{1} << 20)), "s",
                   ErrorKind::value,
                   "num_split 1048576 asks for more parts than the 65536 the importer makes");
  // The limit itself is allowed: 65536 parts, each one element wide. The refused extents above, 0
  // and 2^20, both divide evenly by 2^20, so the division check alone would have let them through.
  EXPECT_EQ(import_ok(split_graph({1, 1 << 16}, 1, 1 << 16)).graph().successors("v").size(),
            std::size_t{1} << 16);
}

// A consumer of output k reads part k, whether the split comes before it or
// is imported on its demand.
TEST(IrSplit, ConsumersOfEachOutputReadThatPart) {
  // With the consumers first, the import of r2 pulls in the split through its output 2, and r1
  // must then find its part already made. With the split first, the loop reaches it before any
  // consumer.
  for (const bool consumers_first : {false, true}) {
    IrGraph g;
    if (consumers_first) {
      g.add("r2", "Relu", {"s:2"});
      g.add("r1", "Relu", {"s:1"});
    }
    g.ints("axis", {}, {3});
    g.input("v", {1, 4, 4, 6});
    set_int(g.add("s", "Split", {"axis", "v"}), "num_split", 3);
    // Output 0 may be written s:0 or s; both mean the part stored under the plain name.
    g.add("r0", "Relu", {"s:0"});
    if (!consumers_first) {
      g.add("r1", "Relu", {"s:1"});
      g.add("r2", "Relu", {"s:2"});
    }
    const Outcome o = import_ok(g);
    EXPECT_EQ(o.node("r0").ref("x"), "s");
    EXPECT_EQ(o.node("r1").ref("x"), "s:1");
    EXPECT_EQ(o.node("r2").ref("x"), "s:2");
    EXPECT_EQ(o.graph().predecessors("r2"), Names{"s:2"});
    EXPECT_EQ(o.graph().successors("s:1"), Names{"r1"});
    // Outputs come in IR file order, and none of the parts is one.
    EXPECT_EQ(o.result->outputs,
              consumers_first ? (Names{"r2", "r1", "r0"}) : (Names{"r0", "r1", "r2"}));
  }
}

// --- Unpack --------------------------------------------------------------------

IrGraph unpack_graph(const Ints& value, std::int64_t num, std::int64_t axis) {
  // Unlike Split, Unpack carries its axis as an attribute, so there is no constant to fold.
  IrGraph g;
  g.input("v", value);
  ir::NodeDef& node = g.add("u", "Unpack", {"v"});
  set_int(node, "num", num);
  set_int(node, "axis", axis);
  return g;
}

// Part i is a slice from i to i + 1 along the one listed axis, and its output shape leaves that
// axis out: {2, 3, 4} along axis 1 gives three parts of {2, 4}. There is no reshape in between, so
// the rank of the shape is one below the input's. Unpacking {4} gives parts with an empty shape.
TEST(IrUnpack, OnePartPerIndexWithoutTheAxis) {
  struct Case {
    Ints value;
    std::int64_t num;
    std::int64_t axis;
    Ints part_axes;
    Ints shape;
  };
  const std::vector<Case> cases = {
      {{2, 3, 4}, 3, 1, {1}, {2, 4}},
      {{1, 5}, 1, 0, {0}, {5}},
      {{4}, 4, 0, {0}, {}},
      // A negative axis counts from the end.
      {{2, 3}, 3, -1, {1}, {2}},
  };
  for (const auto& c : cases) {
    const Outcome o = import_ok(unpack_graph(c.value, c.num, c.axis));
    const Names parts = o.graph().successors("v");
    ASSERT_EQ(parts.size(), static_cast<std::size_t>(c.num));
    for (std::int64_t i = 0; i < c.num; ++i) {
      EXPECT_EQ(parts[static_cast<std::size_t>(i)], i == 0 ? "u" : "u:" + std::to_string(i));
      expect_slice(o.node(parts[static_cast<std::size_t>(i)]), "v", c.part_axes, {i}, {i + 1},
                   c.shape);
    }
  }
}

// The num must equal the axis size exactly; 2 and 4 both fail against 3. In the last case it does
// equal the size, 2^20, so the limit on parts is what refuses it, and no node u is left.
TEST(IrUnpack, ACountOrAxisThatDoesNotFitIsAShapeFailure) {
  expect_shape_failure(import_graph(unpack_graph({2, 3, 4}, 2, 1)), "u", {"v"},
                       "num 2 differs from the size of axis 1");
  expect_shape_failure(import_graph(unpack_graph({2, 3, 4}, 4, 1)), "u", {"v"},
                       "num 4 differs from the size of axis 1");
  expect_shape_failure(import_graph(unpack_graph({2, 3, 4}, 2, 3)), "u", {"v"},
                       "Unpack axis 3 is not a dimension of [2, 3, 4]");
  expect_refusal(import_graph(unpack_graph({std::int64_t{1} << 20, 2}, std::int64_t{1} << 20, 0)),
                 "u", ErrorKind::value,
                 "num 1048576 asks for more parts than the 65536 the importer makes");
}

// The file order is the reverse of the data flow: r2 demands u, which demands v. Part 2 of {3, 5}
// along axis 0 begins at 2 and has the shape {5}, which the Relu takes over.
TEST(IrUnpack, ConsumersOfEachOutputReadThatPart) {
  IrGraph g;
  g.add("r2", "Relu", {"u:2"});
  ir::NodeDef& node = g.add("u", "Unpack", {"v"});
  set_int(node, "num", 3);
  set_int(node, "axis", 0);
  g.input("v", {3, 5});
  const Outcome o = import_ok(g);
  EXPECT_EQ(o.node("r2").ref("x"), "u:2");
  EXPECT_EQ(o.node("r2").output_shape(), (Ints{5}));
  EXPECT_EQ(o.node("u:2").ints("begin"), (Ints{2}));
}

}  // namespace ops_slice_test
}  // namespace bryndal::ir_test
