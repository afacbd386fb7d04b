/*
 * Adds the graph nodes for the gates of a recurrent cell. A gate sums its input, state, bias and
 * optional peephole terms, then passes the sum through optional clipping into the activation,
 * whose node name is the gate's result. The nodes share the cell's datatype and, unless a caller
 * gives another, its state shape. clip_gates has to run before the gates it should bound, because
 * activate_clipped reads the stored bounds while it builds the nodes.
 */
#include "bryndal/recurrent_unroll.h"

#include <cmath>

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "bryndal/tensor.h"

namespace bryndal {

RecurrentCell::RecurrentCell(ModelGraph& graph, DType datatype, Ints state_shape,
                             NameReserved reserved)
    : graph_(graph),
      datatype_(datatype),
      state_shape_(std::move(state_shape)),
      reserved_(std::move(reserved)) {}

std::string RecurrentCell::node(const std::string& name, std::string_view op,
                                const Operands& operands) {
  return node(name, op, operands, state_shape_);
}

// Each operand is stored under its key as a NodeRef and its producer is also collected in a list,
// so that add_node_reading gets the record together with the names it reads. A producer that feeds
// two operands is listed twice.
std::string RecurrentCell::node(const std::string& name, std::string_view op,
                                const Operands& operands, const Ints& shape) {
  NodeAttributes record{{"op", std::string(op)}};
  std::vector<std::string> producers;
  for (const auto& [key, producer] : operands) {
    record.set(key, NodeRef{producer});
    producers.push_back(producer);
  }
  record.set("datatype", datatype_);
  record.set("format", std::string("none"));
  record.set("output_shape", shape);
  add_node_reading(graph_, name, std::move(record), producers);
  return name;
}

std::string RecurrentCell::constant(const std::string& name, const Tensor& value) {
  // The cast comes first, so that the datatype and output_shape recorded below describe the tensor
  // actually stored.
  const Tensor typed = value.astype(datatype_);
  graph_.add_node(name, {{"op", std::string(ops::kConstant)},
                         {"datatype", datatype_},
                         {"format", std::string("none")},
                         {"output_shape", Ints(typed.shape())},
                         {"np_tensor", typed}});
  return name;
}

// Adds both bounds as one-element constants, which every later gate of this cell shares. The names
// go through free_node_name with the reserved names. Until this has run, clip_ is empty and
// activate_clipped adds no clipping nodes.
void RecurrentCell::clip_gates(double bound, const std::string& base) {
  const auto bound_constant = [&](const std::string& suffix, double value) {
    return constant(free_node_name(graph_, base + suffix, reserved_),
                    Tensor::full(DType::float32, Shape{1}, value));
  };
  const std::string upper = bound_constant("_bd_clip", bound);
  const std::string lower = bound_constant("_bd_neg_clip", -bound);
  clip_ = std::make_pair(upper, lower);
}

std::string RecurrentCell::gate(const StepNames& names, const GateTerms& terms,
                                const GateActivation& activation) {
  const std::string t1 = node(names("1"), ops::kDense, {{"A", terms.x_t}, {"B", terms.w}});
  const std::string t2 = node(names("2"), ops::kDense, {{"A", terms.h}, {"B", terms.r}});
  const std::string t3 = node(names("3"), ops::kAdd, {{"x", t1}, {"y", t2}});
  std::string sum = node(names("4"), ops::kAdd, {{"x", t3}, {"y", terms.bias}});
  // An empty peephole name means the gate has none, and terms.cell is then not read. Otherwise the
  // product joins the sum before the clipping, so the bounds apply to the peephole term as well.
  if (!terms.peephole.empty()) {
    const std::string product =
        node(names("p"), ops::kMul, {{"x", terms.peephole}, {"y", terms.cell}});
    sum = node(names("5"), ops::kAdd, {{"x", sum}, {"y", product}});
  }
  return activate_clipped(names, sum, activation);
}

std::string RecurrentCell::activate_clipped(const StepNames& names, const std::string& x,
                                            const GateActivation& activation) {
  std::string input = x;
  if (clip_) {
    // min(x, c) = x - relu(x - c) and max(m, -c) = m + relu(-c - m): each
    // keeps x exactly inside the bounds.
    const auto& [upper, lower] = *clip_;
    // With a bound of 3, x = 5 gives above 2, excess 2, capped 3, below -6, shortfall 0 and the
    // result 3. With x = -5, above is -8, excess 0, capped -5, below 2, shortfall 2 and the result
    // -3. The lower bound must work on capped, not on the original input, or the upper cut would
    // be lost.
    const std::string above = node(names("c1"), ops::kSub, {{"x", input}, {"y", upper}});
    const std::string excess = node(names("c2"), ops::kRelu, {{"x", above}});
    const std::string capped = node(names("c3"), ops::kSub, {{"x", input}, {"y", excess}});
    const std::string below = node(names("c4"), ops::kSub, {{"x", lower}, {"y", capped}});
    const std::string shortfall = node(names("c5"), ops::kRelu, {{"x", below}});
    input = node(names("c6"), ops::kAdd, {{"x", capped}, {"y", shortfall}});
  }
  return activate(names(""), input, activation);
}

std::string RecurrentCell::activate(const std::string& name, const std::string& x,
                                    const GateActivation& activation) {
  lower_activation(name, x, activation);
  // The shared lowerings make float32 steps.
  if (datatype_ != DType::float32)
    for (const std::string& step : lowering_steps(graph_, name, x))
      graph_.node(step).set("datatype", datatype_);
  return name;
}

// Functions with an operator or a shared lowering of their own return from inside the switch. The
// other three break out of it and are composed below from LoweringSteps.
void RecurrentCell::lower_activation(const std::string& name, const std::string& x,
                                     const GateActivation& activation) {
  const std::optional<Value> format = Value(std::string("none"));
  const double alpha = activation.alpha;
  const double beta = activation.beta;
  switch (activation.function) {
    case GateFunction::sigmoid:
      node(name, ops::kSigmoid, {{"x", x}});
      return;
    case GateFunction::tanh:
      node(name, ops::kTanh, {{"x", x}});
      return;
    case GateFunction::relu:
      node(name, ops::kRelu, {{"x", x}});
      return;
    case GateFunction::leaky_relu: {
      // Built by hand because alpha is a plain attribute, and node takes nothing but operands that
      // name producers.
      NodeAttributes record{{"op", std::string(ops::kLeakyRelu)},
                            {"x", NodeRef{x}},
                            {"alpha", alpha},
                            {"datatype", datatype_},
                            {"format", std::string("none")},
                            {"output_shape", state_shape_}};
      add_node_reading(graph_, name, std::move(record), {x});
      return;
    }
    case GateFunction::hard_sigmoid:
      lower_hard_sigmoid(graph_, name, x, alpha, beta, state_shape_, format, reserved_);
      return;
    case GateFunction::elu:
      lower_elu(graph_, name, x, alpha, state_shape_, format, reserved_);
      return;
    case GateFunction::softsign:
      lower_softsign(graph_, name, x, state_shape_, format, reserved_);
      return;
    case GateFunction::softplus:
      lower_softplus(graph_, name, x, state_shape_, format, reserved_);
      return;
    case GateFunction::affine:
    case GateFunction::scaled_tanh:
    case GateFunction::thresholded_relu:
      break;
  }
  LoweringSteps steps(graph_, name, format, reserved_);
  if (activation.function == GateFunction::thresholded_relu) {
    // The test is on alpha as a float, so one too small for float32, such as 1e-50, counts as 0 as
    // well. At a threshold of 0 the function is plain relu, and the scaling below is not needed.
    if (static_cast<float>(alpha) == 0.0f) {
      node(name, ops::kRelu, {{"x", x}});
      return;
    }
    // x times the step of x - alpha: relu6 of the difference scaled by
    // 2^127 is 6 for every difference of at least 6 / 2^127 and 0 for
    // every one at most 0; a difference between the two needs an alpha
    // within 2^-100 of 0, which thresholded_relu_computed refuses.
    const std::string difference = steps.step("_bd_minus_alpha", ops::kSub, x,
                                              steps.constant("_bd_alpha", alpha), state_shape_);
    // With alpha 1, x = 1.5 gives the difference 0.5, scaled 2^126, clamped 6 and above 1, so the
    // result is 1.5. For x = 0.5 the difference is negative, clamped and above are 0, and so is
    // the result. At x = 1 the difference is 0, so the threshold itself gives 0.
    const std::string scaled = steps.step("_bd_scaled", ops::kMul, difference,
                                          steps.constant("_bd_2p127", 0x1p127), state_shape_);
    const std::string clamped = steps.step("_bd_relu6", ops::kRelu6, scaled, "", state_shape_);
    const std::string above = steps.step("_bd_above", ops::kDiv, clamped,
                                         steps.constant("_bd_6", 6.0), state_shape_);
    steps.step("", ops::kMul, x, above, state_shape_);
    return;
  }
  if (activation.function == GateFunction::affine) {
    // alpha x + beta.
    const std::string scaled =
        steps.step("_bd_scaled", ops::kMul, x, steps.constant("_bd_alpha", alpha), state_shape_);
    steps.step("", ops::kAdd, scaled, steps.constant("_bd_beta", beta), state_shape_);
    return;
  }
  // alpha tanh(beta x).
  const std::string scaled =
      steps.step("_bd_scaled", ops::kMul, x, steps.constant("_bd_beta", beta), state_shape_);
  const std::string bent = steps.step("_bd_tanh", ops::kTanh, scaled, "", state_shape_);
  steps.step("", ops::kMul, bent, steps.constant("_bd_alpha", alpha), state_shape_);
}

// Callers have to ask this before lowering a thresholded relu, since lower_activation does not
// check alpha itself. Just below 2^-100 float32 values lie 2^-124 apart; scaled by 2^127 that is
// 8, which relu6 still cuts to 6. An alpha of 1e-30 therefore passes, 1e-31 is refused, and 0
// passes because it is lowered as relu.
bool thresholded_relu_computed(double alpha) {
  const auto threshold = static_cast<float>(alpha);
  return threshold == 0.0f || std::abs(threshold) >= 0x1p-100f;
}

}  // namespace bryndal
