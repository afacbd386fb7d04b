// Reductions: axes handling, keepdims, numpy result types and accumulation.

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "bryndal/error.h"
#include "bryndal/tensor.h"
#include "core/tensor_test_util.h"

namespace bryndal::tensor_test {

namespace {

using Axes = std::vector<std::int64_t>;

// in[i][j][k] = 12i + 4j + k, as int32.
Tensor cube() { return iota({2, 3, 4}).astype(DType::int32); }

TEST(TensorReduce, AxesAndKeepdims) {
  // Over k the sum is 4 * (12i + 4j) + 6, so i = 0, j = 1 gives 22. The reduced axis stays as an
  // extent of 1, and the int32 input is summed as int64.
  EXPECT_TRUE(same_tensor(cube().sum({-1}, true),
                          Tensor::from_vector<std::int64_t>({6, 22, 38, 54, 70, 86}, {2, 3, 1})));
  // Sum over i and k of 12i + 4j + k is 60 + 32j.
  EXPECT_TRUE(same_tensor(cube().sum({0, -1}),
                          Tensor::from_vector<std::int64_t>({60, 92, 124}, {3})));
  EXPECT_TRUE(same_tensor(cube().mean({1}),
                          Tensor::from_vector<double>({4, 5, 6, 7, 16, 17, 18, 19}, {2, 4})));
  // Unlike sum and mean, min and max hand back one of the input's elements, so the dtype stays
  // int32.
  EXPECT_TRUE(same_tensor(cube().min({-2}, true),
                          Tensor::from_vector<std::int32_t>({0, 1, 2, 3, 12, 13, 14, 15},
                                                            {2, 1, 4})));
  EXPECT_TRUE(same_tensor(cube().max(), Tensor::scalar<std::int32_t>(23)));
  // An empty list of axes means all of them, and keepdims then leaves a 1 for each.
  EXPECT_EQ(cube().max({}, true).shape(), (Shape{1, 1, 1}));
  EXPECT_TRUE(same_tensor(Tensor::from_vector<std::int8_t>({1, 2, 3, 4}, {2, 2}).prod({0}),
                          Tensor::from_vector<std::int64_t>({3, 8}, {2})));
  EXPECT_TRUE(same_tensor(Tensor::scalar<float>(2.5f).sum(), Tensor::scalar<float>(2.5f)));
}

// The reductions are wrapped in lambdas that take just the tensor, because default arguments are
// lost when a member function is called through a pointer.
struct TypeCase {
  const char* name;
  std::function<Tensor(const Tensor&)> fn;
  DType in, want;
};

TEST(TensorReduce, ResultTypesFollowNumpy) {
  const auto sum = [](const Tensor& t) { return t.sum(); };
  const auto mean = [](const Tensor& t) { return t.mean(); };
  const auto prod = [](const Tensor& t) { return t.prod(); };
  const auto max = [](const Tensor& t) { return t.max(); };
  // Sums and products of small integers widen to 64 bits and keep their signedness; bool counts as
  // signed. Floats keep their width, as do max results.
  const TypeCase cases[] = {
      {"sum", sum, DType::int8, DType::int64},     {"sum", sum, DType::uint8, DType::uint64},
      {"sum", sum, DType::boolean, DType::int64},  {"sum", sum, DType::float32, DType::float32},
      {"sum", sum, DType::float16, DType::float16}, {"mean", mean, DType::int32, DType::float64},
      {"mean", mean, DType::float16, DType::float16}, {"prod", prod, DType::uint16, DType::uint64},
      {"max", max, DType::int16, DType::int16},    {"max", max, DType::boolean, DType::boolean},
      {"mean", mean, DType::complex64, DType::complex64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(Tensor::full(c.in, {3}, 1.0)).dtype(), c.want)
        << c.name << "(" << dtype_name(c.in) << ")";
  }
  EXPECT_EQ(Tensor::from_vector<bool>({true, true, false}, {3}).sum().as_int64s(),
            (std::vector<std::int64_t>{2}));
}

TEST(TensorReduce, AccumulatesAsNumpy) {
  const std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
  // The 64-bit sum has no wider type to go to, so it wraps to the minimum.
  EXPECT_EQ(Tensor::from_vector<std::int64_t>({max64, 1}, {2}).sum().as_int64s()[0],
            std::numeric_limits<std::int64_t>::min());
  // A float16 mean sums in float32, so 65504 + 65504 does not overflow.
  EXPECT_EQ(Tensor::full(DType::float16, {2}, 65504.0).mean().item_double(0), 65504.0);
  // Pairwise summation: a running float32 sum of 1000 x 0.1f drifts to 99.99905.
  EXPECT_NEAR(Tensor::full(DType::float32, {1000}, 0.1).sum().item_double(0), 100.0, 2e-5);
  // The NaN stands in the middle, so it must survive the comparison with the 3 that follows it.
  EXPECT_TRUE(std::isnan(Tensor::from_vector<double>({1, std::nan(""), 3}, {3}).max().item_double(0)));
  // A mean over nothing is 0 / 0, which is NaN and not an error.
  EXPECT_TRUE(std::isnan(Tensor::zeros(DType::float32, {0}).mean().item_double(0)));
  // Reducing the empty axis still leaves two results, each the empty sum 0; the empty product
  // below is 1.
  EXPECT_EQ(Tensor::zeros(DType::int32, {0, 2}).sum({0}).as_int64s(),
            (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(Tensor::zeros(DType::int32, {0, 2}).prod().as_int64s(), (std::vector<std::int64_t>{1}));
}

TEST(TensorReduce, RejectsBadAxes) {
  // In rank 3 the axis -2 is axis 1, so duplicates show only once negative axes have been counted
  // from the end.
  EXPECT_TRUE(raises_value_error([] { cube().sum({1, -2}); }, {"sum", "duplicate", "[1, -2]",
                                                               "[2, 3, 4]"}));
  // Rank 3 allows the axes -3 to 2, which makes 3 the first one beyond the end.
  EXPECT_TRUE(raises_value_error([] { cube().mean({3}); }, {"mean", "axis 3", "[2, 3, 4]"}));
  // The two results would each be the largest of no elements. Sum and product have a neutral value
  // for that; max has none and must refuse.
  EXPECT_TRUE(raises_value_error([] { Tensor::zeros(DType::float32, {0, 2}).max({0}); },
                                 {"max", "zero-size"}));
  EXPECT_TRUE(raises_value_error(
      [] { Tensor::from_vector<std::complex<float>>({{1, 1}}, {1}).max(); }, {"max", "complex64"}));
}

}  // namespace
}  // namespace bryndal::tensor_test
