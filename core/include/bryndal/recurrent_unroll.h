#pragma once
#pragma GCC visibility push(default)

// The arithmetic of one time step of a recurrent layer (GRU, LSTM, plain
// RNN) unrolled into layers every writer has: the gate sums of dense and
// add nodes, a clamp of the gate inputs, and the gate activations. The
// importer of each format keeps what is its own: which gates a cell has,
// the order of its weights, and how the states pass from step to step.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/graph.h"

namespace bryndal {

// The functions a gate applies to its sum.
enum class GateFunction {
  sigmoid,
  tanh,
  relu,
  hard_sigmoid,  // max(0, min(1, alpha x + beta))
  affine,        // alpha x + beta
  leaky_relu,    // x, or alpha x below 0
  thresholded_relu,  // x above alpha, else 0
  scaled_tanh,   // alpha tanh(beta x)
  elu,           // x, or alpha (e^x - 1) below 0
  softsign,
  softplus,
};

struct GateActivation {
  GateFunction function = GateFunction::sigmoid;
  double alpha = 0.0;
  double beta = 0.0;
};

// Whether the lowering computes the thresholded relu of `alpha` exactly:
// an alpha of 0, or one at least 2^-100 from it.
bool thresholded_relu_computed(double alpha);

// The name of a step of one gate: `part` is "1", "2", ... for the steps
// before the activation, and empty for the gate's own node.
using StepNames = std::function<std::string(std::string_view part)>;

// The operands of one gate: x_t W + h R + bias, plus peephole * cell when
// `peephole` is not empty. `w` and `r` are input-major [in, hidden].
struct GateTerms {
  std::string x_t;
  std::string w;
  std::string h;
  std::string r;
  std::string bias;
  std::string peephole{};
  std::string cell{};
};

// Adds the nodes of unrolled steps to `graph`; every value of a step is
// `state_shape` ([rows, hidden]) of `datatype`, tagged "none". Names given
// to it are taken as they are: the importer keeps them apart from the
// model's. Helper steps of a lowered activation take free names made from
// the activation's node and kept apart from `reserved`.
class RecurrentCell {
 public:
  using Operands = std::vector<std::pair<const char*, std::string>>;

  RecurrentCell(ModelGraph& graph, DType datatype, Ints state_shape, NameReserved reserved);

  const Ints& state_shape() const { return state_shape_; }

  // A node of `op` reading `operands` (record keys in the order given),
  // of the state shape or `shape`.
  std::string node(const std::string& name, std::string_view op, const Operands& operands);
  std::string node(const std::string& name, std::string_view op, const Operands& operands,
                   const Ints& shape);
  // A constant of `value` converted to the cell's element type.
  std::string constant(const std::string& name, const Tensor& value);

  // The gate inputs are clamped to [-bound, bound] from here on; the two
  // bounds are constants made once under free names from `base`.
  void clip_gates(double bound, const std::string& base);

  // activation(x_t W + h R + bias [+ peephole * cell]), clamped first when
  // clip_gates was called. The steps are named by `names` in the order
  // "1" (x_t W), "2" (h R), "3", "4" (the sums), "p" and "5" (the peephole
  // product and its sum), "c1" to "c6" (the clamp), "" (the gate).
  std::string gate(const StepNames& names, const GateTerms& terms,
                   const GateActivation& activation);
  // `x` clamped when clip_gates was called (steps "c1" to "c6" of
  // `names`), then the activation as the node names("").
  std::string activate_clipped(const StepNames& names, const std::string& x,
                               const GateActivation& activation);
  // `activation` of `x` as the node `name`.
  std::string activate(const std::string& name, const std::string& x,
                       const GateActivation& activation);

 private:
  ModelGraph& graph_;
  DType datatype_;
  Ints state_shape_;
  NameReserved reserved_;
  void lower_activation(const std::string& name, const std::string& x,
                        const GateActivation& activation);

  std::optional<std::pair<std::string, std::string>> clip_;
};

}  // namespace bryndal

#pragma GCC visibility pop
