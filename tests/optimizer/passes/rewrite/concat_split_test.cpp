// The split of a concatenation of many inputs into concatenations of at
// most sixteen, and of their per-channel scales along the joined axis.

#include <ctime>

#include "pass_fixtures.h"

namespace bryndal::passes_test::concat_split_test {
namespace {

std::unique_ptr<BryndalOptimizer> wide_concat(std::size_t count, std::int64_t axis = 3,
                                              const std::vector<std::size_t>& repeats = {}) {
  GraphFixture f;
  NodeRefs values;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "p" + std::to_string(i);
    f.input(name, {1, 8, 8, static_cast<std::int64_t>(4 + (i % 2) * 8)});
    values.push_back(operand(name));
  }
  for (const std::size_t r : repeats) values.push_back(operand("p" + std::to_string(r)));
  f.node("c", op("concat", {{"values", values}, {"axis", axis}, {"output_shape", Ints{1, 8, 8, 1}},
                            {"datatype", DType::int8}, {"quant_scale", scale_of(0.5f)},
                            {"zero_point", zero_of(1)}}));
  f.output("c");
  return f.driver();
}

Names names_of(const NodeRefs& values) {
  Names names;
  for (const NodeRef& v : values) names.push_back(v.name);
  return names;
}

TEST(ConcatSplit, GroupsOfSixteen) {
  const struct {
    std::size_t count;
    Names values;
  } cases[] = {
      {16, {}},
      {17, {"c_split_0", "p16"}},
      {32, {"c_split_0", "c_split_1"}},
      {33, {"c_split_0", "c_split_1", "p32"}},
      {40, {"c_split_0", "c_split_1", "c_split_2"}},
      {300, {"c_split_0_split_0", "c_split_1_split_1"}},
  };
  for (const auto& c : cases) {
    auto d = wide_concat(c.count);
    const NodeRefs before = rec(*d, "c").refs("values");
    EXPECT_EQ(d->run_pass("concat_n_split_optimization"), !c.values.empty()) << c.count;
    EXPECT_EQ(names_of(rec(*d, "c").refs("values")), c.values.empty() ? names_of(before) : c.values)
        << c.count;
    expect_consistent(*d);
  }
  auto d = wide_concat(17);
  d->run_pass("concat_n_split_optimization");
  const NodeAttributes& part = rec(*d, "c_split_0");
  EXPECT_EQ(part.keys(), (Names{"op", "values", "axis", "output_shape", "datatype", "quant_scale",
                                "zero_point"}));
  // Eight inputs of 4 and eight of 12 channels.
  EXPECT_EQ(part.output_shape(), (Ints{1, 8, 8, 128}));
  EXPECT_EQ(producers(*d, "c"), (Names{"p16", "c_split_0"}));

  auto negative = wide_concat(18, -1);
  negative->run_pass("concat_n_split_optimization");
  EXPECT_EQ(rec(*negative, "c_split_1").output_shape(), (Ints{1, 8, 8, 16}));
}

// Scales along the joined channels: each part holds its own run of them,
// so that every part's scales run along as many channels as it has.
TEST(ConcatSplit, ScalesAlongTheJoinedAxisAreSplitWithTheChannels) {
  auto d = wide_concat(18, -1);
  NodeAttributes& c = d->qz_nx_graph.node("c");
  // Nine inputs of 4 and nine of 12 channels.
  std::vector<float> scales(144);
  for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = 0.5f + static_cast<float>(i);
  std::vector<std::int64_t> zeros(144);
  for (std::size_t i = 0; i < zeros.size(); ++i) zeros[i] = static_cast<std::int64_t>(i % 7);
  c.set("output_shape", Ints{1, 8, 8, 144});
  c.set("quant_scale", Tensor::from_vector<float>(scales, {144}));
  c.set("zero_point", Tensor::from_vector<std::int64_t>(zeros, {144}));
  c.set("quant_axis", std::int64_t{3});
  d->run_pass("concat_n_split_optimization");
  const struct {
    const char* part;
    std::int64_t first;
    std::int64_t count;
  } parts[] = {{"c_split_0", 0, 128}, {"c_split_1", 128, 16}};
  for (const auto& p : parts) {
    SCOPED_TRACE(p.part);
    const NodeAttributes& part = rec(*d, p.part);
    EXPECT_EQ(part.output_shape().back(), p.count);
    EXPECT_TRUE(part.tensor("quant_scale")
                    .equal(Tensor::from_vector<float>(
                        std::vector<float>(scales.begin() + p.first,
                                           scales.begin() + p.first + p.count),
                        {p.count})));
    EXPECT_TRUE(part.tensor("zero_point")
                    .equal(Tensor::from_vector<std::int64_t>(
                        std::vector<std::int64_t>(zeros.begin() + p.first,
                                                  zeros.begin() + p.first + p.count),
                        {p.count})));
    EXPECT_EQ(part.integer("quant_axis"), 3);
  }
  EXPECT_TRUE(rec(*d, "c").tensor("quant_scale").equal(Tensor::from_vector<float>(scales, {144})));
}

// A producer named twice keeps one edge to each node that still names it.
TEST(ConcatSplit, RepeatedProducersKeepTheirEdges) {
  for (const std::vector<std::size_t>& repeats :
       {std::vector<std::size_t>{3}, std::vector<std::size_t>{3, 5}, std::vector<std::size_t>{0}}) {
    auto d = wide_concat(16, 3, repeats);
    EXPECT_TRUE(d->run_pass("concat_n_split_optimization"));
    expect_consistent(*d);
  }
  auto d = wide_concat(16, 3, {3});  // 17 values; p3 in the first group and last
  d->run_pass("concat_n_split_optimization");
  EXPECT_EQ(names_of(rec(*d, "c").refs("values")), (Names{"c_split_0", "p3"}));
  EXPECT_EQ(consumers(*d, "p3"), (Names{"c", "c_split_0"}));
}

TEST(ConcatSplit, GeneratedNamesAvoidTakenOnes) {
  auto d = wide_concat(33);
  d->qz_nx_graph.add_node("c_split_1", {{"op", std::string("external")}, {"output_shape", Ints{1}}});
  d->run_pass("concat_n_split_optimization");
  EXPECT_EQ(names_of(rec(*d, "c").refs("values")), (Names{"c_split_0", "c_split_1_split_1", "p32"}));
}

// Thousands of concats in a row, each joining the one before with sixteen
// inputs, and one in a hundred of 300 values, which stays too wide after one
// split: one walk splits them all, looking at a concat again until it is
// narrow enough, where a scan started again after each split grew with the
// square of their number.
TEST(ConcatSplit, AChainOfThousandsIsSplitInOneWalk) {
  constexpr int kCount = 4000;
  GraphFixture f;
  NodeRefs inputs;
  for (int i = 0; i < 300; ++i) {
    f.input("p" + std::to_string(i), {1, 8, 8, 4});
    inputs.push_back(operand("p" + std::to_string(i)));
  }
  std::string previous = "p0";
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "c" + std::to_string(i);
    NodeRefs values{operand(previous)};
    const std::size_t width = i % 100 == 50 ? 299 : 16;
    values.insert(values.end(), inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(width));
    f.node(name, op("concat", {{"values", values}, {"axis", std::int64_t{3}},
                               {"output_shape", Ints{1, 8, 8, 4 * static_cast<std::int64_t>(width + 1)}}}));
    previous = name;
  }
  f.output(previous);
  auto d = f.driver();
  // Processor time, so that a busy machine does not count.
  const std::clock_t began = std::clock();
  ASSERT_TRUE(d->run_pass("concat_n_split_optimization"));
  const double seconds = double(std::clock() - began) / CLOCKS_PER_SEC;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "c" + std::to_string(i);
    const Names values = names_of(rec(*d, name).refs("values"));
    if (i % 100 == 50) {
      ASSERT_EQ(values, (Names{name + "_split_0_split_0", name + "_split_1_split_1"})) << name;
    } else {
      ASSERT_EQ(values, (Names{name + "_split_0", "p15"})) << name;
    }
  }
  EXPECT_FALSE(d->run_pass("concat_n_split_optimization"));
  expect_consistent(*d);
  // One walk takes a fraction of a second here, a scan per split many.
  EXPECT_LT(seconds, 4.0);
}

}  // namespace
}  // namespace bryndal::passes_test::concat_split_test
