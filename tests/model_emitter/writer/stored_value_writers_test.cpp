// The writers of graph inputs, constants and variables.

#include <cmath>
#include <limits>

#include "emitter_fixture.h"

namespace bryndal {
namespace {

// Each test sets up a node in a fake driver, hands one writer call to write(), and checks the
// single layer read back from the resulting file. The unpacked layer that write() returns shows
// the values; raw_layer() looks at the same file to tell an absent field from an empty one. The
// driver, exporter and file belong to the fixture, so rounds of a loop share them. Some tests also
// look into the driver's tensor_dict afterwards, because export_constant may replace the stored
// array with a narrowed one.
class StoredValueWriters : public ::testing::Test {
 protected:
  // Runs one writer of the exporter and reads its layer back.
  template <class Write>
  vynx::LayerT write(Write&& writer_call) {
    // A new builder for each call keeps the file to one layer, which the index 0 here and in
    // raw_layer() relies on.
    BetterBuilder builder;
    const LayerOffset offset = writer_call(builder);
    // The file stays in a member because raw_layer() refers into it. The next write() replaces it,
    // so a reference taken before that call must not be used after it.
    file_ = std::make_unique<testkit::VynFile>(test::read_layers(builder, {offset}));
    EXPECT_TRUE(file_->ok()) << file_->problem();
    // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot stand in one that returns a
    // value, so a file that fails its check yields a default layer instead of being read.
    return file_->ok() ? file_->layer(0) : vynx::LayerT{};
  }
  // Unpacking turns an absent vector into an empty one; only the raw table answers nullptr for a
  // field that was not written. Call write() first, since file_ starts out null.
  const vynx::Layer& raw_layer() const { return *file_->model().layers()->Get(0); }

  test::FakeDriver driver_;
  // Declared after driver_, which it is constructed from: members are built in order of
  // declaration and destroyed in reverse.
  BryndalExporter exporter_{driver_, "model", test::no_map()};
  LayersMap layers_;
  std::unique_ptr<testkit::VynFile> file_;
};

TEST_F(StoredValueWriters, InputLayerRepeatsItsShapeAsParameter) {
  auto& node = driver_.add_input("image", {1, 224, 224, 3}, DType::uint8);
  node.set("quant_scale", Tensor::from_vector<float>({0.5f}, {1}));
  node.set("zero_point", Tensor::from_vector<std::uint8_t>({128}, {1}));
  // No alternative and an empty one must give the same result, the node's own name; only "pixels"
  // replaces it.
  for (const AltName& alt : {AltName{}, AltName{""}, AltName{"pixels"}}) {
    // This tests whether a name is present, not whether it has text, so the second round is traced
    // as "alt ''" and stays distinct from "no alt".
    SCOPED_TRACE(alt ? "alt '" + *alt + "'" : "no alt");
    const auto layer = write([&](BetterBuilder& b) {
      return exporter_.export_external(b, driver_, layers_, "image", node, alt);
    });
    EXPECT_EQ(layer.type, vynx::Op::input);
    EXPECT_EQ(layer.name, alt && !alt->empty() ? *alt : "image");
    EXPECT_EQ(layer.shape, (std::vector<std::int32_t>{1, 224, 224, 3}));
    EXPECT_EQ(raw_layer().inputs(), nullptr);
    ASSERT_EQ(layer.params.size(), 1u);
    EXPECT_EQ(layer.params[0]->name, "shape");
    EXPECT_EQ(layer.params[0]->shape, (std::vector<std::int32_t>{1, 224, 224, 3}));
    const auto& param = *raw_layer().params()->Get(0);
    // The shape parameter is geometry alone. Its data fields are checked in the raw table, where
    // an empty list written by mistake would still show.
    EXPECT_TRUE(!param.data_str() && !param.data_raw() && !param.data_i8() && !param.data_i16() &&
                !param.data_i32() && !param.data_f32());
    EXPECT_EQ(layer.datatype, vynx::Datatype::U8);
    EXPECT_EQ(layer.scale, std::vector<float>{0.5f});
    // Zero points come back as int32 whatever type the node holds them in: uint8 here, int64 in
    // the constant tests.
    EXPECT_EQ(layer.zero, std::vector<std::int32_t>{128});
  }
}

TEST_F(StoredValueWriters, ConstantTakesItsDatatypeFromTheStoredValue) {
  struct Case {
    Tensor value;
    vynx::Datatype datatype;
    const char* field;
  };
  // Each type goes to the field of its own name except uint8, whose bytes go to data_raw.
  const std::vector<Case> cases = {
      {Tensor::from_vector<float>({1.5f, -2}, {2}), vynx::Datatype::F32, "data_f32"},
      {Tensor::from_vector<std::int32_t>({1, -2}, {2}), vynx::Datatype::I32, "data_i32"},
      {Tensor::from_vector<std::int16_t>({1, -2}, {2}), vynx::Datatype::I16, "data_i16"},
      {Tensor::from_vector<std::int8_t>({1, -2}, {2}), vynx::Datatype::I8, "data_i8"},
      {Tensor::from_vector<std::uint8_t>({1, 2}, {2}), vynx::Datatype::U8, "data_raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dtype_name(c.value.dtype()));
    // The same name is registered in each round, and the checks below rely on the new value taking
    // the place of the last one.
    auto& node = driver_.add_constant("w", c.value);
    // The node's own datatype and block are not what the layer carries.
    node.set("datatype", DType::float16);
    node.set("block", std::int64_t{4});
    const auto layer = write([&](BetterBuilder& b) {
      return exporter_.export_constant(b, driver_, layers_, "w", node);
    });
    EXPECT_EQ(layer.type, vynx::Op::constant);
    EXPECT_EQ(layer.datatype, c.datatype);
    EXPECT_FALSE(layer.block.has_value());
    EXPECT_EQ(raw_layer().inputs(), nullptr);
    ASSERT_EQ(layer.params.size(), 1u);
    EXPECT_EQ(layer.params[0]->name, "data");
    EXPECT_EQ(layer.params[0]->shape, std::vector<std::int32_t>{2});
    const auto& data = *raw_layer().params()->Get(0);
    const std::string field = c.field;
    // Each comparison works both ways: the field must be there in its own case and absent in the
    // others. For int16 and int8 all three must be absent.
    EXPECT_EQ(data.data_f32() != nullptr, field == "data_f32");
    EXPECT_EQ(data.data_i32() != nullptr, field == "data_i32");
    EXPECT_EQ(data.data_raw() != nullptr, field == "data_raw");
  }
}

TEST_F(StoredValueWriters, Float64ConstantIsNarrowedInTensorDictToo) {
  auto& node = driver_.add_constant("w", Tensor::from_vector<double>({0.1, 1e300, -2}, {3}));
  const auto layer = write([&](BetterBuilder& b) {
    return exporter_.export_constant(b, driver_, layers_, "w", node);
  });
  EXPECT_EQ(layer.datatype, vynx::Datatype::F32);
  ASSERT_EQ(layer.params.size(), 1u);
  const auto& values = layer.params[0]->data_f32;
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], 0.1f);
  // Narrowing has no range check for reals: 1e300 lies far above the largest float, about 3.4e38,
  // and becomes infinity without an error.
  EXPECT_TRUE(std::isinf(values[1]));
  // The narrowed array replaces the stored one, so whatever reads tensor_dict after the export
  // sees float32.
  EXPECT_EQ(driver_.tensor_dict.at("w").dtype(), DType::float32);
  EXPECT_EQ(node.datatype(), DType::float64) << "the record keeps its datatype";
}

// The biases of 16-bit activation models are int64, which the file does not
// store: values that all fit int32 are written as int32, unchanged, with the
// node's quantisation; one value outside that range refuses the constant.
TEST_F(StoredValueWriters, Int64ConstantIsWrittenAsInt32OnlyWhenEveryValueFits) {
  // The limits are held as int64 so that kMax + 1 is 2147483648 and kMin - 1 is -2147483649,
  // without overflow.
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* what;
    std::vector<std::int64_t> values;
    bool fits;
  };
  // Two of the three values fit in each refused case, so one bad entry is enough, whether it comes
  // first or in the middle.
  const std::vector<Case> cases = {
      {"bias values", {21545, -48322, -146768}, true},
      {"the int32 extremes", {kMin, 0, kMax}, true},
      {"one above", {0, kMax + 1, 1}, false},
      {"one below", {kMin - 1, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& node = driver_.add_constant("bias", Tensor::from_vector<std::int64_t>(c.values, {3}));
    node.set("quant_scale", Tensor::from_vector<float>({1e-6f, 2e-6f, 3e-6f}, {3}));
    node.set("zero_point", Tensor::from_vector<std::int64_t>({0, 0, 0}, {3}));
    node.set("quant_axis", std::int64_t{0});
    // A refused constant gives no offset to read back, so the writer is called directly instead of
    // through write().
    if (!c.fits) {
      BetterBuilder builder;
      test::expect_error(
          [&] { exporter_.export_constant(builder, driver_, layers_, "bias", node); },
          ErrorKind::value, "Tensor data is unsupported: array of int64");
      // The refusal leaves the stored array as it was, with no partly narrowed copy in its place.
      EXPECT_EQ(driver_.tensor_dict.at("bias").dtype(), DType::int64);
      continue;
    }
    const auto layer = write([&](BetterBuilder& b) {
      return exporter_.export_constant(b, driver_, layers_, "bias", node);
    });
    EXPECT_EQ(layer.datatype, vynx::Datatype::I32);
    ASSERT_EQ(layer.params.size(), 1u);
    const std::vector<std::int32_t>& written = layer.params[0]->data_i32;
    // The written values are widened again for the comparison, so one that had wrapped around
    // would differ from its source.
    EXPECT_EQ(std::vector<std::int64_t>(written.begin(), written.end()), c.values);
    EXPECT_EQ(layer.scale, (std::vector<float>{1e-6f, 2e-6f, 3e-6f}));
    EXPECT_EQ(layer.zero, (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(layer.axis, 0);
    EXPECT_EQ(driver_.tensor_dict.at("bias").dtype(), DType::int32);
  }
}

TEST_F(StoredValueWriters, ConstantPanelQuantisationAndShape) {
  auto& node = driver_.add_constant("w", Tensor::zeros(DType::int8, {2, 3}));
  node.set("output_shape", Ints{6});  // written as it stands, not compared
  node.set("panel", std::int64_t{8});
  node.set("quant_scale", Tensor::from_vector<float>({0.5f, 0.25f}, {2}));
  node.set("zero_point", Tensor::from_vector<std::int64_t>({0, 1}, {2}));
  node.set("quant_axis", std::int64_t{0});
  auto layer = write([&](BetterBuilder& b) {
    return exporter_.export_constant(b, driver_, layers_, "w", node);
  });
  // The layer and its parameter may disagree: the layer takes {6} from output_shape, while the
  // parameter keeps the array's own {2, 3}.
  EXPECT_EQ(layer.shape, std::vector<std::int32_t>{6});
  EXPECT_EQ(layer.params[0]->shape, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(layer.panel_size, 8);
  EXPECT_EQ(layer.scale, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(layer.zero, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(layer.axis, 0);

  // A panel of 0 counts as none, so the field is left out instead of being written as 0.
  node.set("panel", std::int64_t{0});
  node.erase("zero_point");
  layer = write([&](BetterBuilder& b) {
    return exporter_.export_constant(b, driver_, layers_, "w", node);
  });
  EXPECT_FALSE(layer.panel_size.has_value());
  // The node still has its quant_scale. Scale and zero point are written as a pair, so losing one
  // drops both.
  EXPECT_TRUE(layer.scale.empty());
  EXPECT_TRUE(layer.zero.empty());
  EXPECT_EQ(layer.axis, 0) << "the axis does not depend on scale and zero point";
}

TEST_F(StoredValueWriters, ConstantOutputBearsItsAlternativeName) {
  auto& node = driver_.add_constant("w", Tensor::zeros(DType::float32, {1}));
  const auto layer = write([&](BetterBuilder& b) {
    // The value is still looked up under "w", since tensor_dict has no entry "logits"; the
    // alternative changes only the written name.
    return exporter_.export_constant(b, driver_, layers_, "w", node, std::string("logits"));
  });
  EXPECT_EQ(layer.name, "logits");
}

TEST_F(StoredValueWriters, ConstantAndVariableFailures) {
  BetterBuilder builder;
  // The node goes straight into the graph because add_constant would also store a value, and the
  // missing value is the point here.
  auto& lonely = driver_.qz_nx_graph.add_node(
      "lonely", {{"op", std::string("constant")}, {"output_shape", Ints{1}}});
  test::expect_error([&] { exporter_.export_constant(builder, driver_, layers_, "lonely", lonely); },
                     ErrorKind::lookup, "node 'lonely' has no stored value in tensor_dict");
  // 1 << 31 is 2147483648, one above the int32 maximum, so the array cannot be narrowed.
  auto& wide = driver_.add_constant("wide",
                                    Tensor::from_vector<std::int64_t>({0, std::int64_t{1} << 31}, {2}));
  test::expect_error([&] { exporter_.export_constant(builder, driver_, layers_, "wide", wide); },
                     ErrorKind::value, "Tensor data is unsupported:");
  // A variable's initial value is not narrowed: float64 fails where the
  // same array on a constant is written as float32.
  auto& state = driver_.qz_nx_graph.add_node(
      "h", {{"op", std::string("variable")}, {"output_shape", Ints{2}}});
  driver_.tensor_dict.insert_or_assign("h", Tensor::zeros(DType::float64, {2}));
  test::expect_error([&] { exporter_.export_variable(builder, driver_, layers_, "h", state); },
                     ErrorKind::value, "Tensor data is unsupported:");
}

TEST_F(StoredValueWriters, VariableLooksItsDataUpUnderTheNodeName) {
  auto& node = driver_.qz_nx_graph.add_node("h", {{"op", std::string("variable")},
                                                 {"datatype", DType::int8},
                                                 {"output_shape", Ints{1, 2}}});
  // The stored type differs from the node's int8 on purpose. The layer reports I8 from the node
  // while the array goes to data_f32 unconverted; a constant would take F32 from the array.
  driver_.tensor_dict.insert_or_assign("h", Tensor::from_vector<float>({0, 0}, {1, 2}));
  const auto layer = write([&](BetterBuilder& b) {
    return exporter_.export_variable(b, driver_, layers_, "h", node, std::string("state"));
  });
  EXPECT_EQ(layer.type, vynx::Op::variable);
  EXPECT_EQ(layer.name, "state");
  EXPECT_EQ(layer.datatype, vynx::Datatype::I8);
  ASSERT_EQ(layer.params.size(), 1u);
  EXPECT_EQ(layer.params[0]->name, "data");
  EXPECT_EQ(layer.params[0]->data_f32, (std::vector<float>{0, 0}));
  EXPECT_EQ(raw_layer().inputs(), nullptr);
}

}  // namespace
}  // namespace bryndal
