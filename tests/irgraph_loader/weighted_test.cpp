// The weighted-layer handlers: convolution, batch normalisation, fully
// connected layers and matrix products, on IR graphs built in the test and
// on the shared IR models.

#include "bryndal/rt.h"
#include "bryndal/vyn_utils.h"
#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace weighted_test {

Tensor filled(Shape shape, float start = 0.0f) {
  std::vector<float> values(static_cast<std::size_t>(shape_size(shape)));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = start + static_cast<float>(i);
  return Tensor::from_vector<float>(values, shape);
}

void set_ints(ir::NodeDef& node, const std::string& key, const Ints& values) {
  auto* list = (*node.mutable_attr())[key].mutable_list();
  for (const std::int64_t v : values) list->add_i(v);
}

ir::NodeDef& conv(IrGraph& g, const std::string& name, const std::string& input, const Ints& out,
                  bool use_bias = true) {
  ir::NodeDef& node = g.add(name, "Conv", {input}, out);
  set_ints(node, "strides", {1, 1, 1, 1});
  set_ints(node, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
  (*node.mutable_attr())["group"].set_i(1);
  (*node.mutable_attr())["use_bias"].set_b(use_bias);
  return node;
}

std::unique_ptr<TestLoader> with_weights(const IrGraph& g, IrWeights weights) {
  auto loader = loader_for(g);
  loader->weights = std::move(weights);
  return loader;
}

// The classifier road: pad, then a convolution without padding of its own
// that takes the pad over, batch normalisation, pooling, flatten and a dense
// layer, in the node and edge order the graph keeps.
TEST(IrWeighted, ClassifierRoadImportsInOrder) {
  IrGraph g;
  g.input("x", {-1, 8, 8, 3});
  g.ints("p", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
  g.add("xp", "Pad", {"x", "p"}, std::nullopt);
  conv(g, "c", "xp", {-1, 8, 8, 4});
  ir::NodeDef& bn = g.add("bn", "BatchNorm", {"c"});
  (*bn.mutable_attr())["scale"].set_b(true);
  (*bn.mutable_attr())["bias"].set_b(true);
  (*bn.mutable_attr())["epsilon"].set_f(1e-3f);
  ir::NodeDef& pl = g.add("pl", "Pool", {"bn"}, Ints{-1, 4, 4, 4});
  (*pl.mutable_attr())["pooling_type"].set_s("MAX");
  set_ints(pl, "kernel_shape", {1, 2, 2, 1});
  set_ints(pl, "strides", {1, 2, 2, 1});
  set_ints(pl, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
  g.add("f", "Flatten", {"pl"}, Ints{-1, 64});
  ir::NodeDef& fc = g.add("fc", "FullyConnected", {"f"}, Ints{-1, 10});
  (*fc.mutable_attr())["units"].set_i(10);
  (*fc.mutable_attr())["use_bias"].set_b(true);
  auto loader =
      with_weights(g, {{"c", {{"weights", filled({3, 3, 3, 4})}, {"bias", filled({1, 1, 1, 4})}}},
                       {"bn",
                        {{"scale", filled({1, 1, 1, 4}, 1)},
                         {"bias", filled({4})},
                         {"mean", filled({4})},
                         {"var", filled({4}, 1)}}},
                       {"fc", {{"weights", filled({64, 10})}, {"bias", filled({10})}}}});
  ImportResult result;
  import_quietly(*loader, &result);
  const ModelGraph& graph = result.graph;
  EXPECT_EQ(names_of(graph),
            (std::vector<std::string>{"x", "p", "xp", "c_filter", "c", "c_bias", "bn_scale", "bn",
                                      "bn_offset", "bn_mean", "bn_var", "bn_eps", "pl", "f", "fc_b",
                                      "fc", "fc_bias", "fc_mul"}));
  const NodeAttributes& c = graph.node("c");
  EXPECT_EQ(c.op(), "conv");
  EXPECT_EQ(c.ref("input"), "x") << "the pad is taken over";
  EXPECT_EQ(c.ints("head"), (Ints{0, 1, 1, 0}));
  EXPECT_EQ(c.ints("tail"), (Ints{0, 1, 1, 0}));
  EXPECT_EQ(c.ints("stride"), (Ints{1, 1}));
  EXPECT_EQ(c.ints("dilation"), (Ints{1, 1}));
  EXPECT_EQ(c.integer("groups"), 1);
  EXPECT_EQ(c.output_shape(), (Ints{1, 8, 8, 4}));
  EXPECT_EQ(graph.predecessors("c"), (std::vector<std::string>{"c_filter", "c_bias", "x"}));
  EXPECT_EQ(graph.node("c_bias").tensor("np_tensor").shape(), (Shape{4}));
  EXPECT_EQ(graph.out_degree("xp"), 0u);

  const NodeAttributes& norm = graph.node("bn");
  EXPECT_EQ(norm.op(), "batch_normalization");
  EXPECT_EQ(norm.ref("variance"), "bn_var");
  EXPECT_EQ(norm.ref("offset"), "bn_offset");
  EXPECT_EQ(norm.output_shape(), (Ints{1, 8, 8, 4}));
  EXPECT_EQ(graph.node("bn_scale").tensor("np_tensor").shape(), (Shape{4}));
  EXPECT_EQ(graph.node("bn_eps").tensor("np_tensor").as_doubles(),
            (std::vector<double>{static_cast<double>(1e-3f)}));
  EXPECT_EQ(graph.predecessors("bn").back(), "c");

  EXPECT_EQ(graph.node("pl").op(), "max_pool");
  EXPECT_EQ(graph.node("f").op(), "reshape");
  EXPECT_EQ(graph.node("f").ints("shape"), (Ints{1, 64}));
  EXPECT_EQ(graph.node("fc").op(), "add");
  EXPECT_EQ(graph.node("fc").ref("x"), "fc_mul");
  EXPECT_EQ(graph.node("fc_mul").ref("A"), "f");
  EXPECT_EQ(graph.node("fc_mul").output_shape(), (Ints{1, 10}));
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"fc"}));
}

// The shared models: every convolution and batch normalisation becomes its
// node, depthwise and grouped filters in the output-major layout, dilated
// filters expanded once.
TEST(IrWeighted, SharedModelsImportTheirLayers) {
  {
    TestLoader loader(data_path("tiny_ir"));
    ImportResult result;
    import_quietly(loader, &result);
    std::size_t convs = 0;
    for (const auto& [name, record] : result.graph.nodes()) {
      if (!record->has("op") || record->op() != "conv") continue;
      ++convs;
      const Tensor& filter = result.graph.node(record->ref("filter")).tensor("np_tensor");
      if (record->integer("groups") > 1) {
        EXPECT_EQ(filter.shape()[3], 1) << name << ": depthwise [kh, kw, C, 1]";
        EXPECT_EQ(filter.shape()[2], record->integer("groups"));
      }
      EXPECT_EQ(record->output_shape().size(), 4u);
    }
    EXPECT_EQ(convs, 2u);
  }
  {
    TestLoader loader(data_path("convnet_ir"));
    ImportResult result;
    import_quietly(loader, &result);
    const NodeAttributes& conv3 = result.graph.node("conv3");
    EXPECT_EQ(conv3.integer("groups"), 2);
    EXPECT_EQ(result.graph.node("conv3_filter").tensor("np_tensor").shape(), (Shape{3, 3, 16, 8}));
    const NodeAttributes& conv4 = result.graph.node("conv4");
    EXPECT_EQ(conv4.ints("dilation"), (Ints{1, 1})) << "the expanded filter carries the dilation";
    const Tensor& filter4 = result.graph.node("conv4_filter").tensor("np_tensor");
    EXPECT_EQ(filter4.shape()[0], 5);
    EXPECT_EQ(filter4.shape()[1], 5);
    EXPECT_EQ(result.graph.node("conv2").ints("tail"), (Ints{0, 2, 2, 0}));
  }
}

TEST(IrWeighted, PadKernelSpreadsTheTaps) {
  const Tensor filter = filled({2, 2, 1, 1}, 1);
  const Tensor expanded = vyn_utils::pad_kernel(filter, 2, 3);
  EXPECT_EQ(expanded.shape(), (Shape{3, 4, 1, 1}));
  EXPECT_EQ(expanded.as_doubles(), (std::vector<double>{1, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 4}));
  EXPECT_TRUE(vyn_utils::pad_kernel(filter, 1, 1).equal(filter));
  EXPECT_THROW(vyn_utils::pad_kernel(filter, 0, 1), Error);
}

// Convolution cases: padding of its own keeps a pad producer; no group
// attribute is an ordinary convolution; no bias leaves the key out; a
// dilation is applied once.
TEST(IrWeighted, ConvEdgeCases) {
  struct Case {
    const char* what;
    Ints pads;
    std::optional<std::int64_t> group;
    bool use_bias;
    Ints dilations;
    std::string expect_input;
    Ints expect_head;
    Shape expect_filter;
    // The positions the filter has in the 11x11 padded input at stride 2.
    std::int64_t positions;
  };
  const std::vector<Case> cases = {
      {"own padding", {0, 1, 1, 0, 0, 1, 1, 0}, 1, true, {}, "xp", {0, 1, 1, 0}, {3, 3, 2, 4}, 6},
      {"no group",
       {0, 0, 0, 0, 0, 0, 0, 0},
       std::nullopt,
       false,
       {},
       "x",
       {0, 2, 2, 0},
       {3, 3, 2, 4},
       5},
      {"no pads", {}, 1, false, {}, "x", {0, 2, 2, 0}, {3, 3, 2, 4}, 5},
      {"dilated",
       {0, 0, 0, 0, 0, 0, 0, 0},
       1,
       false,
       {1, 2, 2, 1},
       "x",
       {0, 2, 2, 0},
       {5, 5, 2, 4},
       4},
  };
  for (const Case& c : cases) {
    IrGraph g;
    g.input("x", {-1, 6, 6, 2});
    g.ints("p", {4, 2}, {0, 0, 2, 3, 2, 3, 0, 0});
    g.add("xp", "Pad", {"x", "p"}, std::nullopt);
    ir::NodeDef& node = g.add("c", "Conv", {"xp"}, Ints{-1, c.positions, c.positions, 4});
    set_ints(node, "pads", c.pads);
    if (c.group) (*node.mutable_attr())["group"].set_i(*c.group);
    (*node.mutable_attr())["use_bias"].set_b(c.use_bias);
    set_ints(node, "strides", {1, 2, 2, 1});
    set_ints(node, "dilations", c.dilations);
    auto loader =
        with_weights(g, {{"c", {{"weights", filled({3, 3, 2, 4})}, {"bias", filled({4})}}}});
    ImportResult result;
    import_quietly(*loader, &result);
    const NodeAttributes& record = result.graph.node("c");
    EXPECT_EQ(record.ref("input"), c.expect_input) << c.what;
    EXPECT_EQ(record.ints("head"), c.expect_head) << c.what;
    EXPECT_EQ(record.ints("stride"), (Ints{2, 2})) << c.what;
    EXPECT_EQ(record.integer("groups"), 1) << c.what;
    EXPECT_EQ(record.has("bias"), c.use_bias) << c.what;
    EXPECT_EQ(record.ints("dilation"), (Ints{1, 1})) << c.what;
    EXPECT_EQ(result.graph.node("c_filter").tensor("np_tensor").shape(), c.expect_filter) << c.what;
  }
}

// A layer the weights file lacks, or an array its entry lacks, is an error
// naming the layer; no weights are made up for it.
TEST(IrWeighted, MissingWeightsAreRefusedByLayer) {
  IrGraph g;
  g.input("x", {-1, 6, 6, 2});
  conv(g, "c", "x", {-1, 4, 4, 4});
  {
    auto loader = with_weights(g, {{"other", {{"weights", filled({1})}}}});
    StdoutCapture quiet;
    expect_error([&] { loader->run(); }, ErrorKind::lookup,
                 "IR node 'c': the weights file holds no weights for this layer");
  }
  {
    auto loader = with_weights(g, {{"c", {{"weights", filled({3, 3, 2, 4})}}}});
    StdoutCapture quiet;
    expect_error([&] { loader->run(); }, ErrorKind::lookup,
                 "IR node 'c': the weights file holds no 'bias' array");
  }
}

// Without a weights file every weighted layer gets placeholders of its
// shapes: uniform in [0, 1) for filters, matrices, means and variances, ones
// for the scale and zeros for offsets and the dense bias, whatever the
// layer's flags say. The values depend only on the layer and the weight, so
// a second import, and a second run of a handler, give the same.
TEST(IrWeighted, WithoutAWeightsFileLayersGetPlaceholdersOfTheirShapes) {
  IrGraph g;
  g.input("x", {-1, 6, 6, 4});
  // The dense layer comes first: the layers before it are imported on
  // demand, then again when the loop reaches them.
  ir::NodeDef& fc = g.add("fc", "FullyConnected", {"f"}, Ints{-1, 5});
  (*fc.mutable_attr())["units"].set_i(5);
  (*fc.mutable_attr())["use_bias"].set_b(true);
  ir::NodeDef& c = conv(g, "c", "x", {-1, 4, 4, 6});
  set_ints(c, "kernel_shape", {3, 3, 4, 6});
  (*c.mutable_attr())["group"].set_i(2);
  ir::NodeDef& bn = g.add("bn", "BatchNorm", {"c"});
  (*bn.mutable_attr())["scale"].set_b(true);
  (*bn.mutable_attr())["bias"].set_b(true);
  g.add("f", "Flatten", {"bn"}, Ints{-1, 96});

  const auto import = [&g] {
    auto loader = loader_for(g);
    ImportResult result;
    import_quietly(*loader, &result);
    return result;
  };
  const ImportResult result = import();
  const auto tensor = [&result](const std::string& name) {
    return result.graph.node(name).tensor("np_tensor");
  };
  const auto uniform = [](const Tensor& t) {
    const std::vector<double> v = t.as_doubles();
    return !v.empty() && std::all_of(v.begin(), v.end(), [](double x) { return x >= 0 && x < 1; }) &&
           *std::max_element(v.begin(), v.end()) > *std::min_element(v.begin(), v.end());
  };
  const struct {
    std::string name;
    Shape shape;
    std::optional<double> fill;  // every value, or uniform in [0, 1)
  } expected[] = {
      // kernel_shape's Cin split over the two groups, [3, 3, 2, 6], stored
      // output-major as every grouped filter is.
      {"c_filter", {3, 3, 6, 2}, std::nullopt},
      {"c_bias", {6}, std::nullopt},
      {"bn_scale", {6}, 1.0},
      {"bn_offset", {6}, 0.0},
      {"bn_mean", {6}, std::nullopt},
      {"bn_var", {6}, std::nullopt},
      {"fc_b", {96, 5}, std::nullopt},
      {"fc_bias", {5}, 0.0},
  };
  for (const auto& e : expected) {
    const Tensor t = tensor(e.name);
    EXPECT_EQ(t.shape(), e.shape) << e.name;
    EXPECT_EQ(t.dtype(), DType::float32) << e.name;
    if (e.fill)
      EXPECT_EQ(t.as_doubles(), std::vector<double>(t.size(), *e.fill)) << e.name;
    else
      EXPECT_TRUE(uniform(t)) << e.name << " " << t.to_string();
  }
  EXPECT_FALSE(tensor("bn_mean").equal(tensor("bn_var"))) << "each array draws its own values";
  EXPECT_EQ(result.graph.node("c").integer("groups"), 2);

  const ImportResult again = import();
  for (const auto& e : expected)
    EXPECT_TRUE(again.graph.node(e.name).tensor("np_tensor").equal(tensor(e.name))) << e.name;
}

// Placeholders need the layer's shape, and one of a sane size: a
// convolution without a usable kernel_shape, a dense layer without units and
// a kernel_shape of a damaged file are refused, naming the layer.
TEST(IrWeighted, PlaceholdersWithoutALayerShapeAreRefused) {
  IrGraph no_kernel;
  no_kernel.input("x", {-1, 4, 4, 2});
  conv(no_kernel, "c", "x", {-1, 4, 4, 4});
  IrGraph no_units;
  no_units.input("x", {-1, 8});
  no_units.add("fc", "FullyConnected", {"x"}, Ints{-1, 5});
  IrGraph huge;
  huge.input("x", {-1, 4, 4, 2});
  set_ints(conv(huge, "c", "x", {-1, 4, 4, 4}), "kernel_shape",
           {1 << 20, 1 << 20, 2, std::int64_t{1} << 40});
  const struct {
    const IrGraph* graph;
    std::string message;
  } cases[] = {
      {&huge,
       "IR node 'c': the model has no weights file, and its 'weights' placeholder would have "
       "shape [1048576, 1048576, 2, 1099511627776], which is empty or larger than 268435456 "
       "values"},
      {&no_kernel,
       "IR node 'c': the model has no weights file, and the layer's kernel_shape [] (group 1) "
       "gives no filter shape to make placeholder weights of"},
      {&no_units,
       "IR node 'fc': the model has no weights file, and the layer gives no units to make "
       "placeholder weights of"},
  };
  for (const auto& c : cases) {
    auto loader = loader_for(*c.graph);
    StdoutCapture quiet;
    expect_error([&] { loader->run(); }, ErrorKind::value, c.message);
  }
}

// Batch normalisation takes its channels from the last axis, so it also
// follows a dense layer; without the scale and bias flags it gets ones and
// zeros.
TEST(IrWeighted, BatchNormOnRowsAndWithoutScale) {
  IrGraph g;
  g.input("x", {-1, 6});
  g.add("bn", "BatchNorm", {"x"});
  auto loader = with_weights(
      g, {{"bn", {{"scale", filled({6}, 5)}, {"mean", filled({6})}, {"var", filled({6}, 1)}}}});
  ImportResult result;
  import_quietly(*loader, &result);
  EXPECT_EQ(result.graph.node("bn").output_shape(), (Ints{1, 6}));
  EXPECT_EQ(result.graph.node("bn_scale").tensor("np_tensor").as_doubles(),
            std::vector<double>(6, 1.0));
  EXPECT_EQ(result.graph.node("bn_offset").tensor("np_tensor").as_doubles(),
            std::vector<double>(6, 0.0));
  EXPECT_EQ(result.graph.node("bn_scale").tensor("np_tensor").dtype(), DType::float32);

  IrGraph wrong;
  wrong.input("x", {-1, 6});
  wrong.add("bn", "BatchNorm", {"x"});
  auto bad = with_weights(wrong, {{"bn", {{"mean", filled({5})}, {"var", filled({6})}}}});
  StdoutCapture quiet;
  expect_error([&] { bad->run(); }, ErrorKind::value,
               "IR node 'bn': the weights file's 'mean' array has shape [5]");
}

// The constants a layer brings take names made from its own; when the
// model gives one of them to a node of its own, even a later one, the
// constant takes the next free name and the model's node keeps its own.
TEST(IrWeighted, MadeConstantsLeaveTheModelsNodesTheirNames) {
  IrGraph g;
  g.input("x", {-1, 6});
  g.add("bn", "BatchNorm", {"x"});
  g.add("bn_mean", "Relu", {"bn"});
  auto loader = with_weights(
      g, {{"bn", {{"scale", filled({6}, 5)}, {"mean", filled({6}, 2)}, {"var", filled({6}, 1)}}}});
  ImportResult result;
  import_quietly(*loader, &result);
  const ModelGraph& graph = result.graph;
  EXPECT_EQ(graph.node("bn").ref("mean"), "bn_mean_1");
  EXPECT_EQ(graph.node("bn_mean_1").tensor("np_tensor").as_doubles(),
            (std::vector<double>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(graph.node("bn_mean").op(), "relu");
  EXPECT_EQ(graph.predecessors("bn_mean"), (std::vector<std::string>{"bn"}));
  EXPECT_EQ(graph.node("bn_var").tensor("np_tensor").as_doubles(),
            (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

// The batch stays out of the features of a dense layer.
TEST(IrWeighted, FullyConnectedKeepsTheBatch) {
  struct Case {
    Ints input;
    Ints recorded;
    std::optional<Ints> reshape;
    Ints product;
  };
  const std::vector<Case> cases = {
      {{-1, 3, 3, 2}, {-1, 5}, Ints{1, 18}, {1, 5}},
      {{2, 3, 4}, {2, 5}, Ints{2, 12}, {2, 5}},
      {{-1, 12}, {-1, 1, 1, 5}, std::nullopt, {1, 5}},
      // A three-dimensional recorded shape of the product's values stays
      // three-dimensional, whichever extent is the lone one.
      {{-1, 12}, {-1, 1, 5}, std::nullopt, {1, 1, 5}},
      {{-1, 12}, {-1, 5, 1}, std::nullopt, {1, 5, 1}},
  };
  for (const Case& c : cases) {
    IrGraph g;
    g.input("x", c.input);
    ir::NodeDef& fc = g.add("fc", "FullyConnected", {"x"}, c.recorded);
    (*fc.mutable_attr())["units"].set_i(5);
    std::int64_t features = 1;
    for (std::size_t d = 1; d < c.input.size(); ++d) features *= c.input[d];
    auto loader = with_weights(g, {{"fc", {{"weights", filled({features, 5})}}}});
    ImportResult result;
    import_quietly(*loader, &result);
    EXPECT_EQ(result.graph.has_node("fc_reshape"), c.reshape.has_value());
    if (c.reshape) {
      EXPECT_EQ(result.graph.node("fc_reshape").ints("shape"), *c.reshape);
      EXPECT_EQ(result.graph.node("fc_mul").ref("A"), "fc_reshape");
    }
    EXPECT_EQ(result.graph.node("fc_mul").output_shape(), c.product);
    EXPECT_EQ(result.graph.node("fc_bias").tensor("np_tensor").as_doubles(),
              std::vector<double>(5, 0.0))
        << "no use_bias: zeros";
  }
}

// The product's shape comes from the input and the weights; a damaged
// recorded shape once made a zero bias of 2^31 values.
TEST(IrWeighted, FullyConnectedWhoseRecordedShapeDisagreesIsRefused) {
  IrGraph g;
  g.input("x", {-1, 12});
  ir::NodeDef& fc = g.add("fc", "FullyConnected", {"x"}, Ints{-1, 2147483647});
  (*fc.mutable_attr())["units"].set_i(5);
  auto loader = with_weights(g, {{"fc", {{"weights", filled({12, 5})}}}});
  StdoutCapture quiet;
  expect_error([&] { loader->run(); }, ErrorKind::value,
               "IR node 'fc': the recorded output shape [1, 2147483647] does not hold the "
               "product's 5 values (1 samples of the weights' 5 units)");
  // Only the element count is compared: three dimensions of 10 values are
  // refused, of 5 values converted.
  IrGraph three;
  three.input("x", {-1, 12});
  (*three.add("fc", "FullyConnected", {"x"}, Ints{-1, 2, 5}).mutable_attr())["units"].set_i(5);
  auto refused = with_weights(three, {{"fc", {{"weights", filled({12, 5})}}}});
  expect_error([&] { refused->run(); }, ErrorKind::value,
               "IR node 'fc': the recorded output shape [1, 2, 5] does not hold the product's 5 "
               "values (1 samples of the weights' 5 units)");
}

// A dense layer whose recorded output is three-dimensional converts, and the
// file's layer keeps that shape over the weights it was given.
TEST(IrWeighted, FullyConnectedWithAThreeDimensionalOutputConverts) {
  IrGraph g;
  g.input("x", {-1, 12});
  ir::NodeDef& fc = g.add("fc", "FullyConnected", {"x"}, Ints{-1, 1, 5});
  (*fc.mutable_attr())["units"].set_i(5);
  (*fc.mutable_attr())["use_bias"].set_b(true);
  auto loader =
      with_weights(g, {{"fc", {{"weights", filled({12, 5})}, {"bias", filled({5}, 100)}}}});
  ImportResult result;
  import_quietly(*loader, &result);
  StdoutCapture quiet;
  BryndalOptimizer driver(std::move(result), TensorDict{});
  ExporterOptions options;
  options.mem_map = false;
  BryndalExporter exporter(driver, "model", options);
  const testkit::VynFile file(exporter.run());
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::LayerT& layer = file.layer(std::string("fc"));
  EXPECT_EQ(layer.shape, (std::vector<std::int32_t>{1, 1, 5}));
  EXPECT_EQ(layer.type, vynx::Op::dense);
  ASSERT_EQ(layer.inputs.size(), 3u);
  const std::vector<float>& weights = file.layer(layer.inputs[1]).params.at(0)->data_f32;
  const std::vector<float>& bias = file.layer(layer.inputs[2]).params.at(0)->data_f32;
  EXPECT_EQ(weights, filled({12, 5}).values<float>());
  EXPECT_EQ(bias, filled({5}, 100).values<float>());
}

// A constant B to be transposed gets a transposed constant of its own; the
// stored one is untouched, so another reader and a second run agree.
TEST(IrWeighted, MatMulTransposesAConstantOnce) {
  IrGraph g;
  g.input("a", {-1, 4});
  g.input("a3", {-1, 3});
  g.floats("w", {3, 4}, std::vector<float>(12, 1.0f));
  ir::NodeDef& m = g.add("m", "MatMul", {"a", "w"});
  (*m.mutable_attr())["transpose_b"].set_b(true);
  g.add("k", "MatMul", {"a3", "w"});
  auto loader = loader_for(g);
  ImportResult result;
  import_quietly(*loader, &result);
  const NodeAttributes& product = result.graph.node("m");
  EXPECT_EQ(product.ref("B"), "w_bd_transposed");
  EXPECT_FALSE(product.boolean("transposeB"));
  EXPECT_EQ(product.output_shape(), (Ints{1, 3}));
  EXPECT_EQ(result.graph.node("w_bd_transposed").output_shape(), (Ints{4, 3}));
  EXPECT_EQ(result.graph.node("w").output_shape(), (Ints{3, 4})) << "the stored constant stays";
  EXPECT_EQ(result.graph.node("k").output_shape(), (Ints{1, 4}));

  // A second run, as after an on-demand import, finds the same.
  IrGraph again;
  again.input("a", {-1, 4});
  again.floats("w", {3, 4}, std::vector<float>(12, 1.0f));
  ir::NodeDef& twice = again.add("m", "MatMul", {"a", "w"});
  (*twice.mutable_attr())["transpose_b"].set_b(true);
  auto loader2 = loader_for(again);
  import_quietly(*loader2);
  loader2->import_MatMul(again.graph.node(2));
  EXPECT_EQ(loader2->nxgraph.node("w_bd_transposed").output_shape(), (Ints{4, 3}));
  EXPECT_EQ(loader2->nxgraph.in_degree("m"), 2u);
}

// Inner dimensions that disagree print both shapes and the flag, leave a
// bare node with its two edges and raise the shape error.
TEST(IrWeighted, MatMulMismatchIsAShapeError) {
  IrGraph g;
  g.input("a", {-1, 512});
  g.input("b", {256, 10});
  g.add("m", "MatMul", {"a", "b"});
  auto loader = loader_for(g);
  StdoutCapture capture;
  EXPECT_THROW(loader->run(), rt::ShapePropagationError);
  EXPECT_EQ(capture.take(), "node_a shape[1, 512] node_b shape[256, 10]\nFalse\n");
  EXPECT_TRUE(loader->nxgraph.node("m").empty());
  EXPECT_EQ(loader->nxgraph.predecessors("m"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace weighted_test
}  // namespace bryndal::ir_test
