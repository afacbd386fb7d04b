/*
 * Compares a converted recurrent layer with its equations written out by hand. A Layer describes
 * one case and Operands fills arrays sized for it; model_of turns both into a one-node model,
 * while reference steps through the same arrays directly. expect_equations ties them together: it
 * converts the model, has computed run the written file on X, and compares each named output. The
 * two sides share only the Layer and the Operands, so both must see the same pair, and a flag has
 * to mean the same in model_of and in reference.
 */
#pragma once

// The recurrent layers of one node each, their operands and their equations run
// step by step in double precision, for the recurrent conversion tests.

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

// Steps and batch differ, so X's shape shows its layout: {3, 2, 3} by default, {2, 3, 3} with
// batch_first.
constexpr std::int64_t kSteps = 3;
constexpr std::int64_t kBatch = 2;
constexpr std::int64_t kInput = 3;
constexpr std::int64_t kHidden = 2;

// Repeatable values without a random source: the integer part takes each of 0 to 10 once in every
// 11 elements, so neighbours differ and a misplaced element tends to show.
inline std::vector<float> ramp(std::int64_t count, float scale, float offset) {
  std::vector<float> values(static_cast<std::size_t>(count));
  // The first integers are 0, 7, 3, 10, 6; with scale 0.2 and offset -0.9, h0 begins -0.9, 0.5,
  // -0.3, 1.1.
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = scale * static_cast<float>((i * 7) % 11) + offset;
  return values;
}

using Function = std::function<double(double)>;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double tanh_of(double v) { return std::tanh(v); }
double relu(double v) { return std::max(v, 0.0); }

// One test case. Peepholes and input_forget affect the reference only for LSTM, and
// linear_before_reset only for GRU.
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
  // Needs the order of activation_names and enough entries for the operator, three for LSTM, two
  // for GRU, one for RNN, because reference indexes it unchecked. Any alpha or beta must already
  // be bound into the function, as reference does not read the two lists below.
  std::vector<Function> activations = {};
  // Goes to the node as listed, whereas the names are repeated for each direction.
  std::vector<float> alphas = {};
  std::vector<float> betas = {};
};

inline std::int64_t gates_of(const Layer& layer) {
  const std::string op = layer.op;
  return op == "LSTM" ? 4 : op == "GRU" ? 3 : 1;
}
// A lone "reverse" counts as one direction; only "bidirectional" doubles the leading extent of the
// operands.
inline std::int64_t directions_of(const Layer& layer) {
  return std::string(layer.direction) == "bidirectional" ? 2 : 1;
}

// The operands, with values that reach every gate's bend.
struct Operands {
  // Every array is filled whatever the flags say; model_of and reference decide which are used. A
  // bidirectional LSTM gets 2 * 4 * 2 * 3 = 48 values in w.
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
  // Declared before the vectors because members are initialized in declaration order and the sizes
  // of w, r, b and p are computed from these.
  std::int64_t d, g;
  std::vector<float> w, r, b, p, h0, c0, x;
};

// The node's activations and their alphas and betas, as listed.
inline void set_activations(onnx::NodeProto& node, const std::vector<const char*>& names,
                            const std::vector<float>& alphas,
                            const std::vector<float>& betas = {}) {
  // An empty list leaves the attribute out altogether, so the operator's defaults apply.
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

// Everything but X is an initializer, so X is the one value supplied when the file is computed.
inline OnnxBuilder model_of(const Layer& layer, const Operands& v) {
  const std::int64_t d = v.d, g = v.g;
  OnnxBuilder b;
  b.input("X", dims_of(layer.batch_first ? Ints{kBatch, kSteps, kInput}
                                         : Ints{kSteps, kBatch, kInput}));
  b.initializer(float_tensor("W", {d, g * kHidden, kInput}, v.w));
  b.initializer(float_tensor("R", {d, g * kHidden, kHidden}, v.r));
  b.initializer(float_tensor("B", {d, 2 * g * kHidden}, v.b));
  const Ints state = layer.batch_first ? Ints{kBatch, d, kHidden} : Ints{d, kBatch, kHidden};
  // ONNX inputs are positional and an empty name marks an omitted one. The fifth, sequence_lens,
  // stays empty, so every sequence runs all kSteps.
  Names inputs{"X", "W", "R", "B", "", layer.states ? "h0" : ""};
  if (layer.states) b.initializer(float_tensor("h0", state, v.h0));
  Names outputs{"Y", "Yh"};
  const bool lstm = std::string(layer.op) == "LSTM";
  if (lstm) {
    // The initial cell's slot is filled even without states, since P must land in the eighth
    // position.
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
  // ONNX lists activations per direction, so a bidirectional LSTM with three names here writes
  // six.
  std::vector<const char*> names;
  for (std::int64_t k = 0; k < d; ++k)
    names.insert(names.end(), layer.activation_names.begin(), layer.activation_names.end());
  set_activations(node, names, layer.alphas, layer.betas);
  for (const auto& name : outputs) b.output(name);
  return b;
}

// The expected outputs by name, each in its layout's order.
inline std::map<std::string, Values> reference(const Layer& layer, const Operands& v) {
  const std::string op = layer.op;
  const std::size_t D = static_cast<std::size_t>(v.d), G = static_cast<std::size_t>(v.g);
  const std::size_t T = kSteps, N = kBatch, I = kInput, H = kHidden;
  std::vector<Function> fs = layer.activations;
  if (fs.empty()) {
    fs = op == "LSTM" ? std::vector<Function>{sigmoid, tanh_of, tanh_of}
         : op == "GRU" ? std::vector<Function>{sigmoid, tanh_of}
                       : std::vector<Function>{tanh_of};
  }
  // Limits the argument of an activation, not its result; a clip of 0 passes values through.
  const auto clipped = [&](double u) {
    return layer.clip > 0 ? std::clamp(u, -double(layer.clip), double(layer.clip)) : u;
  };
  // For t = 1, n = 0, i = 2 this reads element (1 * 2 + 0) * 3 + 2 = 8, or (0 * 3 + 1) * 3 + 2 = 5
  // with batch_first.
  const auto x_at = [&](std::size_t t, std::size_t n, std::size_t i) {
    return v.x[layer.batch_first ? (n * T + t) * I + i : (t * N + n) * I + i];
  };
  const auto state_at = [&](const std::vector<float>& s, std::size_t dir, std::size_t n,
                            std::size_t j) {
    if (!layer.states) return 0.0;
    return double(s[layer.batch_first ? (n * D + dir) * H + j : (dir * N + n) * H + j]);
  };
  // Yc is filled for every operator, but it is an output of the model only for LSTM.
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
    // dir reaches 1 only for a bidirectional layer, whose second half runs backwards.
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
        // Backwards, s = 0 reads t = 2. Results are stored under t, so Y keeps the input's time
        // order while Yh holds the state after t = 0.
        const std::size_t t = reverse ? T - 1 - s : s;
        const auto xw = [&](std::size_t gate, std::size_t j) {
          double sum = bias[gate * H + j];
          for (std::size_t i = 0; i < I; ++i) sum += x_at(t, n, i) * w[(gate * H + j) * I + i];
          return sum;
        };
        // Takes the state as an argument because GRU multiplies by the reset-gated state as well
        // as by h.
        const auto hr = [&](std::size_t gate, std::size_t j, const std::vector<double>& state) {
          double sum = 0;
          for (std::size_t i = 0; i < H; ++i) sum += state[i] * r[(gate * H + j) * H + i];
          return sum;
        };
        // The recurrent biases follow all G input biases: for an LSTM, gate 2 and j = 1 give
        // element (4 + 2) * 2 + 1 = 13.
        const auto rb = [&](std::size_t gate, std::size_t j) { return bias[(G + gate) * H + j]; };
        // Kept apart from h and c so that every hidden unit reads the previous step's state, not
        // one already half updated.
        std::vector<double> next(H), next_c(H);
        if (op == "RNN") {
          for (std::size_t j = 0; j < H; ++j)
            next[j] = fs[0](clipped(xw(0, j) + hr(0, j, h) + rb(0, j)));
        } else if (op == "GRU") {
          // Gates z, r, h in ONNX order. The first loop must finish before the second, since hr
          // over gated sums all hidden units.
          std::vector<double> z(H), rr(H), gated(H);
          for (std::size_t j = 0; j < H; ++j) {
            z[j] = fs[0](clipped(xw(0, j) + hr(0, j, h) + rb(0, j)));
            rr[j] = fs[0](clipped(xw(1, j) + hr(1, j, h) + rb(1, j)));
            gated[j] = rr[j] * h[j];
          }
          for (std::size_t j = 0; j < H; ++j) {
            // With linear_before_reset the reset gate scales the finished product and its bias;
            // otherwise it scales the state before the product and leaves the bias alone.
            const double recurrent = layer.linear_before_reset ? rr[j] * (hr(2, j, h) + rb(2, j))
                                                               : hr(2, j, gated) + rb(2, j);
            const double candidate = fs[1](clipped(xw(2, j) + recurrent));
            // z is the share of the old state kept: z = 0.25, candidate 0.8 and h = 0.4 give 0.75
            // * 0.8 + 0.25 * 0.4 = 0.7.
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
            // Coupled gates: an input gate of 0.3 forces a forget gate of 0.7, and the weights of
            // gate 2 go unread.
            const double f_gate = layer.input_forget ? 1 - i_gate : fs[0](sum(2, peep(2, j, c[j])));
            const double candidate = fs[1](sum(3, 0.0));
            next_c[j] = f_gate * c[j] + i_gate * candidate;
            // Comes after next_c because the output gate's peephole looks at the new cell, while
            // the other two look at the old one.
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
inline Values computed(const testkit::VynFile& file, const Values& x,
                       const std::string& wanted) {
  // Hands x to whichever input layer asks, which suits models whose only graph input is X.
  const auto input_of = [&](const vynx::LayerT&) { return x; };
  const auto compute_layer = [](const vynx::LayerT& layer, const auto& in, Array& out) {
    // Applies f element by element to the first input; at() throws if that input is shorter than
    // the output.
    const auto each = [&](const Function& f) {
      for (std::size_t k = 0; k < out.v.size(); ++k) out.v[k] = f(in(0).v.at(k));
      return true;
    };
    switch (layer.type) {
      case vynx::Op::sigmoid:
        return each(sigmoid);
      case vynx::Op::elu:
        // Uses an alpha of 1, so u = -1 gives about -0.632.
        return each([](double u) { return u > 0 ? u : std::exp(u) - 1; });
      case vynx::Op::leaky_relu: {
        // Read from the written file, so a wrongly converted slope shows up in the comparison.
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
inline void expect_equations(const Layer& layer, const Operands& v, const OnnxBuilder& model,
                             const std::vector<std::string>& outputs) {
  const testkit::Converted converted = testkit::convert(model.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const std::map<std::string, Values> expected = reference(layer, v);
  for (const std::string& name : outputs) {
    SCOPED_TRACE(name);
    const Values got = computed(file, Values(v.x.begin(), v.x.end()), name);
    const Values& want = expected.at(name);
    // Stops before the loop below, which indexes want by the size of got.
    ASSERT_EQ(got.size(), want.size());
    // The file computes in float32: 1e-5 of the value's size.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::abs(want[i]))) << i;
  }
}


}  // namespace recurrent_test
}  // namespace bryndal::onnx_test
