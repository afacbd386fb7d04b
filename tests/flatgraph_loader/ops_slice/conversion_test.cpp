// Whole conversions: fixture and real TensorFlow Lite models through the
// driver and the exporter, read back from the produced file.

#include <filesystem>

#include "kit/float_layers.h"
#include "slice_fixtures.h"

namespace bryndal::ops_slice_test {
namespace {

// Operator names spelled as they appear in the loader's messages, which the last test searches for
// them.
const Names kFamily{"STRIDED_SLICE", "SLICE",       "SPLIT", "SPLIT_V", "UNPACK",
                    "PACK",          "EXPAND_DIMS", "SHAPE", "FILL"};

// Checks a slice over four axes, so the input must have rank 4. On each axis head is the first
// index taken and tail is an exclusive bound, both absolute: negative or open-ended arguments of
// the model must have been resolved by then.
void expect_slice_layer(const testkit::VynFile& file, const std::string& name,
                        const std::string& input, const I32s& shape, const I32s& head,
                        const I32s& tail, const I32s& strides) {
  SCOPED_TRACE(name);
  const vynx::LayerT& layer = file.layer(name);
  EXPECT_EQ(layer.type, vynx::Op::slice);
  EXPECT_EQ(layer.shape, shape);
  EXPECT_EQ(param_names(layer), (Names{"axes", "head", "tail", "strides"}));
  EXPECT_EQ(param_shape(layer, "axes"), (I32s{0, 1, 2, 3}));
  EXPECT_EQ(param_shape(layer, "head"), head);
  EXPECT_EQ(param_shape(layer, "tail"), tail);
  EXPECT_EQ(param_shape(layer, "strides"), strides);
  EXPECT_EQ(layer.inputs, indices_of(file, {input}));
}

TEST(Conversion, SlicesAndSplitsBecomeSliceLayers) {
  // x -> STRIDED_SLICE -> s -> SPLIT(2) -> a, b;  a -> SLICE -> c;
  // x -> SPLIT_V(2, -1) -> v0, v1
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8, 8, 6});
  const int s = b.add_tensor("s", {1, 3, 8, 6});
  // Axis 1 takes indices 1, 3 and 5, so 3 of its 8 rows remain. The layer keeps the model's end of
  // 7 as its tail rather than tightening it to 6.
  b.add_operator(
      BuiltinOperator::STRIDED_SLICE,
      {x, int32_vector(b, "s_begin", {0, 1, 0, 0}), int32_vector(b, "s_end", {1, 7, 8, 6}),
       int32_vector(b, "s_strides", {1, 2, 1, 1})},
      {s}, strided_slice_options());
  const int axis = int32_constant(b, "axis", {3}, {});
  const int a = b.add_tensor("a", {1, 3, 8, 3});
  const int bb = b.add_tensor("b", {1, 3, 8, 3});
  // SPLIT takes the axis before the data, whereas SPLIT_V below takes the data, the sizes and then
  // the axis. Axis 3 has 6 channels, so each half gets 3 and b starts at head 3.
  b.add_operator(BuiltinOperator::SPLIT, {axis, s}, {a, bb}, split_options(2));
  const int c = b.add_tensor("c", {1, 3, 4, 2});
  // A size of -1 runs to the end of the axis: axis 3 starts at 1 of 3 and keeps 2. Axis 2 starts
  // at 2 with size 4, giving a tail of 6. The begins count within a, not within s.
  b.add_operator(
      BuiltinOperator::SLICE,
      {a, int32_vector(b, "c_begin", {0, 0, 2, 1}), int32_vector(b, "c_size", {-1, -1, 4, -1})},
      {c});
  const int v0 = b.add_tensor("v0", {1, 2, 8, 6});
  const int v1 = b.add_tensor("v1", {1, 6, 8, 6});
  // The -1 takes what the other sizes leave, 8 - 2 = 6, so v1 covers rows 2 to 7 of axis 1.
  b.add_operator(BuiltinOperator::SPLIT_V,
                 {x, int32_vector(b, "v_sizes", {2, -1}), int32_constant(b, "v_axis", {1}, {})},
                 {v0, v1}, split_v_options(2));
  // The tensor a is no output, as c consumes it, yet it must still appear as a layer of its own.
  for (const int output : {bb, c, v0, v1}) b.mark_output(output);

  const Converted converted = convert(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  expect_slice_layer(file, "s", "x", {1, 3, 8, 6}, {0, 1, 0, 0}, {1, 7, 8, 6}, {1, 2, 1, 1});
  expect_slice_layer(file, "a", "s", {1, 3, 8, 3}, {0, 0, 0, 0}, {1, 3, 8, 3}, {1, 1, 1, 1});
  expect_slice_layer(file, "b", "s", {1, 3, 8, 3}, {0, 0, 0, 3}, {1, 3, 8, 6}, {1, 1, 1, 1});
  expect_slice_layer(file, "c", "a", {1, 3, 4, 2}, {0, 0, 2, 1}, {1, 3, 6, 3}, {1, 1, 1, 1});
  expect_slice_layer(file, "v0", "x", {1, 2, 8, 6}, {0, 0, 0, 0}, {1, 2, 8, 6}, {1, 1, 1, 1});
  expect_slice_layer(file, "v1", "x", {1, 6, 8, 6}, {0, 2, 0, 0}, {1, 8, 8, 6}, {1, 1, 1, 1});
  // Parameter constants are used up at import.
  for (const char* constant : {"s_begin", "axis", "c_size", "v_sizes"})
    EXPECT_FALSE(file.layer_index(constant).has_value()) << constant;
}

TEST(Conversion, UnpackPackAndExpandDimsBecomeSliceReshapeAndConcatLayers) {
  // x [2, 3] -> UNPACK(0) -> u0, u1 [3] -> PACK(1) -> p [3, 2] -> EXPAND_DIMS(0) -> e
  TfliteBuilder b;
  const int x = b.add_input("x", {2, 3});
  const int u0 = b.add_tensor("u0", {3});
  const int u1 = b.add_tensor("u1", {3});
  b.add_operator(BuiltinOperator::UNPACK, {x}, {u0, u1}, unpack_options(0, 2));
  const int p = b.add_tensor("p", {3, 2});
  b.add_operator(BuiltinOperator::PACK, {u0, u1}, {p}, pack_options(1, 2));
  const int e = b.add_tensor("e", {1, 3, 2});
  b.add_operator(BuiltinOperator::EXPAND_DIMS, {p, int32_constant(b, "e_axis", {0}, {})}, {e});
  b.mark_output(e);

  const Converted converted = convert(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  // Each unpacked tensor starts as a slice that keeps the rank: u1 is row 1 of x, head [1, 0] to
  // tail [2, 3], of shape [1, 3]. A reshape then drops the unpacked axis.
  const vynx::LayerT& piece = file.layer("u1_bd_slice");
  EXPECT_EQ(piece.type, vynx::Op::slice);
  EXPECT_EQ(param_shape(piece, "head"), (I32s{1, 0}));
  EXPECT_EQ(param_shape(piece, "tail"), (I32s{2, 3}));
  // Packing on axis 1 gives each [3] a trailing axis of 1, and the concatenation of two [3, 1]
  // tensors yields [3, 2]. The order of p's inputs matters, since it decides which column each one
  // fills.
  const struct {
    const char* name;
    vynx::Op type;
    I32s shape;
    Names inputs;
  } layers[] = {
      // The unpack's reshapes to [3] and the pack's to [3, 1] collapse into one.
      {"u0_bd_pack_reshape", vynx::Op::reshape, {3, 1}, {"u0_bd_slice"}},
      {"u1_bd_pack_reshape", vynx::Op::reshape, {3, 1}, {"u1_bd_slice"}},
      {"p", vynx::Op::concat, {3, 2}, {"u0_bd_pack_reshape", "u1_bd_pack_reshape"}},
      {"e", vynx::Op::reshape, {1, 3, 2}, {"p"}},
  };
  for (const auto& l : layers) {
    SCOPED_TRACE(l.name);
    const vynx::LayerT& layer = file.layer(l.name);
    EXPECT_EQ(layer.type, l.type);
    EXPECT_EQ(layer.shape, l.shape);
    EXPECT_EQ(layer.inputs, indices_of(file, l.inputs));
  }
}

TEST(Conversion, ShapeArithmeticOnConstantsFoldsIntoOneConstant) {
  // x [1, 8, 8, 3] -> SHAPE -> shape [4] -> STRIDED_SLICE(shrink) -> batch []
  // PACK(batch, 192) -> target [2];  RESHAPE(x, target) -> y [1, 192]
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8, 8, 3});
  const int shape = b.add_tensor("shape", {4}, TensorType::INT32);
  b.add_operator(BuiltinOperator::SHAPE, {x}, {shape});
  const int batch = b.add_tensor("batch", {}, TensorType::INT32);
  // The slice takes element 0 of [1, 8, 8, 3]. Bit 0 of shrink_axis drops the only axis, leaving
  // the scalar 1 that PACK can join with another scalar.
  b.add_operator(BuiltinOperator::STRIDED_SLICE,
                 {shape, int32_vector(b, "begin", {0}), int32_vector(b, "end", {1}),
                  int32_vector(b, "strides", {1})},
                 {batch}, strided_slice_options({.shrink_axis = 1}));
  // The 192 is 8 * 8 * 3, the element count of one batch row, so the reshape to [1, 192] keeps
  // every value.
  const int rest = int32_constant(b, "rest", {192}, {});
  const int target = b.add_tensor("target", {2}, TensorType::INT32);
  b.add_operator(BuiltinOperator::PACK, {batch, rest}, {target}, pack_options(0, 2));
  const int y = b.add_tensor("y", {1, 192});
  b.add_operator(BuiltinOperator::RESHAPE, {x, target}, {y});
  b.mark_output(y);

  // The import alone leaves the folded pack as one constant and nothing of
  // the chain that made it.
  const ImportResult result = run_import(b);
  EXPECT_EQ(result.graph.node_names(), (Names{"x", "y"}));
  EXPECT_EQ(result.graph.node("y").output_shape(), (Ints{1, 192}));

  const Imported imported = import_model(b);
  // Here the folded constant still has its own node, which allows its values and shape to be
  // checked directly. The graph from run_import above no longer holds it, because the reshape has
  // taken its target shape from it.
  const NodeAttributes& folded = imported.node("target");
  EXPECT_TRUE(folded.tensor("np_tensor").equal(int32s({1, 192}, {2})));
  EXPECT_EQ(folded.output_shape(), (Ints{2}));

  const Converted converted = convert(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  EXPECT_EQ(converted.file.layer_names(), (Names{"x", "y"}));
  EXPECT_EQ(converted.file.layer("y").shape, (I32s{1, 192}));
}

// TensorFlow Lite's kernels on computed data x [2, 3, 4] holding 0, 1, 2,
// ...: an ellipsis stands for whole axes; a begin mask on a shrunk axis
// keeps its first element, whatever the begin; a negative stride walks from
// the begin (the last element under a begin mask) down past the end (past
// the first under an end mask), with or without an ellipsis, and the file
// turns those elements round.
TEST(Conversion, AStridedSliceComputesEllipsesMasksAndNegativeStridesAsTfliteDoes) {
  const struct {
    const char* label;
    I32s begin, end, strides;
    // Bit i of a mask belongs to entry i of begin, end and strides, not to axis i of x. In x[...,
    // 2], entry 0 is the ellipsis and entry 1 is the index, so shrink_axis = 2 removes the last
    // axis of x, axis 2.
    Masks masks;
    I32s shape;
    // Element [i, j, k] of x holds 12i + 4j + k, from which every list can be derived. In x[:,
    // 2:0:-1, -1:-5:-3], j runs 2, 1 and k runs 3, 0, because -5 lies one before the first of 4
    // elements; for i = 0 that gives 11, 8, 7, 4.
    testkit::Values values;
  } cases[] = {
      {"x[..., 1:3]", {0, 1}, {0, 3}, {1, 1}, {.ellipsis = 1}, {2, 3, 2},
       {1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}},
      {"x[..., 2]", {0, 2}, {0, 3}, {1, 1}, {.ellipsis = 1, .shrink_axis = 2}, {2, 3},
       {2, 6, 10, 14, 18, 22}},
      {"x[1, :2] under a begin mask on axis 0", {1, 0}, {2, 2}, {1, 1},
       {.begin = 1, .shrink_axis = 1}, {2, 4}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"x[:, :, 3] under begin masks and end masks", {0, 0, 3}, {0, 0, 4}, {1, 1, 1},
       {.begin = 7, .end = 3, .shrink_axis = 4}, {2, 3}, {0, 4, 8, 12, 16, 20}},
      {"x[::-1]", {0}, {0}, {-1}, {.begin = 1, .end = 1}, {2, 3, 4},
       {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"x[..., ::-2] with an ellipsis mask", {0, 0}, {0, 0}, {1, -2},
       {.begin = 2, .end = 2, .ellipsis = 1}, {2, 3, 2},
       {3, 1, 7, 5, 11, 9, 15, 13, 19, 17, 23, 21}},
      {"x[:, :, ::-2] without one", {0, 0, 0}, {0, 0, 0}, {1, 1, -2}, {.begin = 7, .end = 7},
       {2, 3, 2}, {3, 1, 7, 5, 11, 9, 15, 13, 19, 17, 23, 21}},
      {"x[:, 2:0:-1, -1:-5:-3]", {0, 2, -1}, {0, 0, -5}, {1, -1, -3}, {.begin = 1, .end = 1},
       {2, 2, 2}, {11, 8, 7, 4, 23, 20, 19, 16}},
      {"x[newaxis, :, ::-1, 1]", {0, 0, 0, 1}, {0, 0, 0, 2}, {1, 1, -1, 1},
       {.begin = 6, .end = 6, .new_axis = 1, .shrink_axis = 8}, {1, 2, 3},
       {9, 5, 1, 21, 17, 13}},
  };
  testkit::Values x(24);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int input = b.add_input("x", {2, 3, 4});
    const int y = b.add_tensor("y", c.shape);
    b.add_operator(BuiltinOperator::STRIDED_SLICE,
                   {input, int32_vector(b, "begin", c.begin), int32_vector(b, "end", c.end),
                    int32_vector(b, "strides", c.strides)},
                   {y}, strided_slice_options(c.masks));
    b.mark_output(y);
    const Converted converted = convert(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const testkit::Array got = testkit::compute_float_layers(converted.file, {{"x", x}}, "y");
    EXPECT_EQ(got.shape, c.shape);
    // Exact comparison is right here: slicing and reversing move values without arithmetic, and
    // integers below 24 are exact in float32.
    EXPECT_EQ(got.v, c.values);
  }
}

TEST(Conversion, SeanetStridedSliceIsOneSliceLayer) {
  const auto model = testkit::read_test_model("seanet_strided_slice0.tflite");
  const Converted converted = convert(model);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  // Exactly two layers, the input and the slice, so nothing else was emitted around the operator.
  // Their names are read from the file instead of being fixed here.
  ASSERT_EQ(file.layer_count(), 2u);
  const std::string input = file.layer(0).name;
  const std::string slice = file.layer(1).name;
  // Axis 1 runs from 2 up to 8 and keeps 6 rows; the other axes are taken whole.
  expect_slice_layer(file, slice, input, {1, 6, 166, 2}, {0, 2, 0, 0}, {1, 8, 166, 2},
                     {1, 1, 1, 1});
  // The model's int16 quantisation travels with the slice.
  EXPECT_EQ(file.layer(1).datatype, vynx::Datatype::I16);
  EXPECT_EQ(file.layer(1).scale, file.layer(0).scale);
}

TEST(Conversion, NoModelOfOtherToolsReportsAnOperatorOfTheFamily) {
  std::size_t models = 0;
  for (const auto& entry : std::filesystem::directory_iterator(BRYNDAL_TEST_DATA)) {
    // Only files directly in the data directory are tried; subdirectories are not entered.
    if (entry.path().extension() != ".tflite") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++models;
    std::string failure;
    // The capture starts before the loader runs and outlives the try block, so lines printed ahead
    // of a failure are examined too.
    test::StdoutCapture capture;
    try {
      loader_for(testkit::read_model_file(entry.path().string()))->run();
    } catch (const Error& error) {
      failure = error.what();
    }
    const Lines printed = split_lines(capture.take());
    for (const std::string& op : kFamily) {
      for (const std::string& line : printed) EXPECT_NE(line, "Operation " + op + " not supported");
      // A model that stops on another operator does not stop on these.
      EXPECT_EQ(failure.find("(" + op + ")"), std::string::npos) << failure;
    }
  }
  // Without a minimum count, an empty or misplaced data directory would let the test pass having
  // checked nothing.
  EXPECT_GE(models, 15u);
}

}  // namespace
}  // namespace bryndal::ops_slice_test
