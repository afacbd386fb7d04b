// Construction, dispatch and run: plug-ins, the two files, on-demand
// import with its guards, isolated nodes and the input list.

#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace loader_test {

// The chain of a small model: a graph input, a convolution (here a plug-in
// stand-in) and an activation.
TEST(IrLoaderRun, ChainGivesItsInputAndItsLastNode) {
  IrGraph g;
  // The open batch of -1 is recorded as 1: shape and output_shape both read 1, 224, 224, 3 after
  // the import.
  g.input("images", {-1, 224, 224, 3});
  g.add("conv", "Conv", {"images"});
  g.add("relu", "Relu", {"conv"});
  // Handlers are looked up under "import_" followed by the node's op. unary_handler keeps a
  // reference to the loader, so the handlers must not outlive it.
  auto loader = loader_for(g, {plugin([](IrgraphLoader& l, LambdaImporter& p) {
                             p.handlers["import_Conv"] = unary_handler(l, "conv");
                             p.handlers["import_Relu"] = unary_handler(l, "relu");
                           })});
  ImportResult result;
  const std::string out = import_quietly(*loader, &result);
  EXPECT_EQ(out, "Model imported successfully\n");
  EXPECT_EQ(result.inputs, (std::vector<std::string>{"images"}));
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"relu"}));
  const NodeAttributes& images = result.graph.node("images");
  EXPECT_EQ(images.op(), "external");
  EXPECT_EQ(images.ints("shape"), (Ints{1, 224, 224, 3}));
  EXPECT_EQ(images.output_shape(), (Ints{1, 224, 224, 3}));
  EXPECT_EQ(result.graph.node("relu").ref("x"), "conv");
}

TEST(IrLoaderRun, EmptyGraphImportsNothingAndSucceeds) {
  IrGraph g;
  auto loader = loader_for(g);
  ImportResult result;
  EXPECT_EQ(import_quietly(*loader, &result), "Model imported successfully\n");
  EXPECT_EQ(result.graph.node_count(), 0u);
  EXPECT_TRUE(result.inputs.empty());
  EXPECT_TRUE(result.outputs.empty());
  // The second call must throw even though the first had nothing to import.
  EXPECT_THROW(loader->run(), Error) << "a loader runs once";
}

// A consumer listed before its producers: they are imported on demand, enter
// the graph first, and are handled again by the loop without doubling
// anything; the input is listed once.
TEST(IrLoaderRun, ProducersAfterTheirConsumerAreImportedOnDemand) {
  IrGraph g;
  g.add("out", "Identity", {"mid"});
  // The operand "x:0" names output 0 of node x, so the lookup has to drop the suffix to find the
  // producer.
  g.add("mid", "Identity", {"x:0"});
  g.input("x", {-1, 4});
  ImportResult result;
  auto loader = loader_for(g);
  import_quietly(*loader, &result);
  // Both identities collapse: mid is looked through, and x, renamed onto
  // the output identity, is listed under its new name.
  EXPECT_EQ(result.inputs, (std::vector<std::string>{"out"}));
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"out"}));
  EXPECT_EQ(names_of(result.graph), (std::vector<std::string>{"mid", "out"}));
  EXPECT_EQ(result.graph.node("out").op(), "external");
  // The edge from the input to mid follows the rename: x became out, so mid now has as predecessor
  // the node that consumed it in the IR.
  EXPECT_EQ(result.graph.predecessors("mid"), (std::vector<std::string>{"out"}));
}

TEST(IrLoaderRun, PluginHandlersComeFirstAndTheEarlierPluginWins) {
  IrGraph g;
  g.input("x", {1, 2});
  g.add("y", "Custom", {"x"});
  // The handlers hold this vector by reference, so it is declared before the loader that runs
  // them.
  std::vector<std::string> calls;
  auto first = plugin([&calls](IrgraphLoader& l, LambdaImporter& p) {
    p.handlers["import_DataInput"] = [&calls, &l](const ir::NodeDef& node) {
      calls.push_back("first DataInput");
      // Records 7 where the graph says 1, 2. unary_handler copies its input's output_shape, so the
      // 7 checked on y at the end shows that y was built from this record and not from the IR
      // shape.
      l.nxgraph.add_node(
          node.name(), NodeAttributes{{"op", std::string("external")}, {"output_shape", Ints{7}}});
    };
    p.handlers["import_Custom"] = [&calls, &l](const ir::NodeDef& node) {
      calls.push_back("first Custom");
      unary_handler(l, "relu")(node);
    };
  });
  auto second = plugin([&calls](IrgraphLoader&, LambdaImporter& p) {
    // Adds no node, so if this handler were picked, y would be absent from the result as well as
    // the call list being wrong.
    p.handlers["import_Custom"] = [&calls](const ir::NodeDef&) {
      calls.push_back("second Custom");
    };
  });
  // An element without a factory is skipped without a word.
  struct NoFactory : IrPlugin {
    std::function<IrPluginFactorySignature> find_method(std::string_view) const override {
      return {};
    }
  };
  auto loader = loader_for(g, {std::make_shared<const NoFactory>(), first, second});
  // Three plug-ins are passed and two importers are kept, because the empty function returned by
  // NoFactory yields none.
  EXPECT_EQ(loader->user_ops.size(), 2u);
  ImportResult result;
  EXPECT_EQ(import_quietly(*loader, &result), "Model imported successfully\n")
      << "a plug-in handler is no unsupported operation";
  // The exact list also pins that x is handled once, although the handler of y looks it up again
  // through get_node_from_graph.
  EXPECT_EQ(calls, (std::vector<std::string>{"first DataInput", "first Custom"}));
  EXPECT_EQ(result.graph.node("y").output_shape(), (Ints{7}));
}

TEST(IrLoaderRun, ProcessGraphRewritesChainAndAnInMemoryGraphReadsNoFile) {
  IrGraph g;
  g.input("z", {1});
  std::vector<std::string> seen;
  auto rename = plugin([&seen](IrgraphLoader&, LambdaImporter& p) {
    p.rewrite = [&seen](const IrGraphPrefix& prefix) -> IrGraphPrefix {
      // std::get throws when the prefix holds a graph instead of a string, so this rewrite has to
      // stand before the one that supplies the graph.
      seen.push_back(std::get<std::string>(prefix));
      return std::string("/no/such/model");
    };
  });
  auto supply = plugin([&seen, graph = g.share()](IrgraphLoader&, LambdaImporter& p) {
    p.rewrite = [&seen, graph](const IrGraphPrefix& prefix) -> IrGraphPrefix {
      seen.push_back(std::get<std::string>(prefix));
      // Once a rewrite returns a graph, no path is left to read: the loader has its one node and
      // no weights, although /no/such/model does not exist.
      return graph;
    };
  });
  // The rewrites run inside the constructor, which is why seen is checked without a call to run().
  TestLoader loader(std::string("/first/prefix"), Ints{1, 8, 8, 3}, {rename, supply});
  EXPECT_EQ(seen, (std::vector<std::string>{"/first/prefix", "/no/such/model"}));
  EXPECT_EQ(loader.graph->node_size(), 1);
  EXPECT_TRUE(loader.weights.empty());
  EXPECT_EQ(loader.default_shape, (Ints{1, 8, 8, 3}));
  // Without the second rewrite, the first one's prefix names no file.
  expect_error([&] { TestLoader(std::string("/first/prefix"), std::nullopt, {rename}); },
               ErrorKind::io, "IR graph file /no/such/model.pb: no such file");
}

TEST(IrLoaderFiles, MissingOrDamagedFilesAreOneClearError) {
  ScratchDir dir;
  const std::string graph_bytes = file_text(data_path("tiny_ir.pb"));
  const std::string weight_bytes = file_text(data_path("tiny_ir.npy"));

  dir.write("full.pb", graph_bytes);
  dir.write("full.npy", weight_bytes);
  // The argument is a prefix: the loader adds .pb for the graph and .npy for the weights.
  TestLoader full(dir / "full");
  EXPECT_EQ(full.graph->node_size(), 11);
  EXPECT_EQ(full.weights.size(), 4u);

  dir.write("no_weights.pb", graph_bytes);
  // Missing weights are no error at construction and leave the map empty, whereas a missing graph
  // file, tried next, is an io error.
  EXPECT_TRUE(TestLoader(dir / "no_weights").weights.empty());

  expect_error([&] { TestLoader(dir / "nothing"); }, ErrorKind::io,
               "IR graph file " + (dir / "nothing.pb") + ": no such file");
  // Dropping the last 7 bytes leaves a file that opens but does not parse, so the kind changes
  // from io to value.
  dir.write("cut_graph.pb", graph_bytes.substr(0, graph_bytes.size() - 7));
  expect_error([&] { TestLoader(dir / "cut_graph"); }, ErrorKind::value,
               "IR graph file " + (dir / "cut_graph.pb") + ": not a GraphDef");
  dir.write("cut_weights.pb", graph_bytes);
  // The graph beside it is whole, so the error can come from the weights alone.
  dir.write("cut_weights.npy", weight_bytes.substr(0, 1500));
  expect_error([&] { TestLoader(dir / "cut_weights"); }, ErrorKind::value,
               "weights file " + (dir / "cut_weights.npy") + ": the stream ends early");
}

TEST(IrLoaderFiles, TextFormatGraphIsReadToo) {
  ScratchDir dir;
  // The name still ends in .pb, so the format has to be recognised from the content and not from
  // the extension.
  dir.write(
      "text.pb",
      "node { name: \"a\" op: \"DataInput\" }\nnode { name: \"b\" op: \"Relu\" input: \"a\" }\n");
  TestLoader loader(dir / "text");
  // A fatal check, because node(1) below is out of range if fewer than two nodes were read.
  ASSERT_EQ(loader.graph->node_size(), 2);
  EXPECT_EQ(loader.graph->node(1).input(0), "a");
}

TEST(IrLoaderRun, IsolatedNodesGoAndTheInputListNamesOnlyWhatStays) {
  IrGraph g;
  g.input("unused", {1, 3});
  g.input("x", {1, 3});
  // A constant that nothing reads is dropped just like the unused graph input.
  g.floats("lonely", {1}, {2.0f});
  g.add("y", "Identity", {"x"});
  ImportResult result;
  auto loader = loader_for(g);
  import_quietly(*loader, &result);
  EXPECT_EQ(result.inputs, (std::vector<std::string>{"y"}))
      << "x was renamed onto its identity output";
  // After x and y collapse, y is the sole node left and has no neighbour, but it must not be
  // dropped as isolated.
  EXPECT_EQ(names_of(result.graph), (std::vector<std::string>{"y"}));
}

TEST(IrLoaderGuards, ReferenceCyclesAndDeepChainsFailWithTheNodeNamed) {
  IrGraph cycle;
  cycle.add("a", "Identity", {"b"});
  // The operand "a/read" must resolve to node a, otherwise the cycle would not close.
  cycle.add("b", "Identity", {"a/read"});
  auto looping = loader_for(cycle);
  // The prefix stops at the quote and leaves open which node is named; the check after it pins the
  // path, which starts at b although a is listed first.
  const Error error =
      expect_error([&] { import_quietly(*looping); }, ErrorKind::value, "IR node '");
  EXPECT_NE(std::string(error.what()).find("is part of a reference cycle: b -> a -> b"),
            std::string::npos)
      << error.what();

  IrGraph self;
  // The cycle guard has to act for an operation without a built-in handler too, since its input is
  // still resolved.
  self.add("s", "Unknown_op", {"s"});
  auto selfish = loader_for(self);
  expect_error([&] { import_quietly(*selfish); }, ErrorKind::value,
               "IR node 's' is part of a reference cycle: s -> s");

  // Each consumer listed before its producer: the import nests once per node.
  auto chain = [](int length) {
    IrGraph g;
    // With length 2 this lists n0 reading n1, n1 reading n2, then the input n2, so importing n0
    // first pulls in the whole chain.
    for (int i = 0; i < length; ++i)
      g.add("n" + std::to_string(i), "Identity", {"n" + std::to_string(i + 1)});
    g.input("n" + std::to_string(length), {1});
    return g;
  };
  // share() copies the graph, so the temporary may go at the end of this statement. 200 nested
  // imports stay below the limit of 512.
  auto fine = loader_for(chain(200));
  ImportResult result;
  import_quietly(*fine, &result);
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"n0"}));
  // Ten past the limit, so the chain fails with an error instead of nesting further.
  auto deep = loader_for(chain(kMaxOnDemandDepth + 10));
  const Error too_deep =
      expect_error([&] { import_quietly(*deep); }, ErrorKind::value, "IR node 'n");
  // The 512 is written out here while the chain length follows kMaxOnDemandDepth, so a new limit
  // needs this text changed too.
  EXPECT_NE(std::string(too_deep.what()).find("more than 512 producers in a row"),
            std::string::npos);
}

}  // namespace loader_test
}  // namespace bryndal::ir_test
