// Reshape, Squeeze, Unsqueeze and Shape: extents, folding, quantisation and
// the shape constant.

#include <functional>

#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// The value of x's input node set as a per-channel quantised graph input.
void quantise(ProtographLoader& loader, const std::string& name, std::int64_t axis) {
  // The reference is into the loader's own graph, so the keys are set in place. Scales and zero
  // points have three entries, so the extent at `axis` must be 3, as it is for axis 1 of {1, 3, 1,
  // 1}.
  NodeAttributes& record = loader.nxgraph.node(name);
  record.set("quant_scale", Tensor::from_vector<float>({0.5f, 0.25f, 0.125f}, {3}));
  record.set("zero_point", Tensor::from_vector<std::int64_t>({0, 0, 0}, {3}));
  record.set("quant_axis", axis);
}

// Each row imports a single Reshape with a constant target and checks either the recorded shape or
// the full error text. In the second row the zeros copy 1 and 64, and -1 becomes 3136 / 64 = 49.
// The overflow rows matter because wrapped products look usable: 2^40 * 2^40 wraps to 0, which
// would then be the divisor for the -1 entry.
TEST(ProtographReshape, TargetRules) {
  const struct {
    Ints input;
    Ints target;
    // With 0, a zero in the target copies the input extent at the same position; with 1 it is a
    // real extent of zero. {0, 3, 4} to {3, 4, 0} needs the 1: copying would turn the last entry
    // into 4 and ask for 48 elements from an empty input.
    std::int64_t allow_zero;
    // Stands in for an open (-1) input extent when elements are counted. {-1, 3, 4} holds 12
    // elements at batch 1 and 24 at batch 2, so the target {2, 12} fits only the second.
    std::int64_t batch;
    Ints shape;  // empty: "Improper Reshape", with `why`
    const char* why = "";
  } cases[] = {
      {{1, 64, 7, 7}, {1, -1}, 0, 1, {1, 3136}},
      {{1, 64, 7, 7}, {0, 0, -1}, 0, 1, {1, 64, 49}},
      {{-1, 3, 4}, {0, 12}, 0, 1, {-1, 12}},
      // The unknown batch is absorbed by the inferred entry, not made 1.
      {{-1, 3, 4}, {-1, 12}, 0, 4, {-1, 12}},
      {{-1, 3, 4}, {-1, 4}, 0, 2, {6, 4}},
      {{0, 3, 4}, {3, 4, 0}, 1, 1, {3, 4, 0}},
      // An element count that only divides the input's is no reshape.
      {{2, 3, 4}, {4, 3}, 0, 1, {}, "the input's 24 elements do not fill the target's 12"},
      {{1, 24}, {5, -1}, 0, 1, {},
       "the input's 24 elements are no multiple of the 5 the target's other extents hold, so "
       "no extent fills its -1"},
      {{-1, 5}, {3, -1}, 0, 2, {},
       "the input's 10 elements are no multiple of the 3 the target's other extents hold, so no "
       "extent fills its -1 (the batch 2 filling the input's open extents)"},
      // A fixed target that only another batch than the file's fills.
      {{-1, 3, 4}, {2, 12}, 0, 2, {2, 12}},
      {{-1, 3, 4}, {2, 12}, 0, 1, {},
       "the input's 12 elements do not fill the target's 24 (the batch 1 filling the input's "
       "open extents)"},
      {{-1, 3, 2, 2}, {2, 12, 1, 1}, 0, 1, {},
       "the input's 12 elements do not fill the target's 24 (the batch 1 filling the input's "
       "open extents)"},
      {{1, 24}, {0, 0, 0}, 0, 1, {},
       "target entry 2 is 0, which copies an input extent the 2-dimensional input does not "
       "have"},
      // A target whose element count does not fit in 64 bits.
      {{1, 24}, {(std::int64_t{1} << 57) + 1, 512}, 0, 1, {},
       "the target's element count overflows 64 bits"},
      {{1, 24}, {std::int64_t{1} << 40, std::int64_t{1} << 40, -1}, 0, 1, {},
       "the target's element count overflows 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_to_string(c.input) + " -> " + shape_to_string(c.target));
    OnnxBuilder b;
    b.input("x", dims_of(c.input));
    // An initialiser, not a graph input, so that the target's values are known while the node is
    // imported.
    b.initializer(int64_tensor("t", {static_cast<std::int64_t>(c.target.size())}, c.target));
    set_attribute(b.node("Reshape", {"x", "t"}, {"y"}), "allowzero", c.allow_zero);
    // An empty shape can mark a refusal because no row expects a scalar result.
    if (c.shape.empty()) {
      // The node, why, and both shapes.
      EXPECT_EQ(error_of([&] { imported_nodes(b, {.batch = c.batch}); }).message(),
                "model bytes: Reshape node 'y': Improper Reshape: " + std::string(c.why) +
                    " (input shape " + shape_to_string(c.input) + ", target " +
                    shape_to_string(c.target) + ")");
      continue;
    }
    // The layout is set to NCHW here so that the "none" checked below shows the reshape dropping
    // it, not a default passing through.
    const auto loader = imported_nodes(b, {.input_format = "nchw", .batch = c.batch});
    const NodeAttributes& y = loader->nxgraph.node("y");
    EXPECT_EQ(y.output_shape(), c.shape);
    // The list is exact: a shape of at most four dimensions must not gain a base_shape key, and an
    // unquantised input must not give rise to quantisation keys.
    EXPECT_EQ(y.keys(), (Names{"op", "input", "datatype", "format", "output_shape"}));
    EXPECT_EQ(y.text("format"), "none");
    // The target is used up at import, so "t" must leave no edge into the node.
    EXPECT_EQ(loader->nxgraph.predecessors("y"), (Names{"x"}));
  }
}

// A fifth dimension is accepted only when it is a leading 1. output_shape then holds the four
// remaining extents, while base_shape keeps all five.
TEST(ProtographReshape, FiveDimensionsAndFolding) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 6, 4}));
  b.initializer(int64_tensor("t5", {5}, {1, 2, 3, 2, 2}));
  b.initializer(float_tensor("k", {2, 3}, {1, 2, 3, 4, 5, 6}));
  b.initializer(int64_tensor("t2", {2}, {3, -1}));
  b.node("Reshape", {"x", "t5"}, {"y"});
  b.node("Reshape", {"k", "t2"}, {"folded"});
  b.output("y");
  const auto loader = imported_nodes(b);
  const NodeAttributes& y = loader->nxgraph.node("y");
  EXPECT_EQ(y.output_shape(), (Ints{2, 3, 2, 2}));
  EXPECT_EQ(y.ints("base_shape"), (Ints{1, 2, 3, 2, 2}));
  // Both inputs of this Reshape are constants, so the result is computed at import. Six elements
  // over 3 give 2 for the -1, and the values keep their row-major order.
  EXPECT_TRUE(loader->nxgraph.node("folded").tensor("np_tensor").equal(
      Tensor::from_vector<float>({1, 2, 3, 4, 5, 6}, {3, 2})));
  // Anything but a leading 1 cannot be shortened to four dimensions.
  OnnxBuilder five;
  // Both shapes hold 24 elements, so the count rule is met and only the number of dimensions can
  // cause the refusal. The trailing 1 in the target does not help.
  five.input("x", dims_of({6, 4}));
  five.initializer(int64_tensor("t", {5}, {2, 3, 2, 2, 1}));
  five.node("Reshape", {"x", "t"}, {"y"});
  EXPECT_STREQ(error_of([&] { imported_nodes(five); }).what(),
               "model bytes: Reshape node 'y': Unable to handle, 5-dim layer y, please trim the "
               "model before this node. Its shape [2, 3, 2, 2, 1] has more than four "
               "dimensions, and only a leading extent of 1 can be dropped; --subgraph-outputs "
               "can end the model before it");
}

// The axes come as an attribute or as a second input, and both forms must obey the same rules.
// Unsqueeze counts its axes in the output: {1, -1} on {3, 5} means axes 1 and 3 of four
// dimensions, giving {3, 1, 5, 1}. The order of the axes does not matter, but a repeated axis is
// refused.
TEST(ProtographSqueeze, AxesRulesBothForms) {
  const struct {
    const char* op;
    Ints input;
    std::optional<Ints> axes;  // no value: none given
    // Chooses between the constant second input and the attribute; it has no effect when the row
    // gives no axes.
    bool as_input;
    Ints shape;  // empty with `refused`: a value error
    bool refused;
  } cases[] = {
      {"Squeeze", {1, 3, 1, 5}, std::nullopt, false, {3, 5}, false},
      {"Squeeze", {1, 3, 1, 5}, Ints{2}, false, {1, 3, 5}, false},
      {"Squeeze", {1, 3, 1, 5}, Ints{-2}, true, {1, 3, 5}, false},
      {"Squeeze", {1, 3, 1, 5}, Ints{2, 0}, true, {3, 5}, false},
      // An extent other than 1 cannot be squeezed away.
      {"Squeeze", {1, 3, 1, 5}, Ints{1}, false, {}, true},
      {"Squeeze", {1, 3, 1, 5}, Ints{4}, true, {}, true},
      {"Unsqueeze", {3, 5}, Ints{3, 0}, true, {1, 3, 5, 1}, false},
      {"Unsqueeze", {3, 5}, Ints{1, -1}, false, {3, 1, 5, 1}, false},
      // ONNX's shape for a one-dimensional input.
      {"Unsqueeze", {5}, Ints{0}, true, {1, 5}, false},
      {"Unsqueeze", {3, 5}, Ints{0, 0}, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + shape_to_string(c.input) + " " +
                 (c.axes ? shape_to_string(*c.axes) : "no axes"));
    OnnxBuilder b;
    b.input("x", dims_of(c.input));
    Names inputs{"x"};
    if (c.axes && c.as_input) {
      b.initializer(int64_tensor("a", {static_cast<std::int64_t>(c.axes->size())}, *c.axes));
      inputs.push_back("a");
    }
    onnx::NodeProto& node = b.node(c.op, inputs, {"y"});
    if (c.axes && !c.as_input) set_attribute(node, "axes", *c.axes);
    if (c.refused) {
      // Only the kind of error is compared, so the wording may change without breaking these rows.
      EXPECT_EQ(error_of([&] { imported_nodes(b); }).kind(), ErrorKind::value);
      continue;
    }
    const auto loader = imported_nodes(b);
    EXPECT_EQ(loader->nxgraph.node("y").output_shape(), c.shape);
    // Both operators are recorded as a plain reshape to the computed shape.
    EXPECT_EQ(loader->nxgraph.node("y").op(), "reshape");
  }
}

// The channel axis must be renumbered as extents come and go. Squeezing {1, 3, 1, 1} to {3}
// removes one extent before the channels, so axis 1 becomes 0; the new leading extent then moves
// it back to 1.
TEST(ProtographSqueeze, QuantisationFollowsTheChannelAxis) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 3, 1, 1}), P::INT8);
  b.node("Squeeze", {"x"}, {"squeezed"});
  set_attribute(b.node("Unsqueeze", {"squeezed"}, {"back"}), "axes", Ints{0});
  // The import stages are called one by one because the quantisation has to be put in between
  // them.
  auto loader = loader_for(b);
  printed_by([&] {
    loader->generate_import_graph();
    loader->import_inputs();
    loader->import_constants();
    // This has to come after the inputs are imported, when the record of "x" exists, and before
    // the nodes are, when its keys are carried on to later records.
    quantise(*loader, "x", 1);
    loader->import_nodes();
  });
  EXPECT_EQ(loader->nxgraph.node("squeezed").output_shape(), (Ints{3}));
  EXPECT_EQ(loader->nxgraph.node("squeezed").integer("quant_axis"), 0);
  EXPECT_EQ(loader->nxgraph.node("back").integer("quant_axis"), 1);
  EXPECT_TRUE(loader->nxgraph.node("back").has("quant_scale"));
}

// Negative bounds count from the back and are then clamped. With four extents, -10 becomes -6 and
// then 0, and 10 becomes 4, so the whole shape is read. A start past the end, as in 3 to 1, gives
// an empty list and no error.
TEST(ProtographShape, ReadsTheRecordedShapeAndItsRange) {
  const struct {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::vector<std::int64_t> values;
  } cases[] = {
      {std::nullopt, std::nullopt, {2, 3, 224, 224}},
      {1, std::nullopt, {3, 224, 224}},
      {std::nullopt, -1, {2, 3, 224}},
      {-10, 10, {2, 3, 224, 224}},
      {3, 1, {}},
  };
  for (const auto& c : cases) {
    OnnxBuilder b;
    // Named "input" on purpose: the name has no meaning of its own, and the
    // open batch reads as the batch the import sets.
    b.input("input", {std::string("N"), std::int64_t{3}, std::int64_t{224}, std::int64_t{224}});
    onnx::NodeProto& node = b.node("Shape", {"input"}, {"s"});
    // An attribute is written only when the row has a value, so the first row tests the operator's
    // defaults.
    if (c.start) set_attribute(node, "start", *c.start);
    if (c.end) set_attribute(node, "end", *c.end);
    const auto loader = imported_nodes(b, {.batch = 2});
    const NodeAttributes& s = loader->nxgraph.node("s");
    const auto count = static_cast<std::int64_t>(c.values.size());
    // The shape is spelled out so that the empty row compares with a one-dimensional tensor of
    // extent 0.
    EXPECT_TRUE(s.tensor("np_tensor").equal(Tensor::from_vector(c.values, Shape{count})))
        << s.tensor("np_tensor").to_string();
    EXPECT_EQ(s.output_shape(), (Ints{count}));
    // The result is a constant taken from the input's recorded shape, so nothing has to run before
    // it.
    EXPECT_TRUE(loader->nxgraph.predecessors("s").empty());
  }
}

}  // namespace
}  // namespace bryndal::onnx_test
