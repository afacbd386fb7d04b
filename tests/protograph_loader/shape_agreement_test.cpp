// Models whose shapes disagree with what their operators compute are refused
// with one line naming the node and the shapes, and nothing is written:
// extents an operator relates, and value_info shapes the model declares.

#include <functional>

#include "kit/conversion_fixtures.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test::shape_agreement {
namespace {

// Appends an import instead of replacing one, so each test calls this once per builder. The
// version matters because it selects which form of an operator applies.
void opset(OnnxBuilder& b, std::int64_t version) {
  auto* entry = b.model().add_opset_import();
  entry->set_domain("");
  entry->set_version(version);
}

// The value_info entry of `name` with a definite or symbolic shape.
void declare(OnnxBuilder& b, const std::string& name, const std::vector<Dim>& dims) {
  // Appends an entry without looking for an earlier one under the same name. It only records a
  // claim about the value; no node or input is created, so the name has to match one the model
  // makes elsewhere.
  auto* value = b.model().mutable_graph()->add_value_info();
  value->set_name(name);
  auto* tensor = value->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(P::FLOAT);
  auto* shape = tensor->mutable_shape();
  for (const auto& dim : dims) {
    auto* d = shape->add_dim();
    // A Dim holds either a number or a symbol. get_if yields null for a symbol, and the else
    // branch then reads the string, so {"N", 4} becomes one dim_param followed by one dim_value.
    if (const auto* size = std::get_if<std::int64_t>(&dim)) d->set_dim_value(*size);
    else d->set_dim_param(std::get<std::string>(dim));
  }
}

// One refused model with its expected text. The loop in the test adds the operator set before
// build runs and the graph output after it, so build supplies only inputs, weights, nodes and
// declarations.
struct Case {
  const char* label;
  std::function<void(OnnxBuilder&)> build;  // the model, its output named "y"
  const char* message;                      // the whole line
};

// The one line of a conversion that must not happen.
std::string refusal(const OnnxBuilder& b) {
  const Error error = error_of([&] { testkit::convert(b.bytes()); });
  const std::string message = error.what();
  // These checks are EXPECT rather than ASSERT because a fatal GoogleTest assertion cannot be used
  // in a function that returns a value. The message therefore still reaches the caller for its own
  // comparison.
  EXPECT_EQ(error.kind(), ErrorKind::value) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  return message;
}

TEST(OnnxShapeAgreement, OperatorsWhoseExtentsDisagreeAreRefusedNamingTheNode) {
  const Case cases[] = {
      // The examples.
      {"MatMul [1, 4, 8, 8] by [3, 5]",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 4, 8, 8}));
         b.weights("w", {3, 5});
         b.node("MatMul", {"x", "w"}, {"y"});
       },
       "model bytes: MatMul node 'y': the inner extents of [1, 4, 8, 8] and [3, 5] differ (8 "
       "against 3)"},
      {"Gemm of 256 flattened features by [3, 5]",
       [](OnnxBuilder& b) {
         // Flatten keeps the first axis by default and multiplies the rest, 4 * 8 * 8 = 256, which
         // is the row length that Gemm then holds against the 3 rows of the weights.
         b.input("x", dims_of({1, 4, 8, 8}));
         b.weights("w", {3, 5});
         b.node("Flatten", {"x"}, {"f"});
         b.node("Gemm", {"f", "w"}, {"y"});
       },
       "model bytes: Gemm node 'y': rows of 256 features do not fit the weights [3, 5], which "
       "take 3"},
      {"Concat of [1, 4, 8, 8] and [1, 2, 3, 3] on the channels",
       [](OnnxBuilder& b) {
         // The channel counts 4 and 2 may differ because axis 1 is the one being joined. Axes 2
         // and 3 both disagree, and the line reports the first of them.
         b.input("x", dims_of({1, 4, 8, 8}));
         b.input("z", dims_of({1, 2, 3, 3}));
         set_attribute(b.node("Concat", {"x", "z"}, {"y"}), "axis", std::int64_t{1});
       },
       "model bytes: Concat node 'y': the operands [1, 4, 8, 8] and [1, 2, 3, 3] differ off the "
       "concatenation axis 1 (8 against 3 on axis 2)"},
      {"Reshape to [-1, -1]",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 4, 8, 8}));
         // One -1 could be worked out from the 256 input elements, but two leave many answers,
         // such as 16 by 16 or 8 by 32.
         b.initializer(int64_tensor("t", {2}, {-1, -1}));
         b.node("Reshape", {"x", "t"}, {"y"});
       },
       "model bytes: Reshape node 'y': the target [-1, -1] has more than one open extent"},
      // Each further rule of the handlers.
      {"Gemm with transB, inner extents",
       [](OnnxBuilder& b) {
         // With transB the weights [4, 5] act as [5, 4], so a row must have 5 features. The
         // expected 5 rather than 4 shows that the transposition is taken into account.
         b.input("x", dims_of({2, 6}));
         b.weights("w", {4, 5});
         set_attribute(b.node("Gemm", {"x", "w"}, {"y"}), "transB", std::int64_t{1});
       },
       "model bytes: Gemm node 'y': rows of 6 features do not fit the weights [4, 5], which take "
       "5"},
      {"MatMul of a vector",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 7}));
         b.weights("w", {6});
         b.node("MatMul", {"x", "w"}, {"y"});
       },
       "model bytes: MatMul node 'y': the inner extents of [1, 7] and [6] differ (7 against 6)"},
      {"Conv input channels against the filter",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 3, 8, 8}));
         b.weights("w", {4, 2, 3, 3});
         b.node("Conv", {"x", "w"}, {"y"});
       },
       "model bytes: Conv node 'y': the input's 3 channels are not the filter's 2 input channels "
       "times 1 group"},
      {"Conv groups against the filter",
       [](OnnxBuilder& b) {
         // Four groups of 2 filter channels need 8 input channels, and the input has 4. The
         // previous case reaches the same rule with the default single group, 3 against 2 * 1.
         b.input("x", dims_of({1, 4, 8, 8}));
         b.weights("w", {4, 2, 3, 3});
         set_attribute(b.node("Conv", {"x", "w"}, {"y"}), "group", std::int64_t{4});
       },
       "model bytes: Conv node 'y': the input's 4 channels are not the filter's 2 input channels "
       "times 4 groups"},
      {"Conv bias length",
       [](OnnxBuilder& b) {
         // The input's 2 channels fit the filter here, so the bias length, 3 values for 4 outputs,
         // is the only disagreement left to report.
         b.input("x", dims_of({1, 2, 8, 8}));
         b.weights("w", {4, 2, 3, 3});
         b.weights("c", {3});
         b.node("Conv", {"x", "w", "c"}, {"y"});
       },
       "model bytes: Conv node 'y': the bias [3] does not hold one value for each of the 4 "
       "outputs"},
      {"ConvTranspose input channels",
       [](OnnxBuilder& b) {
         // A ConvTranspose filter puts input channels first and outputs second, the reverse of
         // Conv, so [2, 5, 3, 3] takes 2 channels and makes 5.
         b.input("x", dims_of({1, 3, 4, 4}));
         b.weights("w", {2, 5, 3, 3});
         b.node("ConvTranspose", {"x", "w"}, {"y"});
       },
       "model bytes: ConvTranspose node 'y': the input's 3 channels are not the filter's 2 input "
       "channels"},
      {"ConvTranspose bias length",
       [](OnnxBuilder& b) {
         // The bias length equals the filter's input count, 2, so a check that read the wrong
         // filter axis would accept this model.
         b.input("x", dims_of({1, 2, 4, 4}));
         b.weights("w", {2, 5, 3, 3});
         b.weights("c", {2});
         b.node("ConvTranspose", {"x", "w", "c"}, {"y"});
       },
       "model bytes: ConvTranspose node 'y': the bias [2] does not hold one value for each of the "
       "5 outputs"},
      {"a value declared with another shape",
       [](OnnxBuilder& b) {
         // The refusal names 'r', the node that makes the misdeclared value, and not 'y', which
         // reads it.
         b.input("x", dims_of({1, 4}));
         b.node("Relu", {"x"}, {"r"});
         declare(b, "r", {1, 5});
         b.node("Relu", {"r"}, {"y"});
       },
       "model bytes: Relu node 'r': the model declares 'r' with the shape [1, 5], but the "
       "operator makes [1, 4]"},
      {"an output declared with another rank",
       [](OnnxBuilder& b) {
         // [4] and [1, 4] hold the same number of elements, so this case shows that the rank is
         // compared as well as the count.
         b.input("x", dims_of({1, 4}));
         b.node("Relu", {"x"}, {"y"});
         declare(b, "y", {4});
       },
       "model bytes: Relu node 'y': the model declares 'y' with the shape [4], but the operator "
       "makes [1, 4]"},
      // An open extent the converter fixes to 1 is no room for more values.
      {"BatchNormalization over an open channel count",
       [](OnnxBuilder& b) {
         b.input("x", {std::int64_t{2}, std::string("C"), std::int64_t{4}});
         for (const char* name : {"s", "o", "m", "v"}) b.weights(name, {4});
         b.node("BatchNormalization", {"x", "s", "o", "m", "v"}, {"y"});
       },
       "model bytes: BatchNormalization node 'y': the scale 's' has shape [4], but the input "
       "[2, -1, 4] leaves its channel count open"},
      {"Reshape of an open batch to a count its known extents do not divide",
       [](OnnxBuilder& b) {
         // The target holds 1 * 2 * 2 * 3 * 3 = 36 elements. Since 36 is not a multiple of 20, no
         // batch size N could make the reshape work.
         b.input("x", {std::string("N"), std::int64_t{4}, std::int64_t{5}, std::int64_t{1}});
         b.initializer(int64_tensor("t", {5}, {1, 2, 2, 3, 3}));
         b.node("Reshape", {"x", "t"}, {"y"});
       },
       "model bytes: Reshape node 'y': the input [-1, 4, 5, 1], whose known extents hold 20 "
       "elements, does not reshape to [1, 2, 2, 3, 3]"},
      {"Relu of a six-dimensional input",
       [](OnnxBuilder& b) {
         // Dropping the leading 1 still leaves five dimensions, one more than the four a layer can
         // hold.
         b.input("x", dims_of({1, 1, 2, 3, 4, 5}));
         b.node("Relu", {"x"}, {"y"});
       },
       "model bytes: Relu node 'y': its input 'x' has the shape [1, 1, 2, 3, 4, 5], more "
       "dimensions than a layer holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    opset(b, 13);
    c.build(b);
    b.output("y");
    // Compares the whole line, so rewording a converter message means updating its case here.
    EXPECT_EQ(refusal(b), c.message);
  }
}

// Refusals that held before, in the handlers' own words.
TEST(OnnxShapeAgreement, SplitIntoMoreOutputsThanItsAxisHasIsRefused) {
  for (const std::int64_t version : {13, 18}) {
    SCOPED_TRACE(version);
    OnnxBuilder b;
    opset(b, version);
    b.input("x", dims_of({1, 4, 8, 8}));
    // Six outputs share an axis of extent 4, and no split sizes are given, so the even division
    // has too few elements to go round.
    set_attribute(b.node("Split", {"x"}, {"a", "b", "c", "d", "e", "f"}), "axis",
                  std::int64_t{1});
    b.output("a");
    const std::string message = refusal(b);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message has this prefix. The rest of the wording is left free.
    EXPECT_EQ(message.rfind("model bytes: Split node 'a': ", 0), 0u) << message;
  }
}

// An extent the model leaves open, symbolic or left out, is no
// disagreement; nor is a declaration that agrees.
TEST(OnnxShapeAgreement, OpenOrAgreeingDeclarationsConvert) {
  OnnxBuilder b;
  opset(b, 13);
  b.input("x", dims_of({1, 4, 8, 8}));
  // A 1x1 filter without padding keeps the 8 by 8 extent, so the convolution makes [1, 4, 8, 8],
  // which both declarations below must accept.
  b.weights("w", {4, 4, 1, 1});
  b.node("Conv", {"x", "w"}, {"c"});
  declare(b, "c", {std::string("N"), 4, 8, 8});
  b.node("Relu", {"c"}, {"y"});
  declare(b, "y", {1, 4, 8, 8});
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  // Fatal on failure, because the layer lookup below needs a file that was read successfully.
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  // The file stores the value with its channels last, so the ONNX shape [1, 4, 8, 8] appears as
  // [1, 8, 8, 4].
  EXPECT_EQ(converted.file.layer("y").shape, (std::vector<std::int32_t>{1, 8, 8, 4}));
}

// The caller's default shape replaces an open input extent of a model whose
// values declare it too: the declarations then describe another input, and
// are not held against the import.
TEST(OnnxShapeAgreement, ADefaultShapeThatReplacesADeclaredExtentLeavesDeclarationsAside) {
  OnnxBuilder b;
  opset(b, 13);
  b.input("x", {std::int64_t{1}, std::int64_t{3}, std::string("H"), std::string("W")});
  b.node("Relu", {"x"}, {"y"});
  // This fits an input of 224 by 224. With the default shape below, the Relu makes 16 by 16
  // instead, which would be refused if the declaration were still compared.
  declare(b, "y", {1, 3, 224, 224});
  b.output("y");
  OptimizerOptions options;
  // Written with the channels last, unlike the model's input [1, 3, H, W]: the 16s stand for H and
  // W, and the 3 agrees with the fixed channel count.
  options.default_shape = Ints{1, 16, 16, 3};
  const testkit::Converted converted = testkit::convert(b.bytes(), options);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
}

}  // namespace
}  // namespace bryndal::onnx_test::shape_agreement
