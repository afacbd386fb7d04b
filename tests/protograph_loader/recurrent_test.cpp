// LSTM, GRU and RNN in every direction and layout: each is converted from a
// model of one node and the written file computed against the operator's
// equations, run here step by step in double precision.

#include "recurrent_fixture.h"

namespace bryndal::onnx_test {
namespace recurrent_test {

TEST(OnnxRecurrent, EachDirectionAndLayoutComputesTheOperatorsEquations) {
  const Layer cases[] = {
      {.label = "bidirectional LSTM with peepholes and initial states",
       .op = "LSTM",
       .direction = "bidirectional",
       .states = true,
       .peepholes = true},
      {.label = "reverse GRU with linear_before_reset",
       .op = "GRU",
       .direction = "reverse",
       .states = true,
       .linear_before_reset = true},
      {.label = "RNN with Relu",
       .op = "RNN",
       .states = true,
       .activation_names = {"Relu"},
       .activations = {relu}},
      {.label = "batch-first reverse LSTM, input and forget coupled, clipped",
       .op = "LSTM",
       .direction = "reverse",
       .batch_first = true,
       .states = true,
       .peepholes = true,
       .input_forget = true,
       .clip = 0.6f},
      {.label = "batch-first bidirectional GRU of a Relu candidate, clipped",
       .op = "GRU",
       .direction = "bidirectional",
       .batch_first = true,
       .states = true,
       .clip = 0.8f,
       .activation_names = {"Sigmoid", "Relu"},
       .activations = {sigmoid, relu}},
      {.label = "bidirectional RNN without initial state",
       .op = "RNN",
       .direction = "bidirectional"},
  };
  for (const Layer& layer : cases) {
    SCOPED_TRACE(layer.label);
    const Operands v(layer);
    std::vector<std::string> outputs{"Y", "Yh"};
    if (std::string(layer.op) == "LSTM") outputs.push_back("Yc");
    expect_equations(layer, v, model_of(layer, v), outputs);
  }
}

// Each activation a gate may name, with parameters of its own where it
// takes them: alphas and betas go, in order, to the activations that have
// them, and one left without keeps its operator's default.
TEST(OnnxRecurrent, GateActivationsComputeTheirDefinitions) {
  const Layer cases[] = {
      {.label = "HardSigmoid 0.3 0.4 and Softsign",
       .op = "GRU",
       .states = true,
       .activation_names = {"HardSigmoid", "Softsign"},
       .activations = {[](double u) { return std::clamp(0.3 * u + 0.4, 0.0, 1.0); },
                       [](double u) { return u / (1 + std::abs(u)); }},
       .alphas = {0.3f},
       .betas = {0.4f}},
      {.label = "Affine 0.5 0.2 and Softplus",
       .op = "GRU",
       .states = true,
       .activation_names = {"Affine", "Softplus"},
       .activations = {[](double u) { return 0.5 * u + 0.2; },
                       [](double u) { return std::log1p(std::exp(u)); }},
       .alphas = {0.5f},
       .betas = {0.2f}},
      {.label = "LeakyRelu of the default alpha", .op = "RNN", .states = true,
       .activation_names = {"LeakyRelu"},
       .activations = {[](double u) { return u > 0 ? u : 0.01 * u; }}},
      {.label = "LeakyRelu 0.2", .op = "RNN", .states = true,
       .activation_names = {"LeakyRelu"},
       .activations = {[](double u) { return u > 0 ? u : 0.2 * u; }},
       .alphas = {0.2f}},
      {.label = "ScaledTanh 1.5 0.7", .op = "RNN", .states = true,
       .activation_names = {"ScaledTanh"},
       .activations = {[](double u) { return 1.5 * std::tanh(0.7 * u); }},
       .alphas = {1.5f},
       .betas = {0.7f}},
      {.label = "Elu 0.6 after Sigmoid and Tanh", .op = "LSTM", .states = true,
       .activation_names = {"Sigmoid", "Elu", "Tanh"},
       .activations = {sigmoid, [](double u) { return u > 0 ? u : 0.6 * (std::exp(u) - 1); },
                       tanh_of},
       .alphas = {0.6f}},
      {.label = "ThresholdedRelu 1", .op = "RNN", .states = true,
       .activation_names = {"ThresholdedRelu"},
       .activations = {[](double u) { return u > 1.0 ? u : 0.0; }},
       .alphas = {1.0f}},
      {.label = "ThresholdedRelu -0.2 and 0", .op = "GRU", .states = true,
       .activation_names = {"ThresholdedRelu", "ThresholdedRelu"},
       .activations = {[](double u) { return u > -0.2 ? u : 0.0; },
                       [](double u) { return u > 0 ? u : 0.0; }},
       .alphas = {-0.2f, 0.0f}},
      {.label = "Elu of the default alpha", .op = "RNN", .states = true,
       .activation_names = {"Elu"},
       .activations = {[](double u) { return u > 0 ? u : std::exp(u) - 1; }}},
  };
  for (const Layer& layer : cases) {
    SCOPED_TRACE(layer.label);
    const Operands v(layer);
    expect_equations(layer, v, model_of(layer, v), {"Y"});
  }
}

// A layer of float64 values: every step, those of the lowered activations
// included, holds the element type of its input.
TEST(OnnxRecurrent, Float64LayersKeepTheirElementTypeThroughLoweredActivations) {
  const Layer cases[] = {
      // The state is the activation itself, which Y copies.
      {.label = "RNN of Softsign",
       .op = "RNN",
       .activation_names = {"Softsign"},
       .activations = {[](double u) { return u / (1 + std::abs(u)); }}},
      {.label = "GRU of HardSigmoid and Softsign",
       .op = "GRU",
       .states = true,
       .activation_names = {"HardSigmoid", "Softsign"},
       .activations = {[](double u) { return std::clamp(0.2 * u + 0.5, 0.0, 1.0); },
                       [](double u) { return u / (1 + std::abs(u)); }}},
      {.label = "bidirectional LSTM of Softplus, clipped",
       .op = "LSTM",
       .direction = "bidirectional",
       .clip = 0.9f,
       .activation_names = {"Sigmoid", "Softplus", "Tanh"},
       .activations = {sigmoid, [](double u) { return std::log1p(std::exp(u)); }, tanh_of}},
  };
  for (const Layer& layer : cases) {
    SCOPED_TRACE(layer.label);
    const Operands v(layer);
    OnnxBuilder b = model_of(layer, v);
    onnx::GraphProto& graph = *b.model().mutable_graph();
    for (onnx::TensorProto& t : *graph.mutable_initializer()) {
      const std::vector<float> values(t.float_data().begin(), t.float_data().end());
      t = double_tensor(t.name(), {t.dims().begin(), t.dims().end()},
                        std::vector<double>(values.begin(), values.end()));
    }
    graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(P::DOUBLE);
    expect_equations(layer, v, b, {"Y", "Yh"});
  }
}

// What the unrolled steps cannot compute is refused in one line naming the
// node.
// An X whose sequence length is open, as a dynamic sequence axis is
// exported: --default-shape fills its open extents from their own
// positions, as it fills an image's, and one line says so, naming the axis
// of the steps; the file computes the equations over the steps given. The
// node may read X itself or an element-wise result of it of X's shape (a
// Relu, a product with constants along the last axis).
// Without the option the LSTM is refused naming the option, and no line
// before takes the open axis for the batch.
TEST(OnnxRecurrent, WhatTheStepsCannotComputeIsRefused) {
  const auto with = [](const char* op, std::function<void(OnnxBuilder&, onnx::NodeProto&)> change) {
    const Layer layer{.label = "", .op = op, .states = true};
    const Operands v(layer);
    OnnxBuilder b = model_of(layer, v);
    change(b, *b.model().mutable_graph()->mutable_node(0));
    return b;
  };
  const struct {
    const char* label;
    OnnxBuilder model;
    const char* message;
  } cases[] = {
      {"sequences shorter than X",
       with("LSTM",
            [](OnnxBuilder& b, onnx::NodeProto& n) {
              b.initializer(int64_tensor("lengths", {kBatch}, {kSteps, kSteps - 1}));
              n.set_input(4, "lengths");
            }),
       "LSTM node 'Y': sequence_lens [3, 2] differ from the sequence length 3"},
      {"sequences computed at run time, Y left out",
       with("LSTM",
            [](OnnxBuilder& b, onnx::NodeProto& n) {
              b.input("lengths", dims_of({kBatch}));
              n.set_input(4, "lengths");
              n.set_output(0, "");
              b.model().mutable_graph()->mutable_output()->DeleteSubrange(0, 1);
            }),
       "LSTM node 'Yh': input 4 'lengths' (sequence_lens) is computed at run time"},
      {"Affine without its beta",
       with("RNN",
            [](OnnxBuilder&, onnx::NodeProto& n) { set_activations(n, {"Affine"}, {0.5f}); }),
       "RNN node 'Y': the RNN activation 'Affine' needs its activation_beta given"},
      {"ThresholdedRelu of an alpha next to 0",
       with("RNN",
            [](OnnxBuilder&, onnx::NodeProto& n) {
              set_activations(n, {"ThresholdedRelu"}, {1e-35f});
            }),
       "RNN node 'Y': a ThresholdedRelu of alpha"},
      {"peepholes of another size",
       with("LSTM",
            [](OnnxBuilder& b, onnx::NodeProto& n) {
              b.initializer(float_tensor("P", {1, 2 * kHidden}, ramp(2 * kHidden, 0.1f, 0.0f)));
              n.add_input("P");
            }),
       "LSTM node 'Y': P has shape [1, 4], not [1, 6]"},
      {"weights computed at run time",
       with("RNN",
            [](OnnxBuilder& b, onnx::NodeProto& n) {
              b.input("W_given", dims_of({1, kHidden, kInput}));
              n.set_input(1, "W_given");
            }),
       "the input weights are computed at run time; they must be constants"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message = refusal_of(c.model);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

}  // namespace recurrent_test
}  // namespace bryndal::onnx_test
