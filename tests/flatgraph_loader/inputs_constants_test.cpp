// Graph inputs and stored constants: node order, shapes, values viewed in
// place, and the quantisation copy rule.

#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

// Runs the import up to the stored constants and stops before the operators, so nxgraph holds
// inputs and constants but no computed tensors. The import graph has to come first: it settles the
// tensor names and the trimming that decide which tensors get a node.
std::unique_ptr<FlatgraphLoader> imported(const std::vector<std::uint8_t>& bytes,
                                          std::optional<SubgraphNames> names = std::nullopt) {
  auto loader = loader_for(bytes, std::move(names));
  loader->generate_import_graph();
  loader->import_inputs();
  loader->import_constants();
  return loader;
}

// Tells a view from a copy by address: the tensor's bytes must lie wholly within the model's
// buffer. A copied tensor would have equal values but fail here.
bool inside(const std::vector<std::uint8_t>& model, const Tensor& tensor) {
  const std::uint8_t* data = tensor.bytes().data();
  // The end is compared with <= because it points one past the last byte, so a tensor that ends
  // exactly at the end of the model still counts as inside.
  return data >= model.data() && data + tensor.nbytes() <= model.data() + model.size();
}

TEST(InputsAndConstants, InputsFirstInInputOrderThenConstantsByTensorIndex) {
  std::vector<RawTensor> tensors(6);
  for (int i = 0; i < 6; ++i) tensors[i].name = "t" + std::to_string(i);
  for (auto& t : tensors) t.shape = std::vector<std::int32_t>{2};
  tensors[3].data = floats({1, 2});
  tensors[1].data = floats({3, 4});
  tensors[0].data = floats({5, 6});  // an input's data does not make it a constant
  // The inputs are listed as 5 and then 0 so that the order of the input list can be told from the
  // order of the indices. Tensors 2 and 4 have no data and are not inputs, so they get neither a
  // node nor an entry in tensor_map.
  const auto loader = imported(write_raw_model(tensors, {5, 0}, {}));
  EXPECT_EQ(loader->nxgraph.node_names(), (Names{"t5", "t0", "t1", "t3"}));
  EXPECT_EQ(loader->tensor_map,
            (std::map<std::int64_t, std::string>{{0, "t0"}, {1, "t1"}, {3, "t3"}, {5, "t5"}}));
  const NodeAttributes& input = loader->nxgraph.node("t0");
  // There is no np_tensor key, although the tensor has stored data: being a graph input wins, and
  // the data is not attached.
  EXPECT_EQ(input.keys(), (Names{"op", "datatype", "output_shape"}));
  EXPECT_EQ(input.op(), "external");
  const NodeAttributes& constant = loader->nxgraph.node("t3");
  EXPECT_EQ(constant.keys(), (Names{"op", "datatype", "output_shape", "np_tensor"}));
  EXPECT_TRUE(constant.tensor("np_tensor").equal(Tensor::from_vector<float>({1, 2}, {2})));
}

TEST(InputsAndConstants, TrimmedInputsAndConstantsGetNoNode) {
  // The model has two separate branches, x with w into y, and unused into z. Requesting one output
  // must drop the whole of the other branch.
  TfliteBuilder b;
  const int x = b.add_input("x", {4});
  const int unused = b.add_input("unused", {4});
  const int w = b.add_constant("w", floats({1, 2, 3, 4}), {4}, TensorType::FLOAT32);
  const int y = b.add_tensor("y", {4});
  const int z = b.add_tensor("z", {4});
  b.add_operator(BuiltinOperator::ADD, {x, w}, {y});
  b.add_operator(BuiltinOperator::RELU, {unused}, {z});
  b.mark_output(y);
  b.mark_output(z);
  const auto trimmed = imported(b.finish(), SubgraphNames{{}, {"z"}});
  // Despite its name, the tensor unused is the one that feeds z and so survives. x and w served y
  // alone and get no node.
  EXPECT_EQ(trimmed->nxgraph.node_names(), (Names{"unused"}));
  EXPECT_EQ(trimmed->tensor_map, (std::map<std::int64_t, std::string>{{unused, "unused"}}));
  const auto whole = imported(b.finish());
  // y and z are missing here too, because they are operator outputs and the helper does not import
  // operators.
  EXPECT_EQ(whole->nxgraph.node_names(), (Names{"x", "unused", "w"}));
}

TEST(InputsAndConstants, ShapesFollowTheStoredForm) {
  struct Case {
    const char* what;
    // No value means that the file lacks the shape field, while an empty vector means that the
    // field is there with no extents. The loader has to handle both.
    std::optional<std::vector<std::int32_t>> shape;
    std::vector<float> values;
    Ints output_shape;
  };
  // Where no extents are stored, the shape of a constant comes from the number of its values: one
  // value gives [1] and three give [3]. A stored shape of [2, 1] is kept and not flattened to [2].
  const Case cases[] = {
      {"scalar: present, empty shape", std::vector<std::int32_t>{}, {7}, {1}},
      {"empty shape, three values", std::vector<std::int32_t>{}, {1, 2, 3}, {3}},
      {"no shape, one value", std::nullopt, {7}, {1}},
      {"stored shape", std::vector<std::int32_t>{2, 1}, {1, 2}, {2, 1}},
  };
  for (const Case& c : cases) {
    const auto loader = imported(write_raw_model({{"k", c.shape, TensorType::FLOAT32,
                                                   floats(c.values), std::nullopt}},
                                                 {}, {}));
    const NodeAttributes& k = loader->nxgraph.node("k");
    EXPECT_EQ(k.output_shape(), c.output_shape) << c.what;
    EXPECT_EQ(k.tensor("np_tensor").shape(), c.output_shape) << c.what;
  }
  // An input has no values to count, so its empty shape stays empty, where a constant with one
  // value would get [1].
  const auto input = imported(write_raw_model(
      {{"in", std::vector<std::int32_t>{}, TensorType::FLOAT32, std::nullopt, std::nullopt}}, {0},
      {}));
  EXPECT_EQ(input->nxgraph.node("in").output_shape(), Ints{});
}

TEST(InputsAndConstants, ConstantsViewTheModelBytes) {
  TfliteBuilder b;
  b.add_constant("w", raw_bytes(std::vector<std::int16_t>{1, -2, 3, -4, 5, -6}), {2, 3},
                 TensorType::INT16, Quant{{0.5f, 0.25f}, {0, 1}, 0});
  // The test holds on to the buffer that the loader reads, because the checks below compare tensor
  // addresses with it.
  const auto model = make_model_bytes(b.finish());
  FlatgraphLoader loader(model);
  // The input step is skipped, as this model declares no inputs. The import graph is still needed
  // before the constants.
  loader.generate_import_graph();
  loader.import_constants();
  const NodeAttributes& w = loader.nxgraph.node("w");
  EXPECT_TRUE(w.tensor("np_tensor").equal(
      Tensor::from_vector<std::int16_t>({1, -2, 3, -4, 5, -6}, {2, 3})));
  EXPECT_TRUE(inside(*model, w.tensor("np_tensor")));
  EXPECT_TRUE(inside(*model, w.tensor("quant_scale")));
  EXPECT_TRUE(inside(*model, w.tensor("zero_point")));
}

TEST(InputsAndConstants, UnalignedDataReadsTheSameValues) {
  // A plain byte vector starts on a 4-byte boundary; a constant of 1 to 8
  // bytes written ahead of it (the writer works back to front) moves the
  // int64 data off its 8-byte alignment.
  const std::vector<std::int64_t> values{1, -2, 1LL << 40, -(1LL << 50)};
  // Guards the premise of the test. If no round placed the data off alignment, the value checks
  // would pass without having tried the case.
  bool met_unaligned = false;
  // Eight successive lengths are tried because the exact position also depends on what else the
  // writer puts in the file and on where the vector starts in memory.
  for (std::size_t lead = 1; lead <= 8; ++lead) {
    const auto bytes = write_raw_model(
        {{"big", std::vector<std::int32_t>{4}, TensorType::INT64, raw_bytes(values), std::nullopt,
          false},
         {"lead", std::vector<std::int32_t>{static_cast<std::int32_t>(lead)}, TensorType::UINT8,
          std::vector<std::uint8_t>(lead, 7), std::nullopt, false}},
        {}, {});
    const auto loader = imported(bytes);
    const Tensor& big = loader->nxgraph.node("big").tensor("np_tensor");
    met_unaligned |= reinterpret_cast<std::uintptr_t>(big.bytes().data()) % 8 != 0;
    // The values are read through the tensor and not through a cast pointer, since dereferencing a
    // misaligned int64 pointer is undefined behaviour in C++.
    EXPECT_EQ(big.values<std::int64_t>(), values) << lead;
  }
  EXPECT_TRUE(met_unaligned);
}

TEST(InputsAndConstants, QuantisationIsCopiedOnlyWhenScaleAndZeroPointArePresent) {
  // Thirty-two entries match both the last dimension of in and the single dimension of k, so one
  // table can serve for either tensor.
  std::vector<float> scales(32, 0.125f);
  std::vector<std::int64_t> zeros(32, 0);
  struct Case {
    const char* what;
    std::optional<RawQuant> quant;
    // When this is false, the three quantisation keys must all be missing, and the numbers that
    // follow in the case are not looked at.
    bool copied;
    std::int64_t entries;
    std::int64_t axis;
    // The constant's own: a dimension its one lacks stands for that one.
    std::int64_t k_axis;
  };
  // Presence is what counts, not content: two empty lists are copied as tensors with zero entries,
  // while a scale without a zero point is dropped along with its axis. On the one-dimensional k,
  // axis 3 becomes 0 for the 32 entries, but with the empty lists axis 2 stays 2.
  const std::vector<Case> cases{
      {"per channel along 3", RawQuant{scales, zeros, 3}, true, 32, 3, 0},
      {"per tensor", RawQuant{std::vector<float>{0.5f}, std::vector<std::int64_t>{-3}, 0}, true, 1,
       0, 0},
      {"both present but empty", RawQuant{std::vector<float>{}, std::vector<std::int64_t>{}, 2},
       true, 0, 2, 2},
      {"scale only", RawQuant{std::vector<float>{0.5f}, std::nullopt, 0}, false, 0, 0, 0},
      {"zero point only", RawQuant{std::nullopt, std::vector<std::int64_t>{0}, 0}, false, 0, 0, 0},
      {"min and max only", RawQuant{std::nullopt, std::nullopt, 0, true}, false, 0, 0, 0},
      {"no table", std::nullopt, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The same table goes on an input and on a constant, as both import steps have to follow the
    // same rule.
    const auto bytes = write_raw_model(
        {{"in", std::vector<std::int32_t>{1, 2, 2, 32}, TensorType::INT8, std::nullopt, c.quant},
         {"k", std::vector<std::int32_t>{32}, TensorType::INT8,
          raw_bytes(std::vector<std::int8_t>(32, 1)), c.quant}},
        {0}, {});
    const auto loader = imported(bytes);
    for (const char* node : {"in", "k"}) {
      const NodeAttributes& record = loader->nxgraph.node(node);
      // This is an ASSERT because the lines below read the attributes and depend on the outcome. A
      // mismatch ends the whole test, not just this case.
      ASSERT_EQ(record.has("quant_scale"), c.copied) << c.what << " on " << node;
      EXPECT_EQ(record.has("zero_point"), c.copied) << c.what;
      EXPECT_EQ(record.has("quant_axis"), c.copied) << c.what;
      if (!c.copied) continue;
      EXPECT_EQ(record.tensor("quant_scale").dtype(), DType::float32);
      EXPECT_EQ(record.tensor("quant_scale").shape(), (Shape{c.entries})) << c.what;
      EXPECT_EQ(record.tensor("zero_point").dtype(), DType::int64);
      EXPECT_EQ(record.tensor("zero_point").shape(), (Shape{c.entries})) << c.what;
      EXPECT_EQ(record.integer("quant_axis"), node == std::string("k") ? c.k_axis : c.axis)
          << c.what;
      const auto keys = record.keys();
      // The three keys must come last and in this order, whatever attributes the node had before
      // them. A constant has np_tensor ahead of them and an input does not.
      EXPECT_EQ(Names(keys.end() - 3, keys.end()),
                (Names{"quant_scale", "zero_point", "quant_axis"}));
    }
  }
}

TEST(InputsAndConstants, TensorsSharingANameGetNodesOfTheirOwn) {
  // An operator output named like a constant would otherwise take over the
  // constant's value and turn into it.
  TfliteBuilder b;
  const int x = b.add_input("x", {2});
  // The constant has index 1 and the operator output index 2. The earlier tensor keeps the plain
  // name, and the later one takes a suffix with its own index.
  const int k = b.add_constant("dup", floats({1, 2}), {2}, TensorType::FLOAT32);
  const int y = b.add_tensor("dup", {2});
  b.add_operator(BuiltinOperator::ADD, {x, k}, {y});
  b.mark_output(y);
  // Declared outside the lambda so that the loader outlives the call whose printed lines are
  // captured.
  std::unique_ptr<FlatgraphLoader> loader;
  const Lines printed = printed_by([&] { loader = imported(b.finish()); });
  EXPECT_EQ(printed, (Lines{"WARNING: Tensor 2 is named dup like an earlier tensor; it is "
                            "imported as dup_bd_2"}));
  EXPECT_EQ(loader->tensor_name(k), "dup");
  EXPECT_EQ(loader->tensor_name(y), "dup_bd_2");
  // The output list has to use the new name. With the plain one, the constant would be taken for
  // the model's output.
  EXPECT_EQ(loader->output_names, (Names{"dup_bd_2"}));
  // Had both tensors kept the name dup, the second edge here would run from the node to itself.
  EXPECT_EQ(loader->import_nxgraph.in_edges("dup_bd_2"),
            (std::vector<Edge>{{"x", "dup_bd_2"}, {"dup", "dup_bd_2"}}));
  EXPECT_EQ(loader->nxgraph.node_names(), (Names{"x", "dup"}));
}

TEST(InputsAndConstants, UnnamedTensorsGetNodesOfTheirOwn) {
  // Tensor 1 has no name and would be called tensor_bd_1, but tensor 2 already bears that name in
  // the file. The stored name is kept, and the generated one gives way by taking a trailing
  // underscore.
  std::vector<RawTensor> tensors(3);
  tensors[0] = {"", std::vector<std::int32_t>{2}, TensorType::FLOAT32, std::nullopt, std::nullopt};
  tensors[1] = {"", std::vector<std::int32_t>{2}, TensorType::FLOAT32, floats({1, 2}), std::nullopt};
  tensors[2] = {"tensor_bd_1", std::vector<std::int32_t>{2}, TensorType::FLOAT32, floats({3, 4}),
                std::nullopt};
  std::unique_ptr<FlatgraphLoader> loader;
  const Lines printed = printed_by([&] { loader = imported(write_raw_model(tensors, {0}, {})); });
  // One line covers both unnamed tensors, and the extra underscore on the second is not announced.
  EXPECT_EQ(printed, (Lines{"WARNING: 2 tensors have no name; each is imported as tensor_bd_ "
                            "followed by its index"}));
  EXPECT_EQ(loader->nxgraph.node_names(), (Names{"tensor_bd_0", "tensor_bd_1_", "tensor_bd_1"}));
}

TEST(InputsAndConstants, UnreadableTensorsFailNamingTheTensor) {
  struct Case {
    const char* what;
    RawTensor tensor;
    // Decides whether the tensor is listed as the graph's input or left to be imported as a
    // constant, since the two paths can fail for different reasons.
    bool input;
    const char* says;
  };
  // The sizes are picked to fail at different checks. Six bytes are one and a half floats, so no
  // element count exists; two floats are whole elements but too few for a shape of [3]. Without a
  // shape field, one value is accepted, as the shapes test shows, but two are refused.
  const std::vector<Case> cases{
      {"type code without element type",
       {"c128", std::vector<std::int32_t>{2}, TensorType::COMPLEX128, std::nullopt, std::nullopt},
       true, "tensor 'c128' (index 0) has type code 11 (COMPLEX128)"},
      {"partial element", {"odd", std::vector<std::int32_t>{2}, TensorType::FLOAT32,
                           std::vector<std::uint8_t>(6, 0), std::nullopt},
       false, "'odd' has 6 bytes"},
      {"values that do not fill the shape",
       {"short", std::vector<std::int32_t>{3}, TensorType::FLOAT32, floats({1, 2}), std::nullopt},
       false, "'short' holds 2 elements"},
      {"several values without a shape",
       {"noshape", std::nullopt, TensorType::FLOAT32, floats({1, 2}), std::nullopt}, false,
       "'noshape' holds 2 elements"},
      {"string data",
       {"words", std::vector<std::int32_t>{1}, TensorType::STRING, std::vector<std::uint8_t>(8, 0),
        std::nullopt},
       false, "'words' holds str data"},
  };
  for (const Case& c : cases) {
    const auto bytes = write_raw_model({c.tensor}, c.input ? std::vector<std::int32_t>{0}
                                                           : std::vector<std::int32_t>{}, {});
    // The exception is caught by hand because its kind, text and subject are all checked. If
    // nothing is thrown, the failure is recorded and the loop goes on to the next case.
    try {
      imported(bytes);
      ADD_FAILURE() << c.what << ": imported";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value) << c.what;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
      // The tensor name is also carried as a field of its own, so a caller can get at it without
      // parsing the message.
      EXPECT_EQ(e.subject(), c.tensor.name) << c.what;
    }
  }
  // A string input is fine: it has an element type and no data to read.
  const auto strings = imported(write_raw_model(
      {{"text", std::vector<std::int32_t>{1}, TensorType::STRING, std::nullopt, std::nullopt}}, {0},
      {}));
  EXPECT_EQ(strings->nxgraph.node("text").datatype(), DType::string);
}

// A sparse tensor's buffer holds only its stored values: 77 of the 256 a
// dense [8, 1, 1, 32] filter has. It is refused as sparse, not as a buffer
// too short for its shape.
TEST(InputsAndConstants, ASparseConstantIsRefusedAsSparse) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 32});
  const int w = b.add_constant("sparse_w", floats(std::vector<float>(77, 1.0f)), {8, 1, 1, 32},
                               TensorType::FLOAT32);
  // Attaching an empty parameter object is enough: its mere presence marks the tensor as sparse,
  // whatever it contains.
  b.model().subgraphs[0]->tensors[static_cast<std::size_t>(w)]->sparsity =
      std::make_unique<tflite::SparsityParametersT>();
  const int y = b.add_tensor("y", {1, 4, 4, 8});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {y});
  b.mark_output(y);
  try {
    imported(b.finish());
    ADD_FAILURE() << "imported";
  } catch (const Error& e) {
    // The kind differs from the value errors of the test above: the model is well formed but uses
    // a feature that the loader does not handle. A check of the buffer size made first would
    // report the wrong problem.
    EXPECT_EQ(e.kind(), ErrorKind::unsupported);
    EXPECT_EQ(std::string(e.what()),
              "constant tensor 'sparse_w' is stored sparse (it has sparsity parameters), and "
              "sparse tensors are not supported");
    EXPECT_EQ(e.subject(), "sparse_w");
  }
}

}  // namespace
}  // namespace bryndal::loader_test
