// UNIDIRECTIONAL_SEQUENCE_RNN and BIDIRECTIONAL_SEQUENCE_RNN of float32
// values: h = act(W x + R h + b) each step, converted and computed.

#include "kit/error_capture.h"
#include "kit/float_layers.h"
#include "recurrent_fixtures.h"

namespace bryndal {
namespace {

using namespace recurrent_test;

// Weights [units, features], recurrent weights [units, units] and bias [units], all row-major,
// with h0 holding one row of units per batch row. The flag state_input decides whether
// add_rnn_tensors declares the state as a graph input or as a variable.
struct RnnValues {
  int units = 4;
  Values w, r, b, h0;
  bool state_input = false;
};

RnnValues rnn_values(int units, const Sequence& q, std::uint32_t seed, bool state_input) {
  RnnValues v;
  v.units = units;
  const auto u = static_cast<std::size_t>(units);
  v.w = pseudo_random(u * static_cast<std::size_t>(q.features), seed);
  v.r = pseudo_random(u * u, seed + 1);
  v.b = pseudo_random(u, seed + 2, 0.3);
  // A state kept in a variable starts at zero, so the reference gets zeros as well and needs no
  // separate case.
  v.h0 = state_input ? pseudo_random(static_cast<std::size_t>(q.batch) * u, seed + 3)
                     : Values(static_cast<std::size_t>(q.batch) * u, 0.0);
  v.state_input = state_input;
  return v;
}

Values rnn_reference(const Values& x, const Sequence& q, const RnnValues& v,
                     ActivationFunctionType activation, bool reverse) {
  const int u = v.units;
  Values out(static_cast<std::size_t>(q.steps * q.batch * u));
  for (int b = 0; b < q.batch; ++b) {
    // Each batch row starts from its own slice of h0; with 4 units, row 1 takes elements 4 to 7.
    // Rows never read each other's state.
    Values h(v.h0.begin() + b * u, v.h0.begin() + (b + 1) * u);
    for (int i = 0; i < q.steps; ++i) {
      const int t = reverse ? q.steps - 1 - i : i;
      // The new state is gathered apart from h because every unit's recurrent sum needs the whole
      // previous state; writing into h would feed unit 0's new value to unit 1.
      Values next(static_cast<std::size_t>(u));
      for (int k = 0; k < u; ++k) {
        double sum = v.b[k];
        for (int f = 0; f < q.features; ++f)
          sum += v.w[k * q.features + f] * x[q.at(t, b, f, q.features)];
        for (int j = 0; j < u; ++j) sum += v.r[k * u + j] * h[j];
        next[k] = activate(activation, sum);
      }
      h = next;
      // The result goes to time t even when the steps are walked backwards, so both directions
      // come out in input order.
      for (int k = 0; k < u; ++k) out[q.at(t, b, k, u)] = h[k];
    }
  }
  return out;
}

// Weights, recurrent weights, bias and state of one direction.
std::vector<std::int32_t> add_rnn_tensors(TfliteBuilder& b, const std::string& tag,
                                          const RnnValues& v, const Sequence& q) {
  const auto constant = [&](const char* role, const Values& values, Shape shape) {
    return b.add_constant(tag + "_" + role, Tensor::from_vector<float>(
                                                std::vector<float>(values.begin(), values.end()),
                                                std::move(shape)));
  };
  // The order is that of the operator's inputs: for a single direction these follow x at 0 and
  // become inputs 1 to 3, with the state as input 4.
  std::vector<std::int32_t> t{constant("w", v.w, {v.units, q.features}),
                              constant("r", v.r, {v.units, v.units}),
                              constant("b", v.b, {v.units})};
  if (v.state_input) {
    t.push_back(b.add_input(tag + "_h0", {q.batch, v.units}));
  } else {
    t.push_back(b.add_tensor(tag + "_state", {q.batch, v.units}));
    // The back of t is the state tensor just added.
    b.model().subgraphs[0]->tensors[t.back()]->is_variable = true;
  }
  return t;
}

TEST(SequenceRnn, UnidirectionalComputesItsDefinition) {
  const struct {
    const char* label;
    Sequence sequence;
    ActivationFunctionType activation;
    bool state_input;
  } cases[] = {
      {"relu, batch-major, two rows", {5, 2, 3, false}, ActivationFunctionType::RELU, false},
      {"tanh, time-major, initial state", {4, 2, 3, true}, ActivationFunctionType::TANH, true},
      {"no activation, one step", {1, 1, 2, false}, ActivationFunctionType::NONE, false},
      {"relu6", {3, 1, 3, false}, ActivationFunctionType::RELU6, false},
      // More steps than one concatenation layer joins.
      {"20 steps, time-major", {20, 2, 3, true}, ActivationFunctionType::TANH, true},
      {"20 steps, batch-major", {20, 2, 3, false}, ActivationFunctionType::TANH, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Sequence& q = c.sequence;
    // Four units against two or three features make the weight matrix non-square, so mixed-up axes
    // change the result.
    const RnnValues v = rnn_values(4, q, 5, c.state_input);
    const Values x = sequence_values(q, 9);
    TfliteBuilder b;
    std::vector<std::int32_t> inputs{b.add_input("x", q.dims(q.features))};
    const auto t = add_rnn_tensors(b, "fw", v, q);
    inputs.insert(inputs.end(), t.begin(), t.end());
    const int y = b.add_tensor("y", q.dims(v.units));
    b.add_operator(BuiltinOperator::UNIDIRECTIONAL_SEQUENCE_RNN, inputs, {y},
                   testkit::options_of<tflite::SequenceRNNOptionsT>([&](auto& o) {
                     o.time_major = q.time_major;
                     o.fused_activation_function = c.activation;
                   }));
    b.mark_output(y);
    const Converted converted = convert_fixture(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    std::map<std::string, Values> in{{"x", x}};
    // The state is fed under the name add_rnn_tensors gave it, and only when it is a graph input;
    // otherwise the reference's zeros stand for the variable.
    if (c.state_input) in["fw_h0"] = v.h0;
    expect_values(testkit::compute_float_layers(converted.file, in, "y").v,
                  rnn_reference(x, q, v, c.activation, false));
  }
}

// Builds a model of one bidirectional operator without converting it, so that the refusal test can
// still alter its inputs or shapes.
TfliteBuilder bidirectional_rnn(const Sequence& q, const RnnValues& fw, const RnnValues& bw,
                                ActivationFunctionType activation, bool merge,
                                int auxiliary = -1) {
  TfliteBuilder b;
  std::vector<std::int32_t> inputs{b.add_input("x", q.dims(q.features))};
  // Forward tensors become inputs 1 to 4 and backward ones 5 to 8. The pairs hold pointers, which
  // spares a copy of the values.
  for (const auto& [tag, v] : {std::pair{"fw", &fw}, std::pair{"bw", &bw}}) {
    const auto t = add_rnn_tensors(b, tag, *v, q);
    inputs.insert(inputs.end(), t.begin(), t.end());
  }
  // Inputs 9 to 11 are optional, and -1 marks an absent one. Input 9 is the auxiliary input.
  inputs.insert(inputs.end(), {auxiliary, -1, -1});
  std::vector<std::int32_t> outputs;
  if (merge) {
    // Merging joins the directions on the last axis, so 4 forward and 3 backward units give 7
    // channels per step.
    outputs.push_back(b.add_tensor("y", q.dims(fw.units + bw.units)));
  } else {
    outputs.push_back(b.add_tensor("y", q.dims(fw.units)));
    outputs.push_back(b.add_tensor("y_bw", q.dims(bw.units)));
  }
  b.add_operator(BuiltinOperator::BIDIRECTIONAL_SEQUENCE_RNN, inputs, outputs,
                 testkit::options_of<tflite::BidirectionalSequenceRNNOptionsT>([&](auto& o) {
                   o.time_major = q.time_major;
                   o.fused_activation_function = activation;
                   o.merge_outputs = merge;
                 }));
  for (const int output : outputs) b.mark_output(output);
  return b;
}

TEST(SequenceRnn, BidirectionalComputesBothDirections) {
  const struct {
    const char* label;
    Sequence sequence;
    ActivationFunctionType activation;
    bool merge;
  } cases[] = {
      {"merged, clamp to [-1, 1], batch-major", {5, 2, 3, false},
       ActivationFunctionType::RELU_N1_TO_1, true},
      {"two outputs, no activation, time-major", {4, 1, 3, true}, ActivationFunctionType::NONE,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Sequence& q = c.sequence;
    const RnnValues fw = rnn_values(4, q, 31, false);
    // The backward direction has 3 units against 4, so a swap of the two directions or a wrong
    // split point cannot go unnoticed.
    const RnnValues bw = rnn_values(3, q, 41, false);
    const Values x = sequence_values(q, 9);
    const Converted converted =
        convert_fixture(bidirectional_rnn(q, fw, bw, c.activation, c.merge));
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const Values forward = rnn_reference(x, q, fw, c.activation, false);
    // The backward reference starts at the last step but stores each result at its own time, which
    // lets the merge below pair equal row numbers.
    const Values backward = rnn_reference(x, q, bw, c.activation, true);
    if (!c.merge) {
      expect_values(testkit::compute_float_layers(converted.file, {{"x", x}}, "y").v, forward);
      expect_values(testkit::compute_float_layers(converted.file, {{"x", x}}, "y_bw").v,
                    backward);
      continue;
    }
    Values expected;
    // A row is one (time, batch) pair, in the same order in both arrays whichever axis is major.
    // With 5 steps and 2 batch rows, forward holds 40 values and so 10 rows, each contributing 4
    // forward and then 3 backward values.
    for (std::size_t row = 0; row < forward.size() / 4; ++row) {
      expected.insert(expected.end(), forward.begin() + row * 4, forward.begin() + row * 4 + 4);
      expected.insert(expected.end(), backward.begin() + row * 3, backward.begin() + row * 3 + 3);
    }
    expect_values(testkit::compute_float_layers(converted.file, {{"x", x}}, "y").v, expected);
  }
}

TEST(SequenceRnn, WhatTheLayersCannotComputeIsRefused) {
  const Sequence q{3, 1, 3, false};
  const RnnValues fw = rnn_values(4, q, 1, false);
  TfliteBuilder auxiliary = bidirectional_rnn(q, fw, fw, ActivationFunctionType::TANH, true);
  // Any index other than -1 makes the optional input count as present, which is all this case
  // needs.
  auxiliary.model().subgraphs[0]->operators[0]->inputs[9] = 0;
  // The step count enters the declared shapes but not the size of any stored array, so this model
  // takes no more room than one of 3 steps.
  const Sequence long_sequence{13108, 1, 3, false};
  const RnnValues long_fw = rnn_values(4, long_sequence, 1, false);
  TfliteBuilder long_model = bidirectional_rnn(long_sequence, long_fw, long_fw,
                                               ActivationFunctionType::TANH, true);
  // A batch no file can hold: the model declares it at no cost.
  const Sequence huge_batch{3, 1 << 27, 3, false};
  // The values are made for a batch of 1, since h0 is allocated per batch row: 2^27 rows of 4
  // doubles would take 4 GiB. The weights do not depend on the batch.
  TfliteBuilder huge = bidirectional_rnn(huge_batch, rnn_values(4, {3, 1, 3, false}, 1, false),
                                         fw, ActivationFunctionType::TANH, true);
  // Inputs 4 and 8 are the forward and backward states, whose first dimension has to agree with
  // the batch of x.
  for (const int state : {4, 8})
    huge.model().subgraphs[0]->tensors[huge.model().subgraphs[0]->operators[0]->inputs[state]]
        ->shape = {1 << 27, 4};
  // Each text need only be part of the reported line. The last one names the sequence with its
  // steps first, although the model is batch-major: 3 * 134217728 * 3 float32 elements come to
  // 4831838208 bytes.
  const Refusal cases[] = {
      {"an auxiliary input", std::move(auxiliary),
       "operator 0 (BIDIRECTIONAL_SEQUENCE_RNN) 'y': an auxiliary input (input 9) is not "
       "supported",
       ErrorKind::unsupported},
      {"more steps than the bound", std::move(long_model),
       "the sequence length 13108 is longer than the 6553 steps the importer unrolls",
       ErrorKind::unsupported},
      {"a batch of 2^27 rows", std::move(huge),
       "operator 0 (BIDIRECTIONAL_SEQUENCE_RNN) 'y': a tensor of shape [3, 134217728, 3] would "
       "be larger than any tensor a model file can hold",
       ErrorKind::value},
  };
  expect_refusals(cases);
}

}  // namespace
}  // namespace bryndal
