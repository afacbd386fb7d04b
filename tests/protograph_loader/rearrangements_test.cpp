// DepthToSpace (both modes), SpaceToDepth and Tile with constant repeats,
// which have no layer of their own: reshapes, transposes and
// concatenations of at most four dimensions that move every value where
// the operator's definition puts it. Between two convolutions they move
// NHWC data, the transposes into and out of NCHW cancelled.

#include "lowered_fixture.h"

namespace bryndal::onnx_test {
namespace rearrangements_test {

using lowered::Sandwich;
using testkit::I32s;
using testkit::Values;

std::size_t at(const Ints& s, std::int64_t n, std::int64_t c, std::int64_t h, std::int64_t w) {
  return static_cast<std::size_t>(((n * s[1] + c) * s[2] + h) * s[3] + w);
}

// out[n, c, h * b + i, w * b + j] = in[n, channel(c, i, j), h, w].
Values depth_to_space(const Values& in, const Ints& s, std::int64_t b, bool crd) {
  const std::int64_t depth = s[1] / (b * b);
  const Ints o{s[0], depth, s[2] * b, s[3] * b};
  Values out(in.size());
  for (std::int64_t n = 0; n < o[0]; ++n)
    for (std::int64_t c = 0; c < depth; ++c)
      for (std::int64_t y = 0; y < o[2]; ++y)
        for (std::int64_t x = 0; x < o[3]; ++x) {
          const std::int64_t i = y % b, j = x % b;
          const std::int64_t channel = crd ? c * b * b + i * b + j : (i * b + j) * depth + c;
          out[at(o, n, c, y, x)] = in[at(s, n, channel, y / b, x / b)];
        }
  return out;
}

// out[n, (i * b + j) * C + c, h, w] = in[n, c, h * b + i, w * b + j].
Values space_to_depth(const Values& in, const Ints& s, std::int64_t b) {
  const Ints o{s[0], s[1] * b * b, s[2] / b, s[3] / b};
  Values out(in.size());
  for (std::int64_t n = 0; n < o[0]; ++n)
    for (std::int64_t k = 0; k < o[1]; ++k)
      for (std::int64_t y = 0; y < o[2]; ++y)
        for (std::int64_t x = 0; x < o[3]; ++x) {
          const std::int64_t c = k % s[1], i = k / s[1] / b, j = k / s[1] % b;
          out[at(o, n, k, y, x)] = in[at(s, n, c, y * b + i, x * b + j)];
        }
  return out;
}

// out[n, c, h, w] = in[n % N, c % C, h % H, w % W].
Values tiled(const Values& in, const Ints& s, const Ints& repeats) {
  const Ints o{s[0] * repeats[0], s[1] * repeats[1], s[2] * repeats[2], s[3] * repeats[3]};
  Values out(lowered::count_of(o));
  for (std::int64_t n = 0; n < o[0]; ++n)
    for (std::int64_t c = 0; c < o[1]; ++c)
      for (std::int64_t y = 0; y < o[2]; ++y)
        for (std::int64_t x = 0; x < o[3]; ++x)
          out[at(o, n, c, y, x)] = in[at(s, n % s[0], c % s[1], y % s[2], x % s[3])];
  return out;
}

TEST(OnnxRearrangements, EachMovesTheValuesAsItsDefinitionBetweenConvolutions) {
  const struct {
    const char* label;
    Sandwich sandwich;
    std::function<void(OnnxBuilder&)> add;
    std::function<Values(const Values&, const Ints&)> reference;
    std::size_t shuffles;
    std::size_t concats;
  } cases[] = {
      {"DepthToSpace DCR",
       {{1, 3, 3, 4}, 8, {1, 2, 6, 8}},
       [](OnnxBuilder& b) {
         auto& node = b.node("DepthToSpace", {"a"}, {"b"});
         set_attribute(node, "blocksize", std::int64_t{2});
       },
       [](const Values& a, const Ints& s) { return depth_to_space(a, s, 2, false); }, 1, 0},
      {"DepthToSpace CRD",
       {{1, 3, 3, 4}, 8, {1, 2, 6, 8}},
       [](OnnxBuilder& b) {
         auto& node = b.node("DepthToSpace", {"a"}, {"b"});
         set_attribute(node, "blocksize", std::int64_t{2});
         set_attribute(node, "mode", "CRD");
       },
       [](const Values& a, const Ints& s) { return depth_to_space(a, s, 2, true); }, 2, 0},
      {"DepthToSpace by 3",
       {{1, 2, 2, 3}, 18, {1, 2, 6, 9}},
       [](OnnxBuilder& b) {
         set_attribute(b.node("DepthToSpace", {"a"}, {"b"}), "blocksize", std::int64_t{3});
       },
       [](const Values& a, const Ints& s) { return depth_to_space(a, s, 3, false); }, 1, 0},
      {"SpaceToDepth",
       {{1, 3, 4, 6}, 2, {1, 8, 2, 3}},
       [](OnnxBuilder& b) {
         set_attribute(b.node("SpaceToDepth", {"a"}, {"b"}), "blocksize", std::int64_t{2});
       },
       [](const Values& a, const Ints& s) { return space_to_depth(a, s, 2); }, 1, 0},
      {"Tile",
       {{1, 3, 2, 3}, 3, {1, 6, 6, 6}},
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("r", {4}, {1, 2, 3, 2}));
         b.node("Tile", {"a", "r"}, {"b"});
       },
       [](const Values& a, const Ints& s) { return tiled(a, s, {1, 2, 3, 2}); }, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Sandwich& s = c.sandwich;
    const Values x = lowered::spread(lowered::count_of(s.input));
    const testkit::VynFile file = testkit::convert(s.model(c.add).bytes()).file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::shuffle), c.shuffles);
    EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::concat), c.concats);
    for (std::size_t i = 0; i < file.layer_count(); ++i)
      EXPECT_LE(file.layer(i).shape.size(), 4u) << file.layer(i).name;
    const Ints into = s.into_operator();
    lowered::expect_close(
        lowered::file_values(file, x, s.input, "y", s.output()),
        s.reference(x, [&](const Values& a) { return c.reference(a, into); }), 1e-5);
  }
}

// A graph input read only by the rearrangement keeps the model's order:
// the turns into NHWC and back are layers of the file.
TEST(OnnxRearrangements, DepthToSpaceOfAGraphInputTurnsItInTheFile) {
  const Ints shape{1, 8, 2, 3};
  OnnxBuilder b;
  b.input("x", dims_of(shape));
  set_attribute(b.node("DepthToSpace", {"x"}, {"y"}), "blocksize", std::int64_t{2});
  b.output("y");
  const testkit::VynFile file = testkit::convert(b.bytes()).file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (I32s{1, 8, 2, 3}));
  EXPECT_EQ(file.layer("y").shape, (I32s{1, 2, 4, 6}));
  EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::shuffle), 3u);
  const Values x = lowered::spread(48);
  lowered::expect_close(testkit::compute_float_layers(file, {{"x", x}}, "y").v,
                        depth_to_space(x, shape, 2, false), 0);
}

TEST(OnnxRearrangements, ATileOfAConstantFolds) {
  OnnxBuilder b;
  b.input("x", dims_of({2, 3}));
  b.initializer(float_tensor("k", {1, 3}, {1, 2, 3}));
  b.initializer(int64_tensor("r", {2}, {2, 1}));
  b.node("Tile", {"k", "r"}, {"t"});
  b.node("Add", {"x", "t"}, {"y"});
  b.output("y");
  const testkit::VynFile file = testkit::convert(b.bytes()).file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::concat), 0u);
  const vynx::LayerT& t = file.layer(file.layer("y").inputs.at(1));
  EXPECT_EQ(t.type, vynx::Op::constant);
  EXPECT_EQ(testkit::numbers_of(*t.params.at(0)), (Values{1, 2, 3, 1, 2, 3}));
}

TEST(OnnxRearrangements, WhatTheLayersCannotMoveIsRefusedWithOneLine) {
  const struct {
    const char* label;
    Ints shape;
    const char* op;
    std::int64_t block;
    const char* expected;
  } cases[] = {
      {"channels that are no multiple of the block squared", {1, 6, 2, 2}, "DepthToSpace", 2,
       "6 channels are no multiple of blocksize 2 squared"},
      {"a plane that the block does not divide", {1, 2, 3, 4}, "SpaceToDepth", 2,
       "are no multiples of blocksize 2"},
      {"an input of three dimensions", {2, 4, 4}, "DepthToSpace", 2,
       "only a four-dimensional input is rearranged"},
      {"repeats computed at run time", {1, 2, 3, 4}, "Tile", 0,
       "(repeats) is computed at run time; it must be known at import"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of(c.shape));
    if (c.block > 0) {
      set_attribute(b.node(c.op, {"x"}, {"y"}), "blocksize", c.block);
    } else {
      b.input("r", dims_of({4}), P::INT64);
      b.node("Tile", {"x", "r"}, {"y"});
    }
    b.output("y");
    lowered::expect_refusal(b, c.op, c.expected);
  }
}

// An open batch is the batch, 1, as everywhere else: the rearrangements
// and a Tile along it convert, and the file computes them at that batch.
TEST(OnnxRearrangements, AnOpenBatchIsTheBatch) {
  const struct {
    const char* label;
    const char* op;
    Ints shape;  // at batch 1
    Ints made;
    std::function<Values(const Values&)> definition;
  } cases[] = {
      {"DepthToSpace", "DepthToSpace", {1, 8, 2, 3}, {1, 2, 4, 6},
       [](const Values& x) { return depth_to_space(x, {1, 8, 2, 3}, 2, false); }},
      {"SpaceToDepth", "SpaceToDepth", {1, 2, 4, 6}, {1, 8, 2, 3},
       [](const Values& x) { return space_to_depth(x, {1, 2, 4, 6}, 2); }},
      {"Tile along the batch", "Tile", {1, 2, 2, 3}, {3, 2, 2, 6},
       [](const Values& x) { return tiled(x, {1, 2, 2, 3}, {3, 1, 1, 2}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", {std::string("N"), c.shape[1], c.shape[2], c.shape[3]});
    if (std::string(c.op) == "Tile") {
      b.initializer(int64_tensor("r", {4}, {3, 1, 1, 2}));
      b.node("Tile", {"x", "r"}, {"y"});
    } else {
      set_attribute(b.node(c.op, {"x"}, {"y"}), "blocksize", std::int64_t{2});
    }
    b.output("y");
    const testkit::VynFile file = testkit::convert(b.bytes()).file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer("y").shape, I32s(c.made.begin(), c.made.end()));
    const Values x = lowered::spread(lowered::count_of(c.shape));
    lowered::expect_close(testkit::compute_float_layers(file, {{"x", x}}, "y").v,
                          c.definition(x), 0);
  }
}

// A Resize by sizes that give the open batch the batch resamples only the
// image's plane, as at a declared batch of 1: one resize layer to the
// plane the sizes give.
TEST(OnnxRearrangements, AResizeBySizesKeepsAnOpenBatch) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.input("x", {std::string("N"), 2, 2, 3});
  b.initializer(int64_tensor("sizes", {4}, {1, 2, 4, 6}));
  set_attribute(b.node("Resize", {"x", "", "", "sizes"}, {"y"}), "mode", "nearest");
  b.output("y");
  const testkit::VynFile file = testkit::convert(b.bytes()).file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::resize), 1u);
  const I32s& made = file.layer("y").shape;
  EXPECT_TRUE(made == (I32s{1, 2, 4, 6}) || made == (I32s{1, 4, 6, 2})) << made.size();
}

// A count of copies a model gives costs the file its logarithm: 100 copies
// are joined from doublings (2, 4, ..., 64) and one concatenation of the
// 64, 32 and 4, and the file still computes every copy.
TEST(OnnxRearrangements, ManyCopiesAreJoinedByDoubling) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 2, 1, 3}));
  b.initializer(int64_tensor("r", {4}, {1, 1, 1, 100}));
  b.node("Tile", {"x", "r"}, {"y"});
  b.output("y");
  const testkit::VynFile file = testkit::convert(b.bytes()).file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("y").shape, (I32s{1, 2, 1, 300}));
  EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::concat), 7u);
  EXPECT_EQ(file.layer("y").inputs.size(), 3u);
  const Values x = lowered::spread(6);
  lowered::expect_close(testkit::compute_float_layers(file, {{"x", x}}, "y").v,
                        tiled(x, {1, 2, 1, 3}, {1, 1, 1, 100}), 0);
}

// Sizes a model's numbers make are bounded before anything is allocated
// or multiplied: a Tile, folded or computed, to more than a model file
// holds is refused as a ConstantOfShape of that size is, and a blocksize
// whose square overflows is refused with one line.
TEST(OnnxRearrangements, SizesFromTheModelsNumbersAreBounded) {
  constexpr std::int64_t kHuge = std::int64_t{1} << 40;
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    const char* op;
    const char* expected;
  } cases[] = {
      {"a Tile of a constant", [](OnnxBuilder& b) {
         b.initializer(float_tensor("k", {1, 3}, {1, 2, 3}));
         b.initializer(int64_tensor("r", {2}, {kHuge, 1}));
         b.node("Tile", {"k", "r"}, {"y"});
       }, "Tile", "a tensor of shape [1099511627776, 3] would be larger than any tensor a "
                  "model file can hold"},
      {"a Tile of computed values", [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 3}));
         b.initializer(int64_tensor("r", {2}, {kHuge, 1}));
         b.node("Tile", {"x", "r"}, {"y"});
       }, "Tile", "a tensor of shape [1099511627776, 3] would be larger than any tensor a "
                  "model file can hold"},
      {"a Tile whose extent overflows", [](OnnxBuilder& b) {
         b.input("x", dims_of({4, 3}));
         b.initializer(int64_tensor("r", {2}, {std::int64_t{1} << 62, 1}));
         b.node("Tile", {"x", "r"}, {"y"});
       }, "Tile", "the tiled extent overflows 64 bits (4 x 4611686018427387904)"},
      {"a DepthToSpace blocksize whose square overflows", [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 8, 2, 3}));
         set_attribute(b.node("DepthToSpace", {"x"}, {"y"}), "blocksize",
                       std::int64_t{1} << 32);
       }, "DepthToSpace", "the blocksize squared overflows 64 bits (4294967296 x 4294967296)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    c.build(b);
    b.output("y");
    lowered::expect_refusal(b, c.op, c.expected);
  }
}

}  // namespace rearrangements_test
}  // namespace bryndal::onnx_test
