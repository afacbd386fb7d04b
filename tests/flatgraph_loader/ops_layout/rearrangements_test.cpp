// DEPTH_TO_SPACE, SPACE_TO_DEPTH, TILE with constant multiples and
// REVERSE_V2 along constant axes, which
// have no layer of their own: reshapes, transposes and concatenations of at
// most four dimensions that put every value where the operator's kernel
// puts it. They move stored values, so a quantised form keeps its input's
// quantisation on every layer, and an output quantised otherwise is refused.

#include <functional>

#include "kit/error_capture.h"
#include "kit/float_layers.h"
#include "layout_fixtures.h"

namespace bryndal::ops_layout_test {
namespace {

using testkit::Quant;
using testkit::Values;
using tflite::TensorType;

// Row-major offset of element [n, h, w, c]; `s` must have four extents and the indices are not
// range-checked. In shape [1, 4, 6, 3] the element [0, 1, 2, 1] sits at (1 * 6 + 2) * 3 + 1 = 25.
std::size_t at(const Dims& s, int n, int h, int w, int c) {
  return static_cast<std::size_t>(((n * s[1] + h) * s[2] + w) * s[3] + c);
}

std::size_t count(const Dims& s) {
  // Starting at 1 makes an empty shape count as one element, while an extent of 0 brings the count
  // to 0.
  std::size_t n = 1;
  for (const int d : s) n *= static_cast<std::size_t>(d);
  return n;
}

// out[n, h * b + i, w * b + j, c] = in[n, h, w, (i * b + j) * C' + c].
Values depth_to_space(const Values& in, const Dims& s, int b) {
  // The division has to come out even, or the offsets computed below would leave some input
  // channels unread.
  const int depth = s[3] / (b * b);
  const Dims o{s[0], s[1] * b, s[2] * b, depth};
  Values out(in.size());
  // Walks the output and looks up the source of each cell. For [1, 2, 3, 12] and b = 2 the depth
  // is 3, and the output cell y = 1, x = 2 reads row 0, column 1, from channel (1 * 2 + 0) * 3 = 6
  // on.
  for (int n = 0; n < o[0]; ++n)
    for (int y = 0; y < o[1]; ++y)
      for (int x = 0; x < o[2]; ++x)
        for (int c = 0; c < depth; ++c)
          out[at(o, n, y, x, c)] = in[at(s, n, y / b, x / b, ((y % b) * b + x % b) * depth + c)];
  return out;
}

// out[n, h, w, (i * b + j) * C + c] = in[n, h * b + i, w * b + j, c].
Values space_to_depth(const Values& in, const Dims& s, int b) {
  const Dims o{s[0], s[1] / b, s[2] / b, s[3] * b * b};
  Values out(in.size());
  for (int n = 0; n < o[0]; ++n)
    for (int y = 0; y < o[1]; ++y)
      for (int x = 0; x < o[2]; ++x)
        for (int k = 0; k < o[3]; ++k) {
          // Splits the output channel into an input channel and a cell of the block. With 3 input
          // channels and b = 2, k = 7 gives c = 1 and cell 7 / 3 = 2, so i = 1 and j = 0.
          const int c = k % s[3], i = k / s[3] / b, j = k / s[3] % b;
          out[at(o, n, y, x, k)] = in[at(s, n, y * b + i, x * b + j, c)];
        }
  return out;
}

// Wraps each output index round the input's extent, so whole copies follow one another: with
// extent 3 and multiple 3, index 7 reads 7 % 3 = 1. Both `s` and `multiples` need four entries.
Values tiled(const Values& in, const Dims& s, const Dims& multiples) {
  const Dims o{s[0] * multiples[0], s[1] * multiples[1], s[2] * multiples[2], s[3] * multiples[3]};
  Values out(count(o));
  for (int n = 0; n < o[0]; ++n)
    for (int y = 0; y < o[1]; ++y)
      for (int x = 0; x < o[2]; ++x)
        for (int c = 0; c < o[3]; ++c)
          out[at(o, n, y, x, c)] = in[at(s, n % s[0], y % s[1], x % s[2], c % s[3])];
  return out;
}

// out[..., i, ...] = in[..., n - 1 - i, ...] along each axis of `axes`.
Values reversed(const Values& in, const Dims& s, const std::vector<std::size_t>& axes) {
  Values out(in.size());
  for (std::size_t k = 0; k < in.size(); ++k) {
    // Splits k into one index per dimension, the last dimension first, and adds up the source
    // offset with a growing stride. In [1, 5, 3] reversed along axis 1, k = 5 is step 1, channel
    // 2; the step becomes 5 - 1 - 1 = 3 and the source 3 * 3 + 2 = 11.
    std::size_t rest = k, from = 0, stride = 1;
    // `d` is unsigned, so the test comes before the decrement: the body sees size - 1 down to 0
    // and the loop ends there.
    for (std::size_t d = s.size(); d-- > 0;) {
      const auto extent = static_cast<std::size_t>(s[d]);
      std::size_t i = rest % extent;
      rest /= extent;
      if (std::find(axes.begin(), axes.end(), d) != axes.end()) i = extent - 1 - i;
      from += i * stride;
      stride *= extent;
    }
    out[k] = in[from];
  }
  return out;
}

tflite::BuiltinOptionsUnion depth_options(int block) {
  return testkit::options_of<tflite::DepthToSpaceOptionsT>([&](auto& o) { o.block_size = block; });
}
tflite::BuiltinOptionsUnion space_options(int block) {
  return testkit::options_of<tflite::SpaceToDepthOptionsT>([&](auto& o) { o.block_size = block; });
}

struct Case {
  const char* label;
  BuiltinOperator op;
  Dims input;
  Dims output;
  // Left empty by the cases that have `multiples`. Calling an empty std::function throws, so
  // one_rearrangement calls it only when there is no second input.
  std::function<tflite::BuiltinOptionsUnion()> options;
  Dims multiples;  // the constant second input: TILE's multiples, REVERSE_V2's axes
  // Takes only the values; the lambdas in cases() repeat the input shape, which has to be changed
  // together with `input`.
  std::function<Values(const Values&)> reference;
  // How many shuffle layers the converted file must have; 0 demands that the operator is built
  // without one.
  std::size_t shuffles;
};

// The two quantisations are separate so that a test can make the output disagree with the input;
// the float form passes neither.
TfliteBuilder one_rearrangement(const Case& c, TensorType type, std::optional<Quant> in_quant,
                                std::optional<Quant> out_quant) {
  TfliteBuilder b;
  const int x = b.add_input("x", c.input, type, in_quant);
  const int y = b.add_tensor("y", c.output, type, out_quant);
  if (c.multiples.empty()) {
    b.add_operator(c.op, {x}, {y}, c.options());
  } else {
    b.add_operator(c.op, {x, i32_vector(b, "multiples", c.multiples)}, {y});
  }
  b.mark_output(y);
  return b;
}

std::vector<Case> cases() {
  // The last case gives the axes -1, 0 and 2, and its reference 3, 0 and 2, because -1 + 4 = 3.
  // Its axis 2 has extent 1, where reversing moves nothing.
  return {
      {"DEPTH_TO_SPACE by 2", BuiltinOperator::DEPTH_TO_SPACE, {1, 2, 3, 12}, {1, 4, 6, 3},
       [] { return depth_options(2); }, {},
       [](const Values& v) { return depth_to_space(v, {1, 2, 3, 12}, 2); }, 1},
      {"DEPTH_TO_SPACE by 3 of two images", BuiltinOperator::DEPTH_TO_SPACE, {2, 2, 2, 18},
       {2, 6, 6, 2}, [] { return depth_options(3); }, {},
       [](const Values& v) { return depth_to_space(v, {2, 2, 2, 18}, 3); }, 1},
      {"SPACE_TO_DEPTH by 2", BuiltinOperator::SPACE_TO_DEPTH, {1, 4, 6, 3}, {1, 2, 3, 12},
       [] { return space_options(2); }, {},
       [](const Values& v) { return space_to_depth(v, {1, 4, 6, 3}, 2); }, 1},
      {"TILE", BuiltinOperator::TILE, {1, 2, 3, 2}, {2, 2, 9, 4}, {}, {2, 1, 3, 2},
       [](const Values& v) { return tiled(v, {1, 2, 3, 2}, {2, 1, 3, 2}); }, 0},
      {"REVERSE_V2 of the steps of a sequence", BuiltinOperator::REVERSE_V2, {1, 5, 3}, {1, 5, 3},
       {}, {1}, [](const Values& v) { return reversed(v, {1, 5, 3}, {1}); }, 0},
      {"REVERSE_V2 of three axes, one of extent 1", BuiltinOperator::REVERSE_V2, {2, 3, 1, 4},
       {2, 3, 1, 4}, {}, {-1, 0, 2},
       [](const Values& v) { return reversed(v, {2, 3, 1, 4}, {3, 0, 2}); }, 0},
  };
}

TEST(Rearrangements, EachPutsTheValuesWhereItsKernelPutsThem) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    const Converted converted = convert(one_rearrangement(c, TensorType::FLOAT32, {}, {}));
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    std::size_t shuffles = 0;
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      shuffles += file.layer(i).type == vynx::Op::shuffle;
      EXPECT_LE(file.layer(i).shape.size(), 4u) << file.layer(i).name;
    }
    EXPECT_EQ(shuffles, c.shuffles);
    EXPECT_EQ(file.layer("y").shape, c.output);
    Values x(count(c.input));
    // Each element gets a different value, so a misplaced one shows, and the comparison can be
    // exact because values are only moved.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    EXPECT_EQ(testkit::compute_float_layers(file, {{"x", x}}, "y").v, c.reference(x));
  }
}

TEST(Rearrangements, AQuantisedFormKeepsItsInputsQuantisationOnEveryLayer) {
  const Quant quant{{0.05f}, {-3}};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    const Converted converted = convert(one_rearrangement(c, TensorType::INT8, quant, quant));
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const vynx::LayerT& layer = file.layer(i);
      if (layer.type == vynx::Op::constant) continue;
      SCOPED_TRACE(layer.name);
      EXPECT_EQ(layer.datatype, vynx::Datatype::I8);
      EXPECT_EQ(layer.scale, std::vector<float>{0.05f});
      EXPECT_EQ(layer.zero, I32s{-3});
    }
    Values x(count(c.input));
    // These are stored int8 values. The largest input of cases() has 144 elements, so they run
    // from -128 to 15 at most and stay distinct; a case of more than 256 elements would repeat
    // values and could hide a misplacement.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 256) - 128;
    EXPECT_EQ(testkit::compute_float_layers(file, {{"x", x}}, "y").v, c.reference(x));
  }
}

TEST(Rearrangements, AnOutputQuantisedOtherwiseThanTheInputIsRefused) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    const std::string name = tflite::EnumNameBuiltinOperator(c.op);
    const Error error = testkit::error_of([&] {
      // Only the scale differs, with zero point 0 on both sides, so comparing zero points alone
      // would not be enough to refuse this model.
      convert(one_rearrangement(c, TensorType::INT8, Quant{{0.05f}, {0}}, Quant{{0.1f}, {0}}));
    });
    EXPECT_EQ(std::string(error.what()),
              "operator 0 (" + name + ") 'y': " + name +
                  " computes on the stored values, so the output must be quantised like the "
                  "input; its input is quantised with scale [0.05] and zero point [0], its output "
                  "with scale [0.1] and zero point [0]");
  }
}

TEST(Rearrangements, WhatTheLayersCannotMoveIsRefused) {
  const struct {
    const char* label;
    BuiltinOperator op;
    Dims input;
    tflite::BuiltinOptionsUnion options;
    const char* expected;
  } refused[] = {
      {"channels that are no multiple of the block squared", BuiltinOperator::DEPTH_TO_SPACE,
       {1, 2, 2, 8}, depth_options(3), "8 channels are no multiple of the block size 3 squared"},
      {"a plane the block does not divide", BuiltinOperator::SPACE_TO_DEPTH, {1, 4, 5, 1},
       space_options(2),
       "the spatial extents of [1, 4, 5, 1] are no multiples of the block size 2"},
      {"a block of 0", BuiltinOperator::DEPTH_TO_SPACE, {1, 2, 2, 4}, depth_options(0),
       "its block size 0 is not positive"},
      {"an input of three dimensions", BuiltinOperator::SPACE_TO_DEPTH, {2, 4, 4},
       space_options(2), "only a four-dimensional input with every extent known is rearranged"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_input("x", c.input);
    // The shape [1] is a placeholder that fits none of these inputs. The expected messages speak
    // of the input and the block size, so those have to be reported rather than a mismatch of the
    // output shape.
    const int y = b.add_tensor("y", {1});
    b.add_operator(c.op, {x}, {y}, c.options);
    b.mark_output(y);
    expect_refused(b, "y", y, {c.expected});
  }
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2, 2, 4});
  // The multiples are a graph input here, so their values are unknown at conversion. The tensor is
  // named `m`, which keeps the expected word `multiples` from matching merely because of its name.
  const int m = b.add_input("m", {4}, TensorType::INT32);
  const int y = b.add_tensor("y", {1, 2, 2, 4});
  b.add_operator(BuiltinOperator::TILE, {x, m}, {y});
  b.mark_output(y);
  expect_refused(b, "y", y, {"multiples"});

  TfliteBuilder reverse;
  // Reversing axis 1 would take one slice per step, and 70000 steps exceed the limit of 65536
  // named in the message.
  const int long_x = reverse.add_input("x", {1, 70000, 2});
  const int long_y = reverse.add_tensor("y", {1, 70000, 2});
  reverse.add_operator(BuiltinOperator::REVERSE_V2,
                       {long_x, i32_vector(reverse, "axis", {1})}, {long_y});
  reverse.mark_output(long_y);
  expect_refused(reverse, "y", long_y,
                 {"turning round 70000 slices of [1, 70000, 2] is more than the 65536 the "
                  "importer makes"});
}

// Multiples that would make more than a model file holds are refused
// before the copies are listed, as a constant of that size is.
TEST(Rearrangements, ATileToMoreThanAFileHoldsIsRefused) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2, 2, 4});
  const int y = b.add_tensor("y", {1, 2, 2, 4});
  // Both large multiples are the greatest int32. Times the extent 2 they give 4294967294, which
  // int32 cannot hold, so the message is right only if the extents are multiplied in a wider type.
  // The declared shape of y does not match these multiples.
  b.add_operator(BuiltinOperator::TILE,
                 {x, i32_vector(b, "multiples", {1, 2147483647, 2147483647, 1})}, {y});
  b.mark_output(y);
  expect_refused(b, "y", y,
                 {"a tensor of shape [1, 4294967294, 4294967294, 4] would be larger than any "
                  "tensor a model file can hold"});
}

}  // namespace
}  // namespace bryndal::ops_layout_test
