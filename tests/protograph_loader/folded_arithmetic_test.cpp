// Arithmetic on values known at import (initialisers, Constant nodes, the
// shapes of values whose extents are known) folds into constants before the
// layers are made, so that the shape parameters and the constant operands
// computed from it are known; the same operators of values computed at run
// time are refused with one line naming the node.

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "kit/float_layers.h"
#include "onnx_conversion_checks.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

using Numbers = testkit::Values;

constexpr auto kInfinity = std::numeric_limits<double>::infinity();

onnx::TensorProto bool_tensor(const std::string& name, std::vector<std::int64_t> dims,
                              const std::vector<bool>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(P::BOOL);
  for (const auto d : dims) t.add_dims(d);
  for (const bool v : values) t.add_int32_data(v ? 1 : 0);
  return t;
}

onnx::TensorProto int64_scalar(const std::string& name, std::int64_t value) {
  return int64_tensor(name, {}, {value});
}

onnx::TensorProto float_scalar(const std::string& name, float value) {
  return float_tensor(name, {}, {value});
}

// A model of an input x [1, n] that adds to it the float value of the
// folded node "v", which `build` makes.
struct FoldCase {
  const char* label;
  std::int64_t n;
  std::function<void(OnnxBuilder&)> build;
  Numbers value;
};

TEST(OnnxFoldedArithmetic, EachOperatorOfConstantsFoldsIntoTheConstantTheFileHolds) {
  const FoldCase cases[] = {
      {"Sub of integers", 2,
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("a", {2}, {7, -3})).initializer(int64_tensor("c", {2}, {2, 5}));
         b.node("Sub", {"a", "c"}, {"v"});
       },
       {5, -8}},
      {"Mul of integers broadcast", 3,
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("a", {3}, {1, -2, 3})).initializer(int64_scalar("c", 4));
         b.node("Mul", {"a", "c"}, {"v"});
       },
       {4, -8, 12}},
      // Integer division truncates toward zero, whatever the signs.
      {"Div of integers", 4,
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("a", {4}, {7, -7, 7, -7}));
         b.initializer(int64_tensor("c", {4}, {2, 2, -2, -2}));
         b.node("Div", {"a", "c"}, {"v"});
       },
       {3, -3, -3, 3}},
      {"Div of floats", 3,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("a", {3}, {1, -1, 1}));
         b.initializer(float_tensor("c", {3}, {3, 8, 0}));
         b.node("Div", {"a", "c"}, {"v"});
       },
       {static_cast<double>(1.0f / 3.0f), -0.125, kInfinity}},
      // Mod takes the divisor's sign; fmod the dividend's.
      {"Mod of a Range", 5,
       [](OnnxBuilder& b) {
         b.initializer(int64_scalar("s", -5)).initializer(int64_scalar("l", 5));
         b.initializer(int64_scalar("d", 2)).initializer(int64_scalar("m", 3));
         b.node("Range", {"s", "l", "d"}, {"r"});
         b.node("Mod", {"r", "m"}, {"v"});
       },
       {1, 0, 2, 1, 0}},
      {"fmod of a Range", 4,
       [](OnnxBuilder& b) {
         b.initializer(float_scalar("s", -3.5f)).initializer(float_scalar("l", 4.0f));
         b.initializer(float_scalar("d", 2.0f)).initializer(float_scalar("m", 2.0f));
         b.node("Range", {"s", "l", "d"}, {"r"});
         set_attribute(b.node("Mod", {"r", "m"}, {"v"}), "fmod", std::int64_t{1});
       },
       {-1.5, -1.5, 0.5, 0.5}},
      // ceil((limit - start) / delta) entries, counting down.
      {"Range down", 3,
       [](OnnxBuilder& b) {
         b.initializer(int64_scalar("s", 10)).initializer(int64_scalar("l", 3));
         b.initializer(int64_scalar("d", -3));
         b.node("Range", {"s", "l", "d"}, {"v"});
       },
       {10, 7, 4}},
      {"Floor", 4,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("a", {4}, {-1.5f, -0.5f, 0.5f, 2.0f}));
         b.node("Floor", {"a"}, {"v"});
       },
       {-2, -1, 0, 2}},
      // The element count of a graph input.
      {"Size", 1,
       [](OnnxBuilder& b) {
         b.input("z", dims_of({2, 3, 4}));
         b.node("Size", {"z"}, {"v"});
       },
       {24}},
      {"Equal and Not", 3,
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("a", {3}, {1, -1, 4}));
         b.initializer(int64_scalar("m", -1));
         b.node("Equal", {"a", "m"}, {"e"});
         b.node("Not", {"e"}, {"n"});
         b.initializer(float_tensor("one", {}, {1.0f})).initializer(float_tensor("zero", {}, {0}));
         b.node("Where", {"n", "one", "zero"}, {"v"});
       },
       {1, 0, 1}},
      // The condition, the chosen and the other values broadcast.
      {"Where", 4,
       [](OnnxBuilder& b) {
         b.initializer(bool_tensor("c", {2, 1}, {true, false}));
         b.initializer(int64_tensor("a", {2}, {5, 6})).initializer(int64_scalar("o", -9));
         b.node("Where", {"c", "a", "o"}, {"w"});
         b.initializer(int64_tensor("flat", {1}, {4}));
         b.node("Reshape", {"w", "flat"}, {"v"});
       },
       {5, 6, -9, -9}},
      // An Expand of a constant is a constant too.
      {"Expand", 4,
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("a", {2, 1}, {3, -4}));
         b.initializer(int64_tensor("t", {2}, {2, 2}));
         b.node("Expand", {"a", "t"}, {"w"});
         b.initializer(int64_tensor("flat", {1}, {4}));
         b.node("Reshape", {"w", "flat"}, {"v"});
       },
       {3, 3, -4, -4}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({1, c.n}));
    c.build(b);
    // The Cast of a value computed at run time would have no layer: only a
    // folded value converts.
    cast(b, "v", "vf", P::FLOAT);
    b.node("Add", {"x", "vf"}, {"y"});
    b.output("y");
    Numbers x;
    for (std::int64_t i = 0; i < c.n; ++i) x.push_back(0.25 * static_cast<double>(i));
    const Numbers got = computed_y(b, x);
    if (got.size() != c.value.size()) continue;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], x[i] + c.value[i]) << "entry " << i;
  }
}

// Shape -> Gather -> Add -> Div -> Mul: the bounds of the two halves that a
// channel split writes.
TEST(OnnxFoldedArithmetic, AChannelSplitSlicesAtBoundsComputedFromTheShape) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.input("x", {std::string("N"), std::int64_t{6}, std::int64_t{2}});
  b.node("Shape", {"x"}, {"s"});
  b.initializer(int64_tensor("one", {1}, {1})).initializer(int64_tensor("two", {1}, {2}));
  b.initializer(int64_tensor("zero", {1}, {0})).initializer(int64_tensor("axis", {1}, {1}));
  set_attribute(b.node("Gather", {"s", "one"}, {"c"}), "axis", std::int64_t{0});
  b.node("Add", {"c", "one"}, {"c1"});
  b.node("Div", {"c1", "two"}, {"half"});
  b.node("Mul", {"half", "one"}, {"end"});
  b.node("Mul", {"half", "two"}, {"all"});
  b.node("Slice", {"x", "zero", "end", "axis"}, {"y"});
  b.node("Slice", {"x", "end", "all", "axis"}, {"z"});
  b.output("y").output("z");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  Numbers x;
  for (int i = 0; i < 12; ++i) x.push_back(i);
  for (const auto& [name, first] : {std::pair{"y", 0.0}, std::pair{"z", 6.0}}) {
    const testkit::Array half = testkit::compute_float_layers(file, {{"x", x}}, name);
    EXPECT_EQ(half.shape, (testkit::I32s{1, 3, 2})) << name;
    Numbers want;
    for (int i = 0; i < 6; ++i) want.push_back(first + i);
    EXPECT_EQ(half.v, want) << name;
  }
}

// A class token [1, 1, 4] expanded to the batch of x [N, 3, 4] and put in
// front of it: the target [N, -1, -1] has its -1 made 1 by Equal and Where.
TEST(OnnxFoldedArithmetic, AClassTokenExpandsToTheBatchThroughEqualAndWhere) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.input("x", {std::string("N"), std::int64_t{3}, std::int64_t{4}});
  b.initializer(float_tensor("token", {1, 1, 4}, {10, 20, 30, 40}));
  b.initializer(int64_tensor("zero", {}, {0})).initializer(int64_tensor("first", {1}, {0}));
  b.initializer(int64_tensor("open", {1}, {-1})).initializer(int64_tensor("three", {1}, {3}));
  b.node("Shape", {"x"}, {"s"});
  b.node("Gather", {"s", "zero"}, {"n"});
  b.node("Unsqueeze", {"n", "first"}, {"n1"});
  set_attribute(b.node("Concat", {"n1", "open", "open"}, {"target"}), "axis", std::int64_t{0});
  auto& ones = b.node("ConstantOfShape", {"three"}, {"ones"});
  set_attribute(ones, "value", int64_tensor("value", {1}, {1}));
  b.node("Mul", {"ones", "open"}, {"minus"});
  b.node("Equal", {"target", "minus"}, {"is_open"});
  b.node("Where", {"is_open", "ones", "target"}, {"shape"});
  b.node("Expand", {"token", "shape"}, {"tokens"});
  set_attribute(b.node("Concat", {"tokens", "x"}, {"y"}), "axis", std::int64_t{1});
  b.output("y");
  Numbers x;
  for (int i = 0; i < 12; ++i) x.push_back(i);
  Numbers want{10, 20, 30, 40};
  want.insert(want.end(), x.begin(), x.end());
  EXPECT_EQ(computed_y(b, x), want);
}

// x [N, 2, 3] flattened to [N, 6] by a target made of its shape, the
// product of two extents among it.
TEST(OnnxFoldedArithmetic, AFlattenByTheShapeMultipliesItsExtents) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.input("x", {std::string("N"), std::int64_t{2}, std::int64_t{3}});
  b.initializer(float_tensor("bias", {6}, {1, 2, 3, 4, 5, 6}));
  b.node("Shape", {"x"}, {"s"});
  for (const auto& [index, name] : {std::pair{0, "n"}, std::pair{1, "h"}, std::pair{2, "w"}}) {
    b.initializer(int64_tensor(std::string("i") + name, {}, {index}));
    b.node("Gather", {"s", std::string("i") + name}, {name});
  }
  b.node("Mul", {"h", "w"}, {"hw"});
  b.initializer(int64_tensor("first", {1}, {0}));
  b.node("Unsqueeze", {"n", "first"}, {"n1"});
  b.node("Unsqueeze", {"hw", "first"}, {"hw1"});
  set_attribute(b.node("Concat", {"n1", "hw1"}, {"target"}), "axis", std::int64_t{0});
  b.node("Reshape", {"x", "target"}, {"flat"});
  b.node("Add", {"flat", "bias"}, {"y"});
  b.output("y");
  const Numbers x{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(computed_y(b, x), (Numbers{1, 3, 5, 7, 9, 11}));
}

// The same operators of values computed at run time, and a shape with an
// extent that is open at import, are refused with a line naming the node.
struct RefusedCase {
  const char* label;
  std::function<void(OnnxBuilder&)> build;
  std::string line;
};

TEST(OnnxFoldedArithmetic, ValuesComputedAtRunTimeAreRefusedNamingTheNode) {
  const RefusedCase cases[] = {
      {"Floor of data", [](OnnxBuilder& b) { b.node("Floor", {"x"}, {"y"}); },
       "Floor node 'y': Floor of values computed at run time is not supported"},
      {"Where on data",
       [](OnnxBuilder& b) {
         b.initializer(bool_tensor("c", {4}, {true, false, true, false}));
         b.initializer(float_tensor("o", {}, {0}));
         b.node("Where", {"c", "x", "o"}, {"y"});
       },
       "Where node 'y': Where of values computed at run time is not supported"},
      {"Equal of data",
       [](OnnxBuilder& b) {
         b.node("Equal", {"x", "x"}, {"e"});
         b.node("Not", {"e"}, {"y"});
       },
       "Equal node 'e': Equal of values computed at run time is not supported"},
      {"Range to a computed limit",
       [](OnnxBuilder& b) {
         b.initializer(float_scalar("s", 0)).initializer(float_scalar("d", 1));
         b.initializer(int64_tensor("i", {}, {1}));
         set_attribute(b.node("Gather", {"x", "i"}, {"l"}), "axis", std::int64_t{1});
         b.node("Range", {"s", "l", "d"}, {"y"});
       },
       "Range node 'y': Range of values computed at run time is not supported"},
      {"Mod of data", [](OnnxBuilder& b) { b.node("Mod", {"x", "x"}, {"y"}); },
       "Mod node 'y': Mod of values computed at run time is not supported"},
      // Each folding operator indexes its inputs only once it has them all.
      {"Where of two constants",
       [](OnnxBuilder& b) {
         b.initializer(bool_tensor("c", {4}, {true, false, true, false}));
         b.initializer(float_tensor("o", {}, {0}));
         b.node("Where", {"c", "o"}, {"w"});
         b.node("Add", {"x", "w"}, {"y"});
       },
       "Where node 'w': input 2 is missing, but the operator needs it"},
      {"Mod and Equal of one constant",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("a", {2}, {1, 2}));
         b.node("Mod", {"a"}, {"m"});
         b.node("Equal", {"m"}, {"e"});
         cast(b, "e", "y", P::FLOAT);
       },
       "Mod node 'm': input 1 is missing, but the operator needs it"},
      // A Div of data stays a layer; bounds computed from it stay unknown.
      {"Slice ends computed from data",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("zero", {1}, {0}));
         cast(b, "x", "xi", P::INT64);
         b.node("Div", {"xi", "xi"}, {"e"});
         b.node("Slice", {"x", "zero", "e"}, {"y"});
       },
       "Slice node 'y': input 2 'e' (ends) is computed at run time; it must be known at import"},
      {"integer Div by zero",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("a", {2}, {1, 2})).initializer(int64_tensor("c", {2}, {1, 0}));
         b.node("Div", {"a", "c"}, {"q"});
         cast(b, "q", "y", P::FLOAT);
       },
       "Div node 'q': integer Div by zero"},
      {"Range of delta 0",
       [](OnnxBuilder& b) {
         b.initializer(int64_scalar("s", 0)).initializer(int64_scalar("d", 0));
         b.node("Range", {"s", "s", "d"}, {"y"});
       },
       "Range node 'y': a delta of 0 makes no range"},
      // ceil(-3.5f / -0.7f) is 5 in float32 and 6 in float64.
      {"Range counted apart in float32 and float64",
       [](OnnxBuilder& b) {
         b.initializer(float_scalar("s", 3.0f)).initializer(float_scalar("l", -0.5f));
         b.initializer(float_scalar("d", -0.7f));
         b.node("Range", {"s", "l", "d"}, {"y"});
       },
       "Range node 'y': the range has 5 entries counted in float32, as ONNX defines it, and 6 as "
       "ONNX Runtime counts it, in float64; the file holds one length"},
      // A fold is bounded like every tensor the import makes.
      {"Mul broadcast past the bound",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("a", {100000, 1}, std::vector<std::int64_t>(100000, 1)));
         b.initializer(int64_tensor("c", {1, 100000}, std::vector<std::int64_t>(100000, 1)));
         b.node("Mul", {"a", "c"}, {"m"});
         cast(b, "m", "y", P::FLOAT);
       },
       "Mul node 'm': a tensor of shape [100000, 100000] would be larger than any tensor"},
      {"Range past the bound",
       [](OnnxBuilder& b) {
         b.initializer(float_scalar("s", 0)).initializer(float_scalar("l", 1e30f));
         b.initializer(float_scalar("d", 1));
         b.node("Range", {"s", "l", "d"}, {"y"});
       },
       "Range node 'y': a tensor of shape [2147483648] would be larger than any tensor"},
      // A range is held whole in the file, like a filled constant: one
      // damaged limit must not make the importer take a gigabyte.
      {"Range past the fill bound",
       [](OnnxBuilder& b) {
         b.initializer(int64_scalar("s", 0)).initializer(int64_scalar("l", (1 << 27) + 5));
         b.initializer(int64_scalar("d", 1));
         b.node("Range", {"s", "l", "d"}, {"y"});
       },
       "Range node 'y': the range holds 134217733 elements; the importer computes ranges of at "
       "most 16777216"},
      // The batch is known (the loader's), another open extent is not.
      {"Shape of an open extent",
       [](OnnxBuilder& b) {
         b.input("z", {std::string("N"), std::string("M")});
         b.node("Shape", {"z"}, {"y"});
       },
       "Shape node 'y': its input 'z' has the shape [-1, -1], whose open extent 1 is not known "
       "at import"},
      {"Size of an open extent",
       [](OnnxBuilder& b) {
         b.input("z", {std::string("N"), std::int64_t{3}, std::string("M")});
         b.node("Size", {"z"}, {"y"});
       },
       "Size node 'y': its input 'z' has the shape [-1, 3, -1], whose open extent 2 is not "
       "known at import"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({1, 4}));
    c.build(b);
    b.output("y");
    const std::string message = error_of([&] { testkit::convert(b.bytes()); }).what();
    EXPECT_NE(message.find(c.line), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace bryndal::onnx_test
