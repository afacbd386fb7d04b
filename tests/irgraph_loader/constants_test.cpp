// IR constants, graph inputs, identities and the node-building helpers.

#include <cstring>

#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace constants_test {

// Builds small IR graphs in memory, hands their nodes to the loader's import handlers and checks
// the records that appear in `nxgraph`. The constant tests import node 0 alone and compare value,
// type and shape, or the error and the untouched graph. The helper test calls shape lookup, weight
// adding and pad takeover directly on a loader. The last test runs the nodes of a graph through
// the handler table in listing order, because an identity needs the record of its input to exist
// already.
std::string packed_f32(const std::vector<float>& values) {
  std::string raw(values.size() * 4, '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  return raw;
}

// Imports one Const node and returns the loader (its graph not yet moved).
std::unique_ptr<TestLoader> import_const(const IrGraph& g, std::string* out = nullptr) {
  auto loader = loader_for(g);
  // The capture has to exist before the import so that the line printed for a skipped constant
  // lands in it rather than in the test log.
  StdoutCapture capture;
  // Takes node 0, so the constant under test must be the first node its graph adds.
  loader->import_Const(g.graph.node(0));
  if (out) *out = capture.take();
  return loader;
}

TEST(IrConstants, ValuesDecodeByTheIrTypeCodes) {
  struct Case {
    std::string what;
    std::function<void(IrGraph&)> build;
    Tensor expected;
    Ints shape;
  };
  const std::vector<Case> cases = {
      {"packed float32 (code 10), row-major",
       [](IrGraph& g) {
         // Four floats are 16 bytes, and the expected tensor reads them as rows [1, 2] and [3, 4].
         g.constant("k", ir::DT_FLOAT32, {2, 2}).set_tensor_content(packed_f32({1, 2, 3, 4}));
       },
       Tensor::from_vector<float>({1, 2, 3, 4}, {2, 2}),
       {2, 2}},
      {"packed int32 (code 3)",
       [](IrGraph& g) {
         // Two 32-bit integers give the 8 bytes copied below; -1 shows that the sign survives.
         const std::int32_t values[] = {7, -1};
         g.constant("k", ir::DT_INT32, {2})
             .set_tensor_content(std::string(reinterpret_cast<const char*>(values), 8));
       },
       Tensor::from_vector<std::int32_t>({7, -1}, {2}),
       {2}},
      {"packed bytes win over the lists",
       [](IrGraph& g) {
         // Fills both stores of one constant, 5 as packed bytes and 9 as a listed value; the
         // record must hold 5.
         auto& t = g.constant("k", ir::DT_FLOAT32, {1});
         t.set_tensor_content(packed_f32({5}));
         t.add_float_val(9);
       },
       Tensor::from_vector<float>({5}, {1}),
       {1}},
      {"listed int32 [2, 3]",
       [](IrGraph& g) {
         g.ints("k", {2, 3}, {1, 2, 3, 4, 5, 6});
       },
       Tensor::from_vector<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3}),
       {2, 3}},
      {"one listed value fills the shape",
       [](IrGraph& g) {
         // A single stored 0.5 is repeated over all 2 * 3 = 6 elements.
         g.floats("k", {2, 3}, {0.5f});
       },
       Tensor::full(DType::float32, {2, 3}, 0.5),
       {2, 3}},
      {"one value of a scalar stays a one-element vector",
       [](IrGraph& g) { g.ints("k", {}, {4}); },
       Tensor::from_vector<std::int32_t>({4}, {1}),
       {}},
      {"one value for no elements",
       [](IrGraph& g) {
         // The shape has 0 * 3 = 0 elements, so the one stored value is dropped instead of being
         // refused as a count that does not fit.
         g.ints("k", {0, 3}, {1});
       },
       Tensor::zeros(DType::int32, {0, 3}),
       {0, 3}},
  };
  for (const Case& c : cases) {
    IrGraph g;
    c.build(g);
    auto loader = import_const(g);
    const NodeAttributes& k = loader->nxgraph.node("k");
    EXPECT_EQ(k.op(), "constant") << c.what;
    EXPECT_TRUE(k.tensor("np_tensor").equal(c.expected))
        << c.what << ": " << k.tensor("np_tensor").to_string();
    EXPECT_EQ(k.dtype("dtype"), c.expected.dtype()) << c.what;
    // `shape` is the shape the node declared, which can differ from the tensor's own: the scalar
    // case records {} while its tensor has shape {1}.
    EXPECT_EQ(k.ints("shape"), c.shape) << c.what;
    EXPECT_EQ(k.output_shape(), c.shape) << c.what;
    // Compared as an ordered list, so writing the same attributes in another order fails here.
    EXPECT_EQ(k.keys(),
              (std::vector<std::string>{"op", "np_tensor", "shape", "dtype", "output_shape"}));
  }
}

TEST(IrConstants, BadConstantsAreRefusedAndEmptyOnesSkipped) {
  struct Case {
    std::string what;
    std::function<void(IrGraph&)> build;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Code 1 is int8 in the IR schema: not read as float32.
      {"packed code 1",
       [](IrGraph& g) { g.constant("k", ir::DT_INT8, {4}).set_tensor_content("abcd"); },
       ErrorKind::value, "Type 1 is not currently supported (IR node 'k')"},
      {"listed code 5", [](IrGraph& g) { g.constant("k", ir::DT_UINT8, {1}); }, ErrorKind::value,
       "Type 5 is not currently supported"},
      {"no value attribute", [](IrGraph& g) { g.add("k", "Const"); }, ErrorKind::value,
       "Type 0 is not currently supported"},
      {"packed without a shape",
       [](IrGraph& g) { g.constant("k", ir::DT_FLOAT32, {}).set_tensor_content(packed_f32({1})); },
       ErrorKind::assertion, "tf_shape is None!"},
      {"packed bytes not a multiple of 4",
       [](IrGraph& g) { g.constant("k", ir::DT_INT32, {2}).set_tensor_content("123456"); },
       ErrorKind::value, "IR node 'k': tensor_content holds 6 bytes, but int32[2] needs 8"},
      {"a listed count that fits no shape",
       [](IrGraph& g) {
         // Four values are neither one, which would be repeated, nor the six that [2, 3] needs.
         g.ints("k", {2, 3}, {1, 2, 3, 4});
       },
       ErrorKind::value,
       "IR node 'k': 4 stored values do not fill the constant's shape [2, 3] (6 elements)"},
      {"a one-value fill too large to make",
       [](IrGraph& g) {
         // One stored value describes 2^20 * 2^20 = 2^40 elements, 4 TiB as int32, so the size
         // must be refused before memory is requested.
         g.ints("k", {1 << 20, 1 << 20}, {0});
       },
       ErrorKind::value, "IR node 'k': a one-value constant of shape [1048576, 1048576] is larger"},
      {"an open size",
       [](IrGraph& g) {
         // Reading -1 as 1, as get_output_shape does, would make the two values fit [1, 2]; a
         // constant must refuse the open size instead.
         g.ints("k", {-1, 2}, {1, 2});
       },
       ErrorKind::value, "IR node 'k': a constant's shape [-1, 2] holds an open or negative size"},
  };
  for (const Case& c : cases) {
    IrGraph g;
    c.build(g);
    // Each case gets a fresh loader, so the zero node count below speaks for this import alone.
    auto loader = loader_for(g);
    expect_error([&] { loader->import_Const(g.graph.node(0)); }, c.kind, c.message);
    // A refused constant must leave no half-made record behind.
    EXPECT_EQ(loader->nxgraph.node_count(), 0u) << c.what;
  }
  IrGraph empty;
  // Three elements declared and none stored: with a supported type this is skipped with a printed
  // line, not an error, whereas the empty code 5 case above fails on its type. The line names `k`
  // because the `/read` ending is dropped.
  empty.constant("k/read", ir::DT_INT32, {3});
  std::string out;
  auto loader = import_const(empty, &out);
  EXPECT_EQ(out, "empty const: k\n");
  EXPECT_EQ(loader->nxgraph.node_count(), 0u);
}

TEST(IrHelpers, OutputShapesWeightsAndPadTakeOver) {
  IrGraph g;
  ir::NodeDef& node = g.add("n", "Relu", {}, Ints{-1, 224, 224, 3});
  // Adds a second, empty output shape after the first, so index 1 is valid and index 2 is the
  // first one out of range.
  set_output_shape(node, {});
  auto loader = loader_for(g);
  // The open batch size -1 comes back as 1.
  EXPECT_EQ(IrgraphLoader::get_output_shape(node, 0), (Ints{1, 224, 224, 3}));
  EXPECT_EQ(IrgraphLoader::get_output_shape(node, 1), Ints{});
  expect_error([&] { IrgraphLoader::get_output_shape(node, 2); }, ErrorKind::lookup,
               "IR node 'n' records no output shape 2");

  // A float64 weight keeps its type, and `dtype` says so; the consumer is
  // made by the edge, right after its first weight.
  const Tensor filter = Tensor::from_vector<double>({1, 2, 3, 4}, {2, 2});
  loader->add_weight("conv_filter", filter, "conv");
  loader->add_weight("conv_bias", Tensor::from_vector<float>({0}, {1}), "conv");
  EXPECT_EQ(names_of(loader->nxgraph),
            (std::vector<std::string>{"conv_filter", "conv", "conv_bias"}));
  const NodeAttributes& w = loader->nxgraph.node("conv_filter");
  EXPECT_EQ(w.keys(),
            (std::vector<std::string>{"op", "shape", "dtype", "np_tensor", "output_shape"}));
  EXPECT_EQ(w.dtype("dtype"), DType::float64);
  EXPECT_TRUE(w.tensor("np_tensor").equal(filter));
  EXPECT_EQ(w.ints("shape"), (Ints{2, 2}));
  // Adding the same weight for the same consumer again must not add a second edge.
  loader->add_weight("conv_filter", filter, "conv");
  EXPECT_EQ(loader->nxgraph.out_degree("conv_filter"), 1u);

  loader->nxgraph.add_node(
      "x", NodeAttributes{{"op", std::string("external")}, {"output_shape", Ints{1, 5}}});
  NodeAttributes& pad = loader->nxgraph.add_node("p", NodeAttributes{{"op", std::string("pad")},
                                                                     {"input", NodeRef{"x"}},
                                                                     {"head", Ints{0, 1}},
                                                                     {"tail", Ints{0, 2}}});
  IrgraphLoader::PadInput taken = loader->get_pad_input(pad);
  // Comparing addresses shows that `head` refers to the pad record's own list, so it is usable
  // only while that record keeps it.
  EXPECT_EQ(&taken.head, &pad.ints("head"));
  EXPECT_EQ(taken.tail, (Ints{0, 2}));
  EXPECT_EQ(taken.new_input_name, "x");
  // The shape, unlike `head`, is a copy: growing it must leave the record of `x` as it was.
  taken.new_output_shape.push_back(9);
  EXPECT_EQ(loader->nxgraph.node("x").output_shape(), (Ints{1, 5}));
}

TEST(IrSources, InputsIdentitiesAndNoOps) {
  IrGraph g;
  g.input("images", {-1, 8, 8, 3});
  g.floats("conv1/weights", {1}, {1.0f});
  // Without `/read` this has the same name as its input, so it adds no record.
  g.add("conv1/weights/read", "Identity", {"conv1/weights"});
  // This one becomes `a`, a name of its own, and so gets a record. Its declared shape {1} gives
  // way to the input's {1, 8, 8, 3}.
  g.add("a/read", "Identity", {"images"}, Ints{1});
  // Only the first of the two inputs is followed; the weights do not become a predecessor of `y`.
  g.add("y", "IdentityN", {"a/read", "conv1/weights/read"});
  g.add("nothing", "NoOp");
  // A read view that names its value with an output index is no identity
  // of its own: it must not overwrite the value's record.
  g.add("images/read", "Identity", {"images:0"});
  auto loader = loader_for(g);
  for (const ir::NodeDef& node : g.graph.node())
    IrgraphLoader::handlers().call(*loader, node.op(), node);
  // Imports the same input a second time to show that `input_nodes` does not grow.
  loader->import_DataInput(g.graph.node(0));
  EXPECT_EQ(loader->input_nodes, (std::vector<std::string>{"images"})) << "listed once";
  // Seven IR nodes leave four records: both `/read` views of existing values and the NoOp add
  // none.
  EXPECT_EQ(names_of(loader->nxgraph),
            (std::vector<std::string>{"images", "conv1/weights", "a", "y"}));
  const NodeAttributes& a = loader->nxgraph.node("a");
  EXPECT_EQ(a.op(), "idn");
  EXPECT_EQ(a.ref("x"), "images");
  EXPECT_EQ(a.output_shape(), (Ints{1, 8, 8, 3}));
  EXPECT_EQ(loader->nxgraph.node("y").ref("x"), "images") << "a chain of identities collapses";
  EXPECT_EQ(loader->nxgraph.predecessors("y"), (std::vector<std::string>{"images"}));
  EXPECT_EQ(loader->gen_name("conv1/weights/read"), "conv1/weights");
  EXPECT_EQ(loader->nxgraph.node("images").op(), "external");
}

}  // namespace constants_test
}  // namespace bryndal::ir_test
