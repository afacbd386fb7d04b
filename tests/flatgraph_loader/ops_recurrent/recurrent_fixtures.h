/*
 * Builds seeded tensors for recurrent operators, declares them in a TFLite model and recomputes in
 * double what that model outputs, giving the converted file something independent to be compared
 * with. A Sequence fixes the axis order and turns time, row and channel into one flat index for
 * the reference loops. For an LSTM, the form's flags choose the tensors, lstm_values fills those
 * and leaves the rest empty, and add_lstm_tensors writes an empty array as an absent input. The
 * same sequence, form and values must go to both add_lstm_tensors and lstm_reference, or the model
 * and its reference describe different operators.
 */
#pragma once

// Models of one recurrent sequence operator, and the values TensorFlow
// Lite's float kernels compute for them, step by step in double.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/arith_fixtures.h"
#include "kit/conversion_fixtures.h"

namespace bryndal::recurrent_test {

using namespace arith_test;
using testkit::Values;
using tflite::ActivationFunctionType;

// Fixed pseudo-random values in [-scale, scale).
inline Values pseudo_random(std::size_t count, std::uint32_t seed, double scale = 0.6) {
  Values values(count);
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (double& v : values) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits over 2^24 lie in [0, 1), which this stretches to [-scale, scale). A state
    // of 0 gives -scale, and 0x80000000 gives 0.5 and so the value 0.
    v = scale * (2.0 * (state >> 8) / double(1u << 24) - 1.0);
  }
  return values;
}

inline double activate(ActivationFunctionType code, double x) {
  switch (code) {
    case ActivationFunctionType::RELU:
      return std::max(x, 0.0);
    case ActivationFunctionType::RELU_N1_TO_1:
      return std::clamp(x, -1.0, 1.0);
    case ActivationFunctionType::RELU6:
      return std::clamp(x, 0.0, 6.0);
    case ActivationFunctionType::TANH:
      return std::tanh(x);
    // NONE arrives here and passes the sum through, as does a code without a case above.
    default:
      return x;
  }
}

// The file's values against the definition's, within float32 rounding.
inline void expect_values(const Values& got, const Values& expected) {
  // A size mismatch ends this helper, not the calling test, and keeps the loop from indexing past
  // the shorter array.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 2e-6) << "element " << i;
}

// A model of one operator whose import is refused with a line holding
// `expected`, leaving no node for the output tensor "y".
struct Refusal {
  const char* label;
  TfliteBuilder model;
  const char* expected;
  ErrorKind kind;
};

template <std::size_t N>
void expect_refusals(const Refusal (&cases)[N]) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    // The index of "y" is read from the first output of operator 0, so a case's model must have
    // its refused operator first.
    testkit::expect_refused(c.model, "y", c.model.model().subgraphs[0]->operators[0]->outputs[0],
                            {c.expected}, c.kind);
  }
}

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Sequence {
  int steps = 4;
  int batch = 1;
  int features = 3;
  bool time_major = false;

  std::vector<std::int32_t> dims(int last) const {
    return time_major ? std::vector<std::int32_t>{steps, batch, last}
                      : std::vector<std::int32_t>{batch, steps, last};
  }
  // Flat row-major index into an array shaped by dims(last). With 4 steps, 2 rows and last = 3, t
  // = 1, b = 1, k = 2 gives (1 * 2 + 1) * 3 + 2 = 11 when time-major and (1 * 4 + 1) * 3 + 2 = 17
  // when batch-major. The caller passes last because input and output differ in it.
  std::size_t at(int t, int b, int k, int last) const {
    return static_cast<std::size_t>(time_major ? (t * batch + b) * last + k
                                               : (b * steps + t) * last + k);
  }
};

// The input sequence's values.
inline Values sequence_values(const Sequence& q, std::uint32_t seed) {
  return pseudo_random(static_cast<std::size_t>(q.steps * q.batch * q.features), seed, 1.5);
}

// One LSTM direction: which optional tensors it has, and their values.
struct LstmForm {
  int cells = 4;
  int outputs = 4;  // the cells unless projected
  bool coupled = false;
  bool peepholes = false;
  // When this is false the reference copies the gated cells straight into the output state, so
  // outputs must equal cells.
  bool projection = false;
  bool projection_bias = false;
  bool layer_norm = false;
  bool state_inputs = false;  // the initial states as graph inputs, else variables
};

struct LstmValues {
  // Gates are indexed input, forget, cell candidate, output; the three peepholes are input,
  // forget, output. Matrices are row-major with one row per cell, except proj, which has one row
  // per output.
  Values w[4], r[4], p[3], b[4], proj, proj_b, ln[4], h0, c0;
};

inline LstmValues lstm_values(const LstmForm& s, const Sequence& q, std::uint32_t seed) {
  LstmValues v;
  const auto n = static_cast<std::size_t>(s.cells);
  const auto o = static_cast<std::size_t>(s.outputs);
  for (int g = 0; g < 4; ++g) {
    // A coupled input gate is computed as 1 - forget, so it has no weights, bias or normalisation
    // of its own; index 0 stays empty.
    if (g == 0 && s.coupled) continue;
    // Each tensor gets its own seed offset, so no two of one direction repeat the same series and
    // a swapped pair shows up in the results.
    v.w[g] = pseudo_random(n * static_cast<std::size_t>(q.features), seed + 10 + g);
    v.r[g] = pseudo_random(n * o, seed + 20 + g);
    v.b[g] = pseudo_random(n, seed + 30 + g, 0.3);
    if (s.layer_norm) v.ln[g] = pseudo_random(n, seed + 40 + g, 1.0);
  }
  if (s.peepholes)
    for (int p = 0; p < 3; ++p)
      if (p != 0 || !s.coupled) v.p[p] = pseudo_random(n, seed + 50 + p);
  if (s.projection) v.proj = pseudo_random(o * n, seed + 60);
  if (s.projection_bias) v.proj_b = pseudo_random(o, seed + 61, 0.2);
  const auto rows = static_cast<std::size_t>(q.batch);
  // States held in variables start at zero. Only states that are graph inputs can carry other
  // values, which the test must then feed in.
  v.h0 = s.state_inputs ? pseudo_random(rows * o, seed + 70) : Values(rows * o, 0.0);
  v.c0 = s.state_inputs ? pseudo_random(rows * n, seed + 71) : Values(rows * n, 0.0);
  return v;
}

struct LstmOptions {
  ActivationFunctionType activation = ActivationFunctionType::TANH;
  // A clip of zero or less switches clipping off.
  float cell_clip = 0;
  float proj_clip = 0;
};

// TensorFlow Lite's float LSTM: the gate sums, peepholes, the layer
// normalisation (variance as E[x^2] - mean^2, 1e-8 in place of a zero one)
// before the bias, the coupled input gate, the clips and the projection.
inline Values lstm_reference(const Values& x, const Sequence& q, const LstmForm& s,
                             const LstmValues& v, const LstmOptions& options, bool reverse) {
  const int n = s.cells, o = s.outputs, features = q.features;
  Values out(static_cast<std::size_t>(q.steps * q.batch * o));
  for (int b = 0; b < q.batch; ++b) {
    Values h(v.h0.begin() + b * o, v.h0.begin() + (b + 1) * o);
    Values c(v.c0.begin() + b * n, v.c0.begin() + (b + 1) * n);
    for (int i = 0; i < q.steps; ++i) {
      // A reversed direction reads the last step first but still writes its result at t, so the
      // output stays in input order: of 4 steps, i = 0 reads and writes t = 3.
      const int t = reverse ? q.steps - 1 - i : i;
      // Computes one gate for all cells of row b at step t. It reads h by reference, so h must
      // keep the previous step's output until all the gates are done. A peephole of -1 means the
      // gate has none.
      const auto gate = [&](int g, int peephole, const Values& cell, bool sigmoid_gate) {
        Values z(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
          double sum = s.layer_norm ? 0.0 : v.b[g][k];
          for (int f = 0; f < features; ++f)
            sum += v.w[g][k * features + f] * x[q.at(t, b, f, features)];
          for (int j = 0; j < o; ++j) sum += v.r[g][k * o + j] * h[j];
          if (peephole >= 0 && !v.p[peephole].empty()) sum += v.p[peephole][k] * cell[k];
          z[k] = sum;
        }
        if (s.layer_norm) {
          double mean = 0, square = 0;
          for (const double value : z) mean += value, square += value * value;
          mean /= n;
          const double variance = square / n - mean * mean;
          const double inverse = 1.0 / std::sqrt(variance == 0 ? 1e-8 : variance);
          // Sums of 1 and 3 have mean 2 and variance 10 / 2 - 4 = 1, and become -1 and 1 before
          // scaling and bias. Equal sums all become 0, leaving the bias alone.
          for (int k = 0; k < n; ++k) z[k] = (z[k] - mean) * inverse * v.ln[g][k] + v.b[g][k];
        }
        for (double& value : z)
          value = sigmoid_gate ? sigmoid(value) : activate(options.activation, value);
        return z;
      };
      const Values forget = gate(1, 1, c, true);
      Values input(static_cast<std::size_t>(n));
      if (s.coupled)
        for (int k = 0; k < n; ++k) input[k] = 1.0 - forget[k];
      else
        input = gate(0, 0, c, true);
      const Values candidate = gate(2, -1, c, false);
      for (int k = 0; k < n; ++k) {
        // The forget, input and candidate values were all taken from the old cell state, so
        // updating c in place is correct only after them.
        c[k] = forget[k] * c[k] + input[k] * candidate[k];
        if (options.cell_clip > 0) c[k] = std::clamp<double>(c[k], -options.cell_clip,
                                                             options.cell_clip);
      }
      // The output gate's peephole sees the updated and clipped cell state, unlike those of the
      // input and forget gates.
      const Values output_gate = gate(3, 2, c, true);
      Values m(static_cast<std::size_t>(n));
      // With no activation TensorFlow Lite gates the cell gate's values,
      // which nothing then overwrites, rather than the cell.
      for (int k = 0; k < n; ++k)
        m[k] = output_gate[k] * (options.activation == ActivationFunctionType::NONE
                                     ? candidate[k]
                                     : activate(options.activation, c[k]));
      if (s.projection) {
        for (int j = 0; j < o; ++j) {
          double sum = v.proj_b.empty() ? 0.0 : v.proj_b[j];
          for (int k = 0; k < n; ++k) sum += v.proj[j * n + k] * m[k];
          if (options.proj_clip > 0) sum = std::clamp<double>(sum, -options.proj_clip,
                                                              options.proj_clip);
          // Writing h in place is sound because the projection reads m, never h.
          h[j] = sum;
        }
      } else {
        h = m;
      }
      for (int j = 0; j < o; ++j) out[q.at(t, b, j, o)] = h[j];
    }
  }
  return out;
}

// The tensors of one direction, in the operator's order from the input
// weights to the projection bias, then the two states.
struct LstmTensors {
  // Positions 0-3 are input weights, 4-7 recurrent weights, 8-10 peepholes, 11-14 biases, 15 the
  // projection and 16 its bias. An absent tensor keeps its position as -1.
  std::vector<std::int32_t> weights;  // 17
  std::int32_t output_state = -1;
  std::int32_t cell_state = -1;
  std::vector<std::int32_t> layer_norm;  // 4
};

inline LstmTensors add_lstm_tensors(TfliteBuilder& b, const std::string& tag,
                                    const LstmForm& s, const LstmValues& v, const Sequence& q) {
  LstmTensors t;
  const auto constant = [&](const std::string& role, const Values& values,
                            std::vector<std::int32_t> shape) -> std::int32_t {
    // Returning -1 instead of skipping the tensor keeps the later ones at their fixed operator
    // positions.
    if (values.empty()) return -1;
    std::vector<float> data(values.begin(), values.end());
    Shape dims(shape.begin(), shape.end());
    return b.add_constant(tag + "_" + role, Tensor::from_vector<float>(std::move(data), dims));
  };
  const char* gate[] = {"i", "f", "c", "o"};
  for (int g = 0; g < 4; ++g)
    t.weights.push_back(constant(std::string("w") + gate[g], v.w[g], {s.cells, q.features}));
  for (int g = 0; g < 4; ++g)
    t.weights.push_back(constant(std::string("r") + gate[g], v.r[g], {s.cells, s.outputs}));
  for (int p = 0; p < 3; ++p)
    t.weights.push_back(constant("p" + std::to_string(p), v.p[p], {s.cells}));
  for (int g = 0; g < 4; ++g)
    t.weights.push_back(constant(std::string("b") + gate[g], v.b[g], {s.cells}));
  t.weights.push_back(constant("proj", v.proj, {s.outputs, s.cells}));
  t.weights.push_back(constant("proj_b", v.proj_b, {s.outputs}));
  for (int g = 0; g < 4; ++g)
    t.layer_norm.push_back(constant(std::string("ln") + gate[g], v.ln[g], {s.cells}));
  if (s.state_inputs) {
    t.output_state = b.add_input(tag + "_h0", {q.batch, s.outputs});
    t.cell_state = b.add_input(tag + "_c0", {q.batch, s.cells});
  } else {
    t.output_state = b.add_tensor(tag + "_h_state", {q.batch, s.outputs});
    t.cell_state = b.add_tensor(tag + "_c_state", {q.batch, s.cells});
    // A variable tensor has no producer and is not a graph input; the flag marks it as state kept
    // by the operator.
    b.model().subgraphs[0]->tensors[t.output_state]->is_variable = true;
    b.model().subgraphs[0]->tensors[t.cell_state]->is_variable = true;
  }
  return t;
}

}  // namespace bryndal::recurrent_test
