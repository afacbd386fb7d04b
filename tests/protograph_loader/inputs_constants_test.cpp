// Graph inputs with their shapes and layout tags, and initialisers decoded
// into constants under the four-dimension limit.

#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// Each row runs just the first two loader steps, then compares the shape, the layout tag and the
// printed lines, so a missing notice fails as surely as a surplus one.
TEST(ProtographInputs, DeclaredShapesAndTheDefaultShape) {
  // The shape the input takes, then how to choose another: the option with
  // the value it has.
  const auto notice = [](const std::string& used, const std::optional<Ints>& given) {
    // The option value is joined in the order the caller gives it, not in the input's order. For
    // the row "own batch, open" the notice says [4,3,32,32] was used and then offers
    // --default-shape 4,32,32,3. With no default given it falls back to 1,224,224,3.
    std::string option;
    for (const std::int64_t extent : given.value_or(Ints{1, 224, 224, 3}))
      option += (option.empty() ? "" : ",") + std::to_string(extent);
    return "The ONNX model does not have a definitive input shape for input x, using default "
           "shape provided of [" + used + "]. To choose another shape, change --default-shape " +
           option + ".";
  };
  const struct {
    const char* label;
    // A string is an extent the model leaves open, an integer one it declares.
    std::vector<Dim> declared;
    std::string input_format;
    // Extents of four-dimensional rows are written in NHWC order here, whatever the layout of the
    // input. In "own batch, declared", 2,16,16,3 on a declared [8, 1, H, W] gives [2, 1, 16, 16]:
    // batch and sides come from the default, while the declared single channel wins over its 3.
    std::optional<Ints> default_shape;
    // An extent of -1 is still open after the import. A four-dimensional input open only in its
    // batch keeps -1 there and takes nothing from the default, whereas an open side brings in the
    // default's batch as well.
    Ints shape;
    // The expected tag can differ from the requested format: the three-entry row asks for nchw and
    // gets none, since the layouts describe four dimensions.
    std::string format;
    // The shape the notice names, the one the input takes; empty when
    // nothing is printed.
    std::string used;
  } cases[] = {
      {"symbolic batch", {std::string("N"), std::int64_t{3}, std::int64_t{224}, std::int64_t{224}},
       "nchw", std::nullopt, {-1, 3, 224, 224}, "nchw", ""},
      // The batch comes from the default; the other open extents take it,
      // read in NCHW order, so the declared channels are kept.
      {"open spatial", {std::int64_t{1}, std::int64_t{3}, std::string("H"), std::string("W")},
       "nchw", std::nullopt, {1, 3, 224, 224}, "nchw", "1,3,224,224"},
      {"declared batch", {std::int64_t{8}, std::int64_t{3}, std::string("H"), std::string("W")},
       "none", std::nullopt, {1, 3, 224, 224}, "none", "1,3,224,224"},
      {"nhwc input", {std::int64_t{1}, std::string("H"), std::string("W"), std::int64_t{3}},
       "nhwc", std::nullopt, {1, 224, 224, 3}, "nhwc", "1,224,224,3"},
      // Untagged, an input whose declared channels stand last takes the
      // default in NHWC order.
      {"channels last, untagged", {std::string("N"), std::string("H"), std::string("W"),
       std::int64_t{3}}, "none", std::nullopt, {1, 224, 224, 3}, "none", "1,224,224,3"},
      {"channels last, one open side", {std::string("N"), std::int64_t{224}, std::string("W"),
       std::int64_t{3}}, "none", std::nullopt, {1, 224, 224, 3}, "none", "1,224,224,3"},
      {"channels last, batch open only", {std::string("N"), std::int64_t{224}, std::int64_t{224},
       std::int64_t{3}}, "none", std::nullopt, {-1, 224, 224, 3}, "none", ""},
      {"channels first, untagged", {std::string("N"), std::int64_t{3}, std::string("H"),
       std::string("W")}, "none", std::nullopt, {1, 3, 224, 224}, "none", "1,3,224,224"},
      {"all open, untagged", {std::string("N"), std::string("C"), std::string("H"),
       std::string("W")}, "none", std::nullopt, {1, 3, 224, 224}, "none", "1,3,224,224"},
      {"three entries", {std::string("N"), std::string("T"), std::int64_t{80}}, "nchw",
       std::nullopt, {-1, -1, 80}, "none", ""},
      {"own default", {std::int64_t{1}, std::string("T"), std::int64_t{80}}, "none",
       Ints{1, 100, 80}, {1, 100, 80}, "none", "1,100,80"},
      // A caller's batch replaces an open one and a declared one alike.
      {"own batch, open", {std::string("N"), std::int64_t{3}, std::string("H"), std::string("W")},
       "none", Ints{4, 32, 32, 3}, {4, 3, 32, 32}, "none", "4,3,32,32"},
      {"own batch, declared", {std::int64_t{8}, std::int64_t{1}, std::string("H"),
       std::string("W")}, "nchw", Ints{2, 16, 16, 3}, {2, 1, 16, 16}, "nchw", "2,1,16,16"},
      {"own batch, nhwc", {std::string("N"), std::string("H"), std::string("W"), std::string("C")},
       "nhwc", Ints{4, 32, 32, 3}, {4, 32, 32, 3}, "nhwc", "4,32,32,3"},
      {"empty dims", {std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::int64_t{0}}, "nchw",
       std::nullopt, {0, 0, 0, 0}, "nchw", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", c.declared).output("x");
    // The loader is kept, not just its result, because the test runs its steps one at a time and
    // then reads its graph and input names.
    auto loader = loader_for(b, {.input_format = c.input_format, .default_shape = c.default_shape});
    // The graph has to be generated before the inputs are imported into it. Both calls run inside
    // the capture, so a line printed by either one counts.
    const Lines lines = printed_by([&] {
      loader->generate_import_graph();
      loader->import_inputs();
    });
    const NodeAttributes& x = loader->nxgraph.node("x");
    EXPECT_EQ(x.op(), "external");
    EXPECT_EQ(x.datatype(), DType::float32);
    EXPECT_EQ(x.output_shape(), c.shape);
    EXPECT_EQ(x.text("format"), c.format);
    // Each choice made for the caller is said, once.
    Lines said;
    // The two messages exclude each other: a default replaces the open batch, so the batch line is
    // expected only when no default was used and the first extent is still -1. A declared batch
    // with no default used expects silence, as in the row of four zeros.
    if (!c.used.empty()) {
      said = {notice(c.used, c.default_shape)};
    } else if (!c.shape.empty() && c.shape[0] < 0) {
      said = {"input 'x': its open batch is 1 in the file"};
    }
    // Whole lists are compared, so a notice printed twice fails too.
    EXPECT_EQ(lines, said);
    EXPECT_EQ(loader->input_names, (Names{"x"}));
  }

  // An input without a shape field has unknown rank in ONNX, which differs from a shape with zero
  // extents. It is filled in through the protobuf message so that only the name and element type
  // are set.
  OnnxBuilder no_shape;
  auto* value = no_shape.model().mutable_graph()->add_input();
  value->set_name("x");
  value->mutable_type()->mutable_tensor_type()->set_elem_type(P::INT64);
  no_shape.output("x");
  const ImportResult result = import(no_shape);
  // The unknown shape comes out as an empty list, and no default is put in its place.
  EXPECT_EQ(result.graph.node("x").output_shape(), Ints{});
  EXPECT_EQ(result.graph.node("x").datatype(), DType::int64);
}

TEST(ProtographInputs, InitialisersListedAsInputsStayConstants) {
  // Older exporters list every weight among the inputs too; the weight must
  // keep its value and must not become a model input.
  OnnxBuilder b;
  // The name w appears both here and as an initialiser below, and the initialiser has to win.
  b.input("x", {std::int64_t{1}, std::int64_t{4}}).input("w", {std::int64_t{4}});
  b.initializer(float_tensor("w", {4}, {1, 2, 3, 4}));
  b.node("Add", {"x", "w"}, {"y"});
  b.output("y");
  const ImportResult result = import(b);
  EXPECT_EQ(result.inputs, (Names{"x"}));
  const NodeAttributes& w = result.graph.node("w");
  EXPECT_EQ(w.op(), "constant");
  EXPECT_TRUE(w.tensor("np_tensor").equal(Tensor::from_vector<float>({1, 2, 3, 4}, {4})));
  // The order matters as well: the real input, then the constant, then the node that reads both. A
  // second entry for w would also show here.
  EXPECT_EQ(result.graph.node_names(), (Names{"x", "w", "y"}));
}

// The name is fixed to "c" because the tests below use it as the graph output, look the node up by
// it and expect it in errors. Empty dims make an ONNX scalar.
onnx::TensorProto tensor_of(std::int32_t type, std::vector<std::int64_t> dims) {
  onnx::TensorProto t;
  t.set_name("c");
  t.set_data_type(type);
  for (const auto d : dims) t.add_dims(d);
  return t;
}

TEST(ProtographConstants, EveryValueFieldDecodes) {
  // Label, then the message to decode and the tensor expected from it.
  std::vector<std::pair<std::string, std::pair<onnx::TensorProto, Tensor>>> cases;
  {
    auto t = tensor_of(P::FLOAT, {2});
    t.add_float_data(1.5f);
    t.add_float_data(-2.0f);
    cases.push_back({"float_data", {t, Tensor::from_vector<float>({1.5f, -2.0f}, {2})}});
    // The first case holds its own copy of t, so changing t here leaves that case alone. The
    // float_data entries were added earlier, yet the raw values 7 and 8 are expected.
    set_raw<float>(t, {7.0f, 8.0f});
    cases.push_back({"raw wins", {t, Tensor::from_vector<float>({7.0f, 8.0f}, {2})}});
  }
  {
    auto t = tensor_of(P::INT8, {3});
    // ONNX keeps narrow integers in int32_data, one per entry. Both ends of the int8 range are
    // used, so a lost sign or a clipped value would show.
    for (const int v : {-128, 0, 127}) t.add_int32_data(v);
    cases.push_back({"int8 in int32_data", {t, Tensor::from_vector<std::int8_t>({-128, 0, 127}, {3})}});
  }
  {
    auto t = tensor_of(P::INT16, {2});
    // Neither -300 nor 300 fits in one byte, so decoding at int8 width would fail.
    t.add_int32_data(-300);
    t.add_int32_data(300);
    cases.push_back({"int16 in int32_data", {t, Tensor::from_vector<std::int16_t>({-300, 300}, {2})}});
  }
  {
    auto t = tensor_of(P::FLOAT16, {1});
    // The entry holds the bit pattern, not a number: sign 0, exponent field 15 with bias 15,
    // fraction 0. Converting it as an integer would give 15360.
    t.add_int32_data(0x3c00);  // 1.0
    cases.push_back({"float16 bits", {t, Tensor::from_vector<Float16>({Float16(1.0)}, {1})}});
  }
  {
    auto t = tensor_of(P::UINT32, {1});
    // The value lies above the int32 maximum of 2147483647; passing through a signed 32-bit type
    // would turn it into -294967296.
    t.add_uint64_data(4000000000u);
    cases.push_back({"uint32 in uint64_data", {t, Tensor::from_vector<std::uint32_t>({4000000000u}, {1})}});
  }
  {
    auto t = tensor_of(P::BOOL, {2});
    t.add_int32_data(1);
    t.add_int32_data(0);
    cases.push_back({"bool", {t, Tensor::from_vector<bool>({true, false}, {2})}});
  }
  {
    // A scalar has no dims but one value, and is expected as a tensor of shape [1].
    auto t = tensor_of(P::INT64, {});
    t.add_int64_data(42);
    cases.push_back({"scalar", {t, Tensor::from_vector<std::int64_t>({42}, {1})}});
  }
  {
    // A zero extent means zero elements, so having no data is valid here and must not be reported
    // as too few values.
    auto t = tensor_of(P::FLOAT, {0});
    cases.push_back({"empty", {t, Tensor::from_vector<float>({}, {0})}});
  }
  {
    auto t = tensor_of(P::INT32, {2, 2});
    set_raw<std::int32_t>(t, {1, 2, 3, 4});
    // One byte in, so that the values are not 4-byte aligned in the message.
    t.set_raw_data(t.raw_data());
    cases.push_back({"raw int32 2x2", {t, Tensor::from_vector<std::int32_t>({1, 2, 3, 4}, {2, 2})}});
  }
  for (const auto& [label, c] : cases) {
    SCOPED_TRACE(label);
    OnnxBuilder b;
    // The initialiser is itself the graph output, so the constant is imported without any operator
    // reading it.
    b.initializer(c.first).output("c");
    const ImportResult result = import(b);
    const NodeAttributes& node = result.graph.node("c");
    EXPECT_EQ(node.op(), "constant");
    EXPECT_EQ(node.text("format"), "none");
    EXPECT_EQ(node.datatype(), c.second.dtype());
    EXPECT_EQ(node.output_shape(), c.second.shape());
    EXPECT_TRUE(node.tensor("np_tensor").equal(c.second)) << node.tensor("np_tensor").to_string();
  }
}

TEST(ProtographConstants, BadTensorsAreOneClearErrorNamingThem) {
  std::vector<std::pair<std::string, onnx::TensorProto>> cases;
  {
    auto t = tensor_of(P::FLOAT, {2, 3});
    // Four floats are given where 2 x 3 needs six.
    set_raw<float>(t, {1, 2, 3, 4});
    cases.push_back({"needs 6", t});
  }
  {
    auto t = tensor_of(P::FLOAT, {2});
    // Seven bytes cannot be split into 4-byte floats, whatever the shape asks for.
    t.set_raw_data(std::string(7, '\0'));
    cases.push_back({"not a whole number", t});
  }
  {
    auto t = tensor_of(P::FLOAT, {3});
    t.add_float_data(1);
    cases.push_back({"needs 3", t});
  }
  {
    auto t = tensor_of(P::FLOAT, {-1});
    cases.push_back({"negative extent", t});
  }
  {
    // The element count would be 2^80. An unchecked 64-bit product wraps to 0, which would agree
    // with the absent data and let the tensor pass as empty.
    auto t = tensor_of(P::FLOAT, {std::int64_t{1} << 40, std::int64_t{1} << 40});
    cases.push_back({"negative extent", t});
  }
  {
    auto t = tensor_of(P::FLOAT, {2});
    // External data lives outside the message, so there are no values here to decode.
    t.set_data_location(P::EXTERNAL);
    cases.push_back({"external", t});
  }
  for (const auto& [message, tensor] : cases) {
    OnnxBuilder b;
    b.initializer(tensor).output("c");
    const Error error = error_of([&] { import(b); });
    EXPECT_NE(std::string(error.what()).find("model bytes: tensor 'c'"), std::string::npos)
        << error.what();
    // The error also carries the tensor's name by itself, so a caller need not parse the text.
    EXPECT_EQ(error.subject(), "c");
  }
}

TEST(ProtographConstants, FourDimensionLimit) {
  OnnxBuilder b;
  b.weights("c", {1, 2, 3, 4, 5}).weights("d", {1, 1, 2, 3, 4, 5}).output("c").output("d");
  const ImportResult result = import(b);
  const NodeAttributes& c = result.graph.node("c");
  // The shape as declared stays available in base_shape, while the output shape and the stored
  // tensor both lose the leading 1.
  EXPECT_EQ(c.ints("base_shape"), (Ints{1, 2, 3, 4, 5}));
  EXPECT_EQ(c.output_shape(), (Ints{2, 3, 4, 5}));
  EXPECT_EQ(c.tensor("np_tensor").shape(), (Shape{2, 3, 4, 5}));
  // Only one leading 1 is dropped: six extents become five, and the second 1 stays.
  EXPECT_EQ(result.graph.node("d").output_shape(), (Ints{1, 2, 3, 4, 5}));

  OnnxBuilder bad;
  // The extent of 1 stands second, behind a 2, so it cannot be dropped and the import is refused.
  bad.weights("e", {2, 1, 3, 4, 5}).output("e");
  EXPECT_STREQ(error_of([&] { import(bad); }).what(),
               "model bytes: initialiser 'e': Unable to handle, 5-dim layer e, please trim the "
               "model before this node. Its shape [2, 1, 3, 4, 5] has more than four "
               "dimensions, and only a leading extent of 1 can be dropped; --subgraph-outputs "
               "can end the model before it");
  // The same refusal with six extents: the message takes its dimension count and shape from the
  // tensor.
  OnnxBuilder six;
  six.weights("e", {2, 1, 3, 4, 5, 6}).output("e");
  EXPECT_STREQ(error_of([&] { import(six); }).what(),
               "model bytes: initialiser 'e': Unable to handle, 6-dim layer e, please trim the "
               "model before this node. Its shape [2, 1, 3, 4, 5, 6] has more than four "
               "dimensions, and only a leading extent of 1 can be dropped; --subgraph-outputs "
               "can end the model before it");
}

}  // namespace
}  // namespace bryndal::onnx_test
