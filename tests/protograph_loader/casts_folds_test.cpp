// A Cast or CastLike between float32 and float64 of a computed value is the
// value itself, since the runtime holds both as float32; a cast that changes
// values (to float16, to integers) has no layer and is refused where it is
// read. One-input functions of constants fold into the constant the file
// holds, integers negated in their own width as ONNX computes them; so does
// an empty slice of a constant, the prefix of a shape before axis 0.

#include <cmath>
#include <functional>
#include <limits>

#include "kit/float_layers.h"
#include "onnx_conversion_checks.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace casts_folds_test {

using testkit::Values;

// A float16 scalar 1.0 (its bits in int32_data).
onnx::TensorProto half_one(const std::string& name) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(P::FLOAT16);
  t.add_int32_data(0x3C00);
  return t;
}

testkit::VynFile converted(const OnnxBuilder& b) {
  testkit::VynFile file = testkit::convert(b.bytes()).file;
  EXPECT_TRUE(file.ok()) << file.problem();
  return file;
}

bool has_layer_named(const testkit::VynFile& file, const std::string& name) {
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    if (file.layer(i).name == name) return true;
  return false;
}

const Values kX{-1.5, -0.25, 0, 2};

// x [1, 4], of element type `type`, through `build` to y.
struct CastCase {
  const char* label;
  std::int32_t type;
  std::function<void(OnnxBuilder&)> build;
  std::function<double(double)> reference;
};

TEST(OnnxFloatCasts, ACastBetweenFloat32AndFloat64IsItsInput) {
  const auto relu = [](double v) { return std::max(v, 0.0); };
  const CastCase cases[] = {
      {"Cast to float64 of a Relu", P::FLOAT,
       [](OnnxBuilder& b) {
         b.node("Relu", {"x"}, {"r"});
         cast(b, "r", "y", P::DOUBLE);
       },
       relu},
      {"Cast to float32 of a float64 graph input, then an Add", P::DOUBLE,
       [](OnnxBuilder& b) {
         cast(b, "x", "c", P::FLOAT);
         b.initializer(float_tensor("one", {}, {1.0f}));
         b.node("Add", {"c", "one"}, {"y"});
       },
       [](double v) { return v + 1; }},
      {"Cast of a Relu to its own type", P::FLOAT,
       [](OnnxBuilder& b) {
         b.node("Relu", {"x"}, {"r"});
         cast(b, "r", "y", P::FLOAT);
       },
       relu},
      {"CastLike of a Relu to a float64 constant's type", P::FLOAT,
       [](OnnxBuilder& b) {
         b.node("Relu", {"x"}, {"r"});
         b.initializer(double_tensor("like", {}, {0.0}));
         b.node("CastLike", {"r", "like"}, {"y"});
       },
       relu},
      {"a float64 Relu cast back to float32", P::FLOAT,
       [](OnnxBuilder& b) {
         cast(b, "x", "d", P::DOUBLE);
         b.node("Relu", {"d"}, {"r"});
         cast(b, "r", "y", P::FLOAT);
       },
       relu},
  };
  for (const CastCase& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 15);
    b.input("x", dims_of({1, 4}), c.type);
    c.build(b);
    b.output("y");
    const testkit::VynFile file = converted(b);
    if (!file.ok()) continue;
    const Values got = testkit::compute_float_layers(file, {{"x", kX}}, "y").v;
    ASSERT_EQ(got.size(), kX.size());
    for (std::size_t i = 0; i < kX.size(); ++i) EXPECT_EQ(got[i], c.reference(kX[i])) << i;
  }
}

TEST(OnnxFloatCasts, CastsThatChangeValuesAreRefusedWhereRead) {
  const struct {
    const char* label;
    std::int32_t type;
    std::function<void(OnnxBuilder&)> build;
    const char* from_to;
  } cases[] = {
      {"to float16", P::FLOAT, [](OnnxBuilder& b) { cast(b, "x", "y", P::FLOAT16); },
       "from float32 to float16"},
      {"from float64 to float16", P::DOUBLE,
       [](OnnxBuilder& b) { cast(b, "x", "y", P::FLOAT16); }, "from float64 to float16"},
      {"to int32", P::FLOAT, [](OnnxBuilder& b) { cast(b, "x", "y", P::INT32); },
       "from float32 to int32"},
      {"CastLike to a float16 constant's type", P::FLOAT,
       [](OnnxBuilder& b) {
         b.initializer(half_one("like"));
         b.node("CastLike", {"x", "like"}, {"y"});
       },
       "from float32 to float16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 15);
    b.input("x", dims_of({1, 4}), c.type);
    c.build(b);
    b.output("y");
    const std::string message = refusal_of(b);
    EXPECT_NE(message.find(std::string("Cast node 'y': a cast of values computed at run time ") +
                           c.from_to + " cannot be written: cast has no layer"),
              std::string::npos)
        << message;
  }
}

// A model of x [1, n] that adds to it the float32 value of the folded node
// "v", which `build` makes; the Cast of a value computed at run time would
// have no layer, so only a folded value converts.
struct FoldCase {
  const char* label;
  std::function<void(OnnxBuilder&)> build;
  Values value;
};

TEST(OnnxConstantFunctions, OneInputFunctionsOfConstantsFoldIntoTheConstantTheFileHolds) {
  constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
  const auto floats = [](OnnxBuilder& b, std::vector<float> values) {
    b.initializer(float_tensor("c", {static_cast<std::int64_t>(values.size())}, values));
  };
  const auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  const FoldCase cases[] = {
      // The count of reduced axes of an expanded LayerNormalization.
      {"Neg of int64 values, the lowest wrapping onto itself",
       [&](OnnxBuilder& b) {
         b.initializer(int64_tensor("c", {3}, {3, -4, kLowest}));
         b.node("Neg", {"c"}, {"v"});
       },
       {-3, 4, static_cast<double>(kLowest)}},
      {"Abs of int8 values, -128 wrapping onto itself",
       [&](OnnxBuilder& b) {
         b.initializer(int8_tensor("c", {3}, {-5, 7, -128}));
         b.node("Abs", {"c"}, {"v"});
       },
       {5, 7, -128}},
      {"Neg of floats",
       [&](OnnxBuilder& b) {
         floats(b, {1.5f, -2.0f});
         b.node("Neg", {"c"}, {"v"});
       },
       {-1.5, 2}},
      {"Sqrt", [&](OnnxBuilder& b) { floats(b, {2.0f, 9.0f}); b.node("Sqrt", {"c"}, {"v"}); },
       {f(std::sqrt(2.0)), 3}},
      {"Reciprocal",
       [&](OnnxBuilder& b) { floats(b, {4.0f, -3.0f}); b.node("Reciprocal", {"c"}, {"v"}); },
       {0.25, f(-1.0 / 3)}},
      {"Exp", [&](OnnxBuilder& b) { floats(b, {0.0f, 1.0f}); b.node("Exp", {"c"}, {"v"}); },
       {1, f(std::exp(1.0))}},
      {"Log", [&](OnnxBuilder& b) { floats(b, {1.0f, 10.0f}); b.node("Log", {"c"}, {"v"}); },
       {0, f(std::log(10.0))}},
      {"Sin", [&](OnnxBuilder& b) { floats(b, {0.0f, 1.0f}); b.node("Sin", {"c"}, {"v"}); },
       {0, f(std::sin(1.0))}},
      {"Cos", [&](OnnxBuilder& b) { floats(b, {0.0f, 1.0f}); b.node("Cos", {"c"}, {"v"}); },
       {1, f(std::cos(1.0))}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    const auto n = static_cast<std::int64_t>(c.value.size());
    b.input("x", dims_of({1, n}));
    c.build(b);
    cast(b, "v", "vf", P::FLOAT);
    b.node("Add", {"x", "vf"}, {"y"});
    b.output("y");
    const testkit::VynFile file = converted(b);
    if (!file.ok()) continue;
    EXPECT_FALSE(has_layer_named(file, "v"));
    const Values x(c.value.size(), 0.5);
    const Values got = testkit::compute_float_layers(file, {{"x", x}}, "y").v;
    ASSERT_EQ(got.size(), c.value.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], f(0.5 + c.value[i]), 1e-6 * std::abs(c.value[i])) << "entry " << i;
  }
}

TEST(OnnxConstantFunctions, FunctionsOfValuesComputedAtRunTimeStayRefusedForIntegers) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 4}), P::INT64);
  b.node("Neg", {"x"}, {"y"});
  b.output("y");
  EXPECT_NE(refusal_of(b).find("Neg node 'y': Neg of int64 values (input 'x') is not supported"),
            std::string::npos);
}

// Shape -> Slice [0, 0) -> Concat: the empty prefix of x's shape joined to
// a length, the target that flattens x.
TEST(OnnxConstantFunctions, AnEmptySliceOfAConstantFoldsAndOneOfDataIsRefused) {
  for (const bool of_data : {false, true}) {
    SCOPED_TRACE(of_data ? "of data" : "of the shape");
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({2, 3}));
    b.initializer(int64_tensor("zero", {1}, {0})).initializer(int64_tensor("six", {1}, {6}));
    b.node("Shape", {"x"}, {"s"});
    b.node("Slice", {of_data ? "x" : "s", "zero", "zero"}, {"prefix"});
    if (of_data) {
      b.node("Relu", {"prefix"}, {"y"});
      b.output("y");
      EXPECT_NE(refusal_of(b).find("Slice node 'prefix': the slice of axis 0 selects no element"),
                std::string::npos);
      continue;
    }
    set_attribute(b.node("Concat", {"prefix", "six"}, {"target"}), "axis", std::int64_t{0});
    b.node("Reshape", {"x", "target"}, {"y"});
    b.output("y");
    const testkit::VynFile file = converted(b);
    if (!file.ok()) continue;
    const Values x{1, 2, 3, 4, 5, 6};
    const testkit::Array y = testkit::compute_float_layers(file, {{"x", x}}, "y");
    EXPECT_EQ(y.shape, (testkit::I32s{6}));
    EXPECT_EQ(y.v, x);
  }
}

}  // namespace casts_folds_test
}  // namespace bryndal::onnx_test
