// UNIDIRECTIONAL_SEQUENCE_LSTM and BIDIRECTIONAL_SEQUENCE_LSTM of float32
// values, converted and the written file computed against the kernel's
// step-by-step definition.

#include "kit/error_capture.h"
#include "kit/float_layers.h"
#include "recurrent_fixtures.h"

namespace bryndal {
namespace {

using namespace recurrent_test;

// Filled by position in the case table. An empty brace takes the defaults of its member, so the
// first rows spell out just the sequence.
struct LstmCase {
  const char* label;
  Sequence sequence;
  LstmForm form;
  LstmOptions options;
};

// Values for the graph inputs, keyed by tensor name. The states are there only when the form makes
// them inputs, as "fw_h0" and "fw_c0" for the tag "fw". Every tag gets the same `v`, so this does
// not serve two directions whose states differ.
std::map<std::string, Values> lstm_inputs(const Values& x, const LstmForm& s, const LstmValues& v,
                                          const std::vector<std::string>& tags) {
  std::map<std::string, Values> inputs{{"x", x}};
  if (s.state_inputs)
    for (const std::string& tag : tags) {
      inputs[tag + "_h0"] = v.h0;
      inputs[tag + "_c0"] = v.c0;
    }
  return inputs;
}

// One set of generated weights and states goes both into the model and into lstm_reference, so the
// layers of the written file and the step-by-step definition start from the same numbers and any
// difference comes from what lies between them.
TEST(SequenceLstm, UnidirectionalComputesItsDefinition) {
  // A sequence reads steps, batch, features, time-major. A form reads units, outputs, then flags
  // for coupled input gate, peepholes, projection, projection bias, layer normalisation and state
  // inputs: {5, 3, false, false, true, true} is 5 units projected to 3 outputs with a bias.
  // Without a projection the two sizes must be equal. In the options, a clip of 0 means no
  // clipping.
  const LstmCase cases[] = {
      {"batch-major, two rows", {5, 2, 3, false}, {}, {}},
      {"time-major, one step", {1, 2, 3, true}, {}, {}},
      {"peepholes, initial states", {4, 1, 3, false},
       {4, 4, false, true, false, false, false, true}, {}},
      {"coupled input gate, peepholes, cell clip", {6, 1, 2, true},
       {5, 5, true, true}, {ActivationFunctionType::TANH, 0.25f, 0}},
      {"projection with bias and clip, relu6", {4, 2, 3, false},
       {5, 3, false, false, true, true}, {ActivationFunctionType::RELU6, 0, 0.15f}},
      {"projection without bias, no activation", {3, 1, 3, false},
       {4, 2, false, false, true}, {ActivationFunctionType::NONE, 0, 0}},
      {"layer normalisation, projection", {4, 2, 3, true},
       {4, 3, false, false, true, false, true}, {}},
      {"layer normalisation, coupled, peepholes, relu", {3, 1, 3, false},
       {4, 4, true, true, false, false, true}, {ActivationFunctionType::RELU, 0, 0}},
      {"clamp to [-1, 1]", {3, 1, 3, false}, {}, {ActivationFunctionType::RELU_N1_TO_1, 0, 0}},
      // Without an activation TensorFlow Lite's output gates the cell gate.
      {"no activation, coupled input gate, peepholes, cell clip", {4, 2, 3, false},
       {4, 4, true, true}, {ActivationFunctionType::NONE, 0.5f, 0}},
      {"no activation, layer normalisation", {3, 1, 3, true},
       {4, 4, false, false, false, false, true}, {ActivationFunctionType::NONE, 0, 0}},
  };
  for (const LstmCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Sequence& q = c.sequence;
    const LstmValues v = lstm_values(c.form, q, 7);
    const Values x = sequence_values(q, 3);
    TfliteBuilder b;
    const int input = b.add_input("x", q.dims(q.features));
    const LstmTensors t = add_lstm_tensors(b, "fw", c.form, v, q);
    const int y = b.add_tensor("y", q.dims(c.form.outputs));
    // The operator finds its inputs by position: x at 0, the weights, biases and projection at 1
    // to 17, the output state at 18, the cell state at 19, and the layer normalisation
    // coefficients at 20 to 23. `weights` therefore has to fill all 17 places, absent optional
    // tensors included, or the states shift.
    std::vector<std::int32_t> inputs{input};
    inputs.insert(inputs.end(), t.weights.begin(), t.weights.end());
    inputs.push_back(t.output_state);
    inputs.push_back(t.cell_state);
    if (c.form.layer_norm) inputs.insert(inputs.end(), t.layer_norm.begin(), t.layer_norm.end());
    b.add_operator(BuiltinOperator::UNIDIRECTIONAL_SEQUENCE_LSTM, inputs, {y},
                   testkit::options_of<tflite::UnidirectionalSequenceLSTMOptionsT>([&](auto& o) {
                     o.fused_activation_function = c.options.activation;
                     o.cell_clip = c.options.cell_clip;
                     o.proj_clip = c.options.proj_clip;
                     o.time_major = q.time_major;
                   }));
    b.mark_output(y);
    const Converted converted = convert_fixture(b);
    // A failed ASSERT leaves the whole test, so the cases after this one do not run; the trace
    // label tells which case it was.
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const Values got =
        testkit::compute_float_layers(converted.file, lstm_inputs(x, c.form, v, {"fw"}), "y").v;
    expect_values(got, lstm_reference(x, q, c.form, v, c.options, false));
  }
}

// Each direction has its own weights and states from its own seed, so an exchange of the two would
// change the results. Both directions share one form and read the same x.
TEST(SequenceLstm, BidirectionalComputesBothDirections) {
  const struct {
    const char* label;
    Sequence sequence;
    LstmForm form;
    bool merge;
    // Cases that leave this out run with TANH. There is no member for the clips, and the
    // operator's clip options are not set below.
    ActivationFunctionType activation = ActivationFunctionType::TANH;
  } cases[] = {
      {"merged, peepholes and initial states", {5, 2, 3, false},
       {4, 4, false, true, false, false, false, true}, true},
      {"two outputs, time-major, projection", {4, 1, 3, true}, {5, 3, false, false, true, true},
       false},
      {"merged, one step", {1, 1, 2, false}, {}, true},
      {"merged, no activation, projection", {4, 1, 3, true}, {5, 3, false, false, true, true},
       true, ActivationFunctionType::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Sequence& q = c.sequence;
    const LstmValues fw = lstm_values(c.form, q, 11);
    const LstmValues bw = lstm_values(c.form, q, 23);
    const Values x = sequence_values(q, 5);
    TfliteBuilder b;
    const int input = b.add_input("x", q.dims(q.features));
    const LstmTensors f = add_lstm_tensors(b, "fw", c.form, fw, q);
    const LstmTensors r = add_lstm_tensors(b, "bw", c.form, bw, q);
    std::vector<std::int32_t> inputs{input};
    inputs.insert(inputs.end(), f.weights.begin(), f.weights.end());
    inputs.insert(inputs.end(), r.weights.begin(), r.weights.end());
    // Both output and cell state pairs follow the two weight blocks: 1 + 17 + 17 puts them at 35
    // to 38, forward first.
    inputs.insert(inputs.end(), {f.output_state, f.cell_state, r.output_state, r.cell_state});
    // The auxiliary input and its eight weight tensors, four for each direction, are optional; -1
    // marks each as absent and brings the operator to its 48 inputs.
    inputs.insert(inputs.end(), 9, -1);
    std::vector<std::int32_t> outputs;
    if (c.merge) {
      outputs.push_back(b.add_tensor("y", q.dims(2 * c.form.outputs)));
    } else {
      outputs.push_back(b.add_tensor("y", q.dims(c.form.outputs)));
      outputs.push_back(b.add_tensor("y_bw", q.dims(c.form.outputs)));
    }
    b.add_operator(BuiltinOperator::BIDIRECTIONAL_SEQUENCE_LSTM, inputs, outputs,
                   testkit::options_of<tflite::BidirectionalSequenceLSTMOptionsT>([&](auto& o) {
                     o.fused_activation_function = c.activation;
                     o.merge_outputs = c.merge;
                     o.time_major = q.time_major;
                   }));
    for (const int output : outputs) b.mark_output(output);
    const Converted converted = convert_fixture(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    std::map<std::string, Values> all{{"x", x}};
    // Built by hand because the forward and backward states hold different values.
    if (c.form.state_inputs) {
      all["fw_h0"] = fw.h0, all["fw_c0"] = fw.c0;
      all["bw_h0"] = bw.h0, all["bw_c0"] = bw.c0;
    }
    const LstmOptions options{c.activation};
    const Values forward = lstm_reference(x, q, c.form, fw, options, false);
    // The last argument runs the definition from the end of the sequence. Its results are still
    // laid out by position in x, which is what lets them be compared with "y_bw" and joined row by
    // row below.
    const Values backward = lstm_reference(x, q, c.form, bw, options, true);
    if (!c.merge) {
      expect_values(testkit::compute_float_layers(converted.file, all, "y").v, forward);
      expect_values(testkit::compute_float_layers(converted.file, all, "y_bw").v, backward);
      continue;
    }
    // Merged: each position's forward units, then its backward ones.
    const auto o = static_cast<std::size_t>(c.form.outputs);
    Values expected;
    // A row is one step of one batch entry, in whichever order the layout has them. With 5 steps,
    // batch 2 and 4 outputs, 40 values make 10 rows; row 1 takes values 4 to 7 of each direction
    // and fills 8 to 15 of the merged result.
    for (std::size_t row = 0; row < forward.size() / o; ++row) {
      expected.insert(expected.end(), forward.begin() + row * o, forward.begin() + (row + 1) * o);
      expected.insert(expected.end(), backward.begin() + row * o,
                      backward.begin() + (row + 1) * o);
    }
    expect_values(testkit::compute_float_layers(converted.file, all, "y").v, expected);
  }
}

// A default LSTM of `steps`, its input of `type`.
TfliteBuilder lstm_model(int steps, TensorType type = TensorType::FLOAT32,
                         TensorType weight_type = TensorType::FLOAT32) {
  const Sequence q{steps, 1, 3, false};
  const LstmForm form;
  const LstmValues v = lstm_values(form, q, 1);
  TfliteBuilder b;
  // Any type but float32 needs quantisation parameters, and x and y share them. The weights stay
  // float32 unless `weight_type` says otherwise.
  const std::optional<Quant> quant =
      type == TensorType::FLOAT32 ? std::nullopt : std::optional<Quant>(Quant{{0.05f}, {0}});
  const int input = b.add_input("x", q.dims(q.features), type, quant);
  LstmTensors t = add_lstm_tensors(b, "fw", form, v, q);
  // Index 1 of the weights is operator input 2, the input-to-forget weights, of 4 units by 3
  // features, hence 12 stored values. They are one byte each, so `weight_type` has to be a
  // one-byte type.
  if (weight_type != TensorType::FLOAT32) {
    const std::vector<std::int8_t> stored(12, 3);
    t.weights[1] = b.add_constant("wf_int8", raw_bytes(stored), {4, 3}, weight_type,
                                  Quant{{0.01f}, {0}});
  }
  const int y = b.add_tensor("y", q.dims(form.outputs), type, quant);
  std::vector<std::int32_t> inputs{input};
  inputs.insert(inputs.end(), t.weights.begin(), t.weights.end());
  inputs.push_back(t.output_state);
  inputs.push_back(t.cell_state);
  b.add_operator(BuiltinOperator::UNIDIRECTIONAL_SEQUENCE_LSTM, inputs, {y},
                 testkit::options_of<tflite::UnidirectionalSequenceLSTMOptionsT>(
                     [](auto& o) { o.fused_activation_function = ActivationFunctionType::TANH; }));
  b.mark_output(y);
  return b;
}

TEST(SequenceLstm, WhatTheLayersCannotComputeIsRefused) {
  // The builder's model is edited after the operator was added, to set options lstm_model has no
  // parameter for.
  TfliteBuilder diagonal = lstm_model(3);
  diagonal.model().subgraphs[0]->operators[0]->builtin_options
      .AsUnidirectionalSequenceLSTMOptions()->diagonal_recurrent_tensors = true;
  TfliteBuilder sign_bit = lstm_model(3);
  sign_bit.model().subgraphs[0]->operators[0]->builtin_options
      .AsUnidirectionalSequenceLSTMOptions()->fused_activation_function =
      ActivationFunctionType::SIGN_BIT;
  // A single int8 weight among float values is refused as the int8 form is. 3856 steps is one more
  // than the bound, the shortest length refused. SIGN_BIT is a value error because TensorFlow Lite
  // itself does not apply it here; the others are forms the importer does not support.
  const Refusal cases[] = {
      {"int8", lstm_model(3, TensorType::INT8),
       "operator 0 (UNIDIRECTIONAL_SEQUENCE_LSTM) 'y': UNIDIRECTIONAL_SEQUENCE_LSTM is not "
       "supported in its quantised form (int8)",
       ErrorKind::unsupported},
      {"int16", lstm_model(3, TensorType::INT16),
       "UNIDIRECTIONAL_SEQUENCE_LSTM is not supported in its quantised form (int16)",
       ErrorKind::unsupported},
      {"int8 weights of float values", lstm_model(3, TensorType::FLOAT32, TensorType::INT8),
       "UNIDIRECTIONAL_SEQUENCE_LSTM is not supported in its quantised form (int8)",
       ErrorKind::unsupported},
      {"more steps than the bound", lstm_model(3856),
       "operator 0 (UNIDIRECTIONAL_SEQUENCE_LSTM) 'y': the sequence length 3856 is longer than "
       "the 3855 steps the importer unrolls",
       ErrorKind::unsupported},
      {"diagonal recurrent weights", std::move(diagonal),
       "diagonal recurrent weights are not supported", ErrorKind::unsupported},
      {"sign bit", std::move(sign_bit),
       "TensorFlow Lite does not apply the fused activation SIGN_BIT to "
       "UNIDIRECTIONAL_SEQUENCE_LSTM",
       ErrorKind::value},
  };
  expect_refusals(cases);
}

}  // namespace
}  // namespace bryndal
