// The TFLite schema is written by hand for this project, so the real models
// in the test data are the check that its slots, tags and enum numbers match
// what converters write. The fixture tests check the test kit on top of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/tensor.h"
#include "kit/tflite_builder.h"
#include "schema/tflite_generated.h"

namespace {

using bryndal::testkit::Quant;
using bryndal::testkit::TfliteBuilder;
using tflite::ActivationFunctionType;
using tflite::BuiltinOperator;
using tflite::BuiltinOptions;
using tflite::TensorType;

using Bytes = std::vector<std::uint8_t>;

// The result points into bytes and copies nothing, so bytes must outlive it and stay unchanged
// while it is used. Null means the Verifier refused the buffer, which the damage tests rely on and
// the other tests assert against.
const tflite::Model* verified_model(const Bytes& bytes) {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!tflite::VerifyModelBuffer(verifier)) return nullptr;
  return tflite::GetModel(bytes.data());
}

// Old converters fill only the byte field, new ones write codes above 127
// only in builtin_code: the larger of the two is the operator.
BuiltinOperator operator_of(const tflite::OperatorCode& code) {
  // Both fields are widened to 32 bits before the comparison, as one is a signed byte and the
  // other an enum. A byte field of 9 beside a builtin_code of 0 gives 9, and a byte field of 127
  // beside a builtin_code of 128 gives 128.
  return static_cast<BuiltinOperator>(std::max<std::int32_t>(
      code.deprecated_builtin_code(), static_cast<std::int32_t>(code.builtin_code())));
}

// Names are collected over all subgraphs, and an operator used many times appears once. The
// vectors are dereferenced without a check, so the model must have subgraphs, operators and
// operator codes.
std::set<std::string> operator_names(const tflite::Model& model) {
  std::set<std::string> names;
  for (const auto* graph : *model.subgraphs()) {
    for (const auto* op : *graph->operators()) {
      // An operator does not store its code; it stores an index into the table of codes that the
      // whole model shares.
      const auto* code = model.operator_codes()->Get(op->opcode_index());
      names.insert(tflite::EnumNameBuiltinOperator(operator_of(*code)));
    }
  }
  return names;
}

// The directory comes from a macro that the build must define.
std::filesystem::path data_dir() { return BRYNDAL_TEST_DATA; }

// A file that does not open is recorded as a failure, but the function goes on and returns no
// bytes. The callers then stop at their assertion that the model verifies.
Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory iteration has no specified order, so the paths are sorted to make runs report in the
// same sequence.
std::vector<std::filesystem::path> test_models() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    if (entry.path().extension() == ".tflite") paths.push_back(entry.path());
  }
  std::stable_sort(paths.begin(), paths.end());
  return paths;
}

// Types whose elements have no whole, fixed byte size here, strings among them, give 0. A tensor
// of such a type that holds data would fail the size check in FieldsHoldPlausibleValues, so a new
// test model may need a new case.
std::size_t element_size(TensorType type) {
  switch (type) {
    case TensorType::BOOL:
    case TensorType::INT8:
    case TensorType::UINT8: return 1;
    case TensorType::FLOAT16:
    case TensorType::INT16:
    case TensorType::UINT16: return 2;
    case TensorType::FLOAT32:
    case TensorType::INT32:
    case TensorType::UINT32: return 4;
    case TensorType::FLOAT64:
    case TensorType::INT64:
    case TensorType::UINT64:
    case TensorType::COMPLEX64: return 8;
    case TensorType::COMPLEX128: return 16;
    default: return 0;  // no fixed element size
  }
}

// ---------------------------------------------------------------------------
// The published numbering, pinned: a lost or reordered member would shift
// every later number.

TEST(TfliteSchema, EnumsHaveThePublishedNumbering) {
  // These are checked when the file is compiled. Pinning the last member of a long enum catches a
  // loss or insertion anywhere before it, and 127 is also the largest value the old signed byte
  // field can hold.
  static_assert(static_cast<int>(BuiltinOperator::PLACEHOLDER_FOR_GREATER_OP_CODES) == 127);
  static_assert(static_cast<int>(BuiltinOperator::STABLEHLO_CASE) == 209);
  static_assert(static_cast<int>(BuiltinOptions::Conv2DOptions) == 1);
  static_assert(static_cast<int>(BuiltinOptions::RightShiftOptions) == 126);
  static_assert(static_cast<int>(tflite::BuiltinOptions2::StablehloCaseOptions) == 23);
  static_assert(static_cast<int>(TensorType::BFLOAT16) == 18);
  static_assert(static_cast<int>(tflite::Padding::SAME) == 0);
  static_assert(static_cast<int>(tflite::Padding::VALID) == 1);
  static_assert(static_cast<int>(ActivationFunctionType::SIGN_BIT) == 5);

  // No gaps: every number up to the last one has a name.
  for (int code = 0; code <= static_cast<int>(BuiltinOperator::MAX); ++code) {
    EXPECT_STRNE(tflite::EnumNameBuiltinOperator(static_cast<BuiltinOperator>(code)), "")
        << "operator code " << code;
  }
  for (int tag = 0; tag <= static_cast<int>(BuiltinOptions::MAX); ++tag) {
    EXPECT_STRNE(tflite::EnumNameBuiltinOptions(static_cast<BuiltinOptions>(tag)), "")
        << "options tag " << tag;
  }
}

// The loader picks an operator's handler by the operator's name, for every
// code below the placeholder: these names must be exactly the published ones.
TEST(TfliteSchema, OperatorCodesBelowThePlaceholderHaveThePublishedNames) {
  // The position in this list is the operator's code: "ADD" is 0, "CONV_2D" is 3 and
  // "BATCH_MATMUL" is 126. Entries must not be sorted or regrouped.
  const char* const kNames[] = {
      "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D",
      "DEPTH_TO_SPACE", "DEQUANTIZE", "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED",
      "HASHTABLE_LOOKUP", "L2_NORMALIZATION", "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION",
      "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D", "MUL", "RELU", "RELU_N1_TO_1",
      "RELU6", "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX", "SPACE_TO_DEPTH", "SVDF", "TANH",
      "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "CUSTOM", "EMBEDDING_LOOKUP_SPARSE", "PAD",
      "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND", "SPACE_TO_BATCH_ND",
      "TRANSPOSE", "MEAN", "SUB", "DIV", "SQUEEZE", "UNIDIRECTIONAL_SEQUENCE_LSTM",
      "STRIDED_SLICE", "BIDIRECTIONAL_SEQUENCE_RNN", "EXP", "TOPK_V2", "SPLIT", "LOG_SOFTMAX",
      "DELEGATE", "BIDIRECTIONAL_SEQUENCE_LSTM", "CAST", "PRELU", "MAXIMUM", "ARG_MAX",
      "MINIMUM", "LESS", "NEG", "PADV2", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT",
      "SLICE", "SIN", "TRANSPOSE_CONV", "SPARSE_TO_DENSE", "TILE", "EXPAND_DIMS", "EQUAL",
      "NOT_EQUAL", "LOG", "SUM", "SQRT", "RSQRT", "SHAPE", "POW", "ARG_MIN", "FAKE_QUANT",
      "REDUCE_PROD", "REDUCE_MAX", "PACK", "LOGICAL_OR", "ONE_HOT", "LOGICAL_AND",
      "LOGICAL_NOT", "UNPACK", "REDUCE_MIN", "FLOOR_DIV", "REDUCE_ANY", "SQUARE", "ZEROS_LIKE",
      "FILL", "FLOOR_MOD", "RANGE", "RESIZE_NEAREST_NEIGHBOR", "LEAKY_RELU",
      "SQUARED_DIFFERENCE", "MIRROR_PAD", "ABS", "SPLIT_V", "UNIQUE", "CEIL", "REVERSE_V2",
      "ADD_N", "GATHER_ND", "COS", "WHERE", "RANK", "ELU", "REVERSE_SEQUENCE", "MATRIX_DIAG",
      "QUANTIZE", "MATRIX_SET_DIAG", "ROUND", "HARD_SWISH", "IF", "WHILE",
      "NON_MAX_SUPPRESSION_V4", "NON_MAX_SUPPRESSION_V5", "SCATTER_ND", "SELECT_V2", "DENSIFY",
      "SEGMENT_SUM", "BATCH_MATMUL",
  };
  // A name dropped from or added to the list stops the build here, before the loop could report a
  // shift for each later code.
  static_assert(std::size(kNames) ==
                static_cast<std::size_t>(BuiltinOperator::PLACEHOLDER_FOR_GREATER_OP_CODES));
  for (std::size_t code = 0; code < std::size(kNames); ++code) {
    EXPECT_STREQ(tflite::EnumNameBuiltinOperator(static_cast<BuiltinOperator>(code)),
                 kNames[code])
        << "operator code " << code;
  }
}

// The option tables the loaders read, with their published tags. Real
// models cover only some of them, so the rest are pinned here.
TEST(TfliteSchema, OptionsReadByTheLoadersHaveThePublishedTags) {
  struct Case {
    BuiltinOptions options;
    int tag;
  };
  // The tags are plain numbers on purpose. If a union member moved, the enum value on the left
  // would change and the number on the right would not.
  const Case kCases[] = {
      {BuiltinOptions::Conv2DOptions, 1},
      {BuiltinOptions::DepthwiseConv2DOptions, 2},
      {BuiltinOptions::Pool2DOptions, 5},
      {BuiltinOptions::FullyConnectedOptions, 8},
      {BuiltinOptions::SoftmaxOptions, 9},
      {BuiltinOptions::ConcatenationOptions, 10},
      {BuiltinOptions::AddOptions, 11},
      {BuiltinOptions::ResizeBilinearOptions, 15},
      {BuiltinOptions::MulOptions, 21},
      {BuiltinOptions::ReducerOptions, 27},
      {BuiltinOptions::SubOptions, 28},
      {BuiltinOptions::DivOptions, 29},
      {BuiltinOptions::SqueezeOptions, 30},
      {BuiltinOptions::StridedSliceOptions, 32},
      {BuiltinOptions::TransposeConvOptions, 49},
      {BuiltinOptions::PackOptions, 59},
      {BuiltinOptions::UnpackOptions, 64},
      {BuiltinOptions::ResizeNearestNeighborOptions, 74},
      {BuiltinOptions::LeakyReluOptions, 75},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(static_cast<int>(c.options), c.tag) << tflite::EnumNameBuiltinOptions(c.options);
  }
}

// ---------------------------------------------------------------------------
// Fixtures written by the test kit read back through the generated API.

TEST(TfliteFixture, RoundTripsTensorsBuffersQuantisationAndOptions) {
  // The six weights fill the filter shape [3, 1, 1, 2], and the three bias values match its three
  // output channels.
  const std::vector<std::int8_t> weights = {1, -2, 3, -4, 5, -6};
  const std::vector<std::int32_t> bias = {100, -200, 300};

  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, Quant{{0.5f}, {-3}, 0});
  // The filter has one scale and one zero point per output channel, against the single pair on the
  // input, so both forms go through the builder.
  const int w = b.add_constant("w", bryndal::Tensor::from_vector(weights, {3, 1, 1, 2}),
                               Quant{{0.1f, 0.2f, 0.3f}, {0, 0, 0}, 0});
  const int bs = b.add_constant("b", bryndal::testkit::raw_bytes(bias), {3}, TensorType::INT32);
  const int y = b.add_tensor("y", {1, 2, 4, 3}, TensorType::INT8);
  // Stride 1 by 2 and dilation 1 by 3 differ between width and height, so a swap would show when
  // they are read back below. The final 3 is the operator version, chosen apart from the default
  // of 1.
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bs}, {y},
                 bryndal::testkit::conv2d_options(tflite::Padding::VALID, 1, 2,
                                                  ActivationFunctionType::RELU6, 1, 3),
                 3);
  const int z = b.add_tensor("z", {1, 2, 4, 3}, TensorType::INT8);
  // An input index of -1 marks an optional input that is left out, here the bias, and it has to
  // survive the round trip as -1.
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {y, w, -1}, {z},
                 bryndal::testkit::fully_connected_options(ActivationFunctionType::NONE, true));
  b.mark_output(z);

  // The model and all the pointers taken from it below refer into this vector, so it has to stay
  // alive to the end of the test.
  const Bytes bytes = b.finish();
  const tflite::Model* model = verified_model(bytes);
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(tflite::ModelBufferHasIdentifier(bytes.data()));
  EXPECT_EQ(model->version(), 3u);

  // Three buffers are expected: the empty one at index 0, and one each for the constants "w" and
  // "b".
  ASSERT_EQ(model->buffers()->size(), 3u);
  EXPECT_EQ(model->buffers()->Get(0)->data(), nullptr);  // the sentinel

  ASSERT_EQ(model->subgraphs()->size(), 1u);
  const auto* graph = model->subgraphs()->Get(0);
  EXPECT_EQ(std::vector<int>(graph->inputs()->begin(), graph->inputs()->end()),
            std::vector<int>{x});
  EXPECT_EQ(std::vector<int>(graph->outputs()->begin(), graph->outputs()->end()),
            std::vector<int>{z});

  const auto* input = graph->tensors()->Get(x);
  EXPECT_EQ(input->name()->str(), "x");
  EXPECT_EQ(input->type(), TensorType::INT8);
  EXPECT_EQ(std::vector<int>(input->shape()->begin(), input->shape()->end()),
            (std::vector<int>{1, 4, 4, 2}));
  // A tensor without constant data refers to buffer 0, the empty one, so buffer 0 must never hold
  // data.
  EXPECT_EQ(input->buffer(), 0u);
  ASSERT_NE(input->quantization(), nullptr);
  EXPECT_FLOAT_EQ(input->quantization()->scale()->Get(0), 0.5f);
  EXPECT_EQ(input->quantization()->zero_point()->Get(0), -3);

  const auto* weight = graph->tensors()->Get(w);
  EXPECT_EQ(weight->type(), TensorType::INT8);
  EXPECT_EQ(std::vector<int>(weight->shape()->begin(), weight->shape()->end()),
            (std::vector<int>{3, 1, 1, 2}));
  const auto* weight_data = model->buffers()->Get(weight->buffer())->data();
  ASSERT_NE(weight_data, nullptr);
  // The sizes must match before memcmp, which would otherwise read past the shorter of the two.
  ASSERT_EQ(weight_data->size(), weights.size());
  EXPECT_EQ(std::memcmp(weight_data->data(), weights.data(), weights.size()), 0);
  // Buffers are force-aligned to 16 so data can be read in place.
  EXPECT_EQ((weight_data->data() - bytes.data()) % 16, 0);
  EXPECT_EQ(weight->quantization()->scale()->size(), 3u);
  EXPECT_FLOAT_EQ(weight->quantization()->scale()->Get(2), 0.3f);

  const auto* bias_tensor = graph->tensors()->Get(bs);
  // No quantisation was given for the bias, and that reads back as an absent table rather than an
  // empty one.
  EXPECT_EQ(bias_tensor->quantization(), nullptr);
  const auto* bias_data = model->buffers()->Get(bias_tensor->buffer())->data();
  ASSERT_EQ(bias_data->size(), bias.size() * sizeof(std::int32_t));
  EXPECT_EQ(std::memcmp(bias_data->data(), bias.data(), bias_data->size()), 0);

  ASSERT_EQ(graph->operators()->size(), 2u);
  const auto* conv = graph->operators()->Get(0);
  EXPECT_EQ(operator_of(*model->operator_codes()->Get(conv->opcode_index())),
            BuiltinOperator::CONV_2D);
  EXPECT_EQ(model->operator_codes()->Get(conv->opcode_index())->version(), 3);
  // The typed accessor compares the stored tag first and gives null for any other table.
  const auto* conv_options = conv->builtin_options_as_Conv2DOptions();
  ASSERT_NE(conv_options, nullptr);
  EXPECT_EQ(conv_options->padding(), tflite::Padding::VALID);
  EXPECT_EQ(conv_options->stride_w(), 1);
  EXPECT_EQ(conv_options->stride_h(), 2);
  EXPECT_EQ(conv_options->fused_activation_function(), ActivationFunctionType::RELU6);
  EXPECT_EQ(conv_options->dilation_w_factor(), 1);
  EXPECT_EQ(conv_options->dilation_h_factor(), 3);

  const auto* fc = graph->operators()->Get(1);
  EXPECT_EQ(std::vector<int>(fc->inputs()->begin(), fc->inputs()->end()),
            (std::vector<int>{y, w, -1}));
  ASSERT_NE(fc->builtin_options_as_FullyConnectedOptions(), nullptr);
  EXPECT_TRUE(fc->builtin_options_as_FullyConnectedOptions()->keep_num_dims());
  // The tag says FullyConnectedOptions, so asking for the conv table must give null instead of
  // reading the wrong layout.
  EXPECT_EQ(fc->builtin_options_as_Conv2DOptions(), nullptr);
}

TEST(TfliteFixture, TensorConstantsKeepTheirElementTypeAndBytes) {
  struct Case {
    bryndal::Tensor value;
    TensorType type;
  };
  // The values cover a range of element sizes and ranks: 1 << 40 does not fit in 32 bits, the
  // double has shape [1, 1], and the scalar has a shape with no dimensions.
  const Case kCases[] = {
      {bryndal::Tensor::from_vector<float>({1.5f, -2.0f}, {2}), TensorType::FLOAT32},
      {bryndal::Tensor::from_vector<double>({0.25}, {1, 1}), TensorType::FLOAT64},
      {bryndal::Tensor::from_vector<std::uint8_t>({7, 8, 9}, {3}), TensorType::UINT8},
      {bryndal::Tensor::from_vector<std::int64_t>({-1, 1LL << 40}, {2}), TensorType::INT64},
      {bryndal::Tensor::from_vector<bool>({true, false, true}, {3}), TensorType::BOOL},
      {bryndal::Tensor::scalar<std::int32_t>(42), TensorType::INT32},
  };
  TfliteBuilder b;
  // All the tensors share the name "c", so the checks below find them by index, which follows the
  // order of adding.
  for (const auto& c : kCases) b.add_constant("c", c.value);
  const Bytes bytes = b.finish();
  const tflite::Model* model = verified_model(bytes);
  ASSERT_NE(model, nullptr);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].value.to_string());
    const auto* tensor = model->subgraphs()->Get(0)->tensors()->Get(i);
    EXPECT_EQ(tensor->type(), kCases[i].type);
    // Only the number of dimensions is compared here; the size and content of the data are checked
    // next.
    EXPECT_EQ(tensor->shape()->size(), kCases[i].value.shape().size());
    const auto* data = model->buffers()->Get(tensor->buffer())->data();
    const auto expected = kCases[i].value.bytes();
    ASSERT_EQ(data->size(), expected.size());
    EXPECT_EQ(std::memcmp(data->data(), expected.data(), expected.size()), 0);
  }
  // String tensors have no plain element bytes to store, and the builder must throw instead of
  // writing a constant.
  EXPECT_THROW(b.add_constant("s", bryndal::Tensor::from_strings({"a"}, {1})), bryndal::Error);
}

// Readers tell an absent vector from a present, empty one, so fixtures must
// be able to make both.
TEST(TfliteFixture, WritesEmptyShapesAndInputsAsPresentAndCanOmitShapes) {
  TfliteBuilder b;
  // An empty shape means a scalar, and it must be written as a vector of length 0, not dropped.
  const int scalar = b.add_input("scalar", {});
  // The empty name is written as no name at all, which the null check on name() below confirms.
  const int unknown = b.add_tensor("", {4});
  b.omit_shape(unknown);
  // FILL is used here only to carry an empty input list; the fixture is checked for its structure
  // and never run.
  b.add_operator(BuiltinOperator::FILL, {}, {scalar});
  const Bytes bytes = b.finish();
  const tflite::Model* model = verified_model(bytes);
  ASSERT_NE(model, nullptr);

  const auto* graph = model->subgraphs()->Get(0);
  ASSERT_NE(graph->tensors()->Get(scalar)->shape(), nullptr);
  EXPECT_EQ(graph->tensors()->Get(scalar)->shape()->size(), 0u);
  EXPECT_EQ(graph->tensors()->Get(unknown)->shape(), nullptr);
  EXPECT_EQ(graph->tensors()->Get(unknown)->name(), nullptr);
  ASSERT_NE(graph->operators()->Get(0)->inputs(), nullptr);
  EXPECT_EQ(graph->operators()->Get(0)->inputs()->size(), 0u);
  // No output was marked, yet the vector must be present with no entries.
  ASSERT_NE(graph->outputs(), nullptr);
  EXPECT_EQ(graph->outputs()->size(), 0u);
}

TEST(TfliteFixture, OperatorCodesFollowTheLargerCodeConvention) {
  struct Case {
    BuiltinOperator op;
    std::int8_t deprecated_code;
  };
  // Codes up to 126 are the same in both fields. From 127 on the byte field stays at 127, so
  // CUMSUM, GELU and STABLEHLO_CASE can be told apart only by builtin_code.
  const Case kCases[] = {
      {BuiltinOperator::ADD, 0},
      {BuiltinOperator::CONV_2D, 3},
      {BuiltinOperator::BATCH_MATMUL, 126},
      {BuiltinOperator::CUMSUM, 127},  // first code past the byte range
      {BuiltinOperator::GELU, 127},
      {BuiltinOperator::STABLEHLO_CASE, 127},
  };
  TfliteBuilder b;
  const int t = b.add_input("t", {2});
  for (const auto& c : kCases) b.add_operator(c.op, {t}, {t});
  b.add_operator(BuiltinOperator::CONV_2D, {t}, {t});  // shares the CONV_2D code
  // A file from an old converter: the operator only in the byte field.
  const int old_style = b.add_raw_opcode(9, BuiltinOperator::ADD);

  const Bytes bytes = b.finish();
  const tflite::Model* model = verified_model(bytes);
  ASSERT_NE(model, nullptr);
  const auto& codes = *model->operator_codes();
  // The six operators of the list give six codes and the raw one a seventh. The repeated CONV_2D
  // must not add another.
  ASSERT_EQ(codes.size(), std::size(kCases) + 1);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(tflite::EnumNameBuiltinOperator(kCases[i].op));
    EXPECT_EQ(codes.Get(i)->deprecated_builtin_code(), kCases[i].deprecated_code);
    EXPECT_EQ(codes.Get(i)->builtin_code(), kCases[i].op);
    EXPECT_EQ(operator_of(*codes.Get(i)), kCases[i].op);
  }
  // The repeated CONV_2D is the operator right after the listed ones, at index 6, and points to
  // code 1, where CONV_2D was first added.
  EXPECT_EQ(model->subgraphs()->Get(0)->operators()->Get(std::size(kCases))->opcode_index(), 1u);
  EXPECT_EQ(operator_of(*codes.Get(old_style)), BuiltinOperator::FULLY_CONNECTED);
}

TEST(TfliteFixture, RoundTripsSubgraphsCustomOperatorsAndSignatures) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 3});
  const int y = b.add_tensor("y", {1, 3});
  // The options name subgraphs 1 and 2 before they exist, so "cond" and "body" must be added
  // afterwards in that order.
  b.add_operator(BuiltinOperator::WHILE, {x}, {y},
                 bryndal::testkit::options_of<tflite::WhileOptionsT>([](auto& o) {
                   o.cond_subgraph_index = 1;
                   o.body_subgraph_index = 2;
                 }));
  b.mark_output(y);
  EXPECT_EQ(b.add_subgraph("cond"), 1);
  // Adding a subgraph also makes it the current one: the tensors and the custom operator that
  // follow land in "body", where they are read back as subgraph 2.
  EXPECT_EQ(b.add_subgraph("body"), 2);
  const int in = b.add_input("in", {1, 3});
  const int out = b.add_tensor("out", {1, 3});
  b.add_custom_operator("MyOp", {in}, {out}, {0xAA, 0x01});
  b.mark_output(out);
  // Selecting a subgraph returns to one that was added earlier, so a fixture can switch back after
  // filling another.
  b.select_subgraph(0);
  EXPECT_EQ(b.current_subgraph(), 0);

  auto signature = std::make_unique<tflite::SignatureDefT>();
  signature->signature_key = "serving_default";
  auto binding = std::make_unique<tflite::TensorMapT>();
  binding->name = "input_0";
  binding->tensor_index = 0xFFFFFFFFu;  // the full unsigned range survives
  signature->inputs.push_back(std::move(binding));
  // The signature is put straight into the builder's object model, which works only before
  // finish() turns that into bytes.
  b.model().signature_defs.push_back(std::move(signature));

  const Bytes bytes = b.finish();
  const tflite::Model* model = verified_model(bytes);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->subgraphs()->size(), 3u);
  EXPECT_EQ(model->subgraphs()->Get(2)->name()->str(), "body");

  const auto* loop = model->subgraphs()->Get(0)->operators()->Get(0);
  ASSERT_NE(loop->builtin_options_as_WhileOptions(), nullptr);
  EXPECT_EQ(loop->builtin_options_as_WhileOptions()->body_subgraph_index(), 2);

  // This reads subgraph 2, since the custom operator was added while "body" was current.
  const auto* custom = model->subgraphs()->Get(2)->operators()->Get(0);
  const auto* code = model->operator_codes()->Get(custom->opcode_index());
  // Custom operators share the code CUSTOM, and the custom_code string tells them apart.
  EXPECT_EQ(operator_of(*code), BuiltinOperator::CUSTOM);
  EXPECT_EQ(code->custom_code()->str(), "MyOp");
  EXPECT_EQ(Bytes(custom->custom_options()->begin(), custom->custom_options()->end()),
            (Bytes{0xAA, 0x01}));
  // A custom operator keeps its parameters as raw bytes in custom_options, so the tag of the typed
  // options union stays NONE.
  EXPECT_EQ(custom->builtin_options_type(), BuiltinOptions::NONE);

  const auto* sig = model->signature_defs()->Get(0);
  EXPECT_EQ(sig->signature_key()->str(), "serving_default");
  EXPECT_EQ(sig->inputs()->Get(0)->name()->str(), "input_0");
  EXPECT_EQ(sig->inputs()->Get(0)->tensor_index(), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// Real models written by other tools.

TEST(TfliteTestModels, EveryModelVerifiesAndListsItsOperators) {
  // A new test model needs an entry here, and the set must list exactly the operators the file
  // uses, each of them once.
  const std::map<std::string, std::set<std::string>> kExpected = {
      {"face_detection_short_range.tflite",
       {"ADD", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D", "DEQUANTIZE", "MAX_POOL_2D",
        "PAD", "RELU", "RESHAPE"}},
      {"hello_world_float.tflite", {"FULLY_CONNECTED"}},
      {"hello_world_int8.tflite", {"FULLY_CONNECTED"}},
      {"keyword_scrambled.tflite", {"FULLY_CONNECTED", "QUANTIZE", "SOFTMAX", "SVDF"}},
      {"micro_speech_quantized.tflite",
       {"DEPTHWISE_CONV_2D", "FULLY_CONNECTED", "RESHAPE", "SOFTMAX"}},
      {"person_detect.tflite",
       {"AVERAGE_POOL_2D", "CONV_2D", "DEPTHWISE_CONV_2D", "RESHAPE", "SOFTMAX"}},
      {"seanet_add0.tflite", {"ADD"}},
      {"seanet_conv0.tflite", {"CONV_2D"}},
      {"seanet_leaky_relu0.tflite", {"LEAKY_RELU"}},
      {"seanet_pad0.tflite", {"PAD"}},
      {"seanet_quantize0.tflite", {"QUANTIZE"}},
      {"seanet_strided_slice0.tflite", {"STRIDED_SLICE"}},
      {"seanet_sub0.tflite", {"SUB"}},
      {"seanet_transpose_conv0.tflite", {"TRANSPOSE_CONV"}},
      {"simple_add_model.tflite", {"ADD"}},
  };
  std::set<std::string> seen;
  for (const auto& path : test_models()) {
    const std::string file = path.filename().string();
    SCOPED_TRACE(file);
    const Bytes bytes = read_bytes(path);
    const tflite::Model* model = verified_model(bytes);
    // ASSERT ends the whole test, so the models sorted after a broken one are not looked at in
    // that run.
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->version(), 3u);
    const auto expected = kExpected.find(file);
    // This catches a file without an entry, and the size comparison after the loop catches an
    // entry without a file, so together the directory and the list must agree.
    ASSERT_NE(expected, kExpected.end()) << "no expected operators listed for this model";
    EXPECT_EQ(operator_names(*model), expected->second);
    seen.insert(file);
  }
  EXPECT_EQ(seen.size(), kExpected.size()) << "test models missing from " << data_dir();
}

// Each operator's options carry the tag of its own options table. A union
// member out of place here would hand, say, a conv its pooling options.
TEST(TfliteTestModels, OptionsTagsMatchTheirOperators) {
  // Operators missing from this map, such as PAD, QUANTIZE and RELU, are skipped by the loop. The
  // two pooling operators share one options table.
  const std::map<BuiltinOperator, BuiltinOptions> kOptionsOf = {
      {BuiltinOperator::ADD, BuiltinOptions::AddOptions},
      {BuiltinOperator::AVERAGE_POOL_2D, BuiltinOptions::Pool2DOptions},
      {BuiltinOperator::CONCATENATION, BuiltinOptions::ConcatenationOptions},
      {BuiltinOperator::CONV_2D, BuiltinOptions::Conv2DOptions},
      {BuiltinOperator::DEPTHWISE_CONV_2D, BuiltinOptions::DepthwiseConv2DOptions},
      {BuiltinOperator::FULLY_CONNECTED, BuiltinOptions::FullyConnectedOptions},
      {BuiltinOperator::LEAKY_RELU, BuiltinOptions::LeakyReluOptions},
      {BuiltinOperator::MAX_POOL_2D, BuiltinOptions::Pool2DOptions},
      {BuiltinOperator::RESHAPE, BuiltinOptions::ReshapeOptions},
      {BuiltinOperator::SOFTMAX, BuiltinOptions::SoftmaxOptions},
      {BuiltinOperator::STRIDED_SLICE, BuiltinOptions::StridedSliceOptions},
      {BuiltinOperator::SUB, BuiltinOptions::SubOptions},
      {BuiltinOperator::SVDF, BuiltinOptions::SVDFOptions},
      {BuiltinOperator::TRANSPOSE_CONV, BuiltinOptions::TransposeConvOptions},
  };
  for (const auto& path : test_models()) {
    SCOPED_TRACE(path.filename().string());
    const Bytes bytes = read_bytes(path);
    const tflite::Model* model = verified_model(bytes);
    ASSERT_NE(model, nullptr);
    for (const auto* graph : *model->subgraphs()) {
      for (const auto* op : *graph->operators()) {
        const auto code = operator_of(*model->operator_codes()->Get(op->opcode_index()));
        const auto expected = kOptionsOf.find(code);
        // Leaving out unlisted operators keeps the test to pairs that are known; it does not mean
        // that their tags were checked.
        if (expected == kOptionsOf.end()) continue;
        EXPECT_EQ(op->builtin_options_type(), expected->second)
            << tflite::EnumNameBuiltinOperator(code);
      }
    }
  }
}

// Plausible values are the check that each field is read from its own slot:
// a shifted slot reads a neighbour's value, which breaks these ranges.
TEST(TfliteTestModels, FieldsHoldPlausibleValues) {
  // Both counters are tested after the loop. Without them the test could pass even though no model
  // had such a tensor.
  int per_channel_axis_3 = 0;
  int unnamed_tensors = 0;
  for (const auto& path : test_models()) {
    const std::string file = path.filename().string();
    SCOPED_TRACE(file);
    const Bytes bytes = read_bytes(path);
    const tflite::Model* model = verified_model(bytes);
    ASSERT_NE(model, nullptr);
    // Operators without new parameters stay at version 1, which writers
    // leave out as the default.
    for (const auto* code : *model->operator_codes()) EXPECT_GE(code->version(), 1);
    for (const auto* graph : *model->subgraphs()) {
      const auto tensor_count = static_cast<int>(graph->tensors()->size());
      // All outputs are gathered before the graph's inputs and outputs are checked: an operator
      // must not write a graph input, and some operator must write each graph output.
      std::set<int> written;
      for (const auto* op : *graph->operators()) {
        written.insert(op->outputs()->begin(), op->outputs()->end());
      }
      for (const int input : *graph->inputs()) EXPECT_EQ(written.count(input), 0u) << input;
      for (const int output : *graph->outputs()) EXPECT_EQ(written.count(output), 1u) << output;
      for (const auto* tensor : *graph->tensors()) {
        if (tensor->name() == nullptr) ++unnamed_tensors;
        SCOPED_TRACE(tensor->name() ? tensor->name()->str() : "<unnamed tensor>");
        // The index must be in range before the buffer is fetched on the next line, so this is an
        // ASSERT and not an EXPECT.
        ASSERT_LT(tensor->buffer(), model->buffers()->size());
        const auto* data = model->buffers()->Get(tensor->buffer())->data();
        // Tensors computed at run time have no constant data, so only those with bytes can have
        // their size compared.
        if (data != nullptr && data->size() > 0) {
          // Starting at 1 makes a tensor without dimensions count as one element. An INT8 tensor
          // of shape [3, 1, 1, 2] needs 6 bytes, an INT32 tensor of shape [3] needs 12.
          std::size_t count = 1;
          if (tensor->shape() != nullptr) {
            for (const int dim : *tensor->shape()) count *= static_cast<std::size_t>(dim);
          }
          EXPECT_EQ(data->size(), count * element_size(tensor->type()));
        }
        const auto* quant = tensor->quantization();
        if (quant != nullptr && quant->scale() != nullptr) {
          for (const float scale : *quant->scale()) EXPECT_GT(scale, 0.0f);
          if (quant->zero_point() != nullptr) {
            // Zero points come one per scale, whether the tensor has a single pair or one for each
            // channel.
            EXPECT_EQ(quant->zero_point()->size(), quant->scale()->size());
          }
          // An absent quantized_dimension reads as 0, so finding a 3 in a real model shows that
          // the field itself was read.
          if (file == "person_detect.tflite" && quant->quantized_dimension() == 3) {
            ++per_channel_axis_3;
          }
        }
      }
      for (const auto* op : *graph->operators()) {
        for (const int input : *op->inputs()) {
          // An index of -1 is an optional input left out; anything else must name a tensor of this
          // same subgraph.
          EXPECT_TRUE(input == -1 || (input >= 0 && input < tensor_count)) << input;
        }
        // Each accessor gives null unless the tag matches, so an operator enters at most one of
        // these three blocks.
        if (const auto* conv = op->builtin_options_as_Conv2DOptions()) {
          EXPECT_GE(conv->stride_w(), 1);
          EXPECT_GE(conv->stride_h(), 1);
          EXPECT_GE(conv->dilation_w_factor(), 1);
          EXPECT_GE(conv->dilation_h_factor(), 1);
          // VALID is the last padding member, so a larger number would have come from some other
          // field. SIGN_BIT plays the same part for activations.
          EXPECT_LE(conv->padding(), tflite::Padding::VALID);
          EXPECT_LE(conv->fused_activation_function(), ActivationFunctionType::SIGN_BIT);
        }
        if (const auto* dw = op->builtin_options_as_DepthwiseConv2DOptions()) {
          EXPECT_GE(dw->stride_w(), 1);
          EXPECT_GE(dw->stride_h(), 1);
          EXPECT_GE(dw->dilation_w_factor(), 1);
          EXPECT_LE(dw->padding(), tflite::Padding::VALID);
          EXPECT_LE(dw->fused_activation_function(), ActivationFunctionType::SIGN_BIT);
        }
        if (const auto* pool = op->builtin_options_as_Pool2DOptions()) {
          EXPECT_GE(pool->stride_w(), 1);
          EXPECT_GE(pool->filter_width(), 1);
          EXPECT_GE(pool->filter_height(), 1);
          EXPECT_LE(pool->padding(), tflite::Padding::VALID);
        }
      }
    }
  }
  EXPECT_GT(per_channel_axis_3, 0) << "person_detect has a bias quantised along axis 3";
  // keyword_scrambled and seanet_quantize0 leave some names out, so readers
  // must not take Tensor.name for granted.
  EXPECT_GT(unnamed_tensors, 0);
}

// ---------------------------------------------------------------------------
// Damaged buffers never get past the Verifier.

// Where the field in `slot` of the table at `table` is stored, or 0 when the
// field is absent.
std::size_t field_position(const Bytes& bytes, std::size_t table, int slot) {
  // A FlatBuffers table starts with a signed 32-bit distance to its vtable, which is subtracted
  // from the table's position. memcpy reads the number without needing it to be aligned.
  std::int32_t to_vtable = 0;
  std::memcpy(&to_vtable, bytes.data() + table, sizeof(to_vtable));
  const std::size_t vtable = table - static_cast<std::ptrdiff_t>(to_vtable);
  std::uint16_t vtable_size = 0;
  std::memcpy(&vtable_size, bytes.data() + vtable, sizeof(vtable_size));
  // The vtable starts with two 16-bit sizes, its own and the table's, and then has one 16-bit
  // entry per slot. Slot 2 is thus at byte 8, and a vtable of 8 bytes ends before it, which means
  // the field is absent.
  if (4 + 2 * static_cast<std::size_t>(slot) >= vtable_size) return 0;
  std::uint16_t offset = 0;
  std::memcpy(&offset, bytes.data() + vtable + 4 + 2 * slot, sizeof(offset));
  // The entry is a distance from the start of the table, and 0 marks a field that was not written.
  // A caller must check for 0 before writing there, as position 0 is the root offset.
  return offset == 0 ? 0 : table + offset;
}

// Neither this nor get_u32 checks the range, so four bytes must exist at the position. The number
// is stored in the machine's byte order, which is the format's own on little-endian machines.
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof(value));
}

std::uint32_t get_u32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

// The damage cases count on this layout: tensor 0 has a name, and buffer 1 holds the weights "w"
// because buffer 0 is the empty one.
Bytes small_fixture() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int w = b.add_constant("w", bryndal::testkit::raw_bytes(std::vector<float>(8, 0.5f)),
                               {2, 4}, TensorType::FLOAT32);
  const int y = b.add_tensor("y", {1, 2});
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y},
                 bryndal::testkit::fully_connected_options());
  b.mark_output(y);
  return b.finish();
}

TEST(TfliteVerifier, RejectsDamagedBuffers) {
  // The slots of Model follow its fields: version is 0, operator_codes 1 and subgraphs 2.
  constexpr int kModelSubgraphsSlot = 2;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  // Each case damages its own copy of the small fixture. The first ones shorten it, and the later
  // ones keep its length and alter the identifier, an offset or a stored length.
  const Case kCases[] = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"root offset only", [](Bytes& b) { b.resize(4); }},
      {"header only", [](Bytes& b) { b.resize(8); }},
      {"truncated to a quarter", [](Bytes& b) { b.resize(b.size() / 4); }},
      {"truncated to half", [](Bytes& b) { b.resize(b.size() / 2); }},
      {"truncated to three quarters", [](Bytes& b) { b.resize(b.size() * 3 / 4); }},
      {"other file identifier", [](Bytes& b) { std::memcpy(b.data() + 4, "VYNx", 4); }},
      {"root offset past the end",
       [](Bytes& b) { put_u32(b, 0, static_cast<std::uint32_t>(b.size())); }},
      {"root offset high bit flipped", [](Bytes& b) { b[3] ^= 0x80; }},
      {"root offset misaligned", [](Bytes& b) { put_u32(b, 0, get_u32(b, 0) + 1); }},
      {"vtable offset past the end",
       [](Bytes& b) {
         // The first four bytes of the buffer hold the root table's position, and the vtable
         // distance sits at that position.
         const std::size_t root = get_u32(b, 0);
         // The distance is subtracted, so storing minus the buffer size places the vtable at root
         // + size, beyond the end.
         put_u32(b, root, static_cast<std::uint32_t>(-static_cast<std::int32_t>(b.size())));
       }},
      {"subgraphs offset past the end",
       [](Bytes& b) {
         const std::size_t at = field_position(b, get_u32(b, 0), kModelSubgraphsSlot);
         // This offset counts from where it is stored, so the buffer's whole size leads past the
         // end from any position.
         put_u32(b, at, static_cast<std::uint32_t>(b.size()));
       }},
      {"subgraphs offset high byte flipped",
       [](Bytes& b) {
         const std::size_t at = field_position(b, get_u32(b, 0), kModelSubgraphsSlot);
         // The number is little-endian, so its byte 3 is the highest, and flipping it turns a
         // small offset into a huge one.
         b[at + 3] ^= 0xFF;
       }},
      {"buffer data length past the end",
       [](Bytes& b) {
         const auto* data = tflite::GetModel(b.data())->buffers()->Get(1)->data();
         // A vector's pointer addresses its 32-bit length, which stands right before the elements,
         // so the difference is the position of that length.
         const auto length_at = reinterpret_cast<const std::uint8_t*>(data) - b.data();
         put_u32(b, static_cast<std::size_t>(length_at), 0x7FFFFFF0u);
       }},
      {"tensor name length past the end",
       [](Bytes& b) {
         const auto* tensor = tflite::GetModel(b.data())->subgraphs()->Get(0)->tensors()->Get(0);
         // Strings are laid out like vectors, so the same difference finds the length of the name.
         const auto length_at = reinterpret_cast<const std::uint8_t*>(tensor->name()) - b.data();
         put_u32(b, static_cast<std::size_t>(length_at), static_cast<std::uint32_t>(b.size()));
       }},
  };
  const Bytes intact = small_fixture();
  // The untouched fixture must pass first; otherwise the cases below would succeed for a reason
  // other than their damage.
  ASSERT_NE(verified_model(intact), nullptr);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = intact;
    c.damage(damaged);
    EXPECT_EQ(verified_model(damaged), nullptr);
  }
}

TEST(TfliteVerifier, RejectsTruncatedRealModels) {
  for (const char* file : {"hello_world_int8.tflite", "person_detect.tflite"}) {
    SCOPED_TRACE(file);
    const Bytes intact = read_bytes(data_dir() / file);
    ASSERT_NE(verified_model(intact), nullptr);
    // The size is multiplied before the division, so a file of 1000 bytes is cut to 100, 500 and
    // 900.
    for (const std::size_t percent : {10u, 50u, 90u}) {
      Bytes cut(intact.begin(), intact.begin() + intact.size() * percent / 100);
      EXPECT_EQ(verified_model(cut), nullptr) << "cut to " << percent << "%";
    }
  }
}

// The Verifier checks union members it knows and lets an unknown tag pass:
// a file from a newer converter stays readable. Readers must therefore not
// take a set tag as proof that a typed options table is there.
TEST(TfliteVerifier, AcceptsAnUnknownOptionsTagButNoTypedTableComesBack) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2});
  // The tensor serves as both input and output, which is enough here because the buffer is only
  // verified and read.
  b.add_operator(BuiltinOperator::SOFTMAX, {x}, {x},
                 bryndal::testkit::options_of<tflite::SoftmaxOptionsT>(
                     [](auto& o) { o.beta = 1.0f; }));
  Bytes bytes = b.finish();

  const auto* op = tflite::GetModel(bytes.data())->subgraphs()->Get(0)->operators()->Get(0);
  // The table's position within the buffer is needed because field_position works with byte
  // offsets, not pointers.
  const auto op_at = reinterpret_cast<const std::uint8_t*>(op) - bytes.data();
  // The slots of Operator begin with opcode_index, inputs and outputs, which puts the options tag
  // at 3.
  constexpr int kOperatorOptionsTypeSlot = 3;
  const std::size_t tag_at =
      field_position(bytes, static_cast<std::size_t>(op_at), kOperatorOptionsTypeSlot);
  ASSERT_NE(tag_at, 0u);
  // This confirms that the position found really holds the tag before the next line overwrites
  // that byte.
  ASSERT_EQ(bytes[tag_at], static_cast<std::uint8_t>(BuiltinOptions::SoftmaxOptions));
  // The tag is a single byte, so it can be changed in place without moving anything else. The last
  // known member is 126.
  bytes[tag_at] = 200;  // past the last member

  const tflite::Model* model = verified_model(bytes);
  ASSERT_NE(model, nullptr);
  const auto* damaged = model->subgraphs()->Get(0)->operators()->Get(0);
  // The options table is still stored in the file, but the accessor goes by the tag and gives
  // null, so a reader has to check the pointer it gets.
  EXPECT_EQ(damaged->builtin_options_as_SoftmaxOptions(), nullptr);
  EXPECT_STREQ(tflite::EnumNameBuiltinOptions(damaged->builtin_options_type()), "");
}

}  // namespace
