// LayerNormalization, InstanceNormalization, MeanVarianceNormalization and
// LRN, which have no layer of their own: each converts to layers whose
// values, computed from the written file, are those of the operator's
// definition. Between two convolutions the whole chain computes in NHWC
// with no transpose left.

#include "lowered_fixture.h"

namespace bryndal::onnx_test {
namespace normalisations_test {

using lowered::Sandwich;
using testkit::I32s;
using testkit::Values;

// The elements that share every coordinate off `axes` form one group.
struct Groups {
  // The group of each element, by its flat row-major position; the indices run from 0 to count -
  // 1.
  std::vector<std::size_t> of;
  std::size_t count = 0;
};

// Builds the groups by setting the coordinates on `axes` to 0, so elements that differ only there
// share a key. Shape {1, 2, 3, 4} over {0, 2, 3} gives two groups: elements 0 to 11 and 12 to 23.
// The axes index the key directly, so a negative axis must be resolved by the caller.
Groups groups_over(const Ints& shape, const Ints& axes) {
  Groups g;
  std::map<std::vector<std::int64_t>, std::size_t> index;
  const std::size_t total = lowered::count_of(shape);
  for (std::size_t flat = 0; flat < total; ++flat) {
    std::vector<std::int64_t> key(shape.size());
    std::size_t rest = flat;
    // Unravels the flat position from the last axis, which varies fastest: in {1, 6, 4, 5}, 27
    // becomes (0, 1, 1, 2). The test before the decrement lets the unsigned counter stop after
    // axis 0 without wrapping.
    for (std::size_t d = shape.size(); d-- > 0;) {
      key[d] = static_cast<std::int64_t>(rest % static_cast<std::size_t>(shape[d]));
      rest /= static_cast<std::size_t>(shape[d]);
    }
    for (const std::int64_t axis : axes) key[static_cast<std::size_t>(axis)] = 0;
    // A key already there keeps its number, as emplace does not overwrite; a new one takes the
    // map's size before the insertion, so groups are numbered from 0 in order of first appearance.
    const auto [at, added] = index.emplace(key, index.size());
    g.of.push_back(at->second);
  }
  g.count = index.size();
  return g;
}

// The mean of each group, per element.
Values group_means(const Values& v, const Groups& g) {
  Values sum(g.count, 0.0);
  Values cells(g.count, 0.0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    sum[g.of[i]] += v[i];
    cells[g.of[i]] += 1;
  }
  Values out(v.size());
  // No count is 0 here: a group exists only because some element opened it.
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = sum[g.of[i]] / cells[g.of[i]];
  return out;
}

// (x - E[x]) / sqrt(E[(x - E[x])^2] + epsilon) over the axes.
Values standardised(const Values& x, const Ints& shape, const Ints& axes, double epsilon) {
  const Groups g = groups_over(shape, axes);
  const Values mean = group_means(x, g);
  Values square(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) square[i] = (x[i] - mean[i]) * (x[i] - mean[i]);
  // Averaging the squares divides by the size of the group, not by one less, so this is the
  // population variance the operators define.
  const Values variance = group_means(square, g);
  Values out(x.size());
  // With epsilon 0 a group of equal values would be 0 / 0, so callers that pass 0 need inputs that
  // vary within each group.
  for (std::size_t i = 0; i < x.size(); ++i)
    out[i] = (x[i] - mean[i]) / std::sqrt(variance[i] + epsilon);
  return out;
}

// The operator under test sees the last shape, six channels of 4 x 5 cells; the literal 5, 6 and
// 20 in the tests below follow from it and must change with it.
const Sandwich kSandwich{{1, 3, 4, 5}, 6, {1, 6, 4, 5}};

struct Case {
  const char* label;
  // Adds the operator, which has to read the tensor "a" and write "b".
  std::function<void(OnnxBuilder&)> add;
  // Maps the values of "a" to those expected of "b", both flat in NCHW order.
  std::function<Values(const Values&)> reference;
};

TEST(OnnxNormalisations, EachComputesItsDefinitionBetweenConvolutionsInNhwc) {
  const Ints shape = kSandwich.made;
  const Values gamma_last = lowered::spread(5, 1.5, 0.2);
  const Values beta_last = lowered::spread(5, 0.5, 1.1);
  const Values gamma_chw = lowered::spread(6 * 4 * 5, 1.5, 0.7);
  const Values gamma_c = lowered::spread(6, 1.5, 0.3);
  const Values beta_c = lowered::spread(6, 0.5, 2.3);
  const auto float_values = [](const std::string& name, std::vector<std::int64_t> dims,
                               const Values& v) {
    // The range constructor narrows each double to float32. The references go on using the
    // doubles, a difference far below the tolerance of the comparison.
    return float_tensor(name, std::move(dims), std::vector<float>(v.begin(), v.end()));
  };
  const Case cases[] = {
      {"LayerNormalization over the last axis, with a bias",
       [&](OnnxBuilder& b) {
         b.initializer(float_values("g", {5}, gamma_last));
         b.initializer(float_values("beta", {5}, beta_last));
         auto& node = b.node("LayerNormalization", {"a", "g", "beta"}, {"b"});
         set_attribute(node, "axis", std::int64_t{-1});
         set_attribute(node, "epsilon", 1e-3f);
       },
       [&](const Values& a) {
         // Axis -1 of four is 3, written out because groups_over takes no negative axes. The
         // epsilon is the same float literal as the attribute's, so both sides add the same
         // number.
         Values y = standardised(a, shape, {3}, 1e-3f);
         for (std::size_t i = 0; i < y.size(); ++i)
           y[i] = y[i] * gamma_last[i % 5] + beta_last[i % 5];
         return y;
       }},
      {"LayerNormalization from axis 1, without a bias",
       [&](OnnxBuilder& b) {
         b.initializer(float_values("g", {6, 4, 5}, gamma_chw));
         // Epsilon is left unset, so the reference uses ONNX's default of 1e-5.
         set_attribute(b.node("LayerNormalization", {"a", "g"}, {"b"}), "axis", std::int64_t{1});
       },
       [&](const Values& a) {
         Values y = standardised(a, shape, {1, 2, 3}, 1e-5f);
         // The scale has one factor for each of the 120 elements of a batch entry, not one for
         // each channel.
         for (std::size_t i = 0; i < y.size(); ++i) y[i] *= gamma_chw[i % gamma_chw.size()];
         return y;
       }},
      {"InstanceNormalization",
       [&](OnnxBuilder& b) {
         b.initializer(float_values("g", {6}, gamma_c));
         b.initializer(float_values("beta", {6}, beta_c));
         set_attribute(b.node("InstanceNormalization", {"a", "g", "beta"}, {"b"}), "epsilon",
                       1e-2f);
       },
       [&](const Values& a) {
         // Only the spatial axes are averaged, so each channel is normalised by its own mean and
         // deviation.
         Values y = standardised(a, shape, {2, 3}, 1e-2f);
         for (std::size_t i = 0; i < y.size(); ++i) {
           // A plane has 4 x 5 = 20 cells, so element 47 lies in channel 2.
           const std::size_t c = (i / 20) % 6;
           y[i] = y[i] * gamma_c[c] + beta_c[c];
         }
         return y;
       }},
      {"MeanVarianceNormalization over its default axes",
       [&](OnnxBuilder& b) { b.node("MeanVarianceNormalization", {"a"}, {"b"}); },
       [&](const Values& a) { return standardised(a, shape, {0, 2, 3}, 0.0); }},
      {"MeanVarianceNormalization over the channels",
       [&](OnnxBuilder& b) {
         // Each cell is normalised across its six channels, which gives 20 groups of six.
         set_attribute(b.node("MeanVarianceNormalization", {"a"}, {"b"}), "axes", Ints{1});
       },
       [&](const Values& a) { return standardised(a, shape, {1}, 0.0); }},
  };
  const Values x = lowered::spread(lowered::count_of(kSandwich.input));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const testkit::Converted converted = testkit::convert(kSandwich.model(c.add).bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::shuffle), 0u);
    // Either form of the root will do, but there must be exactly one of them.
    EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::rsqrt) +
                  lowered::layers_of_type(file, vynx::Op::sqrt),
              1u);
    lowered::expect_close(
        lowered::file_values(file, x, kSandwich.input, "y", kSandwich.output()),
        kSandwich.reference(x, c.reference), 1e-5);
  }
}

// A MeanVarianceNormalization of values whose mean is large against their
// deviation keeps its digits: the variance is the mean of the centred
// squares, not the difference of two nearly equal means.
TEST(OnnxNormalisations, MeanVarianceNormalizationOfALargeMeanKeepsItsDigits) {
  const Ints shape{1, 2, 3, 4};
  OnnxBuilder b;
  b.input("x", dims_of(shape));
  b.node("MeanVarianceNormalization", {"x"}, {"y"});
  b.output("y");
  // A mean a hundred times the spread: the float32 file loses digits to it
  // unless the mean is taken out before the squares.
  Values x = lowered::spread(24, 1.0);
  // Rounding to float32 here gives the reference the very values a float32 input can hold. Near
  // 100 their steps are about 7.6e-6, but near the square, 10000, about 1e-3, which is what a
  // difference of means would lose.
  for (double& v : x) v = static_cast<float>(v + 100.0);
  const testkit::VynFile file = testkit::convert(b.bytes()).file;
  ASSERT_TRUE(file.ok()) << file.problem();
  // The operator's own guard, 1e-9, is added to the deviation.
  const Values want = standardised(x, shape, {0, 2, 3}, 0);
  const Values got = testkit::compute_float_layers(file, {{"x", x}}, "y").v;
  // The tolerance is wider than the 1e-5 of the other tests, since a float32 mean near 100 carries
  // its own rounding into every centred value.
  lowered::expect_close(got, want, 1e-4);
}

// A LayerNormalization's optional outputs hold the mean and the reciprocal
// deviation, with the normalised axes kept as 1.
TEST(OnnxNormalisations, LayerNormalizationOfATokenSequenceGivesItsMeanAndDeviation) {
  const Ints shape{1, 3, 8};
  OnnxBuilder b;
  b.input("x", dims_of(shape));
  const Values gamma = lowered::spread(8, 1.0, 0.5);
  b.initializer(float_tensor("g", {8}, {gamma.begin(), gamma.end()}));
  // No axis is set, so the default, the last one, applies: each of the three tokens is normalised
  // over its eight values.
  b.node("LayerNormalization", {"x", "g"}, {"y", "mean", "inv"});
  b.output("y").output("mean").output("inv");
  const Values x = lowered::spread(24, 3.0);
  const testkit::VynFile file = testkit::convert(b.bytes()).file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("mean").shape, (I32s{1, 3, 1}));
  EXPECT_EQ(file.layer("inv").shape, (I32s{1, 3, 1}));

  const Values normalised = standardised(x, shape, {2}, 1e-5);
  // The mean and the reciprocal deviation have one value per token, whereas standardised() works
  // per element, so they are computed separately below.
  Values y(x.size()), mean(3), inv(3);
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = normalised[i] * gamma[i % 8];
  for (std::size_t r = 0; r < 3; ++r) {
    double sum = 0, square = 0;
    for (std::size_t k = 0; k < 8; ++k) sum += x[r * 8 + k];
    mean[r] = sum / 8;
    for (std::size_t k = 0; k < 8; ++k)
      square += (x[r * 8 + k] - mean[r]) * (x[r * 8 + k] - mean[r]);
    // Epsilon goes under the root, as in standardised(), so the output is the very factor that the
    // centred values are multiplied by.
    inv[r] = 1 / std::sqrt(square / 8 + 1e-5);
  }
  const auto values = [&](const std::string& name) {
    return testkit::compute_float_layers(file, {{"x", x}}, name).v;
  };
  lowered::expect_close(values("y"), y, 1e-5);
  lowered::expect_close(values("mean"), mean, 1e-5);
  lowered::expect_close(values("inv"), inv, 1e-5);
}

// LRN divides by (bias + alpha / size * the sum of the squares of the
// channels c - floor((size - 1) / 2) to c + ceil((size - 1) / 2))^beta: the
// sum is a 1x1 convolution by a band of ones, odd windows centred and even
// ones reaching one channel further up.
TEST(OnnxNormalisations, LrnSumsTheSquaresOfTheNeighbouringChannels) {
  const struct {
    std::int64_t size;
    float alpha, beta, bias;
  } cases[] = {{3, 0.5f, 0.75f, 2.0f}, {4, 1e-1f, 0.5f, 1.0f}, {5, 2e-1f, 1.0f, 1.5f}};
  const Ints shape = kSandwich.made;
  const Values x = lowered::spread(lowered::count_of(kSandwich.input));
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const OnnxBuilder b = kSandwich.model([&](OnnxBuilder& m) {
      auto& node = m.node("LRN", {"a"}, {"b"});
      set_attribute(node, "size", c.size);
      set_attribute(node, "alpha", c.alpha);
      set_attribute(node, "beta", c.beta);
      set_attribute(node, "bias", c.bias);
    });
    const testkit::VynFile file = testkit::convert(b.bytes()).file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::shuffle), 0u);
    // The layer is found by its name, which starts with the node's output "b"; renaming either one
    // breaks this lookup.
    const vynx::LayerT& sum = file.layer("b_bd_window_sum");
    ASSERT_EQ(sum.type, vynx::Op::conv2d);
    const vynx::LayerT& band = file.layer(sum.inputs.at(1));
    // A 1 x 1 window from six channels to six: the filter is laid out [1, 1, in, out], hence the
    // index i * 6 + o below.
    ASSERT_EQ(band.shape, (I32s{1, 1, 6, 6}));
    const Values filter = testkit::numbers_of(*band.params.at(0));
    const std::int64_t before = (c.size - 1) / 2;
    // Integer division gives ceil((size - 1) / 2): size 3 reaches one channel each way, size 4 one
    // down and two up, size 5 two each way.
    const std::int64_t after = c.size / 2;
    // For size 4, output channel 2 has ones at the inputs 1 to 4. At the borders the band is
    // simply cut off: output 5 sums the inputs 4 and 5.
    for (std::int64_t i = 0; i < 6; ++i)
      for (std::int64_t o = 0; o < 6; ++o)
        EXPECT_EQ(filter.at(static_cast<std::size_t>(i * 6 + o)),
                  i >= o - before && i <= o + after ? 1.0 : 0.0)
            << i << " to " << o;

    const auto reference = [&](const Values& a) {
      Values y(a.size());
      const std::size_t plane = 20;
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Signed, so that ch - before can fall below 0 and be clamped.
        const auto ch = static_cast<std::int64_t>((i / plane) % 6);
        double square_sum = 0;
        for (std::int64_t k = std::max<std::int64_t>(0, ch - before);
             k <= std::min<std::int64_t>(5, ch + after); ++k) {
          // For k below ch the cast wraps, but the unsigned product and sum wrap back: one channel
          // down is i - 20.
          const double v = a[i + static_cast<std::size_t>(k - ch) * plane];
          square_sum += v * v;
        }
        // Alpha is divided by the full window size even where the border leaves fewer channels in
        // the sum.
        y[i] = a[i] / std::pow(c.bias + c.alpha / static_cast<double>(c.size) * square_sum, c.beta);
      }
      return y;
    };
    lowered::expect_close(lowered::file_values(file, x, kSandwich.input, "y", kSandwich.output()),
                          kSandwich.reference(x, reference), 1e-5);
  }
}

TEST(OnnxNormalisations, WhatTheLayersCannotNormaliseIsRefusedWithOneLine) {
  const struct {
    const char* label;
    Ints shape;
    Ints scale;
    const char* op;
    // A fragment of the message, starting in mid-sentence; the operator is handed to the check
    // beside it.
    const char* expected;
  } cases[] = {
      {"an LRN over one spatial axis", {1, 4, 5}, {4}, "LRN",
       "is not supported (only inputs with two spatial dimensions)"},
      {"an InstanceNormalization without spatial axes", {2, 4}, {4}, "InstanceNormalization",
       "has no axis after its channels to normalise over"},
      {"a LayerNormalization scale that does not match the input", {2, 4}, {3},
       "LayerNormalization", "does not scale the input of the shape [2, 4] element by element"},
      {"a LayerNormalization scale that widens the input", {2, 4}, {3, 2, 4},
       "LayerNormalization", "element by element: widens it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of(c.shape));
    // Both tensors take the scale's shape, and both are added for the LRN too, whose node reads
    // neither.
    b.weights("g", c.scale).weights("beta", c.scale);
    // The conversion to std::string makes this compare text; two const char* would compare
    // addresses.
    auto& node = std::string(c.op) == "LRN" ? b.node(c.op, {"x"}, {"y"})
                                            : b.node(c.op, {"x", "g", "beta"}, {"y"});
    // ONNX requires a size of every LRN, so it is set to leave the input's shape as the reason for
    // the refusal.
    if (std::string(c.op) == "LRN") set_attribute(node, "size", std::int64_t{3});
    b.output("y");
    lowered::expect_refusal(b, c.op, c.expected);
  }
}

}  // namespace normalisations_test
}  // namespace bryndal::onnx_test
