// The cuDNN GRU layer with its packed weights, and the SSD detection head.

#include "bryndal/gru_weights_converter.h"
#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace heads_test {

Tensor counting(std::int64_t count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  return Tensor::from_vector<float>(values, {count});
}

ir::NodeDef& gru(IrGraph& g, const std::vector<std::string>& inputs) {
  ir::NodeDef& node = g.add("rnn", "CudnnRNN", inputs);
  (*node.mutable_attr())["rnn_mode"].set_s("gru");
  return node;
}

// A blob literal of `count` floats 0, 1, 2, ...
void blob(IrGraph& g, const std::string& name, std::int64_t count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  g.floats(name, {count}, values);
}

// 510 values over 5 inputs are 10 units; the layer names its six gate
// constants, a zero state stands in for the absent one, and the blob goes.
TEST(IrHeads, GruSolvesItsUnitsAndSplitsTheBlob) {
  IrGraph g;
  g.input("x", {2, 7, 5});
  blob(g, "params", 510);
  gru(g, {"x", "missing_state", "unused", "params"});
  auto loader = loader_for(g);
  ImportResult result;
  import_quietly(*loader, &result);
  const NodeAttributes& layer = result.graph.node("rnn");
  EXPECT_EQ(layer.op(), "cudnn_gru");
  EXPECT_EQ(layer.output_shape(), (Ints{2, 7, 10}));
  EXPECT_EQ(layer.ref("h"), "rnn_h");
  EXPECT_EQ(layer.ref("w_ir"), "rnn_w_ir");
  EXPECT_EQ(layer.ref("b_rh"), "rnn_b_rh");
  const NodeAttributes& state = result.graph.node("rnn_h");
  EXPECT_EQ(state.op(), "variable");
  EXPECT_TRUE(state.tensor("np_tensor").equal(Tensor::zeros(DType::float32, {1, 1, 10})));
  EXPECT_FALSE(result.graph.has_node("params"));
  EXPECT_EQ(result.graph.node("rnn_w_ir").output_shape(), (Ints{15, 20}));
  EXPECT_EQ(result.graph.node("rnn_w_ir").text("label"), "rnn/w_ir");
  EXPECT_EQ(result.graph.predecessors("rnn"),
            (std::vector<std::string>{"x", "rnn_h", "rnn_w_ir", "rnn_b_ir", "rnn_w_h", "rnn_b_wh",
                                      "rnn_r_h", "rnn_b_rh"}));
}

// A stored initial state becomes a variable of the layer's own, which a
// later import of the constant (listed after the layer) cannot undo; a
// state producer that fails is the import's failure, not a zero state.
TEST(IrHeads, GruStateIsKeptAndItsFailuresShow) {
  IrGraph g;
  g.input("x", {2, 7, 5});
  blob(g, "params", 510);
  gru(g, {"x", "h0", "unused", "params"});
  g.floats("h0", {1, 1, 10}, std::vector<float>(10, 0.5f));
  auto loader = loader_for(g);
  ImportResult result;
  import_quietly(*loader, &result);
  const NodeAttributes& state = result.graph.node(result.graph.node("rnn").ref("h"));
  EXPECT_EQ(state.op(), "variable");
  EXPECT_TRUE(state.tensor("np_tensor").equal(Tensor::full(DType::float32, {1, 1, 10}, 0.5)));

  IrGraph failing;
  failing.input("x", {2, 7, 5});
  blob(failing, "params", 510);
  gru(failing, {"x", "v", "unused", "params"});
  failing.add("v", "VariableV2");
  auto bad = loader_for(failing);
  StdoutCapture quiet;
  expect_error([&] { bad->run(); }, ErrorKind::value, "Found Variable in graph");
}

TEST(IrHeads, GruRefusesOtherModesAndBlobsThatDoNotFit) {
  IrGraph lstm;
  lstm.input("x", {2, 7, 5});
  blob(lstm, "params", 510);
  (*gru(lstm, {"x", "s", "u", "params"}).mutable_attr())["rnn_mode"].set_s("GRU");
  auto loader = loader_for(lstm);
  StdoutCapture quiet;
  expect_error([&] { loader->run(); }, ErrorKind::unsupported, "CudnnRNN import only supports GRU");
  IrGraph odd;
  odd.input("x", {2, 7, 5});
  blob(odd, "params", 509);
  gru(odd, {"x", "s", "u", "params"});
  auto odd_loader = loader_for(odd);
  expect_error([&] { odd_loader->run(); }, ErrorKind::value,
               "GRU weights: the parameter blob holds 509 values, but a GRU of 9 units");
}

// Known gates land where the layer reads them: reset then update columns,
// input rows then state rows, and the two biases of a gate summed.
TEST(IrHeads, GruConverterPlacesEveryGate) {
  const std::int64_t f = 2;
  const std::int64_t u = 1;
  // W_r, W_z, W_h (1x2 each), R_r, R_z, R_h (1x1), six biases.
  const Tensor blob_values =
      Tensor::from_vector<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60}, {15});
  const auto gates = GRUWeightsConverter(f, u).convert_cudnn_memblob_to_tf(blob_values, u, f);
  ASSERT_EQ(gates.size(), 6u);
  EXPECT_EQ(gates[0].first, "w_ir");
  EXPECT_EQ(gates[0].second.as_doubles(), (std::vector<double>{1, 3, 2, 4, 7, 8}));
  EXPECT_EQ(gates[1].second.as_doubles(), (std::vector<double>{10 + 40, 20 + 50}));
  EXPECT_EQ(gates[2].second.as_doubles(), (std::vector<double>{5, 6}));
  EXPECT_EQ(gates[3].second.as_doubles(), (std::vector<double>{30}));
  EXPECT_EQ(gates[4].second.as_doubles(), (std::vector<double>{9}));
  EXPECT_EQ(gates[5].second.as_doubles(), (std::vector<double>{60}));
  (void)counting;
}

IrGraph detector(const std::string& name) {
  IrGraph g;
  g.input("boxes", {1, 2, 4});
  g.input("logits", {1, 2, 3});
  // The scores come from a layer, as in a detector; a bare graph input
  // without an edge would be dropped as isolated.
  g.add("scores", "Sigmoid", {"logits"});
  g.floats("anchors", {2, 4}, {0.5f, 0.5f, 1.0f, 1.0f, 0.25f, 0.75f, 0.5f, 0.5f});
  ir::NodeDef& head = g.add(name, "TFLite_Detection_PostProcess", {"boxes", "scores", "anchors"});
  for (const auto& [key, value] : std::vector<std::pair<std::string, float>>{
           {"y_scale", 10}, {"x_scale", 10}, {"w_scale", 5}, {"h_scale", 5}})
    (*head.mutable_attr())[key].set_f(value);
  return g;
}

TEST(IrHeads, DetectionHeadDecodesAndNamesItsOutputs) {
  auto loader = loader_for(detector("TFLite_Detection_PostProcess"));
  ImportResult result;
  import_quietly(*loader, &result);
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"scores", "ssd_post_process_corner_concat"}));
  EXPECT_FALSE(result.graph.has_node("anchors"));
  EXPECT_FALSE(result.graph.has_node("TFLite_Detection_PostProcess"));
  const NodeAttributes& corners = result.graph.node("ssd_post_process_corner_concat");
  EXPECT_EQ(corners.op(), "concat");
  EXPECT_EQ(corners.output_shape(), (Ints{1, 2, 4}));
  EXPECT_EQ(result.graph.node("ssd_post_process_scale").tensor("np_tensor").as_doubles(),
            (std::vector<double>{0.1f, 0.1f, 0.2f, 0.2f}));
  EXPECT_EQ(result.graph.node("ssd_post_process_anchor_half").tensor("np_tensor").as_doubles(),
            (std::vector<double>{0.5, 0.5, 0.25, 0.25}));

  // Another head gets nodes of its own.
  auto other = loader_for(detector("head2"));
  ImportResult second;
  import_quietly(*other, &second);
  EXPECT_TRUE(second.graph.has_node("ssd_post_process_head2_corner_concat"));
}

}  // namespace heads_test
}  // namespace bryndal::ir_test
