// Construction, the import pipeline, trimming, dispatch and batch setting.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bryndal/conversion_context.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// x -> Relu -> r -> Sigmoid -> s (output), and x -> Tanh -> t (output).
OnnxBuilder two_branches() {
  // Both branches read x, so trimming to one of them drops the other's nodes. The outputs are
  // declared as s, then t, and the tests compare against that order.
  OnnxBuilder b;
  b.input("x", {std::int64_t{1}, std::int64_t{4}});
  b.node("Relu", {"x"}, {"r"});
  b.node("Sigmoid", {"r"}, {"s"});
  b.node("Tanh", {"x"}, {"t"});
  b.output("s").output("t");
  return b;
}

// The same model is imported from a file and from memory. Names, inputs and outputs are compared
// first, then each node's whole record.
TEST(ProtographConstruction, PathAndBytesGiveTheSameGraph) {
  const OnnxBuilder b = two_branches();
  const std::string path = testing::TempDir() + "two_branches.onnx";
  {
    // The inner block ends before the loader opens the path, so the stream's destructor has
    // flushed and closed the file by then. Without the block the loader could read a file that is
    // still partly in the stream's buffer.
    std::ofstream file(path, std::ios::binary);
    const auto bytes = b.bytes();
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ProtographLoader from_path(path);
  ImportResult by_path;
  printed_by([&] { by_path = from_path.run(); });
  const ImportResult by_bytes = import(b);
  EXPECT_EQ(by_path.graph.node_names(), by_bytes.graph.node_names());
  EXPECT_EQ(by_path.inputs, by_bytes.inputs);
  EXPECT_EQ(by_path.outputs, (Names{"s", "t"}));
  // Equal name lists say nothing about attributes, so the records are compared too, and the
  // streamed name tells which node differs.
  for (const auto& name : by_path.graph.node_names())
    EXPECT_EQ(by_path.graph.node(name), by_bytes.graph.node(name)) << name;
  // The checks above are EXPECTs, which do not leave the test, so a mismatch still reaches this
  // removal of the temporary file.
  std::remove(path.c_str());
}

TEST(ProtographConstruction, DefaultsAndSubgraphNames) {
  const auto loader = loader_for(two_branches());
  // This is the shape a cut input receives when the caller names none; the trimming test below
  // meets it again on node r.
  EXPECT_EQ(loader->default_shape, (Ints{1, 224, 224, 3}));
  EXPECT_EQ(loader->input_format, "none");
  EXPECT_EQ(loader->batch, 1);
  EXPECT_TRUE(loader->trim_input_names.empty());
  // The pair is read by position: the first list names the inputs to cut at, the second the
  // outputs to end at.
  const auto trimmed = loader_for(two_branches(), {.subgraph_names = SubgraphNames{{"r"}, {"s"}}});
  EXPECT_EQ(trimmed->trim_input_names, (Names{"r"}));
  EXPECT_EQ(trimmed->trim_output_names, (Names{"s"}));
  EXPECT_TRUE(loader_for(two_branches(), {.subgraph_names = SubgraphNames{}})
                  ->trim_output_names.empty());
  // One list without the other is refused while the loader is being built, before any import. To
  // trim only one end, the caller passes an empty list for the other, as {{}, {"r"}} does further
  // down.
  EXPECT_EQ(error_of([&] { loader_for(two_branches(), {.subgraph_names = SubgraphNames{{"r"}}}); })
                .kind(),
            ErrorKind::value);
}

// All three failures come from the constructor, so run is not needed to find a bad model. A path
// that cannot be opened is an io error, while content that does not parse is a value error.
TEST(ProtographConstruction, UnreadableModelsAreOneClearError) {
  const Error missing = error_of([] { ProtographLoader loader("no_such_model.onnx"); });
  EXPECT_EQ(missing.kind(), ErrorKind::io);
  EXPECT_NE(std::string(missing.what()).find("no_such_model.onnx"), std::string::npos);

  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0x07, 0x01};
  // A model given as bytes has no path to report, so the message calls its source "model bytes"
  // instead.
  const Error corrupt = error_of([&] { ProtographLoader loader(make_model_bytes(garbage)); });
  EXPECT_EQ(corrupt.kind(), ErrorKind::value);
  EXPECT_NE(std::string(corrupt.what()).find("model bytes: not an ONNX model"), std::string::npos);

  OnnxBuilder b = two_branches();
  // The weight holds 16 * 16 = 256 values, which makes the model longer than the 100 bytes cut
  // below. On a shorter model the unsigned subtraction would wrap round to a huge size.
  b.weights("w", {16, 16});
  std::vector<std::uint8_t> truncated = b.bytes();
  truncated.resize(truncated.size() - 100);
  EXPECT_EQ(error_of([&] { ProtographLoader loader(make_model_bytes(truncated)); }).kind(),
            ErrorKind::value);
}

TEST(ProtographConstruction, ElementTypeTable) {
  const auto& table = onnx_type_map();
  EXPECT_EQ(table.size(), 15u);
  EXPECT_EQ(table.at(1), DType::float32);
  EXPECT_EQ(table.at(11), DType::float64);
  EXPECT_EQ(table.at(9), DType::boolean);
  EXPECT_EQ(table.at(12), DType::uint32);
  EXPECT_EQ(table.at(8), DType::string);
  // Code 0 is ONNX's undefined type and code 16 its BFLOAT16. Neither has an entry, so a lookup
  // has to fail rather than yield some nearby type.
  EXPECT_FALSE(table.count(0));
  EXPECT_FALSE(table.count(16));

  OnnxBuilder b;
  // x is both input and output and the model has no nodes, so the element type is the only thing
  // here that can stop the import.
  b.input("x", {std::int64_t{2}}, P::BFLOAT16);
  b.output("x");
  const Error error = error_of([&] { import(b); });
  EXPECT_EQ(error.kind(), ErrorKind::lookup);
  EXPECT_NE(std::string(error.what()).find("code 16"), std::string::npos) << error.what();
}

TEST(ProtographConstruction, OnlyOnnxBytesLookLikeOnnx) {
  EXPECT_TRUE(looks_like_onnx_model(two_branches().bytes()));
  // A TFLite file is a FlatBuffer, which carries its four-byte identifier at offset 4. Zeros fill
  // the rest.
  std::vector<std::uint8_t> tflite(32, 0);
  std::memcpy(tflite.data() + 4, "TFL3", 4);
  EXPECT_FALSE(looks_like_onnx_model(tflite));
  EXPECT_FALSE(looks_like_onnx_model({0xff, 0xff, 0xff}));
}

TEST(ProtographRun, PrintsTheThreeCounts) {
  // 3 inputs (one also an initialiser), 2 initialisers, 10 nodes.
  OnnxBuilder b;
  b.input("a", {std::int64_t{4}}).input("b", {std::int64_t{4}}).input("w", {std::int64_t{4}});
  b.weights("w", {4}).weights("v", {4});
  std::string last = "a";
  for (int i = 0; i < 10; ++i) {
    const std::string out = "n" + std::to_string(i);
    // Each Add reads the one before it, so the output n9 needs all ten. The second operand
    // alternates, v for even i and w for odd i, which keeps both initialisers in use.
    b.node("Add", {last, i % 2 ? "w" : "v"}, {out});
    last = out;
  }
  b.output(last);
  auto loader = loader_for(b);
  const Lines lines = printed_by([&] { loader->run(); });
  // This count takes the model's lists as they stand: 3 inputs + 2 initialisers + 10 nodes = 15,
  // with w counted twice. The import makes one node of w, hence 14 on the next line.
  EXPECT_TRUE(has_line(lines, "ONNX model has 15 nodes"));
  EXPECT_TRUE(has_line(lines, "Imported model has 14 nodes"));  // a, b, w, v and ten adds
  EXPECT_TRUE(has_line(lines, "Cleaned model has 13 nodes"));   // b feeds nothing
}

TEST(ProtographTrim, OutputAndInputTrimming) {
  // An empty input list leaves the inputs alone. Ending the model at r removes s, which lies
  // behind it, and t, which r does not need.
  const ImportResult outputs = import(two_branches(), {.subgraph_names = SubgraphNames{{}, {"r"}}});
  EXPECT_EQ(outputs.outputs, (Names{"r"}));
  EXPECT_EQ(outputs.graph.node_names(), (Names{"x", "r"}));

  const ImportResult inputs =
      import(two_branches(), {.subgraph_names = SubgraphNames{{"r"}, {"s"}}});
  EXPECT_EQ(inputs.inputs, (Names{"r"}));
  EXPECT_EQ(inputs.graph.node_names(), (Names{"r", "s"}));
  // r was the result of Relu and is now a placeholder for data from outside. Its shape is the
  // loader's default, not the [1, 4] of x.
  EXPECT_EQ(inputs.graph.node("r").op(), "external");
  EXPECT_EQ(inputs.graph.node("r").output_shape(), (Ints{1, 224, 224, 3}));

  // Names the graph does not have are no error: each end gets its own warning and the run goes on
  // with that end untrimmed.
  auto loader = loader_for(two_branches(), {.subgraph_names = SubgraphNames{{"nope"}, {"gone"}}});
  const Lines lines = printed_by([&] { loader->run(); });
  EXPECT_TRUE(has_line(lines, "WARNING: Provided output names do not exist in the graph, unable "
                              "to trim outputs."));
  EXPECT_TRUE(has_line(lines, "WARNING: Provided input names do not exist in the graph, unable "
                              "to trim inputs."));
}

TEST(ProtographTrim, OmittedOptionalNamesAreNotJoined) {
  // Two unrelated nodes that each omit an optional input must not become
  // connected through the empty name: cutting at c must keep a.
  OnnxBuilder b;
  b.input("a", {std::int64_t{1}, std::int64_t{2}, std::int64_t{2}, std::int64_t{2}});
  b.input("p", {std::int64_t{1}, std::int64_t{2}, std::int64_t{2}, std::int64_t{2}});
  b.initializer(int64_tensor("pads_c", {8}, {0, 0, 0, 0, 0, 0, 0, 0}));
  b.initializer(int64_tensor("pads_d", {8}, {0, 0, 0, 0, 0, 0, 0, 0}));
  b.node("Pad", {"p", "pads_c", ""}, {"c"});
  b.node("Pad", {"a", "pads_d", ""}, {"d"});
  b.node("Add", {"c", "d"}, {"y"});
  b.output("y");
  // The cut makes c an input, so p, which only feeds c, is dropped. a still reaches y through d
  // and has to stay.
  auto loader = loader_for(b, {.subgraph_names = SubgraphNames{{"c"}, {"y"}}});
  // Only the first stage runs, because the trimmed graph can be examined before any node is
  // converted.
  printed_by([&] { loader->generate_import_graph(); });
  EXPECT_FALSE(loader->import_nxgraph.has_node(""));
  EXPECT_TRUE(loader->import_nxgraph.has_node("a"));
  EXPECT_FALSE(loader->import_nxgraph.has_node("p"));
  // The cut input c takes the default shape, so that shape has to fit d in the Add. d is [1, 2, 2,
  // 2] since its pads are zero; the usual [1, 224, 224, 3] would not broadcast with it.
  const ImportResult result = import(
      b, {.default_shape = Ints{1, 2, 2, 2}, .subgraph_names = SubgraphNames{{"c"}, {"y"}}});
  EXPECT_TRUE(result.graph.has_node("a"));
}

TEST(ProtographDispatch, CutInputsTakeTheRequestedElementType) {
  // The two types differ only in the last case, where a float16 request makes a float32 input.
  const struct {
    DType requested;
    DType made;
  } cases[] = {{DType::int8, DType::int8},
               {DType::uint8, DType::uint8},
               {DType::float32, DType::float32},
               {DType::float16, DType::float32}};
  for (const auto& c : cases) {
    const auto loader = imported_nodes(two_branches(), {.input_format = "nchw",
                                                        .default_shape = Ints{1, 4},
                                                        .subgraph_names = SubgraphNames{{"r"}, {"s"}},
                                                        .model_input_type = c.requested});
    // Format, shape and element type of the cut node all come from the options, none from the Relu
    // whose result it replaces.
    const NodeAttributes& r = loader->nxgraph.node("r");
    EXPECT_EQ(r.op(), "external");
    EXPECT_EQ(r.datatype(), c.made);
    EXPECT_EQ(r.text("format"), "nchw");
    EXPECT_EQ(r.output_shape(), (Ints{1, 4}));
  }
}

TEST(ProtographDispatch, OperatorTypesMatchExactly) {
  OnnxBuilder b;
  b.input("x", {std::int64_t{2}});
  b.node("Relu", {"x"}, {"a"});
  b.node("relu", {"x"}, {"b"});
  b.output("a").output("b");
  auto loader = loader_for(b);
  Lines lines;
  // The error is caught outside the printing helper, so the exception passes through printed_by on
  // its way to error_of.
  const Error error = error_of([&] { lines = printed_by([&] { loader->run(); }); });
  // An output no handler can make fails the import instead of vanishing.
  EXPECT_EQ(error.kind(), ErrorKind::value);
  EXPECT_NE(std::string(error.what()).find("1 operator type has no converter here: relu (1 "
                                           "node, 'b')"),
            std::string::npos)
      << error.what();

  // The stages are called one by one here instead of through run, and they do not throw: the
  // unknown operator is reported in a line and its node left out, so the graph can be examined
  // afterwards.
  auto unknown = loader_for(b);
  const Lines printed = printed_by([&] {
    unknown->generate_import_graph();
    unknown->import_inputs();
    unknown->import_nodes();
  });
  EXPECT_TRUE(unknown->nxgraph.has_node("a"));
  EXPECT_FALSE(unknown->nxgraph.has_node("b"));
  EXPECT_TRUE(has_line(printed, "Unsupported Op Type: relu"));
  // The node's record is printed only when asked for.
  EXPECT_FALSE(has_line(printed, "op_type: \"relu\""));
  auto verbose = loader_for(b);
  // The loader above was built before this scope, so the flag takes effect while the stages run,
  // not at construction. The scope has to stay alive across the calls below.
  const ConversionScope scope(ConversionContext{.verbose = true});
  const Lines dumped = printed_by([&] {
    verbose->generate_import_graph();
    verbose->import_inputs();
    verbose->import_nodes();
  });
  EXPECT_TRUE(has_line(dumped, "op_type: \"relu\""));
}

// One run names every operator type an output needs that has no handler,
// with its count and first node, and prints no node; one that no output
// needs stops nothing.
TEST(ProtographDispatch, EveryUnsupportedOperatorIsNamedInOneLine) {
  // The chain to y is Frobnicate a, Relu b, Twiddle c, Frobnicate y. The other Twiddle hangs off x
  // and no output needs it, so the message counts one Twiddle, not two.
  OnnxBuilder b;
  b.input("x", {std::int64_t{2}});
  b.node("Frobnicate", {"x"}, {"a"});
  b.node("Relu", {"a"}, {"b"});
  b.node("Twiddle", {"b"}, {"c"});
  b.node("Frobnicate", {"c"}, {"y"});
  b.node("Twiddle", {"x"}, {"unused"});
  b.output("y");
  auto loader = loader_for(b);
  Lines lines;
  const Error error = error_of([&] { lines = printed_by([&] { loader->run(); }); });
  EXPECT_EQ(error.kind(), ErrorKind::value);
  // The subject is the first node that cannot be converted, which lets a caller point at it
  // without parsing the message.
  EXPECT_EQ(error.subject(), "a");
  EXPECT_NE(std::string(error.what())
                .find(": 2 operator types have no converter here: Frobnicate (2 nodes, the first "
                      "'a'), Twiddle (1 node, 'c'); --subgraph-outputs can end the model before "
                      "them (--list-operators lists what converts)"),
            std::string::npos)
      << error.what();
  EXPECT_TRUE(lines.empty());

  OnnxBuilder cut;
  cut.input("x", {std::int64_t{2}});
  cut.node("Relu", {"x"}, {"y"});
  cut.node("Twiddle", {"x"}, {"unused"});
  cut.output("y");
  EXPECT_NO_THROW(import(cut));
}

TEST(ProtographDispatch, AnOperandWithoutANodeNamesItsProducer) {
  OnnxBuilder b;
  b.input("x", {std::int64_t{2}});
  b.node("Hardmax", {"x"}, {"f"});
  b.node("Relu", {"f"}, {"y"});
  b.output("y");
  // The Relu cannot find its operand f, yet the error names f and its operator Hardmax, the cause,
  // rather than y, where the gap would first be felt.
  const Error error = error_of([&] { import(b); });
  EXPECT_EQ(error.kind(), ErrorKind::value);
  EXPECT_EQ(error.subject(), "f");
  EXPECT_NE(std::string(error.what()).find("1 operator type has no converter here: Hardmax (1 "
                                           "node, 'f')"),
            std::string::npos)
      << error.what();
}

TEST(ProtographBatch, TheFirstOpenExtentOfEachListTakesTheBatch) {
  OnnxBuilder b;
  // Named extents are open and are stored as -1, so x starts as [-1, -1, 8].
  b.input("x", {std::string("N"), std::string("T"), std::int64_t{8}});
  b.output("x");
  auto loader = loader_for(b, {.batch = 4});
  printed_by([&] {
    loader->generate_import_graph();
    loader->import_inputs();
  });
  // This node is put in by hand with three lists to fill. In output_shape the first -1 is the
  // second entry, so [2, -1] becomes [2, 4]. In end the first entry takes the 4 and the last stays
  // -1. begin has no -1 and keeps its zeros.
  loader->nxgraph.add_node("s", {{"op", Value(std::string("slice"))},
                                 {"output_shape", Ints{2, -1}},
                                 {"begin", Ints{0, 0, 0, 0}},
                                 {"end", Ints{-1, 10, 10, -1}}});
  loader->set_batch();
  EXPECT_EQ(loader->nxgraph.node("x").output_shape(), (Ints{4, -1, 8}));
  EXPECT_EQ(loader->nxgraph.node("s").output_shape(), (Ints{2, 4}));
  EXPECT_EQ(loader->nxgraph.node("s").ints("begin"), (Ints{0, 0, 0, 0}));
  EXPECT_EQ(loader->nxgraph.node("s").ints("end"), (Ints{4, 10, 10, -1}));
}

}  // namespace
}  // namespace bryndal::onnx_test
