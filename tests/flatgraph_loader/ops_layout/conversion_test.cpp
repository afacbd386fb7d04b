// Whole conversions: fixture models built of layout, padding, resize and
// reduction operators, and the real models made of the operators built so
// far, read back from the model file.

#include <filesystem>
#include <fstream>
#include <optional>

#include "layout_fixtures.h"

namespace bryndal::ops_layout_test {
namespace {

using tflite::TensorType;
using U32s = std::vector<std::uint32_t>;

// Converts small built models and several real ones to a model file, then checks the layers read
// back from it: names, types, shapes, parameters and inputs. A built model gets its tensors and
// operators from a TfliteBuilder, has its outputs marked and goes through convert; the file must
// be ok before a layer is looked at. Layers name their inputs by position in the file, so the
// expected numbers depend on the order of writing. index_of finds that position from a name where
// a test leaves the order open, and throws if there is no such layer.
std::size_t index_of(const testkit::VynFile& file, const std::string& name) {
  const auto index = file.layer_index(name);
  if (!index) throw std::runtime_error("no layer " + name);
  return *index;
}

TEST(LayoutConversion, TransposeReshapeAndSqueezeBecomeShuffleAndReshapeLayers) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 8});
  const int perm = i32_vector(b, "perm", {0, 3, 1, 2});
  const int t = b.add_tensor("t", {1, 8, 4, 4});
  b.add_operator(BuiltinOperator::TRANSPOSE, {x, perm}, {t});
  // The -1 takes whatever is left: 8 * 4 * 4 = 128 values over 1 * 1 gives 128.
  const int target = i32_vector(b, "target", {1, 1, -1});
  const int r = b.add_tensor("r", {1, 1, 128});
  b.add_operator(BuiltinOperator::RESHAPE, {t, target}, {r});
  const int s = b.add_tensor("s", {1, 128});
  // Only dimension 1 is squeezed, so {1, 1, 128} becomes {1, 128} and the leading 1 stays.
  b.add_operator(
      BuiltinOperator::SQUEEZE, {r}, {s},
      testkit::options_of<tflite::SqueezeOptionsT>([](auto& o) { o.squeeze_dims = {1}; }));
  b.mark_output(s);

  const Converted converted = convert(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const auto& file = converted.file;
  // The permutation and target constants are read while importing and leave
  // no layer; the reshape feeding only the squeeze's reshape is merged into
  // it.
  EXPECT_EQ(file.layer_names(), (Names{"x", "t", "s"}));
  EXPECT_EQ(file.layer("t").type, vynx::Op::shuffle);
  // A parameter that is a list of integers is read from its `shape` field, not from one of the
  // data fields.
  EXPECT_EQ(param(file.layer("t"), "axes").shape, (I32s{0, 3, 1, 2}));
  EXPECT_EQ(file.layer("t").shape, (I32s{1, 8, 4, 4}));
  EXPECT_EQ(file.layer("s").type, vynx::Op::reshape);
  EXPECT_EQ(param(file.layer("s"), "shape").shape, (I32s{1, 128}));
  EXPECT_EQ(file.layer("t").inputs, (U32s{0}));
  // Input 1 is "t": with "r" merged away, the last reshape reads the shuffle directly.
  EXPECT_EQ(file.layer("s").inputs, (U32s{1}));
  EXPECT_EQ(converted.printed.find("unsupported"), std::string::npos) << converted.printed;
}

// The node keeps the permutation as stored; the shuffle layer gets the axes
// its entries name, since a layer reads no entry counted from the end (found
// by the mutation runs as a written permutation [0, -1, 1, 2]).
TEST(LayoutConversion, APermutationCountedFromTheEndIsWrittenAsTheAxesItNames) {
  // An entry below 0 has the rank, 4, added to it: -1 is axis 3, and {-4, -1, -3, -2} is {0, 3, 1,
  // 2}. The last case has nothing to convert and must come through unchanged.
  const struct {
    std::vector<std::int32_t> perm;
    I32s written;
  } cases[] = {{{0, -1, 1, 2}, {0, 3, 1, 2}}, {{-4, -1, -3, -2}, {0, 3, 1, 2}},
               {{0, 3, 1, 2}, {0, 3, 1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.perm));
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4, 4, 8});
    const int perm = i32_vector(b, "perm", c.perm);
    const int t = b.add_tensor("t", {1, 8, 4, 4});
    b.add_operator(BuiltinOperator::TRANSPOSE, {x, perm}, {t});
    b.mark_output(t);
    const Converted converted = convert(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    EXPECT_EQ(param(converted.file.layer("t"), "axes").shape, c.written);
    EXPECT_EQ(converted.file.layer("t").shape, (I32s{1, 8, 4, 4}));
  }
}

// The int8 fill must be written as the stored -124, not as the real value (-124 + 128) * 0.25 = 1.
TEST(LayoutConversion, APadV2ModelExportsItsFillAsStored) {
  struct Case {
    const char* what;
    TensorType type;
    std::optional<Quant> quant;
    Tensor fill;
    // Each case fills one of these two lists and leaves the other empty. Both are compared, so a
    // fill written in the wrong form, or in both, fails.
    std::vector<float> real;
    std::vector<std::int16_t> stored;
  };
  const Case cases[] = {
      {"float", TensorType::FLOAT32, std::nullopt, Tensor::from_vector<float>({0.5f}, {}), {0.5f},
       {}},
      {"int8", TensorType::INT8, Quant{{0.25f}, {-128}},
       Tensor::from_vector<std::int8_t>({-124}, {1}), {}, {-124}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4, 4, 3}, c.type, c.quant);
    // Each row is one axis with its padding before and after. Height becomes 1 + 4 + 2 = 7 and
    // width 3 + 4 + 0 = 7.
    const int p = i32_constant(b, "p", {0, 0, 1, 2, 3, 0, 0, 0}, {4, 2});
    const int v = b.add_constant("v", c.fill, c.quant);
    const int y = b.add_tensor("y", {1, 7, 7, 3}, c.type, c.quant);
    b.add_operator(BuiltinOperator::PADV2, {x, p, v}, {y});
    b.mark_output(y);
    const Converted converted = convert(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const auto& pad = converted.file.layer("y");
    EXPECT_EQ(pad.type, vynx::Op::pad);
    EXPECT_EQ(pad.shape, (I32s{1, 7, 7, 3}));
    EXPECT_EQ(param_names(pad), (Names{"head", "tail", "value"}));
    // `head` is the first column of the paddings and `tail` the second, each in the order of the
    // axes.
    EXPECT_EQ(param(pad, "head").shape, (I32s{0, 1, 3, 0}));
    EXPECT_EQ(param(pad, "tail").shape, (I32s{0, 2, 0, 0}));
    EXPECT_EQ(param(pad, "value").data_f32, c.real);
    EXPECT_EQ(param(pad, "value").data_i16, c.stored);
    // The paddings and the fill have become parameters, which leaves the data as the only input.
    EXPECT_EQ(pad.inputs, (U32s{0}));
    // A float layer must have no scale at all, since a reader may take an empty list to mean real
    // values.
    EXPECT_EQ(pad.scale.empty(), !c.quant.has_value());
  }
}

TEST(LayoutConversion, AMeanThatKeepsItsDimensionsIsAReductionThenAReshape) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 7, 7, 64});
  // Not height and width, which would become an average pooling.
  const int axes = i32_vector(b, "axes", {3, -3});
  const int y = b.add_tensor("y", {1, 1, 7, 1});
  b.add_operator(BuiltinOperator::MEAN, {x, axes}, {y},
                 testkit::options_of<tflite::ReducerOptionsT>([](auto& o) { o.keep_dims = true; }));
  b.mark_output(y);
  const Converted converted = convert(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const auto& file = converted.file;
  // The added reduction gets a derived name, and the reshape keeps "y", the name of the model's
  // output.
  EXPECT_EQ(file.layer_names(), (Names{"x", "y_mean_reduction_bd", "y"}));
  const auto& reduction = file.layer("y_mean_reduction_bd");
  EXPECT_EQ(reduction.type, vynx::Op::reduce_mean);
  // The reduced axes are dropped here, {1, 7, 7, 64} to {1, 7}; the reshape after it puts them
  // back as ones.
  EXPECT_EQ(reduction.shape, (I32s{1, 7}));
  EXPECT_EQ(param_names(reduction), (Names{"keep_dims", "axes"}));
  EXPECT_EQ(param(reduction, "axes").shape, (I32s{1, 3}));
  EXPECT_EQ(file.layer("y").type, vynx::Op::reshape);
  EXPECT_EQ(file.layer("y").shape, (I32s{1, 1, 7, 1}));
  EXPECT_EQ(file.layer("y").inputs, (U32s{1}));
  // Outputs are layer positions too, and 2 is the reshape.
  EXPECT_EQ(file.unpacked().outputs, (U32s{2}));
}

TEST(LayoutConversion, AConcatenationReadsAFoldedConstantAndAnInput) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2});
  const int k = b.add_constant("k", Tensor::from_vector<float>({3, 4}, {2}));
  const int row = i32_vector(b, "row", {1, 2});
  const int kr = b.add_tensor("kr", {1, 2});
  // Both inputs are constants, so this reshape is computed during the conversion and "kr" is
  // written as a constant layer holding the values 3 and 4.
  b.add_operator(BuiltinOperator::RESHAPE, {k, row}, {kr});
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(BuiltinOperator::CONCATENATION, {x, kr}, {y},
                 testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = -1; }));
  b.mark_output(y);
  const Converted converted = convert(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const auto& file = converted.file;
  EXPECT_EQ(file.layer("kr").type, vynx::Op::constant);
  EXPECT_EQ(file.layer("kr").shape, (I32s{1, 2}));
  EXPECT_EQ(file.layer("kr").params.at(0)->data_f32, (std::vector<float>{3, 4}));
  const auto& concat = file.layer("y");
  EXPECT_EQ(concat.type, vynx::Op::concat);
  // The test does not fix whether "x" or "kr" is written first, but the concatenation must read
  // "x" first, or the joined values would change places.
  EXPECT_EQ(concat.inputs, (U32s{static_cast<std::uint32_t>(index_of(file, "x")),
                                 static_cast<std::uint32_t>(index_of(file, "kr"))}));
  // The axis -1 of a rank 2 tensor is written as 1.
  EXPECT_EQ(param(concat, "axis").data_i16, (std::vector<std::int16_t>{1}));
  // Once "kr" holds the values, nothing reads "k", so it must leave no layer.
  EXPECT_FALSE(file.layer_index("k").has_value());
}

TEST(LayoutConversion, ResizesCarryTheirModeAndFlags) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2});
  const int up = i32_vector(b, "up", {8, 8});
  const int bilinear = b.add_tensor("bilinear", {1, 8, 8, 2});
  b.add_operator(BuiltinOperator::RESIZE_BILINEAR, {x, up}, {bilinear},
                 testkit::options_of<tflite::ResizeBilinearOptionsT>(
                     [](auto& o) { o.half_pixel_centers = true; }));
  // Sizes are height, then width. They differ, so a swap would show in the shape.
  const int down = i32_vector(b, "down", {2, 3});
  const int nearest = b.add_tensor("nearest", {1, 2, 3, 2});
  b.add_operator(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, {bilinear, down}, {nearest},
                 testkit::options_of<tflite::ResizeNearestNeighborOptionsT>(
                     [](auto& o) { o.align_corners = true; }));
  b.mark_output(nearest);
  const Converted converted = convert(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  // Joins the int16 values of the layer's parameters in file order; a parameter without such
  // values adds nothing.
  const auto flags = [&](const std::string& name) {
    std::vector<std::int16_t> stored;
    for (const auto& p : converted.file.layer(name).params)
      stored.insert(stored.end(), p->data_i16.begin(), p->data_i16.end());
    return stored;
  };
  EXPECT_EQ(converted.file.layer("bilinear").type, vynx::Op::resize);
  // The values are the mode (1 bilinear, 0 nearest), then align_corners, then half_pixel_centers.
  // Each resize sets just one of the two options, so flags written in the wrong order would be
  // noticed.
  EXPECT_EQ(flags("bilinear"), (std::vector<std::int16_t>{1, 0, 1}));
  EXPECT_EQ(converted.file.layer("nearest").shape, (I32s{1, 2, 3, 2}));
  EXPECT_EQ(flags("nearest"), (std::vector<std::int16_t>{0, 1, 0}));
  EXPECT_EQ(converted.file.layer("nearest").inputs, (U32s{1}));
}

// The real models of the test data that need no operator beyond those built
// so far: nothing is reported unsupported, and every layer reads only layers
// written before it.
TEST(LayoutConversion, RealModelsConvertWithEveryOperatorSupported) {
  // Maps a model to a layer type that its file must contain at least once.
  const std::map<std::string, vynx::Op> kOneLayerOf = {
      {"face_detection_short_range.tflite", vynx::Op::concat},
      {"person_detect.tflite", vynx::Op::reshape},
      {"hello_world_float.tflite", vynx::Op::input},
      {"seanet_pad0.tflite", vynx::Op::pad},
  };
  for (const auto& [model, type] : kOneLayerOf) {
    SCOPED_TRACE(model);
    // Binary mode keeps the bytes as they are on every platform.
    std::ifstream in(std::string(BRYNDAL_TEST_DATA) + "/" + model, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    // A file that cannot be opened reads as empty, so missing test data fails here and not as a
    // conversion error.
    ASSERT_FALSE(bytes.empty());
    // Declared with an empty file first, because a variable declared inside ASSERT_NO_THROW would
    // end with the macro's block.
    Converted converted{testkit::VynFile({}), {}, {}};
    ASSERT_NO_THROW(converted = convert(bytes));
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    for (const auto& line : test::lines_of(converted.printed)) {
      EXPECT_EQ(line.find("not supported"), std::string::npos) << line;
      EXPECT_EQ(line.find("unsupported op"), std::string::npos) << line;
    }
    const auto& file = converted.file;
    // A lone input layer would pass the checks below without anything having been converted.
    ASSERT_GT(file.layer_count(), 1u);
    bool has_type = false;
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      has_type = has_type || file.layer(i).type == type;
      // The comparison is strict, so a layer can read neither itself nor a later one, and one pass
      // in file order can compute them all.
      for (const std::uint32_t input : file.layer(i).inputs)
        EXPECT_LT(input, i) << file.layer(i).name;
    }
    EXPECT_TRUE(has_type);
    EXPECT_FALSE(file.unpacked().outputs.empty());
  }
}

// A model whose one output comes from an operator without a handler is
// refused as a whole: a file with only the other output would hand the
// application fewer results than the model computes.
TEST(LayoutConversion, AnOutputOfAnOperatorWithoutHandlerRefusesTheModel) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2, 2, 4});
  const int kept = b.add_tensor("kept", {1, 2, 2, 4});
  // This branch converts by itself, so the refusal can come only from the other one.
  b.add_operator(BuiltinOperator::RELU, {x}, {kept});
  const int lost = b.add_tensor("lost", {1, 4, 4, 1});
  b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {x}, {lost});
  b.mark_output(kept);
  b.mark_output(lost);
  // Stays empty if convert throws, because the assignment is then never reached; the last check
  // relies on this.
  std::optional<Converted> converted;
  try {
    converted = convert(b);
    // Without this, a conversion that succeeds would skip the message check in the handler.
    ADD_FAILURE() << "converted";
  } catch (const Error& error) {
    // The text is compared whole: it gives the operator type, how many nodes have it, and the
    // node's name with the input it reads.
    EXPECT_EQ(std::string(error.what()),
              "model bytes: 1 operator type has no converter here: REVERSE_SEQUENCE (1 node, "
              "'lost': it reads 'x'); --subgraph-outputs can end the model before it (--list-operators "
              "lists what converts)");
  }
  EXPECT_FALSE(converted);
}

}  // namespace
}  // namespace bryndal::ops_layout_test
