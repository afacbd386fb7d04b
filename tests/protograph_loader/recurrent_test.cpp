// LSTM, GRU and RNN in every direction and layout: each is converted from a
// model of one node and the written file computed against the operator's
// equations, run here step by step in double precision.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "onnx_conversion_checks.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace recurrent_test {

using testkit::Array;
using testkit::Values;

constexpr std::int64_t kSteps = 3;
constexpr std::int64_t kBatch = 2;
constexpr std::int64_t kInput = 3;
constexpr std::int64_t kHidden = 2;

std::vector<float> ramp(std::int64_t count, float scale, float offset) {
  std::vector<float> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = scale * static_cast<float>((i * 7) % 11) + offset;
  return values;
}

using Function = std::function<double(double)>;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double tanh_of(double v) { return std::tanh(v); }
double relu(double v) { return std::max(v, 0.0); }

struct Layer {
  const char* label;
  const char* op;
  const char* direction = "forward";
  bool batch_first = false;
  bool states = false;  // initial_h (and initial_c) given
  bool peepholes = false;
  bool linear_before_reset = false;
  bool input_forget = false;
  float clip = 0.0f;  // none when 0
  // Of one direction, by name and as the reference computes them; empty
  // for the operator's defaults.
  std::vector<const char*> activation_names = {};
  std::vector<Function> activations = {};
  std::vector<float> alphas = {};
  std::vector<float> betas = {};
};

std::int64_t gates_of(const Layer& layer) {
  const std::string op = layer.op;
  return op == "LSTM" ? 4 : op == "GRU" ? 3 : 1;
}
std::int64_t directions_of(const Layer& layer) {
  return std::string(layer.direction) == "bidirectional" ? 2 : 1;
}

// The operands, with values that reach every gate's bend.
struct Operands {
  explicit Operands(const Layer& layer)
      : d(directions_of(layer)),
        g(gates_of(layer)),
        w(ramp(d * g * kHidden * kInput, 0.11f, -0.5f)),
        r(ramp(d * g * kHidden * kHidden, 0.13f, -0.6f)),
        b(ramp(d * 2 * g * kHidden, 0.07f, -0.3f)),
        p(ramp(d * 3 * kHidden, 0.09f, -0.4f)),
        h0(ramp(d * kBatch * kHidden, 0.2f, -0.9f)),
        c0(ramp(d * kBatch * kHidden, -0.15f, 0.7f)),
        x(ramp(kSteps * kBatch * kInput, 0.3f, -1.4f)) {}
  std::int64_t d, g;
  std::vector<float> w, r, b, p, h0, c0, x;
};

// The node's activations and their alphas and betas, as listed.
void set_activations(onnx::NodeProto& node, const std::vector<const char*>& names,
                     const std::vector<float>& alphas, const std::vector<float>& betas = {}) {
  if (!names.empty()) {
    auto* a = node.add_attribute();
    a->set_name("activations");
    a->set_type(onnx::AttributeProto::STRINGS);
    for (const char* name : names) a->add_strings(name);
  }
  const auto floats = [&](const char* name, const std::vector<float>& values) {
    if (values.empty()) return;
    auto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOATS);
    for (const float value : values) a->add_floats(value);
  };
  floats("activation_alpha", alphas);
  floats("activation_beta", betas);
}

OnnxBuilder model_of(const Layer& layer, const Operands& v) {
  const std::int64_t d = v.d, g = v.g;
  OnnxBuilder b;
  b.input("X", dims_of(layer.batch_first ? Ints{kBatch, kSteps, kInput}
                                         : Ints{kSteps, kBatch, kInput}));
  b.initializer(float_tensor("W", {d, g * kHidden, kInput}, v.w));
  b.initializer(float_tensor("R", {d, g * kHidden, kHidden}, v.r));
  b.initializer(float_tensor("B", {d, 2 * g * kHidden}, v.b));
  const Ints state = layer.batch_first ? Ints{kBatch, d, kHidden} : Ints{d, kBatch, kHidden};
  Names inputs{"X", "W", "R", "B", "", layer.states ? "h0" : ""};
  if (layer.states) b.initializer(float_tensor("h0", state, v.h0));
  Names outputs{"Y", "Yh"};
  const bool lstm = std::string(layer.op) == "LSTM";
  if (lstm) {
    inputs.push_back(layer.states ? "c0" : "");
    if (layer.states) b.initializer(float_tensor("c0", state, v.c0));
    if (layer.peepholes) {
      inputs.push_back("P");
      b.initializer(float_tensor("P", {d, 3 * kHidden}, v.p));
    }
    outputs.push_back("Yc");
  }
  onnx::NodeProto& node = b.node(layer.op, inputs, outputs);
  set_attribute(node, "hidden_size", kHidden);
  set_attribute(node, "direction", layer.direction);
  if (layer.batch_first) set_attribute(node, "layout", std::int64_t{1});
  if (layer.linear_before_reset) set_attribute(node, "linear_before_reset", std::int64_t{1});
  if (layer.input_forget) set_attribute(node, "input_forget", std::int64_t{1});
  if (layer.clip > 0) set_attribute(node, "clip", layer.clip);
  std::vector<const char*> names;
  for (std::int64_t k = 0; k < d; ++k)
    names.insert(names.end(), layer.activation_names.begin(), layer.activation_names.end());
  set_activations(node, names, layer.alphas, layer.betas);
  for (const auto& name : outputs) b.output(name);
  return b;
}

// The expected outputs by name, each in its layout's order.
std::map<std::string, Values> reference(const Layer& layer, const Operands& v) {
  const std::string op = layer.op;
  const std::size_t D = static_cast<std::size_t>(v.d), G = static_cast<std::size_t>(v.g);
  const std::size_t T = kSteps, N = kBatch, I = kInput, H = kHidden;
  std::vector<Function> fs = layer.activations;
  if (fs.empty()) {
    fs = op == "LSTM" ? std::vector<Function>{sigmoid, tanh_of, tanh_of}
         : op == "GRU" ? std::vector<Function>{sigmoid, tanh_of}
                       : std::vector<Function>{tanh_of};
  }
  const auto clipped = [&](double u) {
    return layer.clip > 0 ? std::clamp(u, -double(layer.clip), double(layer.clip)) : u;
  };
  const auto x_at = [&](std::size_t t, std::size_t n, std::size_t i) {
    return v.x[layer.batch_first ? (n * T + t) * I + i : (t * N + n) * I + i];
  };
  const auto state_at = [&](const std::vector<float>& s, std::size_t dir, std::size_t n,
                            std::size_t j) {
    if (!layer.states) return 0.0;
    return double(s[layer.batch_first ? (n * D + dir) * H + j : (dir * N + n) * H + j]);
  };
  std::map<std::string, Values> out{{"Y", Values(T * D * N * H)},
                                    {"Yh", Values(D * N * H)},
                                    {"Yc", Values(D * N * H)}};
  const auto y_index = [&](std::size_t t, std::size_t dir, std::size_t n, std::size_t j) {
    return layer.batch_first ? ((n * T + t) * D + dir) * H + j : ((t * D + dir) * N + n) * H + j;
  };
  const auto last_index = [&](std::size_t dir, std::size_t n, std::size_t j) {
    return layer.batch_first ? (n * D + dir) * H + j : (dir * N + n) * H + j;
  };
  for (std::size_t dir = 0; dir < D; ++dir) {
    const bool reverse = std::string(layer.direction) == "reverse" || dir == 1;
    const float* w = &v.w[dir * G * H * I];
    const float* r = &v.r[dir * G * H * H];
    const float* bias = &v.b[dir * 2 * G * H];
    const float* p = &v.p[dir * 3 * H];
    for (std::size_t n = 0; n < N; ++n) {
      std::vector<double> h(H), c(H);
      for (std::size_t j = 0; j < H; ++j) {
        h[j] = state_at(v.h0, dir, n, j);
        c[j] = state_at(v.c0, dir, n, j);
      }
      for (std::size_t s = 0; s < T; ++s) {
        const std::size_t t = reverse ? T - 1 - s : s;
        const auto xw = [&](std::size_t gate, std::size_t j) {
          double sum = bias[gate * H + j];
          for (std::size_t i = 0; i < I; ++i) sum += x_at(t, n, i) * w[(gate * H + j) * I + i];
          return sum;
        };
        const auto hr = [&](std::size_t gate, std::size_t j, const std::vector<double>& state) {
          double sum = 0;
          for (std::size_t i = 0; i < H; ++i) sum += state[i] * r[(gate * H + j) * H + i];
          return sum;
        };
        const auto rb = [&](std::size_t gate, std::size_t j) { return bias[(G + gate) * H + j]; };
        std::vector<double> next(H), next_c(H);
        if (op == "RNN") {
          for (std::size_t j = 0; j < H; ++j)
            next[j] = fs[0](clipped(xw(0, j) + hr(0, j, h) + rb(0, j)));
        } else if (op == "GRU") {
          std::vector<double> z(H), rr(H), gated(H);
          for (std::size_t j = 0; j < H; ++j) {
            z[j] = fs[0](clipped(xw(0, j) + hr(0, j, h) + rb(0, j)));
            rr[j] = fs[0](clipped(xw(1, j) + hr(1, j, h) + rb(1, j)));
            gated[j] = rr[j] * h[j];
          }
          for (std::size_t j = 0; j < H; ++j) {
            const double recurrent = layer.linear_before_reset ? rr[j] * (hr(2, j, h) + rb(2, j))
                                                               : hr(2, j, gated) + rb(2, j);
            const double candidate = fs[1](clipped(xw(2, j) + recurrent));
            next[j] = (1 - z[j]) * candidate + z[j] * h[j];
          }
        } else {
          // Gates i, o, f, c; peepholes i, o, f.
          const auto peep = [&](std::size_t k, std::size_t j, double cell) {
            return layer.peepholes ? p[k * H + j] * cell : 0.0;
          };
          for (std::size_t j = 0; j < H; ++j) {
            const auto sum = [&](std::size_t gate, double peeped) {
              return clipped(xw(gate, j) + hr(gate, j, h) + rb(gate, j) + peeped);
            };
            const double i_gate = fs[0](sum(0, peep(0, j, c[j])));
            const double f_gate = layer.input_forget ? 1 - i_gate : fs[0](sum(2, peep(2, j, c[j])));
            const double candidate = fs[1](sum(3, 0.0));
            next_c[j] = f_gate * c[j] + i_gate * candidate;
            const double o_gate = fs[0](sum(1, peep(1, j, next_c[j])));
            next[j] = o_gate * fs[2](next_c[j]);
          }
          c = next_c;
        }
        h = next;
        for (std::size_t j = 0; j < H; ++j) out["Y"][y_index(t, dir, n, j)] = h[j];
      }
      for (std::size_t j = 0; j < H; ++j) {
        out["Yh"][last_index(dir, n, j)] = h[j];
        out["Yc"][last_index(dir, n, j)] = c[j];
      }
    }
  }
  return out;
}

// The file's layers computed on X; the sigmoid and the element-wise layers
// every recurrent step writes included.
Values computed(const testkit::VynFile& file, const Values& x, const std::string& wanted) {
  const auto input_of = [&](const vynx::LayerT&) { return x; };
  const auto compute_layer = [](const vynx::LayerT& layer, const auto& in, Array& out) {
    const auto each = [&](const Function& f) {
      for (std::size_t k = 0; k < out.v.size(); ++k) out.v[k] = f(in(0).v.at(k));
      return true;
    };
    switch (layer.type) {
      case vynx::Op::sigmoid:
        return each(sigmoid);
      case vynx::Op::elu:
        return each([](double u) { return u > 0 ? u : std::exp(u) - 1; });
      case vynx::Op::leaky_relu: {
        const double alpha = testkit::first_number(*testkit::VynFile::param(layer, "alpha"));
        return each([alpha](double u) { return u > 0 ? u : alpha * u; });
      }
      default:
        return testkit::compute_float_layer(layer, in, out);
    }
  };
  return testkit::compute_layers(file, wanted, input_of, compute_layer).v;
}

// Converts `model` (of `layer` on `v`) and computes each of `outputs` of
// the written file against the equations.
void expect_equations(const Layer& layer, const Operands& v, const OnnxBuilder& model,
                      const std::vector<std::string>& outputs) {
  const testkit::Converted converted = testkit::convert(model.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const std::map<std::string, Values> expected = reference(layer, v);
  for (const std::string& name : outputs) {
    SCOPED_TRACE(name);
    const Values got = computed(file, Values(v.x.begin(), v.x.end()), name);
    const Values& want = expected.at(name);
    ASSERT_EQ(got.size(), want.size());
    // The file computes in float32: 1e-5 of the value's size.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::abs(want[i]))) << i;
  }
}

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
TEST(OnnxRecurrent, AnOpenSequenceLengthIsFilledFromTheDefaultShape) {
  for (const bool batch_first : {false, true})
    for (const char* op : {"LSTM", "GRU", "RNN"})
      for (const std::string through : {"", "Relu", "Mul"}) {
        const Layer layer{.label = "", .op = op, .batch_first = batch_first, .states = true};
        SCOPED_TRACE(std::string(op) + (batch_first ? " batch first" : "") +
                     (through.empty() ? "" : " through " + through));
        Operands v(layer);
        OnnxBuilder b = model_of(layer, v);
        const Values fed(v.x.begin(), v.x.end());
        if (!through.empty()) {
          // X -> through -> the node, which stays the last node.
          onnx::GraphProto& graph = *b.model().mutable_graph();
          graph.mutable_node(0)->set_input(0, "E");
          if (through == "Relu") {
            b.node("Relu", {"X"}, {"E"});
          } else {
            b.initializer(float_tensor("k", {kInput}, {0.5f, -2.0f, 1.5f}));
            b.node("Mul", {"X", "k"}, {"E"});
          }
          graph.mutable_node()->SwapElements(0, graph.node_size() - 1);
          // The equations then read the element-wise result.
          for (std::size_t i = 0; i < v.x.size(); ++i)
            v.x[i] = through == "Relu" ? std::max(v.x[i], 0.0f)
                                       : v.x[i] * std::array{0.5f, -2.0f, 1.5f}[i % kInput];
        }
        onnx::ValueInfoProto& x = *b.model().mutable_graph()->mutable_input(0);
        ASSERT_EQ(x.name(), "X");
        const int axis = batch_first ? 1 : 0;
        x.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(axis)->set_dim_param(
            "T");
        const std::vector<std::int64_t> filled =
            batch_first ? std::vector<std::int64_t>{kBatch, kSteps, kInput}
                        : std::vector<std::int64_t>{kSteps, kBatch, kInput};
        OptimizerOptions options;
        options.default_shape = filled;
        const testkit::Converted converted = testkit::convert(b.bytes(), options);
        const std::string line = std::string("input 'X': its open extents are filled from ") +
                                 "--default-shape " + (batch_first ? "2,3,3" : "3,2,3") +
                                 ": [" + (batch_first ? "2, 3, 3" : "3, 2, 3") + "], axis " +
                                 std::to_string(axis) + " the sequence length of the " + op +
                                 " node 'Y'";
        EXPECT_NE(std::find(converted.lines.begin(), converted.lines.end(), line),
                  converted.lines.end())
            << converted.printed;
        ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
        const std::map<std::string, Values> expected = reference(layer, v);
        for (const std::string name : {"Y", "Yh"}) {
          SCOPED_TRACE(name);
          const Values got = computed(converted.file, fed, name);
          const Values& want = expected.at(name);
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
        }

        const std::string message = refusal_of(b);
        EXPECT_NE(message.find(std::string(op) + " node 'Y': the sequence length of X " +
                               (batch_first ? "[2, -1, 3]" : "[-1, 2, 3]") +
                               " must be known at import to unroll the " + op +
                               "; --default-shape fills the open extents of a graph input "
                               "(--default-shape " + (batch_first ? "2,T,3" : "T,2,3") +
                               " for T steps)"),
                  std::string::npos)
            << message;
        auto loader = loader_for(b);
        const Lines lines = loader_test::printed_by([&] {
          loader->generate_import_graph();
          loader->import_inputs();
        });
        for (const std::string& printed : lines)
          EXPECT_EQ(printed.find("open batch"), std::string::npos) << printed;
      }
}

// The initial states leave the initialisers, to become graph inputs.
void drop_initial_states(onnx::GraphProto& graph) {
  auto& initialisers = *graph.mutable_initializer();
  for (int k = initialisers.size() - 1; k >= 0; --k)
    if (initialisers[k].name() == "h0" || initialisers[k].name() == "c0")
      initialisers.DeleteSubrange(k, 1);
}

// Y and Yh of the file computed on `inputs`, against the equations.
void expect_equations(const testkit::VynFile& file, const std::map<std::string, Values>& inputs,
                      const Layer& layer, const Operands& v) {
  const std::map<std::string, Values> expected = reference(layer, v);
  for (const std::string name : {"Y", "Yh"}) {
    SCOPED_TRACE(name);
    const std::optional<Array> got = testkit::computed_layer(file, inputs, name);
    ASSERT_TRUE(got);
    const Values& want = expected.at(name);
    ASSERT_EQ(got->v.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got->v[i], want[i], 1e-5) << i;
  }
}

// Initial states that are graph inputs of an open batch, with X's batch
// open too, as a dynamic-batch export gives them: --default-shape fills X,
// and each state takes its extents from the node, its batch X's, whatever
// the option's entries at the state's positions (its known number of
// directions stays). The file computes the equations on the states given.
TEST(OnnxRecurrent, InitialStatesOfAnOpenBatchTakeTheBatchOfX) {
  const Layer cases[] = {
      {.label = "LSTM", .op = "LSTM", .states = true},
      {.label = "bidirectional LSTM, batch first",
       .op = "LSTM",
       .direction = "bidirectional",
       .batch_first = true,
       .states = true},
      {.label = "GRU", .op = "GRU", .states = true},
      {.label = "RNN, batch first", .op = "RNN", .batch_first = true, .states = true},
  };
  for (const Layer& layer : cases) {
    SCOPED_TRACE(layer.label);
    const Operands v(layer);
    OnnxBuilder b = model_of(layer, v);
    onnx::GraphProto& graph = *b.model().mutable_graph();
    const bool lstm = std::string(layer.op) == "LSTM";
    // The states become graph inputs [directions, N, hidden] (batch first
    // [N, directions, hidden]); X [steps, N, input] ([N, steps, input]).
    drop_initial_states(graph);
    // Batch first, the steps are open too: an X open only in its first
    // extent keeps batch 1, whatever the option.
    auto& x_dims = *graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
    x_dims.mutable_dim(layer.batch_first ? 0 : 1)->set_dim_param("N");
    if (layer.batch_first) x_dims.mutable_dim(1)->set_dim_param("T");
    std::vector<Dim> state{Dim{v.d}, Dim{"N"}, Dim{kHidden}};
    if (layer.batch_first) std::swap(state[0], state[1]);
    b.input("h0", state);
    if (lstm) b.input("c0", state);
    OptimizerOptions options;
    options.default_shape = layer.batch_first ? std::vector<std::int64_t>{kBatch, kSteps, kInput}
                                              : std::vector<std::int64_t>{kSteps, kBatch, kInput};
    const testkit::Converted converted = testkit::convert(b.bytes(), options);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const testkit::I32s state_shape =
        layer.batch_first ? testkit::I32s{kBatch, static_cast<std::int32_t>(v.d), kHidden}
                          : testkit::I32s{static_cast<std::int32_t>(v.d), kBatch, kHidden};
    EXPECT_EQ(converted.file.layer("h0").shape, state_shape);
    const std::map<std::string, Values> inputs{
        {"X", Values(v.x.begin(), v.x.end())},
        {"h0", Values(v.h0.begin(), v.h0.end())},
        {"c0", Values(v.c0.begin(), v.c0.end())}};
    expect_equations(converted.file, inputs, layer, v);
  }
}

// An initial state read through a layer that keeps its shape (a Neg of a
// graph input of an open batch) takes the state's extents from the node,
// as one read directly does; --default-shape, which is X's, is never laid
// over it.
TEST(OnnxRecurrent, AStateReadThroughAnActivationTakesTheStatesExtents) {
  for (const char* op : {"RNN", "LSTM"}) {
    SCOPED_TRACE(op);
    const Layer layer{.label = "", .op = op, .states = true};
    const Operands v(layer);
    OnnxBuilder b = model_of(layer, v);
    onnx::GraphProto& graph = *b.model().mutable_graph();
    drop_initial_states(graph);
    auto& x_dims = *graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
    x_dims.mutable_dim(1)->set_dim_param("N");
    const std::vector<Dim> state{Dim{v.d}, Dim{"N"}, Dim{kHidden}};
    b.input("h0_given", state);
    b.node("Neg", {"h0_given"}, {"h0"});
    const bool lstm = std::string(op) == "LSTM";
    if (lstm) b.input("c0", state);
    // The recurrent node last, after the Neg it reads.
    graph.mutable_node()->SwapElements(0, graph.node_size() - 1);
    OptimizerOptions options;
    options.default_shape = std::vector<std::int64_t>{kSteps, kBatch, kInput};
    const testkit::Converted converted = testkit::convert(b.bytes(), options);
    ASSERT_TRUE(converted.file.ok()) << converted.printed;
    EXPECT_EQ(converted.file.layer("h0_given").shape,
              (testkit::I32s{static_cast<std::int32_t>(v.d), kBatch, kHidden}));
    // The Neg gives back the state the reference starts from.
    Values given;
    for (const float h : v.h0) given.push_back(-h);
    const std::map<std::string, Values> inputs{{"X", Values(v.x.begin(), v.x.end())},
                                               {"h0_given", given},
                                               {"c0", Values(v.c0.begin(), v.c0.end())}};
    expect_equations(converted.file, inputs, layer, v);
  }
}

// A batch-first export of a node in the sequence-first layout: X [N, T,
// input] is transposed to the node's [T, N, input], the batch and the steps
// open, and the initial state a graph input of an open batch, read as it
// stands or transposed from [N, 1, hidden]. --default-shape fills X in its
// own order, and the state takes X's batch from the node through the
// transposes. The file computes the equations on the values given; without
// the option, the refusal gives it in the graph input's order.
TEST(OnnxRecurrent, ABatchFirstInputTransposedToTheNodeGivesItsStatesTheBatch) {
  for (const char* op : {"LSTM", "GRU", "RNN"})
    for (const bool state_transposed : {false, true}) {
      SCOPED_TRACE(std::string(op) + (state_transposed ? ", state transposed" : ""));
      const Layer layer{.label = "", .op = op, .states = true};
      const Operands v(layer);
      OnnxBuilder b = model_of(layer, v);
      onnx::GraphProto& graph = *b.model().mutable_graph();
      drop_initial_states(graph);
      graph.mutable_input()->DeleteSubrange(0, 1);
      b.input("Xb", {Dim{"N"}, Dim{"T"}, Dim{kInput}});
      set_attribute(b.node("Transpose", {"Xb"}, {"X"}), "perm", Ints{1, 0, 2});
      const bool lstm = std::string(op) == "LSTM";
      for (const char* state : {"h0", "c0"}) {
        if (!lstm && std::string(state) == "c0") continue;
        if (!state_transposed) {
          b.input(state, {Dim{std::int64_t{1}}, Dim{"N"}, Dim{kHidden}});
          continue;
        }
        const std::string given = std::string(state) + "b";
        b.input(given, {Dim{"N"}, Dim{std::int64_t{1}}, Dim{kHidden}});
        set_attribute(b.node("Transpose", {given}, {state}), "perm", Ints{1, 0, 2});
      }
      // The recurrent node last, after the transposes it reads.
      graph.mutable_node()->SwapElements(0, graph.node_size() - 1);
      // Without the option the line gives it in the graph input's order.
      const std::string message = refusal_of(b);
      EXPECT_NE(message.find("(--default-shape 1,T,3 for T steps)"), std::string::npos) << message;
      OptimizerOptions options;
      options.default_shape = std::vector<std::int64_t>{kBatch, kSteps, kInput};
      const testkit::Converted converted = testkit::convert(b.bytes(), options);
      ASSERT_TRUE(converted.file.ok()) << converted.printed;
      // [T, N, k] values handed in [N, T, k] order.
      const auto batch_first = [](const std::vector<float>& values, std::int64_t steps,
                                  std::int64_t width) {
        Values out;
        for (std::int64_t n = 0; n < kBatch; ++n)
          for (std::int64_t t = 0; t < steps; ++t)
            for (std::int64_t k = 0; k < width; ++k)
              out.push_back(values[static_cast<std::size_t>((t * kBatch + n) * width + k)]);
        return out;
      };
      const std::string suffix = state_transposed ? "b" : "";
      std::map<std::string, Values> inputs{{"Xb", batch_first(v.x, kSteps, kInput)},
                                           {"h0" + suffix, batch_first(v.h0, 1, kHidden)},
                                           {"c0" + suffix, batch_first(v.c0, 1, kHidden)}};
      expect_equations(converted.file, inputs, layer, v);
    }
}

// X computed from the graph input by a Sub of a constant that a Cast makes,
// and the initial state a graph input of an open batch: the state takes
// X's batch, whether the input's extents are traced through the Sub (a
// constant along the last axis, with --default-shape filling the input) or
// only known once X is (a constant that broadcasts the input's batch of 1
// to X's). The file computes the equations on X = x - c.
TEST(OnnxRecurrent, AStateOfAnOpenBatchTakesTheBatchOfXMadeByASubOfACastConstant) {
  const struct {
    const char* label;
    std::vector<Dim> x;          // the graph input
    std::int64_t x_batch;        // its batch in the file
    std::vector<std::int64_t> c;  // the constant's extents
    std::optional<std::vector<std::int64_t>> default_shape;
    const char* line;  // one the conversion prints
  } cases[] = {
      {"along the last axis, the input open", {Dim{"T"}, Dim{"N"}, Dim{kInput}}, kBatch, {kInput},
       std::vector<std::int64_t>{kSteps, kBatch, kInput},
       "input 'h0': its open extents are those of the initial_h of the GRU node 'Y': [1, 2, 2]"},
      {"broadcasting the batch", {Dim{kSteps}, Dim{std::int64_t{1}}, Dim{kInput}}, 1,
       {1, kBatch, kInput}, std::vector<std::int64_t>{1, 3, 3},
       "input 'h0': its open batch is 2, that of X of the GRU node 'Y': [1, 2, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Layer layer{.label = "", .op = "GRU", .states = true};
    Operands v(layer);
    OnnxBuilder b = model_of(layer, v);
    onnx::GraphProto& graph = *b.model().mutable_graph();
    drop_initial_states(graph);
    graph.mutable_input()->DeleteSubrange(0, 1);
    b.input("x", c.x);
    b.input("h0", {Dim{std::int64_t{1}}, Dim{"N"}, Dim{kHidden}});
    std::int64_t count = 1;
    for (const std::int64_t extent : c.c) count *= extent;
    std::vector<std::int64_t> constant(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < constant.size(); ++k)
      constant[k] = static_cast<std::int64_t>(k % 5) - 2;
    b.initializer(int64_tensor("c", c.c, constant));
    cast(b, "c", "cf", P::FLOAT);
    b.node("Sub", {"x", "cf"}, {"X"});
    // The recurrent node last, after the nodes that make X, in their order.
    for (int k = 0; k + 1 < graph.node_size(); ++k) graph.mutable_node()->SwapElements(k, k + 1);
    // x holds X's values where its batch is X's; a batch of 1 is X's first.
    Values fed;
    for (std::int64_t t = 0; t < kSteps; ++t)
      for (std::int64_t n = 0; n < c.x_batch; ++n)
        for (std::int64_t i = 0; i < kInput; ++i)
          fed.push_back(v.x[static_cast<std::size_t>((t * kBatch + n) * kInput + i)]);
    for (std::int64_t t = 0; t < kSteps; ++t)
      for (std::int64_t n = 0; n < kBatch; ++n)
        for (std::int64_t i = 0; i < kInput; ++i) {
          const std::int64_t from = c.x_batch == 1 ? 0 : n;
          const std::int64_t at = c.c.size() == 1 ? i : n * kInput + i;
          v.x[static_cast<std::size_t>((t * kBatch + n) * kInput + i)] =
              static_cast<float>(fed[static_cast<std::size_t>((t * c.x_batch + from) * kInput + i)] -
                                 static_cast<double>(constant[static_cast<std::size_t>(at)]));
        }
    OptimizerOptions options;
    options.default_shape = c.default_shape;
    const testkit::Converted converted = testkit::convert(b.bytes(), options);
    ASSERT_TRUE(converted.file.ok()) << converted.printed;
    EXPECT_NE(std::find(converted.lines.begin(), converted.lines.end(), c.line),
              converted.lines.end())
        << converted.printed;
    EXPECT_EQ(converted.file.layer("h0").shape, (testkit::I32s{1, kBatch, kHidden}));
    expect_equations(converted.file, {{"x", fed}, {"h0", Values(v.h0.begin(), v.h0.end())}},
                     layer, v);
  }
}

// X open in its batch and the initial states graph inputs of a declared
// batch: X takes the states' batch, in either layout, whatever
// --default-shape gives at its position (the runtime runs the node with
// one batch); X's declared extents stay, its sequence length too. The file
// computes the equations on the states given.
TEST(OnnxRecurrent, AnOpenBatchOfXIsTheBatchItsStatesDeclare) {
  for (const char* op : {"RNN", "LSTM"})
    for (const bool batch_first : {false, true})
      for (const bool with_option : {false, true}) {
        SCOPED_TRACE(std::string(op) + (batch_first ? ", batch first" : "") +
                     (with_option ? ", --default-shape 3,4,3" : ""));
        const Layer layer{.label = "", .op = op, .batch_first = batch_first, .states = true};
        const Operands v(layer);
        OnnxBuilder b = model_of(layer, v);
        onnx::GraphProto& graph = *b.model().mutable_graph();
        drop_initial_states(graph);
        graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(
            batch_first ? 0 : 1)->set_dim_param("N");
        const std::vector<Dim> state =
            batch_first ? std::vector<Dim>{Dim{kBatch}, Dim{std::int64_t{1}}, Dim{kHidden}}
                        : std::vector<Dim>{Dim{std::int64_t{1}}, Dim{kBatch}, Dim{kHidden}};
        b.input("h0", state);
        if (std::string(op) == "LSTM") b.input("c0", state);
        OptimizerOptions options;
        if (with_option) options.default_shape = std::vector<std::int64_t>{3, 4, kInput};
        const testkit::Converted converted = testkit::convert(b.bytes(), options);
        ASSERT_TRUE(converted.file.ok()) << converted.printed;
        const std::string filled = batch_first ? "[2, 3, 3]" : "[3, 2, 3]";
        const std::string line = "input 'X': its open batch is 2, that of the initial state of the " +
                                 std::string(op) + " node 'Y': " + filled;
        EXPECT_NE(std::find(converted.lines.begin(), converted.lines.end(), line),
                  converted.lines.end())
            << converted.printed;
        const testkit::I32s x_shape =
            batch_first ? testkit::I32s{kBatch, kSteps, kInput} : testkit::I32s{kSteps, kBatch, kInput};
        EXPECT_EQ(converted.file.layer("X").shape, x_shape);
        const std::map<std::string, Values> inputs{{"X", Values(v.x.begin(), v.x.end())},
                                                   {"h0", Values(v.h0.begin(), v.h0.end())},
                                                   {"c0", Values(v.c0.begin(), v.c0.end())}};
        expect_equations(converted.file, inputs, layer, v);
      }
}

// Where X and its state disagree on a batch the import cannot reconcile,
// one line says which: X open in its batch beside a state whose batch is
// known only once it is computed (a Reshape of a graph input), which
// --default-shape can fill; a state read open by a layer before the node,
// beside an X whose batch is known.
TEST(OnnxRecurrent, ABatchThatXAndItsStateCannotShareIsRefused) {
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&, onnx::GraphProto&)> build;  // makes X and h0
    const char* line;
  } cases[] = {
      {"X open, the state a Reshape",
       [](OnnxBuilder& b, onnx::GraphProto& graph) {
         graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()
             ->mutable_dim(1)->set_dim_param("N");
         b.input("h_flat", dims_of({kBatch, kHidden}));
         b.initializer(int64_tensor("state_shape", {3}, {1, kBatch, kHidden}));
         b.node("Reshape", {"h_flat", "state_shape"}, {"h0"});
       },
       "RNN node 'Y': X [3, -1, 3] is open in its batch, which initial_h gives as 2; "
       "--default-shape fills the open extents of a graph input (--default-shape 3,2,3)"},
      {"the state read open by a Neg",
       [](OnnxBuilder& b, onnx::GraphProto& graph) {
         graph.mutable_input()->DeleteSubrange(0, 1);
         b.input("x", dims_of({kSteps, 1, kInput}));
         b.initializer(float_tensor("c", {1, kBatch, kInput}, ramp(kBatch * kInput, 0.1f, 0.0f)));
         b.node("Sub", {"x", "c"}, {"X"});
         b.input("h_given", {Dim{std::int64_t{1}}, Dim{"N"}, Dim{kHidden}});
         b.node("Neg", {"h_given"}, {"h0"});
       },
       "RNN node 'Y': initial_h 'h0' [1, -1, 2] is open in its batch, which must be X's 2, and "
       "layers before the RNN read it open; declare its batch in the model"},
  };
  const Layer layer{.label = "", .op = "RNN", .states = true};
  const Operands v(layer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b = model_of(layer, v);
    onnx::GraphProto& graph = *b.model().mutable_graph();
    drop_initial_states(graph);
    c.build(b, graph);
    // The recurrent node last, after the nodes that make its operands.
    for (int k = 0; k + 1 < graph.node_size(); ++k) graph.mutable_node()->SwapElements(k, k + 1);
    const std::string message = refusal_of(b);
    EXPECT_NE(message.find(c.line), std::string::npos) << message;
  }
}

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
