// LSTM and the plain RNN: each direction unrolled over its time steps like
// the GRU, on constant gate weights shared by the steps.

#include "bryndal/operation_names.h"
#include "recurrent.h"

namespace bryndal {
namespace ops_lstm_rnn_detail {

using namespace protograph;

// The first two count the node's inputs, kLstmYc its outputs.
constexpr std::size_t kLstmInitialC = 6;
constexpr std::size_t kLstmPeepholes = 7;
constexpr int kLstmYc = 2;

// Gate blocks stand in the order i, o, f, c; the peepholes in the order i,
// o, f.
class LstmUnroller : public RecurrentUnroller {
 public:
  // add_step picks the activations by position: [0] serves the gates i, o and f, [1] the candidate
  // g, and [2] the cell state on its way into H.
  LstmUnroller(ProtographLoader& loader, const onnx::NodeProto& node)
      : RecurrentUnroller(loader, node,
                          {"LSTM",
                           "lstm",
                           4,
                           {{GateFunction::sigmoid}, {GateFunction::tanh}, {GateFunction::tanh}}}),
        input_forget_(int_attribute(node, "input_forget", 0) != 0),
        peepholes_(loader.has_input(node, kLstmPeepholes)) {}

 private:
  void add_constants(RecurrentDirection& d) override;
  void add_step(RecurrentDirection& d, std::int64_t t, const std::string& x_t) override;
  void add_extra_outputs() override;

  // When set, add_step builds no forget gate, although add_constants still lays down the f weights
  // and biases.
  const bool input_forget_;
  const bool peepholes_;
};

// Sets d.h and d.c to the initial states, so it must run before the first add_step. The constants
// are found again by name alone: each suffix here has to match the one add_step builds from the
// same prefix.
void LstmUnroller::add_constants(RecurrentDirection& d) {
  const std::int64_t h = hidden_;
  RecurrentCell& cell = *cell_;
  const std::string& p = d.prefix;
  if (input_forget_) cell.constant(p + "_bd_lstm_ones", Tensor::full(datatype_, Shape{1, h}, 1.0));
  d.h = initial_state(kRecurrentInitialH, d, p + "_bd_lstm_init_h", "initial_h");
  d.c = initial_state(kLstmInitialC, d, p + "_bd_lstm_init_c", "initial_c");
  const Tensor w = weight(kRecurrentW, d, 4 * h, "input");
  const Tensor r = weight(kRecurrentR, d, 4 * h, "recurrent");
  const Tensor b = vector_operand(kRecurrentB, d, 8 * h, "biases");
  // The index k both selects a block and names its constant, so this order must stay that of the
  // weight blocks. With h = 3, k = 2 takes rows 6 to 8 of the 12 as the f weights.
  const char* gates[] = {"i", "o", "f", "c"};
  // ONNX stores one row per hidden unit; the step multiplies x_t from the left, which needs the
  // hidden units along the columns.
  for (std::int64_t k = 0; k < 4; ++k)
    cell.constant(p + "_bd_w" + gates[k], block(w, k).transpose({1, 0}));
  for (std::int64_t k = 0; k < 4; ++k)
    cell.constant(p + "_bd_r" + gates[k], block(r, k).transpose({1, 0}));
  // The operand holds the input biases of all four gates, then the recurrent ones. Both go into
  // the same sum, so one constant serves: with h = 3, gate o adds entries 3 to 5 and 15 to 17.
  for (std::int64_t k = 0; k < 4; ++k)
    cell.constant(p + "_bd_b" + gates[k], add(block(b, k), block(b, k + 4)));
  if (!peepholes_) return;
  // Three blocks only, as the candidate has no peephole; the loop stops before gates[3].
  const Tensor peephole = vector_operand(kLstmPeepholes, d, 3 * h, "peepholes");
  for (std::int64_t k = 0; k < 3; ++k) cell.constant(p + "_bd_p" + gates[k], block(peephole, k));
}

// Reads the previous state from d.h and d.c and replaces both, so steps must be added in the order
// the direction runs through them; t only names the nodes and picks the slots.
void LstmUnroller::add_step(RecurrentDirection& d, std::int64_t t, const std::string& x_t) {
  RecurrentCell& cell = *cell_;
  const std::string& p = d.prefix;
  const GateActivation& f = d.activations[0];
  // Captures d by reference: d.h is read at each call and must stay the previous H until all four
  // gates are built.
  const auto terms = [&](const char* gate, const std::string& state) {
    // Wrapping "c" in std::string compares the text, not the pointers. An empty name stands for no
    // peephole.
    return GateTerms{x_t,   p + "_bd_w" + gate, d.h, p + "_bd_r" + gate, p + "_bd_b" + gate,
                     peepholes_ && gate != std::string("c") ? p + "_bd_p" + gate : "", state};
  };
  const std::string it = cell.gate(gate_names(d, "it", t), terms("i", d.c), f);
  // A coupled forget gate is 1 - i.
  const std::string ft =
      input_forget_
          ? cell.node(step_name(d, "ft_", t), ops::kSub, {{"x", p + "_bd_lstm_ones"}, {"y", it}})
          : cell.gate(gate_names(d, "ft", t), terms("f", d.c), f);
  const std::string gt = cell.gate(gate_names(d, "gt", t), terms("c", ""), d.activations[1]);
  // C = f C_prev + i g.
  const std::string kept = cell.node(step_name(d, "Ct1_", t), ops::kMul, {{"x", ft}, {"y", d.c}});
  const std::string added = cell.node(step_name(d, "Ct2_", t), ops::kMul, {{"x", it}, {"y", gt}});
  // From here d.c is the new state; i, f and the kept part had to read the old one first. With a
  // coupled i = 0.25, f is 0.75, so C_prev = 2 and g = 0.4 give 1.5 + 0.1 = 1.6.
  d.c = cell.node(step_name(d, "Ct_", t), ops::kAdd, {{"x", kept}, {"y", added}});
  // The output gate's peephole reads the new cell state.
  const std::string ot = cell.gate(gate_names(d, "ot", t), terms("o", d.c), f);
  const std::string bent = cell.activate(step_name(d, "Ht1_", t), d.c, d.activations[2]);
  d.h = cell.node(step_name(d, "Ht_", t), ops::kMul, {{"x", ot}, {"y", bent}});
  // Slots are assigned, not appended, so both vectors must already have room for t.
  d.states[static_cast<std::size_t>(t)] = d.h;
  d.cells[static_cast<std::size_t>(t)] = d.c;
}

// Needs the d.cells of every step filled; an unnamed Y_c adds nothing.
void LstmUnroller::add_extra_outputs() {
  const std::string y_c = out_name(kLstmYc);
  if (y_c.empty()) return;
  std::vector<std::vector<std::string>> cells;
  for (const RecurrentDirection& d : sides_) cells.push_back(d.cells);
  add_stacked_output(y_c, y_c, cells, false);
}

// H = f(x_t W + H_prev R + b).
class RnnUnroller : public RecurrentUnroller {
 public:
  RnnUnroller(ProtographLoader& loader, const onnx::NodeProto& node)
      : RecurrentUnroller(loader, node, {"RNN", "rnn", 1, {{GateFunction::tanh}}}) {}

 private:
  // With a single gate W and R are used whole, and only the bias is split, into its input and
  // recurrent halves.
  void add_constants(RecurrentDirection& d) override {
    RecurrentCell& cell = *cell_;
    const std::string& p = d.prefix;
    d.h = initial_state(kRecurrentInitialH, d, p + "_bd_rnn_init_h", "initial_h");
    const Tensor w = weight(kRecurrentW, d, hidden_, "input");
    const Tensor r = weight(kRecurrentR, d, hidden_, "recurrent");
    const Tensor b = vector_operand(kRecurrentB, d, 2 * hidden_, "biases");
    cell.constant(p + "_bd_wi", w.transpose({1, 0}));
    cell.constant(p + "_bd_ri", r.transpose({1, 0}));
    cell.constant(p + "_bd_bi", add(block(b, 0), block(b, 1)));
  }
  void add_step(RecurrentDirection& d, std::int64_t t, const std::string& x_t) override {
    const std::string& p = d.prefix;
    // The old d.h goes in as the recurrent term before the result replaces it.
    d.h = cell_->gate(gate_names(d, "Ht", t), {x_t, p + "_bd_wi", d.h, p + "_bd_ri", p + "_bd_bi"},
                      d.activations[0]);
    d.states[static_cast<std::size_t>(t)] = d.h;
  }
};

}  // namespace ops_lstm_rnn_detail

void ProtographLoader::import_LSTM(const onnx::NodeProto& node) {
  ops_lstm_rnn_detail::LstmUnroller(*this, node).run();
}

void ProtographLoader::import_RNN(const onnx::NodeProto& node) {
  ops_lstm_rnn_detail::RnnUnroller(*this, node).run();
}

}  // namespace bryndal
