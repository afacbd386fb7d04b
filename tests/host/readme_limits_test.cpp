// The README's lists of the operators no handler covers, and of those whose
// handler makes a node no layer writer serves, are kept in step with the
// importers' dispatch tables and the writers. Each list stands between the
// markers <!-- operators:KEY --> and <!-- end -->, as `NAME` entries sorted
// by name; an entry `PREFIX*` stands for every name with that prefix. On a
// mismatch the test prints the list the README should hold. The other lines
// of its limits that come from a table are checked against what the
// converter does: the lines it prints for formats it does not read, the
// constant element types the file cannot hold, the IR operations it takes as
// reductions only, the ONNX version whose operator set it lists and the
// batch of an ONNX input open only in its batch (the refusals it quotes are
// checked in readme_refusals_test.cpp).

#include <onnx/common/version.h>
#include <onnx/defs/schema.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bryndal/flatgraph_loader.h"
#include "bryndal/irgraph_loader.h"
#include "bryndal/layer_types.h"
#include "bryndal/operation_names.h"
#include "bryndal/protograph_loader.h"
#include "host/host_run.h"
#include "host/readme_text.h"
#include "ir/ir_graph.pb.h"
#include "kit/emitter_fixture.h"
#include "kit/loader_fixtures.h"
#include "kit/onnx_fixtures.h"
#include "kit/tflite_builder.h"
#include "schema/tflite_generated.h"

namespace bryndal::host_test {
namespace {

using NameSet = std::set<std::string>;
using onnx_test::OnnxBuilder;
using testkit::TfliteBuilder;

// The `names` between the markers of one list, in the order written; no
// list is a test failure.
std::vector<std::string> readme_list(const std::string& key) {
  const std::string text = readme_block("operators", key);
  std::vector<std::string> names;
  for (std::size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at)) {
    const std::size_t close = text.find('`', at + 1);
    if (close == std::string::npos) break;
    names.push_back(text.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  return names;
}

// The operation names a table has a handler for ("import_Conv" -> "Conv").
template <class Table>
NameSet handled(const Table& table) {
  NameSet names;
  for (const std::string& method : table.names()) names.insert(method.substr(table.prefix().size()));
  return names;
}

// What the README should list: `uncovered`, with every run of names that
// share a prefix of `groups` written as that prefix and a star.
std::vector<std::string> expected_entries(const NameSet& uncovered, const NameSet& universe,
                                          const std::vector<std::string>& groups) {
  std::vector<std::string> entries;
  NameSet grouped;
  for (const std::string& prefix : groups) {
    bool whole = true;
    for (const std::string& name : universe)
      if (name.starts_with(prefix) && !uncovered.count(name)) whole = false;
    if (!whole) continue;
    entries.push_back(prefix + "*");
    for (const std::string& name : uncovered)
      if (name.starts_with(prefix)) grouped.insert(name);
  }
  for (const std::string& name : uncovered)
    if (!grouped.count(name)) entries.push_back(name);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string as_markdown(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += (text.empty() ? "`" : ", `") + entry + "`";
  return text;
}

// Checks one README list against the names no handler covers.
void expect_list(const std::string& key, const NameSet& uncovered, const NameSet& universe,
                 const std::vector<std::string>& groups = {}) {
  SCOPED_TRACE(key);
  const std::vector<std::string> listed = readme_list(key);
  NameSet claimed;
  for (const std::string& entry : listed) {
    if (!entry.ends_with("*")) {
      EXPECT_TRUE(uncovered.count(entry)) << entry << " is listed but should not be";
      claimed.insert(entry);
      continue;
    }
    const std::string prefix = entry.substr(0, entry.size() - 1);
    bool any = false;
    for (const std::string& name : universe) {
      if (!name.starts_with(prefix)) continue;
      any = true;
      EXPECT_TRUE(uncovered.count(name)) << entry << " covers " << name << ", which should not be listed";
      claimed.insert(name);
    }
    EXPECT_TRUE(any) << entry << " matches no operator";
  }
  for (const std::string& name : uncovered)
    EXPECT_TRUE(claimed.count(name)) << name << " should be listed but is not";
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << "the list is not sorted";
  const std::vector<std::string> expected = expected_entries(uncovered, universe, groups);
  EXPECT_EQ(listed, expected) << "README.md should list, between its markers:\n"
                              << as_markdown(expected);
}

TEST(ReadmeLimits, TfliteListsTheBuiltinOperatorsReportedUnsupported) {
  // A built-in operator is reported unsupported when its entry is one of the
  // reporters, CUSTOM's included, or when it has no entry (the fallback).
  NameSet reporters = {"CUSTOM"};
#define BRYNDAL_NAME_OF(NAME) reporters.insert(#NAME);
  BRYNDAL_TFLITE_REPORTED_OPERATORS(BRYNDAL_NAME_OF)
#undef BRYNDAL_NAME_OF
  const NameSet table = handled(FlatgraphLoader::handlers());
  NameSet universe, uncovered;
  for (const tflite::BuiltinOperator op : tflite::EnumValuesBuiltinOperator()) {
    if (op == tflite::BuiltinOperator::PLACEHOLDER_FOR_GREATER_OP_CODES) continue;
    const std::string name = tflite::EnumNameBuiltinOperator(op);
    universe.insert(name);
    if (!table.count(name) || reporters.count(name)) uncovered.insert(name);
  }
  EXPECT_TRUE(uncovered.count("CUSTOM"));
  EXPECT_FALSE(uncovered.count("CONV_2D"));
  expect_list("tflite", uncovered, universe, {"STABLEHLO_"});
}

TEST(ReadmeLimits, OnnxListsTheStandardOperatorTypesOutsideTheDispatchTable) {
  const NameSet table = handled(ProtographLoader::handlers());
  NameSet universe, uncovered;
  for (const onnx::OpSchema& schema : onnx::OpSchemaRegistry::get_all_schemas()) {
    if (!schema.domain().empty() && schema.domain() != "ai.onnx") continue;
    universe.insert(schema.Name());
    if (!table.count(schema.Name())) uncovered.insert(schema.Name());
  }
  EXPECT_TRUE(uncovered.count("NonMaxSuppression"));
  EXPECT_FALSE(uncovered.count("Conv"));
  expect_list("onnx", uncovered, universe);
}

TEST(ReadmeLimits, IrListsTheOperationsOfTheHandlerTable) {
  // IR graphs have no closed set of operations: the README lists those with
  // a handler, and every other one is refused or passed through.
  const NameSet table = handled(IrgraphLoader::handlers());
  EXPECT_TRUE(table.count("Conv"));
  expect_list("ir", table, table);
}

// The operations without a layer writer that an import left in `graph`.
NameSet unwritten_operations(const ModelGraph& graph) {
  NameSet found;
  for (const auto& [name, record] : graph.nodes()) {
    if (!record->has("op")) continue;
    const std::string op = record->op();
    for (const std::string_view without : kOperationsWithoutWriter)
      if (op == without) found.insert(op);
  }
  return found;
}

// What the handlers of one importer make: each handled operator is imported
// alone, reading a graph input of [1, 4] (every input slot the same one);
// an operator whose import keeps a node of an operation without a layer
// writer is refused where a layer or output needs its result, and belongs
// in the README's list of such operators. Operators that need other
// operands fail this import and are not judged here.
struct Unwritten {
  NameSet operators;   // the operators whose handler makes such a node
  NameSet operations;  // the operations those nodes have
};

Unwritten probe_handlers(const NameSet& operators,
                         const std::function<ImportResult(const std::string&)>& import_alone) {
  Unwritten unwritten;
  for (const std::string& op : operators) {
    NameSet made;
    try {
      made = unwritten_operations(import_alone(op).graph);
    } catch (const Error&) {
      continue;
    }
    if (made.empty()) continue;
    unwritten.operators.insert(op);
    unwritten.operations.insert(made.begin(), made.end());
  }
  return unwritten;
}

Unwritten tflite_unwritten() {
  std::map<std::string, tflite::BuiltinOperator> codes;
  for (const tflite::BuiltinOperator op : tflite::EnumValuesBuiltinOperator())
    codes.emplace(tflite::EnumNameBuiltinOperator(op), op);
  return probe_handlers(handled(FlatgraphLoader::handlers()), [&](const std::string& op) {
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4});
    const int y = b.add_tensor("y", {1, 4});
    b.add_operator(codes.at(op), {x}, {y});
    b.mark_output(y);
    const auto loader = loader_test::loader_for(b);
    ImportResult result;
    loader_test::printed_by([&] { result = loader->run(); });
    return result;
  });
}

// ONNX operators are imported alone and once more reading two constants
// of one value, -1 and 1, as well, and two more graph inputs: a Clip alone
// is open on both sides, which is its input itself, one with constant bounds
// a clamp of layers, while one with bounds computed at run time keeps its
// clip node. A Cast to the type of its input is the input itself too: the
// last import asks for int64 values, by a `to` and by a second operand of
// that type.
Unwritten onnx_unwritten() {
  Unwritten found;
  enum class Probe { alone, bounded, computed_bounds, typed };
  for (const Probe probe :
       {Probe::alone, Probe::bounded, Probe::computed_bounds, Probe::typed}) {
    const Unwritten probed =
        probe_handlers(handled(ProtographLoader::handlers()), [&](const std::string& op) {
          OnnxBuilder b;
          b.input("x", {1, 4});
          onnx_test::Names inputs{"x"};
          if (probe == Probe::bounded) {
            b.initializer(onnx_test::float_tensor("lo", {}, {-1.0f}));
            b.initializer(onnx_test::float_tensor("hi", {}, {1.0f}));
            inputs = {"x", "lo", "hi"};
          } else if (probe == Probe::computed_bounds) {
            b.input("lo", {1}).input("hi", {1});
            inputs = {"x", "lo", "hi"};
          } else if (probe == Probe::typed) {
            b.initializer(onnx_test::int64_tensor("like", {}, {1}));
            inputs = {"x", "like"};
          }
          onnx::NodeProto& node = b.node(op, inputs, {"y"});
          if (probe == Probe::typed)
            onnx_test::set_attribute(node, "to", std::int64_t{onnx_test::P::INT64});
          b.output("y");
          return onnx_test::import(b);
        });
    found.operators.insert(probed.operators.begin(), probed.operators.end());
    found.operations.insert(probed.operations.begin(), probed.operations.end());
  }
  return found;
}

Unwritten ir_unwritten() {
  return probe_handlers(handled(IrgraphLoader::handlers()), [](const std::string& op) {
    auto graph = std::make_shared<ir::GraphDef>();
    for (const auto& [name, kind] : {std::pair{"x", "DataInput"}, std::pair{"y", op.c_str()}}) {
      ir::NodeDef& node = *graph->add_node();
      node.set_name(name);
      node.set_op(kind);
      if (std::string(name) == "y") node.add_input("x");
      auto* shape = (*node.mutable_attr())["_output_shapes"].mutable_list()->add_shape();
      for (const std::int64_t size : {1, 4}) shape->add_dim()->set_size(size);
    }
    IrgraphLoader loader{std::shared_ptr<const ir::GraphDef>(graph)};
    test::StdoutCapture quiet;
    return loader.run();
  });
}

// Operators with a handler whose node no layer writer serves: the handler
// takes them, the export refuses them where their result is needed. The
// README lists them beside the operators without a handler.
TEST(ReadmeLimits, OperatorsWhoseHandlerMakesANodeWithoutAWriterAreListed) {
  const Unwritten tflite = tflite_unwritten();
  const Unwritten onnx = onnx_unwritten();
  const Unwritten ir = ir_unwritten();
  EXPECT_TRUE(tflite.operators.count("FLOOR"));
  EXPECT_TRUE(onnx.operators.count("Cast"));
  EXPECT_FALSE(tflite.operators.count("RELU"));
  expect_list("tflite-unwritten", tflite.operators, handled(FlatgraphLoader::handlers()));
  expect_list("onnx-unwritten", onnx.operators, handled(ProtographLoader::handlers()));
  EXPECT_EQ(ir.operators, NameSet{}) << "IR operations with a handler but no layer writer belong "
                                        "in a README list of their own";
  // Every operation without a writer is made by one of those handlers, or
  // is one that never reaches the export from a model alone: IR identities
  // are resolved to their input while importing, a space-to-batch marks a
  // dilated convolution that its pattern folds, and no importer makes an
  // element-wise max or min (the IR handlers make reductions, the passes
  // fold a max or min they meet into another layer).
  NameSet accounted = {ops::kIdn, ops::kSpaceToBatch, ops::kMax, ops::kMin};
  for (const Unwritten* found : {&tflite, &onnx, &ir})
    accounted.insert(found->operations.begin(), found->operations.end());
  for (const std::string_view op : kOperationsWithoutWriter)
    EXPECT_TRUE(accounted.count(std::string(op)))
        << op << " has no layer writer, and no handler the test imports makes it: find the "
                 "operators that do and list them";
}


// The ONNX list is the operator set of the ONNX library the build uses.
TEST(ReadmeLimits, OnnxListNamesTheOnnxVersionOfTheBuild) {
  const std::string release = onnx::LAST_RELEASE_VERSION;
  const std::string version = release.substr(0, release.rfind('.'));
  const int opset = onnx::OpSchemaRegistry::DomainToVersionRange::Instance().Map().at("").second;
  const std::string text = readme_as_one_line();
  const std::string named = "the standard operator set of ONNX " + version + " (opset " +
                            std::to_string(opset) + "), the version this build uses";
  EXPECT_NE(text.find(named), std::string::npos) << "the ONNX list should say: " << named;
}

// Each quoted line is what the host prints after its name, with DIR or FILE
// standing for the path given.
TEST_F(ReadmeLines, FormatsNotReadGetTheLinesTheReadmeQuotes) {
  fs::create_directories(path("net"));
  std::ofstream(path("net") / "graph.nnef") << "version 1.0;\n";
  std::ofstream(path("model.vyn")) << "VYN";
  std::vector<std::string> printed;
  for (const auto& [given, placeholder] :
       {std::pair{path("net").string(), std::string("DIR")},
        std::pair{path("model.vyn").string(), std::string("FILE")}}) {
    const HostRun result = run(quoted(given) + " -o " + quoted(path("out.vynx").string()));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_FALSE(fs::exists(path("out.vynx")));
    std::string line = result.err.substr(0, result.err.find('\n'));
    const std::string prefix = "bryndal-convert: ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    line = line.substr(prefix.size());
    const std::size_t at = line.find(given);
    ASSERT_NE(at, std::string::npos) << line;
    printed.push_back(line.replace(at, given.size(), placeholder));
  }
  EXPECT_EQ(quoted_texts(readme_block("lines", "formats")), printed);
}

// A PyTorch, MXNet or Caffe model whose framework is missing names the
// module to install, the one the README lists for it; where the framework
// is there, the line names MMdnn, whose conversion it needs. The framework
// is asked of the python3 on PATH: one here has none, or answers every
// module with the version PyTorch's converter takes.
TEST_F(ReadmeLines, FrameworkModelsNameTheModuleTheReadmeLists) {
  std::ofstream(path("m.pth")) << "weights";
  std::ofstream(path("m-symbol.json")) << "{}";
  std::ofstream(path("m-0000.params")) << "params";
  std::ofstream(path("c.prototxt")) << "layer {}";
  std::ofstream(path("c.caffemodel")) << "weights";
  const std::vector<std::string> models = {"m.pth", "m", "c"};
  const std::vector<std::string> listed = quoted_names(readme_block("lines", "framework-modules"));
  ASSERT_EQ(listed.size(), models.size());
  for (const auto& [folder, answer] : {std::pair{"missing", "exit 3"},
                                       std::pair{"found", "echo 0.4.0"}}) {
    fs::create_directory(path(folder));
    const fs::path python = path(folder) / "python3";
    std::ofstream(python) << "#!/bin/sh\n" << answer << "\n";
    fs::permissions(python, fs::perms::owner_all);
    for (std::size_t i = 0; i < models.size(); ++i) {
      SCOPED_TRACE(std::string(folder) + " " + models[i]);
      const HostRun result =
          run_command("cd " + quoted(dir_.string()) + " && PATH=" + quoted(path(folder).string()) +
                      ":/usr/bin:/bin " + BRYNDAL_HOST + " " + models[i] +
                      " -o out.vynx >stdout.txt 2>stderr.txt");
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(lines(result.err), 1u) << result.err;
      if (std::string(folder) == "missing")
        EXPECT_NE(result.err.find(": " + listed[i] + " module not found, please install"),
                  std::string::npos)
            << result.err;
      else
        EXPECT_NE(result.err.find("MMdnn"), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(path("out.vynx")));
    }
  }
}

// performance.md's target for the check's memory is the one
// scripts/bench-verify-memory holds the runs to.
TEST(ReadmeLimits, TheCheckMemoryTargetIsTheBenchScripts) {
  const std::string page = as_one_line(read_text(fs::path(BRYNDAL_DOCS) / "performance.md"));
  const std::string script =
      read_text(fs::path(BRYNDAL_README).parent_path() / "scripts" / "bench-verify-memory");
  const std::string bullet = "- `scripts/bench --verify-memory`: the peak memory of `--verify` at "
                             "200 inputs within ";
  const std::size_t at = page.find(bullet);
  ASSERT_NE(at, std::string::npos) << "performance.md states no target for the check's memory";
  const std::size_t figure = at + bullet.size();
  const std::string target = page.substr(figure, page.find('x', figure) - figure);
  EXPECT_NE(script.find("(p / f > " + target + ")"), std::string::npos)
      << "the script holds the runs to another figure than " << target;
  EXPECT_NE(script.find("within " + target + "x"), std::string::npos);
}

// The constant types listed are those the export refuses: every element
// type whose constant cannot be written, and int64, whose values are written
// as int32 when they all fit and refused otherwise.
TEST(ReadmeLimits, ConstantTypesListedAreThoseTheFileCannotHold) {
  const auto refused = [](const Tensor& value) {
    test::FakeDriver driver;
    driver.add_input("x", {1});
    driver.add_constant("c", value);
    driver.orig_outputs = {"c"};
    BryndalExporter exporter(driver, "net", test::no_map());
    try {
      test::StdoutCapture quiet;
      exporter.run();
      return false;
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find("'c'"), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << error.what();
      return true;
    }
  };
  std::set<std::string> expected;
  for (const DType type : kAllDTypes) {
    std::optional<Tensor> value;
    try {
      value = Tensor::zeros(type, {2});
    } catch (const Error&) {
      continue;
    }
    if (refused(*value)) expected.insert(std::string(dtype_name(type)));
  }
  EXPECT_FALSE(expected.count("int64")) << "int64 values that fit are written";
  EXPECT_TRUE(refused(Tensor::from_vector<std::int64_t>(
      {std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1}, {1})));
  expected.insert("int64");
  const std::vector<std::string> listed = quoted_names(readme_block("types", "refused"));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(listed.size(), expected.size()) << "a type is listed twice";
  EXPECT_FALSE(expected.count("float32"));
  EXPECT_FALSE(expected.count("float64")) << "float64 constants are written as float32";
}

// An ONNX input open only in its batch keeps batch 1 and its own extents;
// one open in another extent takes the default's batch and, in its own
// layout, the default's extents where it is open.
TEST_F(ReadmeLines, OnlyAnInputOpenBeyondItsBatchTakesTheDefaultShape) {
  struct Case {
    std::vector<onnx_test::Dim> dims;
    std::vector<std::int32_t> input_shape;  // as the file holds it, NHWC
  };
  const Case cases[] = {
      {{std::string("N"), 3, 8, 8}, {1, 8, 8, 3}},
      {{1, 5, std::string("H"), std::string("W")}, {2, 16, 12, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input_shape));
    OnnxBuilder b;
    b.input("x", c.dims).weights("W", {2, c.input_shape[3], 1, 1});
    b.node("Conv", {"x", "W"}, {"y"});
    b.output("y");
    write_bytes(path("net.onnx"), b.bytes());
    const testkit::VynFile file =
        convert(path("net.onnx").string(), "--default-shape 2,16,12,3 --onnx-input-format nchw");
    if (!file.ok()) continue;
    const vynx::ModelT& model = file.unpacked();
    ASSERT_EQ(model.inputs.size(), 1u);
    EXPECT_EQ(file.layer(model.inputs[0]).shape, c.input_shape);
  }
  const std::string text = readme_as_one_line();
  for (const char* said : {"takes the batch and its open extents from `--default-shape` (in its "
                           "own layout; declared extents are kept)",
                           "one open only in its batch keeps batch 1"})
    EXPECT_NE(text.find(said), std::string::npos) << "the README should say: " << said;
}

// Shape reads an extent `--default-shape` fills as filled: of a
// four-dimensional input open in its plane it converts; of one of two
// dimensions open in its batch and another extent it gives the line the
// README quotes.
TEST_F(ReadmeLines, ShapeOfAnExtentTheDefaultShapeFillsConverts) {
  const std::string text = readme_as_one_line();
  EXPECT_NE(text.find("Shape or Size of an extent `--default-shape` leaves open (an input of "
                      "other than four dimensions open in its batch and another extent): \"not "
                      "known at import\""),
            std::string::npos);
  for (const bool filled : {true, false}) {
    SCOPED_TRACE(filled ? "filled" : "left open");
    OnnxBuilder b;
    onnx_test::set_opset(b.model(), 13);
    if (filled) b.input("x", {1, 3, std::string("H"), std::string("W")});
    else b.input("x", {std::string("N"), std::string("M")});
    b.node("Shape", {"x"}, {"s"});
    onnx_test::set_attribute(b.node("Cast", {"s"}, {"y"}), "to",
                             std::int64_t{onnx_test::P::FLOAT});
    b.output("y");
    write_bytes(path("net.onnx"), b.bytes());
    const HostRun result =
        run(quoted(path("net.onnx").string()) + " -o " + quoted(path("out.vynx").string()));
    EXPECT_EQ(result.status, filled ? 0 : 1) << result.err;
    EXPECT_EQ(result.err.find("not known at import") != std::string::npos, !filled) << result.err;
    fs::remove(path("out.vynx"));
  }
}

// SPACE_TO_BATCH_ND and BATCH_TO_SPACE_ND outside a dilated convolution:
// the lone BATCH_TO_SPACE_ND is reported "not supported", and the lone
// SPACE_TO_BATCH_ND's operation has no layer writer; either way no file.
TEST_F(ReadmeLines, TheSpaceBatchPairConvertsOnlyAroundADilatedConvolution) {
  const std::string text = readme_as_one_line();
  EXPECT_NE(text.find("`SPACE_TO_BATCH_ND` and `BATCH_TO_SPACE_ND` convert only as the pair "
                      "around a dilated convolution, which takes their block as its dilation; "
                      "outside one, a `BATCH_TO_SPACE_ND` is reported \"not supported\", and the "
                      "operation of a `SPACE_TO_BATCH_ND` has no layer writer."),
            std::string::npos);
  using tflite::BuiltinOperator;
  for (const BuiltinOperator op :
       {BuiltinOperator::BATCH_TO_SPACE_ND, BuiltinOperator::SPACE_TO_BATCH_ND}) {
    const bool to_space = op == BuiltinOperator::BATCH_TO_SPACE_ND;
    SCOPED_TRACE(tflite::EnumNameBuiltinOperator(op));
    TfliteBuilder b;
    const int x = b.add_input("x", to_space ? std::vector<std::int32_t>{4, 4, 4, 3}
                                            : std::vector<std::int32_t>{1, 8, 8, 3});
    const int block = b.add_constant("block", Tensor::from_vector<std::int32_t>({2, 2}, {2}));
    const int pads =
        b.add_constant("pads", Tensor::from_vector<std::int32_t>({0, 0, 0, 0}, {2, 2}));
    const int s = b.add_tensor("s", to_space ? std::vector<std::int32_t>{1, 8, 8, 3}
                                             : std::vector<std::int32_t>{4, 4, 4, 3});
    tflite::BuiltinOptionsUnion options;
    if (to_space) options.Set(tflite::BatchToSpaceNDOptionsT{});
    else options.Set(tflite::SpaceToBatchNDOptionsT{});
    b.add_operator(op, {x, block, pads}, {s}, std::move(options));
    const int y = b.add_tensor("y", to_space ? std::vector<std::int32_t>{1, 8, 8, 3}
                                             : std::vector<std::int32_t>{4, 4, 4, 3});
    b.add_operator(BuiltinOperator::RELU, {s}, {y});
    b.mark_output(y);
    write_bytes(path("net.tflite"), b.finish());
    const HostRun result =
        run(quoted(path("net.tflite").string()) + " -o " + quoted(path("out.vynx").string()));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_FALSE(fs::exists(path("out.vynx")));
    const std::string said = result.out + result.err;
    EXPECT_NE(said.find(to_space ? "Operation BATCH_TO_SPACE_ND not supported"
                                 : "has no layer writer"),
              std::string::npos)
        << said;
  }
}

// The layout the file gives an ONNX input is the one the README names: NHWC
// where every reader leads to a convolution-like layer, the model's order
// otherwise, five entries for a five-dimensional input read in that order.
TEST_F(ReadmeLines, OnnxInputsAreNhwcOnlyWhereTheirReadersLeadToConvolutions) {
  using Node = std::pair<std::string, onnx_test::Names>;
  struct Case {
    const char* label;
    std::vector<onnx_test::Dim> dims;
    std::vector<Node> nodes;  // each makes the next name; the last is y
    std::vector<std::int32_t> input_shape;
  };
  const Case cases[] = {
      {"relu", {1, 3, 4, 4}, {{"Relu", {"x"}}}, {1, 3, 4, 4}},
      {"concat", {1, 3, 4, 4}, {{"Concat", {"x", "x"}}}, {1, 3, 4, 4}},
      {"pad, relu", {1, 3, 4, 4}, {{"Pad", {"x", "p"}}, {"Relu", {"n0"}}}, {1, 3, 4, 4}},
      {"conv", {1, 3, 4, 4}, {{"Conv", {"x", "W"}}}, {1, 4, 4, 3}},
      {"relu, conv", {1, 3, 4, 4}, {{"Relu", {"x"}}, {"Conv", {"n0", "W"}}}, {1, 4, 4, 3}},
      {"pad, conv", {1, 3, 4, 4}, {{"Pad", {"x", "p"}}, {"Conv", {"n0", "W"}}}, {1, 4, 4, 3}},
      {"concat, conv", {1, 3, 4, 4}, {{"Concat", {"x", "x"}}, {"Conv", {"n0", "W6"}}},
       {1, 4, 4, 3}},
      {"relu of five", {1, 3, 4, 4, 4}, {{"Relu", {"x"}}}, {1, 3, 4, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", c.dims).weights("W", {2, 3, 1, 1}).weights("W6", {2, 6, 1, 1});
    b.initializer(onnx_test::int64_tensor("p", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      const std::string made = i + 1 == c.nodes.size() ? "y" : "n" + std::to_string(i);
      onnx::NodeProto& node = b.node(c.nodes[i].first, c.nodes[i].second, {made});
      if (c.nodes[i].first == "Concat") onnx_test::set_attribute(node, "axis", std::int64_t{1});
    }
    b.output("y");
    write_bytes(path("net.onnx"), b.bytes());
    const testkit::VynFile file = convert(path("net.onnx").string(), "");
    if (!file.ok()) continue;
    const vynx::ModelT& model = file.unpacked();
    ASSERT_EQ(model.inputs.size(), 1u);
    EXPECT_EQ(file.layer(model.inputs[0]).shape, c.input_shape);
  }
  const std::string text = readme_as_one_line();
  for (const char* said :
       {"A four-dimensional input is NHWC, [N, H, W, C] (feed it channels last), when every layer "
        "reading it leads to convolution-like layers (convolutions, pooling, batch "
        "normalisation, resize), directly or through layers of one data input that keep its "
        "four dimensions",
        "any other keeps the model's order (one read only by a Relu, a Concat or a Pad",
        "A graph input of five keeps them in the file where read in the model's order"})
    EXPECT_NE(text.find(said), std::string::npos) << "the README should say: " << said;
}

// The IR operations marked "(reduction only)" convert as reductions over
// constant axes, and are refused as element-wise operations of two tensors.
TEST_F(ReadmeLines, IrOperationsMarkedAsReductionsOnlyAreRefusedElementWise) {
  const std::string block = as_one_line(readme_block("operators", "ir"));
  std::vector<std::string> marked;
  const std::string mark = "` (reduction only)";
  for (std::size_t at = block.find(mark); at != std::string::npos; at = block.find(mark, at + 1)) {
    const std::size_t open = block.rfind('`', at - 1);
    marked.push_back(block.substr(open + 1, at - open - 1));
  }
  EXPECT_EQ(marked, (std::vector<std::string>{"Max", "Min"}));
  const auto shaped = [](ir::NodeDef& node, const std::vector<std::int64_t>& sizes) {
    auto* shape = (*node.mutable_attr())["_output_shapes"].mutable_list()->add_shape();
    for (const std::int64_t size : sizes) shape->add_dim()->set_size(size);
  };
  for (const std::string& op : marked) {
    SCOPED_TRACE(op);
    for (const bool element_wise : {false, true}) {
      ir::GraphDef graph;
      const auto add = [&](const std::string& name, const std::string& kind,
                           const std::vector<std::string>& inputs) -> ir::NodeDef& {
        ir::NodeDef& node = *graph.add_node();
        node.set_name(name);
        node.set_op(kind);
        for (const auto& input : inputs) node.add_input(input);
        return node;
      };
      shaped(add("x", "DataInput", {}), {1, 4, 4, 2});
      if (element_wise) {
        shaped(add("y", "DataInput", {}), {1, 4, 4, 2});
      } else {
        ir::LiteralTensor& axes =
            *(*add("y", "Const", {}).mutable_attr())["value"].mutable_tensor();
        axes.set_dtype(ir::DT_INT32);
        axes.mutable_tensor_shape()->add_dim()->set_size(1);
        axes.add_int_val(3);
      }
      shaped(add("r", op, {"x", "y"}), element_wise ? std::vector<std::int64_t>{1, 4, 4, 2}
                                                    : std::vector<std::int64_t>{1, 4, 4});
      std::string bytes;
      ASSERT_TRUE(graph.SerializeToString(&bytes));
      std::ofstream(path("net.pb"), std::ios::binary) << bytes;
      const HostRun result = run(quoted(path("net").string()) + " -o " +
                                 quoted(path("out.vynx").string()));
      EXPECT_EQ(result.status, element_wise ? 1 : 0) << result.err;
      EXPECT_EQ(fs::exists(path("out.vynx")), !element_wise);
      fs::remove(path("out.vynx"));
    }
  }
}

}  // namespace
}  // namespace bryndal::host_test
