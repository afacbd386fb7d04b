// The tensor writer: each kind of parameter value and what it becomes.

#include "emitter_fixture.h"

namespace bryndal {
namespace {

using test::ReadTensor;

// Two tables drive export_tensor, one of values it writes and one of values it refuses, and a last
// test covers the range of shape entries. A written case goes through a builder, is read back, and
// is compared by presence of a shape, the shape itself, the data fields in use and then their
// content. Arrays go to the field of their element type and keep their own shape unless one is
// given, whereas plain values and lists are stored flat with their count as shape.
struct TensorCase {
  const char* label;
  // Nothing and an empty list differ: without data, nothing leaves the shape field out, while
  // Ints{} writes one with no entries.
  std::optional<Ints> shape;
  ParamValue data;
  std::optional<std::vector<std::int32_t>> expected_shape;  // nothing: no shape field
  // Lists every data field expected in the tensor, so a value that also lands in a second field
  // fails the case. Empty means no data at all.
  std::vector<std::string> expected_fields;
  // The default does nothing, for cases where shape and field say enough. Without it the call in
  // the loop would throw, as an empty std::function cannot be called.
  std::function<void(const vynx::TensorT&)> check_data = [](const vynx::TensorT&) {};
};

TEST(ExportTensor, WritesEachValueKindToItsField) {
  // Without a given shape, a single value gets {1}, a list of three {3} and an empty list {0}. A
  // zero-dimensional array differs from a single number: its shape is written but has no entries,
  // and its one element is still stored.
  const std::vector<TensorCase> cases = {
      {"geometry only", Ints{1, 3, 3, 1}, {}, std::vector<std::int32_t>{1, 3, 3, 1}, {}},
      {"empty geometry marker", Ints{}, {}, std::vector<std::int32_t>{}, {}},
      {"name only", std::nullopt, {}, std::nullopt, {}},
      {"text stays whole", std::nullopt, "linear", std::vector<std::int32_t>{1}, {"data_str"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_str, std::vector<std::string>{"linear"}); }},
      {"true", std::nullopt, true, std::vector<std::int32_t>{1}, {"data_i16"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_i16, std::vector<std::int16_t>{1}); }},
      {"false", std::nullopt, false, std::vector<std::int32_t>{1}, {"data_i16"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_i16, std::vector<std::int16_t>{0}); }},
      {"integer 0", std::nullopt, 0, std::vector<std::int32_t>{1}, {"data_i16"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_i16, std::vector<std::int16_t>{0}); }},
      {"int16 bounds", std::nullopt, Ints{-32768, 32767}, std::vector<std::int32_t>{2},
       {"data_i16"},
       [](const vynx::TensorT& t) {
         // These are the outermost integers that fit. Their neighbours, -32769 and 32768, are in
         // the refusal table below.
         EXPECT_EQ(t.data_i16, (std::vector<std::int16_t>{-32768, 32767}));
       }},
      {"real", std::nullopt, 0.5, std::vector<std::int32_t>{1}, {"data_f32"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_f32, std::vector<float>{0.5f}); }},
      {"integer list in order", std::nullopt, Ints{3, 1, 2}, std::vector<std::int32_t>{3},
       {"data_i16"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_i16, (std::vector<std::int16_t>{3, 1, 2})); }},
      {"booleans count as integers", std::nullopt, ParamValue::List{true, std::int64_t{2}},
       std::vector<std::int32_t>{2}, {"data_i16"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_i16, (std::vector<std::int16_t>{1, 2})); }},
      {"real list", std::nullopt, std::vector<double>{0.25, -1.5}, std::vector<std::int32_t>{2},
       {"data_f32"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_f32, (std::vector<float>{0.25f, -1.5f})); }},
      {"text list", std::nullopt, std::vector<std::string>{"a", "bc"},
       std::vector<std::int32_t>{2}, {"data_str"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_str, (std::vector<std::string>{"a", "bc"})); }},
      {"empty list is an empty text list", std::nullopt, ParamValue::List{},
       std::vector<std::int32_t>{0}, {"data_str"},
       [](const vynx::TensorT& t) { EXPECT_TRUE(t.data_str.empty()); }},
      {"a given shape does not reach a text", Ints{7, 7}, "x", std::vector<std::int32_t>{1},
       {"data_str"}},
      {"float32 array row by row", std::nullopt,
       Tensor::from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 3}), std::vector<std::int32_t>{2, 3},
       {"data_f32"},
       [](const vynx::TensorT& t) {
         // The data is one flat list, first row 1, 2, 3 and then 4, 5, 6; only the shape {2, 3}
         // tells where a row ends.
         EXPECT_EQ(t.data_f32, (std::vector<float>{1, 2, 3, 4, 5, 6}));
       }},
      {"a given shape wins for an array", Ints{6},
       Tensor::from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 3}), std::vector<std::int32_t>{6},
       {"data_f32"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_f32.size(), 6u); }},
      {"zero-dimensional array", std::nullopt, Tensor::scalar<std::int32_t>(-7),
       std::vector<std::int32_t>{}, {"data_i32"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_i32, std::vector<std::int32_t>{-7}); }},
      {"array without elements", std::nullopt, Tensor::zeros(DType::float32, {0, 3}),
       std::vector<std::int32_t>{0, 3}, {"data_f32"},
       [](const vynx::TensorT& t) { EXPECT_TRUE(t.data_f32.empty()); }},
      {"uint8 array", std::nullopt, Tensor::from_vector<std::uint8_t>({0, 128, 255}, {3}),
       std::vector<std::int32_t>{3}, {"data_raw"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_raw, (std::vector<std::uint8_t>{0, 128, 255})); }},
      {"int8 array", std::nullopt, Tensor::from_vector<std::int8_t>({-128, 127}, {2}),
       std::vector<std::int32_t>{2}, {"data_i8"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_i8, (std::vector<std::int8_t>{-128, 127})); }},
      {"int16 array", std::nullopt, Tensor::from_vector<std::int16_t>({-300, 300}, {1, 2}),
       std::vector<std::int32_t>{1, 2}, {"data_i16"},
       [](const vynx::TensorT& t) { EXPECT_EQ(t.data_i16, (std::vector<std::int16_t>{-300, 300})); }},
      {"node text value", std::nullopt, Value(std::string("relu")), std::vector<std::int32_t>{1},
       {"data_str"}},
      {"node integer list value", std::nullopt, Value(Ints{1, 2}), std::vector<std::int32_t>{2},
       {"data_i16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BetterBuilder builder;
    // export_tensor is static, so no driver or exporter is needed. The builder is passed on with
    // the result because an offset has meaning only within the builder that made it.
    const ReadTensor read =
        test::read_tensor(builder, BryndalExporter::export_tensor(builder, "p", c.shape, c.data));
    EXPECT_EQ(read.values.name, "p");
    // Presence is checked apart from the entries, since an absent shape and an empty one both
    // unpack to an empty vector.
    EXPECT_EQ(read.has_shape, c.expected_shape.has_value());
    if (c.expected_shape) {
      EXPECT_EQ(read.values.shape, *c.expected_shape);
    }
    EXPECT_EQ(read.data_fields, c.expected_fields);
    c.check_data(read.values);
  }
}

// There is no shape member: each case is tried without a given shape, so the value alone causes
// the refusal.
struct RefusalCase {
  const char* label;
  ParamValue data;
  // This may be just the beginning of the error text: for int64 it ends at the colon, where the
  // real message goes on to name the array type.
  const char* message;
};

TEST(ExportTensor, RefusesWhatTheFileCannotHold) {
  // Being an array matters here. A plain true is written as int16 but a bool array is refused, and
  // a list may mix booleans with integers but not integers with reals. Arrays of float64 and int64
  // are refused even when all zeros, because the narrowing that lets such constants through
  // belongs to export_constant.
  const std::vector<RefusalCase> cases = {
      {"bool array", Tensor::from_vector<bool>({true}, {1}), "Numpy NDArray has unsupported type:"},
      {"float16 array", Tensor::zeros(DType::float16, {2}), "Numpy NDArray has unsupported type:"},
      {"string array", Tensor::from_strings({"a"}, {1}), "Numpy NDArray has unsupported type:"},
      {"float64 array", Tensor::zeros(DType::float64, {2}), "Tensor data is unsupported:"},
      {"int64 array", Tensor::zeros(DType::int64, {2}), "Tensor data is unsupported:"},
      {"uint16 array", Tensor::zeros(DType::uint16, {2}), "Tensor data is unsupported:"},
      {"uint32 array", Tensor::zeros(DType::uint32, {2}), "Tensor data is unsupported:"},
      {"uint64 array", Tensor::zeros(DType::uint64, {2}), "Tensor data is unsupported:"},
      {"integer and real", ParamValue::List{std::int64_t{1}, 2.5},
       "Sequence has inconsistent or unsupported data:"},
      {"text and integer", ParamValue::List{std::string("a"), std::int64_t{1}},
       "Sequence has inconsistent or unsupported data:"},
      {"node reference", Value(NodeRef{"x"}), "Unsupported data type:"},
      {"element type", Value(DType::int8), "Unsupported data type:"},
      // The builder would keep only the low 16 bits of these.
      {"integer above int16", 40000, "integer parameter of 'p' is 40000, outside the int16 range"},
      {"integer below int16", -32769, "integer parameter of 'p' is -32769, outside the int16 range"},
      {"list entry above int16", Ints{1, 32768},
       "integer parameter of 'p' is 32768, outside the int16 range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new builder for each case, so nothing that a refused call had begun carries over into the
    // next.
    BetterBuilder builder;
    const Error error = test::expect_error(
        [&] { BryndalExporter::export_tensor(builder, "p", std::nullopt, c.data); },
        ErrorKind::value, c.message);
    // The parameter's name is carried in the error itself, so a caller can report it without
    // searching the message.
    EXPECT_EQ(error.subject(), "p");
  }
}

// Shape entries are held to int32, not to the int16 of plain integer data. The entry is 1 << 31,
// or 2147483648, one above the maximum; it is shifted as int64 because the result does not fit a
// 32-bit int.
TEST(ExportTensor, RefusesAShapeEntryBeyondInt32) {
  BetterBuilder builder;
  test::expect_error(
      [&] { BryndalExporter::export_tensor(builder, "size", Ints{1, std::int64_t{1} << 31}); },
      ErrorKind::value, "shape entry of 'size' is 2147483648, outside the int32 range");
}

}  // namespace
}  // namespace bryndal
