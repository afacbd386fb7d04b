// The README's lists of the operators no handler covers are kept in step
// with the importers' dispatch tables. Each list stands between the markers
// <!-- operators:KEY --> and <!-- end -->, as `NAME` entries sorted by name;
// an entry `PREFIX*` stands for every name with that prefix. On a mismatch
// the test prints the list the README should hold. The other lines of its
// limits that come from a table are checked against what the converter
// does: the lines it prints for formats it does not read, the constant
// element types the file cannot hold, the IR operations it takes as
// reductions only, the ONNX version whose operator set it lists, the
// refusals it quotes and the batch of an ONNX input open only in its batch.

#include <onnx/common/version.h>
#include <onnx/defs/schema.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "bryndal/flatgraph_loader.h"
#include "bryndal/irgraph_loader.h"
#include "bryndal/protograph_loader.h"
#include "host/host_run.h"
#include "ir/ir_graph.pb.h"
#include "kit/emitter_fixture.h"
#include "kit/onnx_fixtures.h"
#include "kit/tflite_builder.h"
#include "schema/tflite_generated.h"

namespace bryndal::host_test {
namespace {

using NameSet = std::set<std::string>;

// The text between the markers <!-- KIND:KEY --> and <!-- end -->; no such
// text is a test failure.
std::string readme_block(const std::string& kind, const std::string& key) {
  const std::string text = read_text(BRYNDAL_README);
  const std::string begin = "<!-- " + kind + ":" + key + " -->";
  const std::size_t start = text.find(begin);
  if (start == std::string::npos) {
    ADD_FAILURE() << "README.md has no block " << begin;
    return {};
  }
  const std::size_t end = text.find("<!-- end -->", start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "the block " << key << " has no end marker";
    return {};
  }
  return text.substr(start + begin.size(), end - start - begin.size());
}

// The `names` between the markers of one list, in the order written; no
// list is a test failure.
std::vector<std::string> readme_list(const std::string& key) {
  const std::string text = read_text(BRYNDAL_README);
  const std::string begin = "<!-- operators:" + key + " -->";
  const std::size_t start = text.find(begin);
  if (start == std::string::npos) {
    ADD_FAILURE() << "README.md has no list " << begin;
    return {};
  }
  const std::size_t end = text.find("<!-- end -->", start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "the list " << key << " has no end marker";
    return {};
  }
  std::vector<std::string> names;
  for (std::size_t at = text.find('`', start); at < end; at = text.find('`', at)) {
    const std::size_t close = text.find('`', at + 1);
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
  EXPECT_TRUE(uncovered.count("HardSigmoid"));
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


// The `NAME` entries of a block, in the order written.
std::vector<std::string> quoted_names(const std::string& block) {
  std::vector<std::string> names;
  for (std::size_t at = block.find('`'); at != std::string::npos; at = block.find('`', at)) {
    const std::size_t close = block.find('`', at + 1);
    if (close == std::string::npos) break;
    names.push_back(block.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  return names;
}

// The texts in double quotes of a block, each with its line breaks and
// indentation read as one blank.
std::vector<std::string> quoted_texts(const std::string& block) {
  std::vector<std::string> texts;
  for (std::size_t at = block.find('"'); at != std::string::npos; at = block.find('"', at)) {
    const std::size_t close = block.find('"', at + 1);
    if (close == std::string::npos) break;
    std::string text;
    for (const char c : block.substr(at + 1, close - at - 1)) {
      const bool blank = c == ' ' || c == '\n';
      if (!blank || text.empty() || text.back() != ' ') text += blank ? ' ' : c;
    }
    texts.push_back(text);
    at = close + 1;
  }
  return texts;
}

// The README's text with every run of blanks and line breaks as one blank.
std::string readme_as_one_line() {
  std::string text;
  for (const char c : read_text(BRYNDAL_README)) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || text.empty() || text.back() != ' ') text += blank ? ' ' : c;
  }
  return text;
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

class ReadmeLines : public HostTest {};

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

// A model written for one refusal: its bytes, the file name's extension
// and the options beyond the output.
struct RefusedModel {
  std::vector<std::uint8_t> bytes;
  std::string extension;
  std::string options;
};

using onnx_test::OnnxBuilder;
using testkit::Quant;
using testkit::TfliteBuilder;
using tflite::BuiltinOperator;
using tflite::TensorType;

onnx::TensorProto int8_tensor(const std::string& name, std::vector<std::int64_t> dims,
                              const std::vector<std::int8_t>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx_test::P::INT8);
  for (const auto d : dims) t.add_dims(d);
  onnx_test::set_raw(t, values);
  return t;
}

RefusedModel onnx_model(const OnnxBuilder& b, const std::string& options = "") {
  return {b.bytes(), ".onnx", options};
}

RefusedModel tflite_model(const TfliteBuilder& b, const std::string& options = "") {
  return {b.finish(), ".tflite", options};
}

// x [1, 2, 4, 4] and a filter W [2, 2, 3, 3].
OnnxBuilder convolution_input() {
  OnnxBuilder b;
  b.input("x", {1, 2, 4, 4}).weights("W", {2, 2, 3, 3});
  return b;
}

RefusedModel cast_read() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  onnx_test::set_attribute(b.node("Cast", {"x"}, {"c"}), "to", std::int64_t{onnx_test::P::INT32});
  b.output("c");
  return onnx_model(b);
}

RefusedModel clip_to_one() {
  OnnxBuilder b;
  b.input("x", {1, 4})
      .initializer(onnx_test::float_tensor("lo", {}, {0.0f}))
      .initializer(onnx_test::float_tensor("hi", {}, {1.0f}));
  b.node("Clip", {"x", "lo", "hi"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

TfliteBuilder padded(const Quant& quant, std::optional<std::pair<std::int8_t, Quant>> fill) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, quant);
  const int p = b.add_constant(
      "p", Tensor::from_vector<std::int32_t>({0, 0, 1, 1, 1, 1, 0, 0}, {4, 2}));
  const int y = b.add_tensor("y", {1, 6, 6, 2}, TensorType::INT8, quant);
  if (fill) {
    const int v = b.add_constant("v", Tensor::from_vector<std::int8_t>({fill->first}, {1}),
                                 fill->second);
    b.add_operator(BuiltinOperator::PADV2, {x, p, v}, {y});
  } else {
    b.add_operator(BuiltinOperator::PAD, {x, p}, {y});
  }
  b.mark_output(y);
  return b;
}

RefusedModel pad_of_channel_zero_points() {
  return tflite_model(padded(Quant{{0.1f, 0.1f}, {-128, -40}, 3}, std::nullopt));
}

RefusedModel padv2_fill_quantised_otherwise() {
  return tflite_model(padded(Quant{{0.1f}, {-128}}, std::pair{std::int8_t{0}, Quant{{0.1f}, {0}}}));
}

RefusedModel float_fill_of_quantised_output() {
  TfliteBuilder b;
  b.add_input("x", {1, 4});
  const int dims = b.add_constant("dims", Tensor::from_vector<std::int32_t>({1, 4}, {2}));
  const int value = b.add_constant("value", Tensor::from_vector<float>({2.0f}, {1}));
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{0.5f}, {-40}});
  b.add_operator(BuiltinOperator::FILL, {dims, value}, {y});
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel grouped_transposed_convolution() {
  OnnxBuilder b;
  b.input("x", {1, 4, 4, 4}).weights("W", {4, 1, 3, 3});
  onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {"y"}), "group", std::int64_t{4});
  b.output("y");
  return onnx_model(b);
}

RefusedModel dilated_shared_filter() {
  OnnxBuilder b = convolution_input();
  for (const char* y : {"y1", "y2"}) {
    onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {y}), "dilations",
                             std::vector<std::int64_t>{2, 2});
    b.output(y);
  }
  return onnx_model(b);
}

RefusedModel dilated_filter_with_zero_point() {
  OnnxBuilder b;
  b.input("x", {1, 2, 4, 4})
      .initializer(int8_tensor("Wq", {2, 2, 3, 3}, std::vector<std::int8_t>(36, 3)))
      .initializer(onnx_test::float_tensor("s", {}, {0.5f}))
      .initializer(int8_tensor("z", {}, {1}));
  b.node("DequantizeLinear", {"Wq", "s", "z"}, {"W"});
  onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {"y"}), "dilations",
                           std::vector<std::int64_t>{2, 2});
  b.output("y");
  return onnx_model(b);
}

RefusedModel filter_from_graph_input() {
  OnnxBuilder b;
  b.input("x", {1, 2, 4, 4}).input("W", {2, 2, 3, 3});
  b.node("Conv", {"x", "W"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

RefusedModel one_filter_in_two_layouts() {
  OnnxBuilder b = convolution_input();
  b.node("Conv", {"x", "W"}, {"a"});
  b.node("ConvTranspose", {"x", "W"}, {"t"});
  b.output("a").output("t");
  return onnx_model(b);
}

RefusedModel svm_of_two_outputs(const fs::path& directory) {
  write_svm_directory(directory);
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"a"});
  b.node("Sigmoid", {"x"}, {"s"});
  b.output("a").output("s");
  return onnx_model(b, "--svm " + quoted(directory.string()));
}

RefusedModel sparse_constant() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 8});
  // The stored values only: fewer than the shape has elements.
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<float>(5, 1.0f)), {2, 1, 1, 8},
                               TensorType::FLOAT32);
  b.model().subgraphs[0]->tensors[static_cast<std::size_t>(w)]->sparsity =
      std::make_unique<tflite::SparsityParametersT>();
  const int y = b.add_tensor("y", {1, 4, 4, 2});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel gru_past_the_bound() {
  OnnxBuilder b;
  b.input("X", {3000, 1, 2}).weights("W", {1, 3, 2}).weights("R", {1, 3, 1});
  onnx_test::set_attribute(b.node("GRU", {"X", "W", "R"}, {"Y", "Y_h"}), "hidden_size",
                           std::int64_t{1});
  b.output("Y_h");
  return onnx_model(b);
}

// Each text the README quotes for a refusal is part of the one line that
// the conversion of a model with that construct prints, in README order.
TEST_F(ReadmeLines, RefusalsQuotedAreTheLinesTheirConversionsPrint) {
  const std::vector<std::pair<std::string, std::function<RefusedModel()>>> refusals = {
      {"cast has no layer", cast_read},
      {"clip has no layer, and only Clip(0, 6) becomes relu6", clip_to_one},
      {"differ between channels", pad_of_channel_zero_points},
      {"the fill must be quantised like the output", padv2_fill_quantised_otherwise},
      {"its fill value is float32 but its quantised output", float_fill_of_quantised_output},
      {"a grouped transposed convolution", grouped_transposed_convolution},
      {"other nodes read too", dilated_shared_filter},
      {"zero point is not 0", dilated_filter_with_zero_point},
      {"from a graph input or a computed value", filter_from_graph_input},
      {"need it in different layouts", one_filter_in_two_layouts},
      {"needs a model with exactly one output", [&] { return svm_of_two_outputs(path("svm")); }},
      {"sparse tensors are not supported", sparse_constant},
      {"2849 steps the importer unrolls", gru_past_the_bound},
  };
  std::vector<std::string> expected;
  for (const auto& [quote, make] : refusals) {
    SCOPED_TRACE(quote);
    expected.push_back(quote);
    const RefusedModel model = make();
    const fs::path source = path("model" + model.extension);
    write_bytes(source, model.bytes);
    const HostRun result = run(quoted(source.string()) + " -o " +
                               quoted(path("out.vynx").string()) + " " + model.options);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_FALSE(fs::exists(path("out.vynx")));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(quote), std::string::npos) << result.err;
  }
  EXPECT_EQ(quoted_texts(readme_block("lines", "refusals")), expected);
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

// The IR operations marked "(reduction only)" convert as reductions over
// constant axes, and are refused as element-wise operations of two tensors.
TEST_F(ReadmeLines, IrOperationsMarkedAsReductionsOnlyAreRefusedElementWise) {
  const std::string block = readme_block("operators", "ir");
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
