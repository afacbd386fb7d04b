// Output discovery and the unsupported-operation fallback.

#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace outputs_test {

// Handlers are found by "import_" followed by the operation, and an operation such as Mystery gets
// none here, which the unsupported-operation test depends on.
std::unique_ptr<TestLoader> relu_loader(const IrGraph& g) {
  return loader_for(g, {plugin([](IrgraphLoader& l, LambdaImporter& p) {
                      p.handlers["import_Relu"] = unary_handler(l, "relu");
                    })});
}

// Three forms of reference count as a read here: "x:0" and "x/read" both read x, and the control
// reference "^deep1" reads deep1. That leaves deep2 as the one imported node that nothing reads.
TEST(IrOutputs, LeavesInFileOrderWhateverTheirDepth) {
  IrGraph g;
  g.input("x", {1, 2});
  g.add("deep1", "Relu", {"x:0"});
  g.add("deep2", "Relu", {"^deep1"});
  g.add("shallow", "Relu", {"x/read"});
  g.add("nop", "NoOp", {"shallow"});
  auto loader = relu_loader(g);
  ImportResult result;
  import_quietly(*loader, &result);
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"deep2"}))
      << "shallow is read by the no-op, and the no-op never enters the graph";
}

// An identity at an output collapses onto its source, whose other readers
// follow the rename; names with "/" become names with "_" in the list and in
// the graph alike.
TEST(IrOutputs, IdentityOutputsCollapseAndSlashNamesAgreeWithTheGraph) {
  IrGraph g;
  g.input("x", {1, 2});
  g.add("net/act", "Relu", {"x"});
  g.add("net/side", "Relu", {"net/act"});
  g.add("net/out", "Identity", {"net/act"});
  auto loader = relu_loader(g);
  ImportResult result;
  import_quietly(*loader, &result);
  // net_out stands where the identity stood in the file, after net/side. Had it kept the place of
  // its source net/act, it would come first.
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"net_side", "net_out"}));
  for (const auto& name : result.outputs) EXPECT_TRUE(result.graph.has_node(name)) << name;
  EXPECT_FALSE(result.graph.has_node("net/act"));
  const NodeAttributes& out = result.graph.node("net_out");
  EXPECT_EQ(out.op(), "relu") << "the source took the output's name";
  EXPECT_EQ(result.graph.node("net_side").ref("x"), "net_out") << "its reader follows";
  EXPECT_EQ(result.graph.predecessors("net_side"), (std::vector<std::string>{"net_out"}));
}

// Nothing reads other_leaf or tail, so the usual search for leaves would list both. Their absence
// from the result shows that the fixed pair replaces that search instead of adding to it.
TEST(IrOutputs, TheDetectionNodeSelectsTheFixedPair) {
  IrGraph g;
  g.input("x", {1, 4});
  g.add("boxes", "Relu", {"x"});
  g.add("other_leaf", "Relu", {"x"});
  g.add("TFLite_Detection_PostProcess", "Detect", {"boxes"});
  // This node has to stay last, with boxes as its second input, since the first output is taken
  // from there.
  g.add("tail", "Relu", {"x", "boxes:0"});
  auto loader = loader_for(g, {plugin([](IrgraphLoader& l, LambdaImporter& p) {
                             p.handlers["import_Relu"] = unary_handler(l, "relu");
                             p.handlers["import_Detect"] = [&l](const ir::NodeDef&) {
                               l.nxgraph.add_node("ssd_post_process_corner_concat",
                                                  NodeAttributes{{"op", std::string("concat")}});
                               l.nxgraph.add_edge("boxes", "ssd_post_process_corner_concat");
                             };
                           })});
  ImportResult result;
  import_quietly(*loader, &result);
  // The last IR node's second input, resolved: "boxes:0" names boxes.
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"boxes", "ssd_post_process_corner_concat"}));
}

// Every unsupported node is logged, warned about and passed through to the
// end of the import, so the user sees all of them; then the import is
// refused, since the model would compute something else.
TEST(IrUnsupported, UnknownOperationsAreLoggedWarnedPassedThroughAndRefused) {
  IrGraph g;
  g.input("a", {1, 3});
  g.input("b", {1, 3});
  ir::NodeDef& odd = g.add("odd", "LeakyRelu", {"a:1", "b"});
  (*odd.mutable_attr())["alpha"].set_f(0.5f);
  (*odd.mutable_attr())["_output_shapes"].mutable_list()->add_shape()->add_dim()->set_size(9);
  g.add("source", "Mystery");
  g.add("after", "Relu", {"odd"});
  PrivateTemporaryDirectory tmp;
  auto loader = relu_loader(g);
  StdoutCapture capture;
  // The error is caught and held while the loader stays alive, because the checks below read its
  // log path, its list of nodes and its partly built graph.
  const Error error = testkit::error_of([&] { loader->run(); });
  const std::string out = capture.take();
  ASSERT_EQ(tmp.files().size(), 1u) << "one log for the import";
  const std::string log_path = tmp.files().front();
  EXPECT_EQ(loader->log_path, log_path);
  EXPECT_EQ(error.kind(), ErrorKind::unsupported);
  EXPECT_EQ(std::string(error.what()),
            "2 IR nodes have an operation without a handler and were not converted, the first "
            "IR node 'odd' (operation 'LeakyRelu'); each is described in the log " +
                log_path);
  // The line with the log path is printed once, ahead of the first warning, although two nodes are
  // logged. Comparing the whole text also catches extra output.
  EXPECT_EQ(
      out,
      "Unsupported IR nodes are logged in " + log_path +
          "\n"
          "WARNING: IR node 'odd': operation 'LeakyRelu' is not supported; it is passed through "
          "as a reshape of its first input\n"
          "WARNING: IR node 'source': operation 'Mystery' is not supported; it is passed through "
          "as a reshape of its first input\n")
      << "no success line";
  EXPECT_EQ(loader->unsupported_nodes, (std::vector<std::string>{"odd", "source"}));
  // What the import built up to the refusal.
  const ModelGraph& graph = loader->nxgraph;
  const NodeAttributes& pass = graph.node("odd");
  EXPECT_EQ(pass.keys(), (std::vector<std::string>{"op", "input", "shape", "output_shape"}));
  EXPECT_EQ(pass.op(), "reshape");
  EXPECT_EQ(pass.ref("input"), "a");
  // This is the shape of a, reached through "a:1", and not the recorded [9].
  EXPECT_EQ(pass.ints("shape"), (Ints{1, 3}));
  EXPECT_EQ(graph.predecessors("odd"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(graph.predecessors("b").empty()) << "inputs after the first are not connected";
  // With no input to take a shape from, the fallback uses [1].
  EXPECT_EQ(graph.node("source").ints("shape"), (Ints{1}));
  EXPECT_EQ(graph.node("after").ref("x"), "odd") << "the nodes after it were imported";

  // The seven records of each node, in order and at their levels.
  const std::string log = file_text(log_path);
  // The attributes come out sorted by name, "_output_shapes" before "alpha", though alpha was set
  // first. For the second node two records are enough to show that it is logged after the first,
  // with an empty input list.
  const std::vector<std::string> records = {
      "[info] Unsupported operation: LeakyRelu",
      "[info] Generating log for unsupported node: odd. Log is located at " + log_path,
      "[warning] Attempting to add unsupported node to graph",
      "[info] Node name: odd",
      "[info] Operation type: LeakyRelu",
      "[info] Input(s): ['a:1', 'b']",
      "[info] Attributes: \n_output_shapes: list { shape { dim { size: 9 } } }\nalpha: f: 0.5\n",
      "[info] Unsupported operation: Mystery",
      "[info] Input(s): []",
  };
  // Each search starts where the previous match ended, so records in the wrong order fail even if
  // all are present. A missing record leaves the position alone, so the ones after it are still
  // checked.
  std::size_t at = 0;
  for (const auto& record : records) {
    const std::size_t found = log.find(record, at);
    EXPECT_NE(found, std::string::npos) << record << "\nin:\n" << log;
    if (found != std::string::npos) at = found + record.size();
  }
  // The mask keeps the nine permission bits and drops special ones such as set-uid. What remains
  // must be 0600: read and write for the owner, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(log_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The log file is made by the first record: an import with nothing to log
// leaves none. A node that an on-demand import passed through and a plug-in
// handler then took over is converted after all.
TEST(IrUnsupported, TheLogIsMadeByItsFirstRecordOnly) {
  IrGraph plain;
  plain.input("x", {1, 3});
  plain.add("r", "Relu", {"x"});
  {
    PrivateTemporaryDirectory tmp;
    auto loader = relu_loader(plain);
    EXPECT_EQ(import_quietly(*loader), "Model imported successfully\n");
    EXPECT_TRUE(tmp.files().empty());
    EXPECT_TRUE(loader->log_path.empty());
  }

  // The node named first comes before the one it reads, so importing it pulls in special ahead of
  // its turn. At that point special is passed through and logged; the plug-in handler later
  // replaces the reshape.
  IrGraph late;
  late.input("x", {1, 3});
  late.add("first", "Relu", {"special"});
  late.add("special", "PluginOnly", {"x"});
  PrivateTemporaryDirectory tmp;
  // No handler for Relu is given here, yet no node ends up unsupported, so first is converted by
  // the loader's own Relu support.
  auto loader = loader_for(late, {plugin([](IrgraphLoader& l, LambdaImporter& p) {
                             p.handlers["import_PluginOnly"] = unary_handler(l, "relu");
                           })});
  ImportResult result;
  const std::string out = import_quietly(*loader, &result);
  EXPECT_TRUE(out.ends_with("Model imported successfully\n")) << out;
  EXPECT_TRUE(loader->unsupported_nodes.empty());
  EXPECT_EQ(result.graph.node("special").op(), "relu");
  ASSERT_EQ(tmp.files().size(), 1u) << "the on-demand import logged it";
  EXPECT_NE(out.find("Unsupported IR nodes are logged in " + tmp.files().front()),
            std::string::npos);
}

// Unlike the unknown operations above, a variable is not passed through as a reshape: the graph
// stays empty and the error has the kind value, not unsupported.
TEST(IrUnsupported, AGraphVariableEndsTheImportWithAnError) {
  IrGraph g;
  g.add("v", "VariableV2");
  PrivateTemporaryDirectory tmp;
  auto loader = loader_for(g);
  StdoutCapture capture;
  expect_error([&] { loader->run(); }, ErrorKind::value,
               "Found Variable in graph, graph may not be trained. Try exporting a trained frozen "
               "graph or convert variables to constants (IR node 'v')");
  ASSERT_EQ(tmp.files().size(), 1u);
  EXPECT_EQ(
      capture.take(),
      "Unsupported IR nodes are logged in " + tmp.files().front() +
          "\n"
          "Found Variable in graph, graph may not be trained. Try exporting a trained frozen "
          "graph or convert variables to constants\n");
  EXPECT_EQ(loader->nxgraph.node_count(), 0u);
  // The node's records are written before the error ends the import, so the log still describes
  // it.
  EXPECT_NE(file_text(loader->log_path).find("Operation type: VariableV2"), std::string::npos);
}

}  // namespace outputs_test
}  // namespace bryndal::ir_test
