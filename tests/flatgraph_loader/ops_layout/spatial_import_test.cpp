// PAD, PADV2, RESIZE_BILINEAR, RESIZE_NEAREST_NEIGHBOR and MEAN: the nodes
// they make from their constant operands, and the operands they refuse.

#include "layout_fixtures.h"

namespace bryndal::ops_layout_test {
namespace {

using tflite::TensorType;

// Gives the whole line that is printed when an operator's input is constant but its result is not
// folded. The tests compare it exactly, so a change of wording in the loader has to be made here
// too.
std::string not_implemented(const std::string& op) {
  return "Calculation not implemented for " + op;
}

// --- PAD and PADV2 ------------------------------------------------------------

TEST(Pad, AddsThePaddingsRowByRow) {
  // The paddings are written flat, as one pair of before and after for each dimension. The head
  // collects the first number of each pair and the tail the second.
  struct Case {
    Dims input;
    std::vector<std::int32_t> paddings;
    Ints head;
    Ints tail;
    Ints output_shape;
  };
  // In the last row {1, 2, 3, 4} is the pairs (1, 2) and (3, 4), so the head is {1, 3}, the tail
  // is {2, 4}, and the shape is 4 + 1 + 2 = 7 by 5 + 3 + 4 = 12. Its unequal numbers would expose
  // a table read by columns; the second row pads at the end only.
  const Case cases[] = {
      {{1, 8, 8, 16}, {0, 0, 1, 1, 2, 2, 0, 0}, {0, 1, 2, 0}, {0, 1, 2, 0}, {1, 10, 12, 16}},
      {{1, 7, 7, 3}, {0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 8, 8, 3}},
      {{4, 5}, {1, 2, 3, 4}, {1, 3}, {2, 4}, {7, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_to_string(c.output_shape));
    TfliteBuilder b;
    const int x = b.add_input("x", c.input, TensorType::INT8, Quant{{0.5f}, {-128}});
    // The table has one row for each input dimension. The cast is needed because a brace list does
    // not allow the unsigned size to narrow to a signed integer.
    const int p = i32_constant(b, "p", c.paddings, {static_cast<std::int64_t>(c.input.size()), 2});
    const int y = b.add_tensor("y", {}, TensorType::INT8, Quant{{0.5f}, {-128}});
    b.add_operator(BuiltinOperator::PAD, {x, p}, {y});
    const Imported imported = import_model(b);
    const NodeAttributes& node = imported.node("y");
    // PAD has no fill operand, yet its node carries a value, so that code reading the node can
    // treat PAD and PADV2 alike.
    EXPECT_EQ(node.keys(), (Names{"op", "input", "head", "tail", "value", "datatype",
                                  "output_shape", "quant_scale", "zero_point", "quant_axis"}));
    EXPECT_EQ(node.ref("input"), "x");
    EXPECT_EQ(node.ints("head"), c.head);
    EXPECT_EQ(node.ints("tail"), c.tail);
    // The stored value of a real 0: the output's zero point.
    EXPECT_TRUE(same_value(node.at("value"), std::int64_t{-128})) << describe(node.at("value"));
    EXPECT_EQ(node.datatype(), DType::int8);
    EXPECT_EQ(node.output_shape(), c.output_shape);
    // The paddings end up as head and tail on the node, so their constant has no edge to it.
    EXPECT_EQ(imported.producers("y"), (Names{"x"}));
    EXPECT_TRUE(imported.printed.empty());
  }
}

// PADV2's fill as stored, for a quantised model the stored integer, not
// dequantised, as a plain number the tensor writer can write.
TEST(PadV2, TheFillIsTheStoredValue) {
  // The fill and the data have separate quantisation fields, because a model may leave the fill's
  // out. The expected value is a double for float data and a 64-bit integer for integer data.
  struct Case {
    const char* what;
    Tensor fill;
    std::optional<Quant> fill_quant;
    TensorType data_type;
    std::optional<Quant> output_quant;
    Value value;
  };
  // A fill may be a scalar or a list of one. The row with 4 tells stored from real values: at the
  // output's scale of 0.5 it stands for 2.0, but the node must hold 4. The float rows use 0.5
  // because it is exact in both float and double.
  const Case cases[] = {
      {"float", Tensor::from_vector<float>({0.5f}, {1}), std::nullopt, TensorType::FLOAT32,
       std::nullopt, Value(0.5)},
      {"float scalar", Tensor::from_vector<float>({0.5f}, {}), std::nullopt, TensorType::FLOAT32,
       std::nullopt, Value(0.5)},
      {"int8 zero point", Tensor::from_vector<std::int8_t>({-128}, {1}), Quant{{0.5f}, {-128}},
       TensorType::INT8, Quant{{0.5f}, {-128}}, Value(std::int64_t{-128})},
      {"int8 stored like the output", Tensor::from_vector<std::int8_t>({4}, {1}), std::nullopt,
       TensorType::INT8, Quant{{0.5f}, {0}}, Value(std::int64_t{4})},
      {"plain int32", Tensor::from_vector<std::int32_t>({7}, {1}), std::nullopt, TensorType::INT32,
       std::nullopt, Value(std::int64_t{7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4, 4, 3}, c.data_type, c.output_quant);
    // The pairs are (0, 0), (1, 2), (3, 0) and (0, 0), uneven on purpose so that head and tail
    // cannot be swapped unnoticed. Height and width both become 7, as 4 + 1 + 2 and 4 + 3 + 0.
    const int p = i32_constant(b, "p", {0, 0, 1, 2, 3, 0, 0, 0}, {4, 2});
    const int v = b.add_constant("v", c.fill, c.fill_quant);
    const int y = b.add_tensor("y", {}, c.data_type, c.output_quant);
    b.add_operator(BuiltinOperator::PADV2, {x, p, v}, {y});
    const Imported imported = import_model(b);
    const NodeAttributes& node = imported.node("y");
    EXPECT_TRUE(same_value(node.at("value"), c.value)) << describe(node.at("value"));
    EXPECT_EQ(node.ints("head"), (Ints{0, 1, 3, 0}));
    EXPECT_EQ(node.ints("tail"), (Ints{0, 2, 0, 0}));
    EXPECT_EQ(node.output_shape(), (Ints{1, 7, 7, 3}));
    // The quantisation attributes depend on the output tensor alone, even when the fill constant
    // brings its own.
    EXPECT_EQ(node.has("quant_scale"), c.output_quant.has_value());
    // Like the paddings, the fill is copied into the node, so the data input remains the only
    // producer.
    EXPECT_EQ(imported.producers("y"), (Names{"x"}));
  }
}

TEST(Pad, RefusesPaddingsThatDoNotFitTheData) {
  // The shape belongs to the paddings constant, so that a row can hold plausible numbers in a
  // table of the wrong form.
  struct Case {
    const char* what;
    std::vector<std::int32_t> paddings;
    Shape shape;
    std::string message;
  };
  // The data has rank 4, so the table must be [4, 2]: two or five rows do not fit, nor do four
  // values in one column. The last row has the right form and fails on its -1 alone.
  const Case cases[] = {
      {"fewer rows", {0, 0, 1, 1}, {2, 2}, "paddings have shape [2, 2]"},
      {"more rows", {0, 0, 1, 1, 1, 1, 0, 0, 0, 0}, {5, 2}, "needs one row"},
      {"one column", {0, 1, 1, 0}, {4, 1}, "[4, 2]"},
      {"negative", {0, 0, -1, 1, 0, 0, 0, 0}, {4, 2}, "cannot be negative"},
  };
  // Both operators read the same kind of table, so each must refuse the same cases.
  for (const BuiltinOperator op : {BuiltinOperator::PAD, BuiltinOperator::PADV2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tflite::EnumNameBuiltinOperator(op)) + " " + c.what);
      TfliteBuilder b;
      const int x = b.add_input("x", {1, 4, 4, 3});
      const int p = i32_constant(b, "p", c.paddings, c.shape);
      const int v = b.add_constant("v", Tensor::from_vector<float>({0}, {1}));
      const int y = b.add_tensor("y", {});
      std::vector<std::int32_t> inputs{x, p};
      // The fill exists in both models but is an operand only for PADV2; in the PAD model it is a
      // constant that no operator reads.
      if (op == BuiltinOperator::PADV2) inputs.push_back(v);
      b.add_operator(op, inputs, {y});
      expect_refused(b, "y", y, {"'y'", c.message});
    }
  }
}

// A computed operand stops the import, because the node has to store its numbers. Constant data is
// different: the node can still be made, only its value is not worked out, and a printed line says
// so.
TEST(Pad, ComputedOperandsAreRefusedAndAConstantInputIsNoted) {
  TfliteBuilder computed;
  const int x = computed.add_input("x", {1, 4, 4, 3});
  const int p = computed.add_input("paddings", {4, 2}, TensorType::INT32);
  const int y = computed.add_tensor("y", {});
  computed.add_operator(BuiltinOperator::PAD, {x, p}, {y});
  // The message gives both the operand's position and the node's name, as the position says what
  // it is for and the name where it comes from.
  expect_refused(computed, "y", y, {"paddings (input 1, node 'paddings') must be a constant"});

  TfliteBuilder computed_fill;
  const int a = computed_fill.add_input("a", {2});
  // These paddings are constant and valid, which leaves the computed fill as the only reason to
  // refuse.
  const int q = i32_constant(computed_fill, "q", {1, 1}, {1, 2});
  const int fill = computed_fill.add_input("fill", {1});
  const int z = computed_fill.add_tensor("z", {});
  computed_fill.add_operator(BuiltinOperator::PADV2, {a, q, fill}, {z});
  expect_refused(computed_fill, "z", z, {"constant value (input 2, node 'fill')"});

  for (const BuiltinOperator op : {BuiltinOperator::PAD, BuiltinOperator::PADV2}) {
    TfliteBuilder b;
    const int k = b.add_constant("k", Tensor::from_vector<float>({1, 2}, {2}));
    const int r = i32_constant(b, "r", {1, 0}, {1, 2});
    const int v = b.add_constant("v", Tensor::from_vector<float>({0}, {1}));
    const int out = b.add_tensor("out", {3});
    // The same three operands go to both operators, so PAD is also seen to accept a third one here
    // without failing.
    b.add_operator(op, {k, r, v}, {out});
    const Imported imported = import_model(b);
    EXPECT_EQ(imported.printed, (Lines{not_implemented(tflite::EnumNameBuiltinOperator(op))}));
    EXPECT_FALSE(imported.node("out").has("np_tensor"));
    // The shape is still computed, 2 + 1 + 0 = 3, so later operators can be imported although the
    // values are unknown.
    EXPECT_EQ(imported.node("out").output_shape(), (Ints{3}));
  }
}

// --- RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR --------------------------------

TEST(Resize, TakesHeightAndWidthFromTheSizeAndTheFlagsFromTheOptions) {
  // The size is given as height and then width. The mode is the number the node uses to tell the
  // two kinds apart: 1 in the bilinear rows and 0 in the nearest-neighbour ones.
  struct Case {
    BuiltinOperator op;
    Dims input;
    std::vector<std::int32_t> size;
    bool align_corners;
    bool half_pixel_centers;
    std::int64_t mode;
    Ints output_shape;
  };
  // Only dimensions 1 and 2 change; batch and channels pass through from the input. Unequal
  // heights and widths, such as 40 and 80, would expose a swap. The last row keeps the image's
  // size and must still yield a resize node.
  const Case cases[] = {
      {BuiltinOperator::RESIZE_BILINEAR, {1, 10, 20, 3}, {40, 80}, false, false, 1, {1, 40, 80, 3}},
      {BuiltinOperator::RESIZE_BILINEAR, {1, 9, 17, 3}, {33, 65}, true, false, 1, {1, 33, 65, 3}},
      {BuiltinOperator::RESIZE_NEAREST_NEIGHBOR,
       {1, 10, 10, 8},
       {20, 30},
       false,
       true,
       0,
       {1, 20, 30, 8}},
      {BuiltinOperator::RESIZE_NEAREST_NEIGHBOR,
       {2, 10, 10, 8},
       {10, 10},
       true,
       true,
       0,
       {2, 10, 10, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_to_string(c.output_shape));
    TfliteBuilder b;
    const int x = b.add_input("x", c.input, TensorType::UINT8, Quant{{0.25f}, {100}});
    const int s = i32_vector(b, "s", c.size);
    const int y = b.add_tensor("y", {}, TensorType::UINT8, Quant{{0.25f}, {100}});
    // The two operators have option tables of different types with the same two flags, so one
    // union is filled by whichever branch applies.
    tflite::BuiltinOptionsUnion options;
    if (c.op == BuiltinOperator::RESIZE_BILINEAR) {
      options = testkit::options_of<tflite::ResizeBilinearOptionsT>([&](auto& o) {
        o.align_corners = c.align_corners;
        o.half_pixel_centers = c.half_pixel_centers;
      });
    } else {
      options = testkit::options_of<tflite::ResizeNearestNeighborOptionsT>([&](auto& o) {
        o.align_corners = c.align_corners;
        o.half_pixel_centers = c.half_pixel_centers;
      });
    }
    b.add_operator(c.op, {x, s}, {y}, options);
    const Imported imported = import_model(b);
    const NodeAttributes& node = imported.node("y");
    EXPECT_EQ(node.keys(),
              (Names{"op", "input", "mode", "align_corners", "half_pixel_centers", "datatype",
                     "output_shape", "quant_scale", "zero_point", "quant_axis"}));
    EXPECT_EQ(node.op(), "resize");
    EXPECT_TRUE(same_value(node.at("mode"), c.mode));
    EXPECT_TRUE(same_value(node.at("align_corners"), c.align_corners));
    EXPECT_TRUE(same_value(node.at("half_pixel_centers"), c.half_pixel_centers));
    EXPECT_EQ(node.datatype(), DType::uint8);
    EXPECT_EQ(node.output_shape(), c.output_shape);
    EXPECT_TRUE(node.tensor("zero_point").equal(Tensor::from_vector<std::int64_t>({100}, {1})));
    // The size is read during import and shows up only in output_shape, so it adds no producer.
    EXPECT_EQ(imported.producers("y"), (Names{"x"}));
  }
}

TEST(Resize, RefusesASizeOrImageItCannotScale) {
  struct Case {
    const char* what;
    Dims input;
    std::vector<std::int32_t> size;
    std::string message;
  };
  // The size needs exactly two positive entries and the image exactly four dimensions. Each row
  // breaks one of these and keeps the others, so the expected fragment belongs to one check.
  const Case cases[] = {
      {"three sizes", {1, 10, 10, 3}, {20, 20, 20}, "has 3 entries"},
      {"one size", {1, 10, 10, 3}, {20}, "has 1 entries"},
      {"a rank-3 image", {10, 10, 3}, {20, 20}, "an image of rank 4"},
      {"a zero size", {1, 10, 10, 3}, {0, 20}, "is not positive"},
  };
  for (const BuiltinOperator op :
       {BuiltinOperator::RESIZE_BILINEAR, BuiltinOperator::RESIZE_NEAREST_NEIGHBOR}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tflite::EnumNameBuiltinOperator(op)) + " " + c.what);
      TfliteBuilder b;
      const int x = b.add_input("x", c.input);
      const int s = i32_vector(b, "s", c.size);
      const int y = b.add_tensor("y", {});
      // No options are given, so the refusals rest on the operands alone.
      b.add_operator(op, {x, s}, {y});
      expect_refused(b, "y", y, {"'y'", c.message});
    }
  }
}

// TensorFlow Lite's integer kernel samples on 1/1024ths of a pixel; a
// quantised bilinear resize converts only where those samples move the
// result by at most one step from the exact ones the resize layer takes.
TEST(Resize, AQuantisedBilinearOneConvertsWhereTheIntegerSamplesAreCloseEnough) {
  // The refusal lists fragments of the expected message. Its numbers are part of what is tested:
  // the largest sample offset in pixels and the steps it may cost.
  struct Case {
    const char* what;
    TensorType type;
    Dims input;
    std::vector<std::int32_t> size;
    bool align_corners;
    bool half_pixel_centers;
    std::vector<std::string> refusal;  // empty: converts
  };
  // This empty list is named so that the rows that convert can be told at a glance from those with
  // a refusal.
  const std::vector<std::string> converts;
  // A ratio that is whole in 1024ths is exact: 4 / 8 is 512 of them, and with aligned corners (2 -
  // 1) / (1025 - 1) is one. 3 / 7 is 438.86 and is not. An offset of 0.00028 pixel on each axis
  // can cost about 37 of int16's 65535 steps but only about 0.14 of int8's 255, so int8 converts.
  // From 3 to 700 the step is 4.39, taken as 4; by column 467 the lag is 0.18 pixel, or up to 46
  // int8 steps. Float has no such grid.
  const Case cases[] = {
      {"int16 2x", TensorType::INT16, {1, 4, 4, 1}, {8, 8}, false, false, converts},
      {"int16 2x half-pixel", TensorType::INT16, {1, 4, 4, 1}, {8, 8}, false, true, converts},
      {"int16 halved half-pixel", TensorType::INT16, {1, 8, 8, 1}, {4, 4}, false, true, converts},
      {"int16 corners 1/2", TensorType::INT16, {1, 5, 3, 1}, {9, 5}, true, false, converts},
      {"int16 corners 1/1024", TensorType::INT16, {1, 2, 2, 1}, {1025, 2}, true, false, converts},
      {"int16 3x3 to 7x7 half-pixel", TensorType::INT16, {1, 3, 3, 1}, {7, 7}, false, true,
       {"operator 0 (RESIZE_BILINEAR) 'y': int16 values resized from [1, 3, 3, 1] to [1, 7, 7, 1]"
        ": TensorFlow Lite's int16 kernel places samples on 1/1024ths of a pixel, up to 0.00028 "
        "pixel from where the model file's resize places them, which moves the result by up to "
        "37 int16 steps; --subgraph-outputs can end the model before it"}},
      {"int16 5x5 to 3x3 half-pixel", TensorType::INT16, {1, 5, 5, 1}, {3, 3}, false, true,
       {"[1, 5, 5, 1] to [1, 3, 3, 1]", "up to 43 int16 steps"}},
      {"int16 corners 3 to 7", TensorType::INT16, {1, 3, 3, 1}, {7, 7}, true, false,
       {"int16 values resized"}},
      {"int8 3x3 to 7x7", TensorType::INT8, {1, 3, 3, 1}, {7, 7}, false, false, converts},
      {"int8 3x3 to 7x7 half-pixel", TensorType::INT8, {1, 3, 3, 1}, {7, 7}, false, true, converts},
      {"int8 3 to 700", TensorType::INT8, {1, 3, 3, 1}, {3, 700}, false, false,
       {"int8 values resized from [1, 3, 3, 1] to [1, 3, 700, 1]", "up to 0.18 pixel",
        "up to 46 int8 steps"}},
      {"uint8 3 to 700", TensorType::UINT8, {1, 3, 3, 1}, {3, 700}, false, false,
       {"uint8 values resized", "uint8 kernel"}},
      {"float 3 to 700", TensorType::FLOAT32, {1, 3, 3, 1}, {3, 700}, false, false, converts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    std::optional<Quant> quant;
    // Float tensors are left without quantisation. For the integer types, input and output share
    // one scale, so the sample positions are the only source of difference.
    if (c.type != TensorType::FLOAT32) quant = Quant{{0.5f}, {0}};
    const int x = b.add_input("x", c.input, c.type, quant);
    const int s = i32_vector(b, "s", c.size);
    const int y = b.add_tensor("y", {}, c.type, quant);
    b.add_operator(BuiltinOperator::RESIZE_BILINEAR, {x, s}, {y},
                   testkit::options_of<tflite::ResizeBilinearOptionsT>([&](auto& o) {
                     o.align_corners = c.align_corners;
                     o.half_pixel_centers = c.half_pixel_centers;
                   }));
    // The refusals carry the unsupported kind, since these models are well formed and only their
    // exact result cannot be reproduced.
    if (c.refusal.empty())
      EXPECT_EQ(import_model(b).node("y").op(), "resize");
    else
      expect_refused(b, "y", y, c.refusal, ErrorKind::unsupported);
  }
}

// The size must be known to fix the output shape, so a computed one is refused. A constant image
// only gets the printed notice and a normal node, as with PAD.
TEST(Resize, AComputedSizeIsRefusedAndAConstantImageIsNoted) {
  TfliteBuilder computed;
  const int x = computed.add_input("x", {1, 4, 4, 3});
  const int s = computed.add_input("size", {2}, TensorType::INT32);
  const int y = computed.add_tensor("y", {});
  computed.add_operator(BuiltinOperator::RESIZE_BILINEAR, {x, s}, {y});
  expect_refused(computed, "y", y, {"size operand (input 1, node 'size') must be a constant"});

  for (const BuiltinOperator op :
       {BuiltinOperator::RESIZE_BILINEAR, BuiltinOperator::RESIZE_NEAREST_NEIGHBOR}) {
    TfliteBuilder b;
    const int k = b.add_constant("k", Tensor::full(DType::float32, {1, 2, 2, 1}, 1.0));
    const int size = i32_vector(b, "size", {4, 4});
    const int out = b.add_tensor("out", {});
    // The operator is added without options on purpose, to show which flags the node then gets.
    b.add_operator(op, {k, size}, {out});
    const Imported imported = import_model(b);
    EXPECT_EQ(imported.printed, (Lines{not_implemented(tflite::EnumNameBuiltinOperator(op))}));
    EXPECT_FALSE(imported.node("out").has("np_tensor"));
    // Neither flag set without an options table, as the schema defaults say.
    EXPECT_FALSE(imported.node("out").boolean("align_corners"));
    EXPECT_FALSE(imported.node("out").boolean("half_pixel_centers"));
  }
}

// --- MEAN ---------------------------------------------------------------------

tflite::BuiltinOptionsUnion reducer_options(bool keep_dims) {
  // This flag decides whether MEAN becomes one node or two, so the cases below run with both
  // settings.
  return testkit::options_of<tflite::ReducerOptionsT>([&](auto& o) { o.keep_dims = keep_dims; });
}

TEST(Mean, DropsTheReducedDimensionsAndReshapesWhenTheyAreKept) {
  // The reduced shape is expected of the mean node under either setting. The kept shape, with a 1
  // in place of each reduced dimension, is that of the reshape which follows it when dimensions
  // are kept.
  struct Case {
    Dims input;
    std::vector<std::int32_t> axes;
    Ints sorted_axes;
    Ints reduced;
    Ints kept;
  };
  // The axes are counted from the front, sorted and freed of repeats: in rank 4, {2, -3} becomes
  // {1, 2}, and {2, -2, 3} becomes {2, 3}. Reducing {1, 7, 7, 64} over {1, 2} leaves {1, 64}, or
  // {1, 1, 1, 64} when kept. Reducing over every axis leaves a scalar with the empty shape.
  const Case cases[] = {
      {{1, 7, 7, 64}, {2, -3}, {1, 2}, {1, 64}, {1, 1, 1, 64}},
      {{1, 7, 7, 64}, {-1}, {3}, {1, 7, 7}, {1, 7, 7, 1}},
      {{1, 2, 3, 4}, {0, 1, 2, 3}, {0, 1, 2, 3}, {}, {1, 1, 1, 1}},
      {{5}, {0}, {0}, {}, {1}},
      // An axis named twice, directly or once from each end, is reduced once.
      {{1, 7, 7, 64}, {1, 1}, {1}, {1, 7, 64}, {1, 1, 7, 64}},
      {{1, 7, 7, 64}, {2, -2, 3}, {2, 3}, {1, 7}, {1, 7, 1, 1}},
  };
  for (const bool keep_dims : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(shape_to_string(c.sorted_axes) + (keep_dims ? " kept" : ""));
      TfliteBuilder b;
      const int x = b.add_input("x", c.input, TensorType::INT8, Quant{{0.5f}, {1}});
      const int a = i32_vector(b, "a", c.axes);
      const int y = b.add_tensor("y", {}, TensorType::INT8, Quant{{0.25f}, {-3}});
      b.add_operator(BuiltinOperator::MEAN, {x, a}, {y}, reducer_options(keep_dims));
      const Imported imported = import_model(b);
      // The node that carries the tensor's own name is the last one. When dimensions are kept, the
      // reduction moves to a generated name and the reshape becomes y.
      const std::string reduction = keep_dims ? "y_mean_reduction_bd" : "y";
      const NodeAttributes& node = imported.node(reduction);
      EXPECT_EQ(node.keys(), (Names{"op", "input", "axes", "datatype", "output_shape",
                                    "quant_scale", "zero_point", "quant_axis"}));
      EXPECT_EQ(node.op(), "mean_reduce");
      EXPECT_EQ(node.ints("axes"), c.sorted_axes);
      EXPECT_EQ(node.output_shape(), c.reduced);
      EXPECT_EQ(imported.producers(reduction), (Names{"x"}));
      // The tensor maps to y under both settings, so later operators read the final shape and not
      // the bare reduction.
      EXPECT_EQ(imported.loader->tensor_map.at(y), "y");
      if (keep_dims) {
        const NodeAttributes& reshape = imported.node("y");
        EXPECT_EQ(reshape.keys(), (Names{"op", "input", "datatype", "output_shape", "quant_scale",
                                         "zero_point", "quant_axis"}));
        EXPECT_EQ(reshape.op(), "reshape");
        EXPECT_EQ(reshape.ref("input"), reduction);
        EXPECT_EQ(reshape.output_shape(), c.kept);
        // Both nodes have the same scale, so the reshape changes only the shape and converts no
        // values.
        EXPECT_TRUE(reshape.tensor("quant_scale").equal(node.tensor("quant_scale")));
        EXPECT_EQ(imported.producers("y"), (Names{reduction}));
      }
      // Importing MEAN must leave the shape recorded on its input node as it was.
      EXPECT_EQ(imported.node("x").output_shape(), Ints(c.input.begin(), c.input.end()));
    }
  }
}

TEST(Mean, RefusesAxesOutOfRange) {
  struct Case {
    std::vector<std::int32_t> axes;
    std::string message;
  };
  // A rank-4 input allows axes from -4 to 3, so 4 and -5 are the first values outside at each end.
  // The message quotes the axis as the model stores it, not as a resolved number.
  const Case cases[] = {
      {{4}, "axis 4 names no dimension of a rank-4 input"},
      {{-5}, "axis -5 names no dimension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 7, 7, 64});
    const int a = i32_vector(b, "a", c.axes);
    const int y = b.add_tensor("y", {});
    b.add_operator(BuiltinOperator::MEAN, {x, a}, {y}, reducer_options(true));
    expect_refused(b, "y", y, {"operator 0 (MEAN) 'y'", c.message});
  }
}

// With no options table the dimensions are not kept, so y is the reduction itself and no reshape
// follows.
TEST(Mean, AScalarAxisCountsAsOneAndAConstantInputIsNoted) {
  TfliteBuilder b;
  const int k = b.add_constant("k", Tensor::full(DType::float32, {2, 3}, 1.0));
  // The axis is a constant of shape {} and must be read as a list of one. In rank 2 its -1 means
  // 1, so {2, 3} reduces to {2}.
  const int a = b.add_constant("a", Tensor::from_vector<std::int32_t>({-1}, {}));
  const int y = b.add_tensor("y", {});
  b.add_operator(BuiltinOperator::MEAN, {k, a}, {y});
  const Imported imported = import_model(b);
  EXPECT_EQ(imported.printed, (Lines{not_implemented("MEAN")}));
  EXPECT_EQ(imported.node("y").ints("axes"), (Ints{1}));
  EXPECT_EQ(imported.node("y").output_shape(), (Ints{2}));
  EXPECT_FALSE(imported.node("y").has("np_tensor"));
  // The axis constant is copied into the node's axes and feeds nothing in the graph.
  EXPECT_EQ(imported.loader->nxgraph.out_degree("a"), 0u);
}

// A name clash here would put the reduction and the later reshape into one graph record. MEAN is
// imported first, when that reshape has no node yet, so a free name has to be sought among the
// model's tensors and not just among the nodes made so far.
TEST(Mean, TheKeptFormsReductionTakesANameNoTensorHas) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2});
  const int a = i32_vector(b, "a", {1, 2});
  const int y = b.add_tensor("y", {});
  b.add_operator(BuiltinOperator::MEAN, {x, a}, {y}, reducer_options(true));
  // A later operator's output already bears the generated name.
  const int taken = b.add_tensor("y_mean_reduction_bd", {1, 1, 1, 2});
  const int two = i32_vector(b, "two", {1, 1, 1, 2});
  // This operator reads y and writes the tensor that bears the generated name, so both names are
  // needed in the same graph.
  b.add_operator(BuiltinOperator::RESHAPE, {y, two}, {taken});
  const Imported imported = import_model(b);
  // The reduction steps aside by taking a numbered suffix, while the model's own tensor keeps its
  // name and its reshape.
  EXPECT_EQ(imported.node("y").ref("input"), "y_mean_reduction_bd_1");
  EXPECT_EQ(imported.node("y_mean_reduction_bd_1").op(), "mean_reduce");
  EXPECT_EQ(imported.node("y_mean_reduction_bd").op(), "reshape");
}

}  // namespace
}  // namespace bryndal::ops_layout_test
