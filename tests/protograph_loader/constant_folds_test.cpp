// Functions, clamps and reductions of values known at import fold into the
// constants the file holds, at every rank, rank 0 included: an attention
// scale Pow(24, -0.5), reshape targets computed by reductions of constants
// or of a shape, and the index of a largest value.

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/float_layers.h"
#include "onnx_conversion_checks.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace constant_folds_test {

using Numbers = testkit::Values;

// Empty `dims` give a rank 0 tensor, which still holds one value, so the scalar cases pass `{}`
// with a single number.
onnx::TensorProto floats(const std::string& name, std::vector<std::int64_t> dims,
                         std::vector<float> values) {
  return float_tensor(name, std::move(dims), std::move(values));
}

// x [1, n] plus the folded value "v" (as float), which `build` makes.
struct FoldCase {
  // `n` is both the last extent of x and the number of entries in `value`. The folded "v" has to
  // broadcast against [1, n] without widening it: a scalar goes with n = 1, and a kept reduction
  // of shape [1, 2] goes with n = 2.
  const char* label;
  std::int64_t n;
  std::function<void(OnnxBuilder&)> build;
  Numbers value;
  // The opset decides how a node passes its parameters, so a case that uses an older form sets its
  // own.
  std::int64_t opset = 13;
};

TEST(OnnxConstantFolds, EachFunctionOfConstantsFoldsAtEveryRank) {
  // Returns a builder for one reduction of "a". The inner lambda captures by copy because it runs
  // later, from the case table, when the arguments of this call are gone.
  const auto reduce = [](const char* op, Ints dims, std::vector<float> values, Ints axes,
                         std::int64_t keep) {
    return [=](OnnxBuilder& b) {
      b.initializer(floats("a", dims, values));
      onnx::NodeProto& node = b.node(op, {"a"}, {"v"});
      // Without the attribute ONNX reduces over every axis, which is what the cases with empty
      // `axes` rely on. With axis 0 kept, {1, 5, 3, 4} as [2, 2] gives the column maxima {3, 5}.
      if (!axes.empty()) set_attribute(node, "axes", axes);
      // Written in each case, since ONNX keeps the reduced axes by default and 0 is needed to
      // reach rank 0.
      set_attribute(node, "keepdims", keep);
    };
  };
  const FoldCase cases[] = {
      {"Pow of two scalars, an attention scale", 1,
       [](OnnxBuilder& b) {
         b.initializer(floats("a", {}, {24})).initializer(floats("e", {}, {-0.5f}));
         b.node("Pow", {"a", "e"}, {"v"});
       },
       {static_cast<float>(std::pow(24.0f, -0.5f))}},
      {"Pow of integers", 3,
       [](OnnxBuilder& b) {
         // The rank 0 exponent broadcasts over the three bases, and (-3)^2 gives 9. The result
         // stays int64 until the Cast that the test adds.
         b.initializer(int64_tensor("a", {3}, {2, -3, 5})).initializer(int64_tensor("e", {}, {2}));
         b.node("Pow", {"a", "e"}, {"v"});
       },
       {4, 9, 25}},
      {"Ceil of a scalar", 1,
       [](OnnxBuilder& b) {
         b.initializer(floats("a", {}, {2.25f}));
         b.node("Ceil", {"a"}, {"v"});
       },
       {3}},
      {"Floor of a scalar", 1,
       [](OnnxBuilder& b) {
         // Floor goes towards negative infinity, so -2.25 gives -3, where truncation would give
         // -2.
         b.initializer(floats("a", {}, {-2.25f}));
         b.node("Floor", {"a"}, {"v"});
       },
       {-3}},
      {"Round half to even", 4,
       [](OnnxBuilder& b) {
         // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Rounding halves away from
         // zero would give 3 for the first entry.
         b.initializer(floats("a", {4}, {2.5f, -2.5f, 3.5f, 0.4f}));
         b.node("Round", {"a"}, {"v"});
       },
       {2, -2, 4, 0}},
      {"Round of a scalar", 1,
       [](OnnxBuilder& b) {
         b.initializer(floats("a", {}, {-1.5f}));
         b.node("Round", {"a"}, {"v"});
       },
       {-2}},
      {"Sign", 3,
       [](OnnxBuilder& b) {
         b.initializer(floats("a", {3}, {-4, 0, 0.5f}));
         b.node("Sign", {"a"}, {"v"});
       },
       {-1, 0, 1}},
      {"Sign of a scalar integer", 1,
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("a", {}, {-7}));
         b.node("Sign", {"a"}, {"v"});
       },
       {-1}},
      {"Abs of a scalar", 1,
       [](OnnxBuilder& b) {
         b.initializer(floats("a", {}, {-2.5f}));
         b.node("Abs", {"a"}, {"v"});
       },
       {2.5}},
      {"Clip of a scalar", 1,
       [](OnnxBuilder& b) {
         b.initializer(floats("a", {}, {7})).initializer(floats("lo", {}, {0}));
         b.initializer(floats("hi", {}, {6}));
         b.node("Clip", {"a", "lo", "hi"}, {"v"});
       },
       {6}},
      {"Clip of integers by attribute", 3,
       [](OnnxBuilder& b) {
         // Up to opset 6 the bounds of Clip are attributes, not inputs, hence the 6 that ends this
         // case. -3 rises to -1, 9 drops to 2 and 0.5 passes unchanged.
         b.initializer(floats("a", {3}, {-3, 0.5f, 9}));
         onnx::NodeProto& clip = b.node("Clip", {"a"}, {"v"});
         set_attribute(clip, "min", -1.0f);
         set_attribute(clip, "max", 2.0f);
       },
       {-1, 0.5, 2}, 6},
      {"Max of three scalars", 1,
       [](OnnxBuilder& b) {
         // The largest value comes first, so it has to survive the comparison with both later
         // operands.
         b.initializer(floats("a", {}, {3})).initializer(floats("c", {}, {-1}));
         b.initializer(floats("d", {}, {2}));
         b.node("Max", {"a", "c", "d"}, {"v"});
       },
       {3}},
      {"Min of a scalar and a vector", 2,
       [](OnnxBuilder& b) {
         // The scalar is compared with each entry of the vector: min(1, 3) = 1 and min(1, -1) =
         // -1.
         b.initializer(floats("a", {}, {1})).initializer(floats("c", {2}, {3, -1}));
         b.node("Min", {"a", "c"}, {"v"});
       },
       {1, -1}},
      {"ReduceProd to a scalar", 1, reduce("ReduceProd", {3}, {2, 3, 4}, {}, 0), {24}},
      {"ReduceSum over one axis", 2, reduce("ReduceSum", {2, 2}, {1, 2, 3, 4}, {1}, 0), {3, 7}},
      {"ReduceMax kept", 2, reduce("ReduceMax", {2, 2}, {1, 5, 3, 4}, {0}, 1), {3, 5}},
      {"ReduceMin to a scalar", 1, reduce("ReduceMin", {2, 2}, {1, 5, -3, 4}, {}, 0), {-3}},
      {"ReduceMean", 1, reduce("ReduceMean", {4}, {1, 2, 3, 6}, {}, 0), {3}},
      {"ReduceL1", 1, reduce("ReduceL1", {3}, {-1, 2, -3}, {}, 0), {6}},
      {"ReduceL2", 1, reduce("ReduceL2", {2}, {3, -4}, {}, 0), {5}},
      {"ReduceSumSquare", 1, reduce("ReduceSumSquare", {2}, {3, -4}, {}, 0), {25}},
      {"ReduceLogSum", 1, reduce("ReduceLogSum", {2}, {1, 2}, {}, 0), {std::log(3.0f)}},
      {"ReduceLogSumExp", 1, reduce("ReduceLogSumExp", {2}, {0, 0}, {}, 0),
       {std::log(2.0f)}},
      {"ReduceMax of a scalar", 1, reduce("ReduceMax", {}, {4}, {}, 0), {4}},
      {"ArgMax to a scalar", 1,
       [](OnnxBuilder& b) {
         // The value 7 stands at indices 1 and 2. By default ONNX takes the first of equal values,
         // so the answer is 1.
         b.initializer(floats("a", {4}, {1, 7, 7, 2}));
         set_attribute(b.node("ArgMax", {"a"}, {"v"}), "keepdims", std::int64_t{0});
       },
       {1}},
      {"ArgMax of the last of equal values, per row", 2,
       [](OnnxBuilder& b) {
         // The rows are {1, 7, 7} and {9, 2, 9}. The last of the equal maxima is at index 2 in
         // both, while the first would be at 1 and 0.
         b.initializer(floats("a", {2, 3}, {1, 7, 7, 9, 2, 9}));
         onnx::NodeProto& node = b.node("ArgMax", {"a"}, {"v"});
         set_attribute(node, "axis", std::int64_t{-1});
         set_attribute(node, "select_last_index", std::int64_t{1});
         set_attribute(node, "keepdims", std::int64_t{0});
       },
       {2, 2}},
      {"ArgMin along the first axis, kept", 3,
       [](OnnxBuilder& b) {
         // No attributes: the axis defaults to 0 and is kept, so "v" is [1, 3]. The columns (1,
         // 9), (7, 2) and (7, 7) give 0, 1 and, for the tie, the first index 0.
         b.initializer(floats("a", {2, 3}, {1, 7, 7, 9, 2, 7}));
         b.node("ArgMin", {"a"}, {"v"});
       },
       {0, 1, 0}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), c.opset);
    b.input("x", dims_of({1, c.n}));
    c.build(b);
    // A cast of a value computed at run time would have no layer: only a
    // folded value converts.
    set_attribute(b.node("Cast", {"v"}, {"vf"}), "to", std::int64_t{P::FLOAT});
    // x is a graph input, so this Add remains to be computed and y shows each folded value shifted
    // by a known amount.
    b.node("Add", {"x", "vf"}, {"y"});
    b.output("y");
    Numbers x;
    for (std::int64_t i = 0; i < c.n; ++i) x.push_back(0.25 * static_cast<double>(i));
    const Numbers got = computed_y(b, x);
    // The sizes are compared before the loop below indexes x and `value` by the entries of `got`.
    // A fatal assertion would leave the whole test, whereas `continue` lets the remaining cases
    // run.
    if (got.size() != c.value.size()) {
      ADD_FAILURE() << "the file computes " << got.size() << " values";
      continue;
    }
    // The comparison is in float with a tolerance of a few units in the last place, which the
    // logarithms and the power need.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_FLOAT_EQ(got[i], x[i] + c.value[i]) << "entry " << i;
  }
}

// Reshape targets that exporters compute from constants or from a shape:
// each folds, and the reshape moves no value.
TEST(OnnxConstantFolds, ReshapeTargetsComputedByReductionsFold) {
  const struct {
    const char* label;
    // Each builder may read "x" and the constant "one", which the loop adds before calling it, and
    // has to leave the int64 target [1, 60] in "t".
    std::function<void(OnnxBuilder&)> target;  // makes "t", the target
  } cases[] = {
      {"Shape(x, 1) -> ReduceProd, a flatten by shape",
       [](OnnxBuilder& b) {
         // Shape from axis 1 of [1, 3, 4, 5] gives [3, 4, 5]. ReduceProd keeps its axis by
         // default, so "p" is [60] at rank 1, as the Concat with "one" requires.
         set_attribute(b.node("Shape", {"x"}, {"s"}), "start", std::int64_t{1});
         b.node("ReduceProd", {"s"}, {"p"});
         set_attribute(b.node("Concat", {"one", "p"}, {"t"}), "axis", std::int64_t{0});
       }},
      {"Shape(x, 1, 3) -> ReduceProd times the last extent",
       [](OnnxBuilder& b) {
         onnx::NodeProto& shape = b.node("Shape", {"x"}, {"s"});
         set_attribute(shape, "start", std::int64_t{1});
         // The end is exclusive: the slice is [3, 4], its product 12, and the Mul by 5 restores
         // 60.
         set_attribute(shape, "end", std::int64_t{3});
         b.node("ReduceProd", {"s"}, {"p"});
         b.initializer(int64_tensor("five", {1}, {5}));
         b.node("Mul", {"p", "five"}, {"q"});
         set_attribute(b.node("Concat", {"one", "q"}, {"t"}), "axis", std::int64_t{0});
       }},
      {"ReduceSum of constants",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("parts", {2}, {20, 40}));
         b.node("ReduceSum", {"parts"}, {"p"});
         set_attribute(b.node("Concat", {"one", "p"}, {"t"}), "axis", std::int64_t{0});
       }},
      {"ReduceMax of constants",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("parts", {3}, {12, 60, 30}));
         b.node("ReduceMax", {"parts"}, {"p"});
         set_attribute(b.node("Concat", {"one", "p"}, {"t"}), "axis", std::int64_t{0});
       }},
      {"ReduceMin of constants",
       [](OnnxBuilder& b) {
         // Here the constant has rank 2. Reducing axis 1 without keeping it leaves shape [1]
         // holding 60; a kept axis would give [1, 1], which cannot be concatenated with the rank 1
         // "one".
         b.initializer(int64_tensor("parts", {1, 2}, {60, 61}));
         onnx::NodeProto& node = b.node("ReduceMin", {"parts"}, {"p"});
         set_attribute(node, "axes", Ints{1});
         set_attribute(node, "keepdims", std::int64_t{0});
         set_attribute(b.node("Concat", {"one", "p"}, {"t"}), "axis", std::int64_t{0});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    // The start and end attributes of Shape exist from opset 15, and ReduceMin still takes its
    // axes as an attribute at 17.
    set_opset(b.model(), 17);
    b.input("x", dims_of({1, 3, 4, 5}));
    b.initializer(int64_tensor("one", {1}, {1}));
    c.target(b);
    b.node("Reshape", {"x", "t"}, {"y"});
    b.output("y");
    Numbers x;
    // Sixty distinct values, one for each element of [1, 3, 4, 5], so an element that changed
    // place would show. All are halves, exact in float, which allows the comparison without a
    // tolerance.
    for (int i = 0; i < 60; ++i) x.push_back(i - 7.5);
    EXPECT_EQ(computed_y(b, x), x);
  }
}

}  // namespace constant_folds_test
}  // namespace bryndal::onnx_test
