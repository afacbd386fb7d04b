// GRU: each direction unrolled over its time steps into dense, add,
// sigmoid, tanh, mul and sub nodes (or the layers of other activations)
// that share constant gate weights.

#include "bryndal/operation_names.h"
#include "recurrent.h"

namespace bryndal {
namespace ops_gru_detail {

using namespace protograph;

// Gate blocks stand in the order z, r, h.
class GruUnroller : public RecurrentUnroller {
 public:
  // The two default activations stand in the order the steps index them: activations[0], a
  // sigmoid, serves both z and r, and activations[1], a tanh, serves the candidate.
  GruUnroller(ProtographLoader& loader, const onnx::NodeProto& node)
      : RecurrentUnroller(loader, node,
                          {"GRU", "gru", 3, {{GateFunction::sigmoid}, {GateFunction::tanh}}}),
        linear_before_reset_(int_attribute(node, "linear_before_reset", 0) != 0) {}

 private:
  void add_constants(RecurrentDirection& d) override;
  void add_step(RecurrentDirection& d, std::int64_t t, const std::string& x_t) override;
  // Finds the reset gate by its node name, so add_step must have added that gate for the same t
  // first.
  std::string add_candidate(const RecurrentDirection& d, std::int64_t t, const std::string& x_t);

  // Set, the reset gate scales the recurrent product and its bias; clear, it scales the previous
  // state before that product.
  const bool linear_before_reset_;
};

// Leaves d.h at the initial state, which the first step reads as its previous one. The steps find
// the other constants by prefix and suffix, so a suffix changed here must change there too.
void GruUnroller::add_constants(RecurrentDirection& d) {
  const std::int64_t h = hidden_;
  RecurrentCell& cell = *cell_;
  const std::string& p = d.prefix;
  cell.constant(p + "_bd_gru_ones", Tensor::full(datatype_, Shape{1, h}, 1.0));
  d.h = initial_state(kRecurrentInitialH, d, p + "_bd_gru_init_h", "initial_h");
  const Tensor w = weight(kRecurrentW, d, 3 * h, "input");
  const Tensor r = weight(kRecurrentR, d, 3 * h, "recurrent");
  // Six blocks of h biases: 0 to 2 belong to the input weights and 3 to 5 to the recurrent ones,
  // both in the order z, r, h, so block k pairs with block k + 3.
  const Tensor b = vector_operand(kRecurrentB, d, 6 * h, "biases");
  // A dense node takes its weights input-major, so each block is
  // transposed.
  const char* w_names[] = {"_bd_wz", "_bd_wr", "_bd_wh"};
  const char* r_names[] = {"_bd_rz", "_bd_rr", "_bd_rh"};
  for (std::int64_t k = 0; k < 3; ++k) cell.constant(p + w_names[k], block(w, k).transpose({1, 0}));
  for (std::int64_t k = 0; k < 3; ++k) cell.constant(p + r_names[k], block(r, k).transpose({1, 0}));
  cell.constant(p + "_bd_bz", add(block(b, 0), block(b, 3)));
  cell.constant(p + "_bd_br", add(block(b, 1), block(b, 4)));
  cell.constant(p + "_bd_bh", add(block(b, 2), block(b, 5)));
  // The candidate's two biases also stand apart because linear_before_reset scales only the
  // recurrent one: with r = 0.5, an input bias of 1 and a recurrent bias of 2 they add 1 + 0.5 * 2
  // = 2, not 3.
  cell.constant(p + "_bd_bwh", block(b, 2));
  cell.constant(p + "_bd_brh", block(b, 5));
}

std::string GruUnroller::add_candidate(const RecurrentDirection& d, std::int64_t t,
                                       const std::string& x_t) {
  RecurrentCell& cell = *cell_;
  const std::string& p = d.prefix;
  const auto name = [&](const char* part) {
    return step_name(d, std::string("ht") + part + "_", t);
  };
  const std::string rt = step_name(d, "rt_", t);
  const std::string& previous = d.h;
  const std::string ht1 = cell.node(name("1"), ops::kDense, {{"A", x_t}, {"B", p + "_bd_wh"}});
  std::string recurrent;
  if (linear_before_reset_) {
    const std::string ht2 =
        cell.node(name("2"), ops::kDense, {{"A", previous}, {"B", p + "_bd_rh"}});
    const std::string ht3 = cell.node(name("3"), ops::kAdd, {{"x", ht2}, {"y", p + "_bd_brh"}});
    recurrent = cell.node(name("4"), ops::kMul, {{"x", rt}, {"y", ht3}});
  } else {
    const std::string ht2 = cell.node(name("2"), ops::kMul, {{"x", rt}, {"y", previous}});
    const std::string ht3 = cell.node(name("3"), ops::kDense, {{"A", ht2}, {"B", p + "_bd_rh"}});
    recurrent = cell.node(name("4"), ops::kAdd, {{"x", ht3}, {"y", p + "_bd_brh"}});
  }
  const std::string ht5 = cell.node(name("5"), ops::kAdd, {{"x", ht1}, {"y", recurrent}});
  const std::string ht6 = cell.node(name("6"), ops::kAdd, {{"x", ht5}, {"y", p + "_bd_bwh"}});
  return cell.activate_clipped(gate_names(d, "ht", t), ht6, d.activations[1]);
}

void GruUnroller::add_step(RecurrentDirection& d, std::int64_t t, const std::string& x_t) {
  RecurrentCell& cell = *cell_;
  const std::string& p = d.prefix;
  const std::string zt = cell.gate(gate_names(d, "zt", t),
                                   {x_t, p + "_bd_wz", d.h, p + "_bd_rz", p + "_bd_bz"},
                                   d.activations[0]);
  // The returned name is dropped, since add_candidate rebuilds it from the direction and t.
  cell.gate(gate_names(d, "rt", t), {x_t, p + "_bd_wr", d.h, p + "_bd_rr", p + "_bd_br"},
            d.activations[0]);
  const std::string candidate = add_candidate(d, t, x_t);
  // H = (1 - z) c + z H_prev.
  const std::string ht1 =
      cell.node(step_name(d, "Ht1_", t), ops::kSub, {{"x", p + "_bd_gru_ones"}, {"y", zt}});
  const std::string ht2 =
      cell.node(step_name(d, "Ht2_", t), ops::kMul, {{"x", ht1}, {"y", candidate}});
  const std::string ht3 = cell.node(step_name(d, "Ht3_", t), ops::kMul, {{"x", zt}, {"y", d.h}});
  // d.h moves on only here, after the gates, the candidate and Ht3 have all read the previous
  // state.
  d.h = cell.node(step_name(d, "Ht_", t), ops::kAdd, {{"x", ht2}, {"y", ht3}});
  // Filed by t rather than appended, so a state's place does not depend on the order in which
  // steps are added.
  d.states[static_cast<std::size_t>(t)] = d.h;
}

}  // namespace ops_gru_detail

void ProtographLoader::import_GRU(const onnx::NodeProto& node) {
  ops_gru_detail::GruUnroller(*this, node).run();
}

}  // namespace bryndal
