#pragma once
#pragma GCC visibility push(default)

// Lowerings that more than one importer makes: an operator with no layer of
// its own, written once as layers every writer has, so that a fix reaches
// every format that meets the operator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/graph.h"

namespace bryndal {

// The nodes of one lowering of the node `name`. Each step takes a free name
// made from `name` and a suffix (free_node_name among the graph and
// `reserved`) and is added at once, so no later step can take its name; the
// step with an empty suffix is the node `name` itself. `format`, when given,
// is the layout tag every step carries; the constants then carry "none".
// With `rank_zero` the lowering is of a value of rank 0, which keeps that
// rank: its constants of one element are [] rather than [1].
class LoweringSteps {
 public:
  LoweringSteps(ModelGraph& graph, std::string name, std::optional<Value> format,
                NameReserved reserved, bool rank_zero = false);

  // A float32 constant of one element, [1] (or [] at rank 0).
  std::string constant(std::string_view suffix, double value);
  // A constant holding `value`, in its element type and shape.
  std::string constant(std::string_view suffix, const Tensor& value);
  // A float32 node of `op` reading `x` (and `y` when it is not empty) with
  // the output shape `shape`.
  std::string step(std::string_view suffix, std::string_view op, const std::string& x,
                   const std::string& y, const Ints& shape);
  // A node of `record` with edges from `operands`, tagged as every step.
  std::string node(std::string_view suffix, NodeAttributes record,
                   const std::vector<std::string>& operands);
  // A reduction `op` of `input` over `axes` that keeps the reduced
  // dimensions as ones, so the result broadcasts against `input` (of the
  // shape `shape`). The reduce layer drops them: with `kept_form` the node
  // is made in the kept form (`keep_dims` true) its importer splits into the
  // layer and a reshape later, under `kept_suffix`; else the reduction takes
  // `reduced_suffix` and a reshape behind it `kept_suffix`. Returns the name
  // of the kept-dimension value.
  std::string kept_reduction(std::string_view reduced_suffix, std::string_view kept_suffix,
                             std::string_view op, const std::string& input, const Ints& axes,
                             const Ints& shape, bool kept_form);

 private:
  std::string take_name(std::string_view suffix) const;

  ModelGraph& graph_;
  std::string name_;
  std::optional<Value> format_;
  NameReserved reserved_;
  bool rank_zero_ = false;
};

// The nodes a lowering of `x` made up to its result `name`: every node
// between the two but the constants, in no particular order. An importer
// that holds values of another element type retypes them.
std::vector<std::string> lowering_steps(const ModelGraph& graph, const std::string& name,
                                        const std::string& x);

// Hard swish of float32 values, x * relu6(x + 3) / 6. The constants 3 and
// 6 and the steps take the names name + "_bd_3", "_bd_plus_3", "_bd_relu6",
// "_bd_6", "_bd_div6" (made free as LoweringSteps makes them), and the
// product is the node `name`.
void lower_hard_swish(ModelGraph& graph, const std::string& name, const std::string& x,
                      const Ints& output_shape, const std::optional<Value>& format,
                      const NameReserved& reserved);

// The error function of float32 values, erf(x) = sign(x) (1 - P(t) e^(-x^2))
// with t = 1 / (1 + p |x|) and P the quintic of Abramowitz and Stegun 7.1.26
// (absolute error below 1.5e-7 over the whole line). The sign is c / (|c| +
// the least normal float) for c, x clamped to [-6, 6], which is exactly +-1
// wherever the product can be told from 0 (at +-inf too) and 0 at 0. The
// result is the node `name`.
void lower_erf(ModelGraph& graph, const std::string& name, const std::string& x,
               const Ints& output_shape, const std::optional<Value>& format,
               const NameReserved& reserved);

// GELU of float32 values: with `tanh_form`, 0.5 x (1 + tanh(sqrt(2 / pi) (x +
// 0.044715 x^3))); else the exact x Phi(x) = 0.5 x (1 + erf(x / sqrt(2))),
// with the error function of lower_erf written as 1 + erf(u) = (1 + s) - s
// P(t) e^(-u^2), which for negative u is the small term itself rather than
// the difference of two values near 1.
void lower_gelu(ModelGraph& graph, const std::string& name, const std::string& x,
                const Ints& output_shape, bool tanh_form, const std::optional<Value>& format,
                const NameReserved& reserved);

// Softplus of float32 values, log(1 + e^x), as relu(x) + log(1 + e^-|x|):
// the exponential is at most 1, so it cannot overflow, and a large x
// gives x itself. The sum is the node `name`.
void lower_softplus(ModelGraph& graph, const std::string& name, const std::string& x,
                    const Ints& output_shape, const std::optional<Value>& format,
                    const NameReserved& reserved);

// Softsign of float32 values, x / (1 + |x|); the quotient is the node `name`.
void lower_softsign(ModelGraph& graph, const std::string& name, const std::string& x,
                    const Ints& output_shape, const std::optional<Value>& format,
                    const NameReserved& reserved);

// ELU of float32 values with any alpha: the elu layer itself for alpha 1,
// else relu(x) + alpha elu(min(x, 0)), with min(x, 0) = -relu(-x), which
// keeps x above 0, +inf included. The result is the node `name`.
void lower_elu(ModelGraph& graph, const std::string& name, const std::string& x, double alpha,
               const Ints& output_shape, const std::optional<Value>& format,
               const NameReserved& reserved);

// The value-moving lowerings below take the element type and quantisation
// of every node they make from `stored`, the record of their input: they
// rearrange stored values, which keep their meaning only under the input's
// quantisation. Every extent of the input must be known.

// DEPTH_TO_SPACE of an NHWC value [N, H, W, C] by `block`, to [N, H * block,
// W * block, C / block^2]: output (h * block + i, w * block + j, c) holds
// input channel (i * block + j) * C' + c, or, with `column_row_depth`,
// c * block^2 + i * block + j. Reshapes and transposes of at most four
// dimensions.
void lower_depth_to_space(ModelGraph& graph, const std::string& name, const std::string& x,
                          const Ints& nhwc_shape, std::int64_t block, bool column_row_depth,
                          const NodeAttributes& stored, const std::optional<Value>& format,
                          const NameReserved& reserved);

// SPACE_TO_DEPTH of an NHWC value [N, H, W, C] by `block`, to [N, H / block,
// W / block, C * block^2]: output channel (i * block + j) * C + c holds input
// (h * block + i, w * block + j, c).
void lower_space_to_depth(ModelGraph& graph, const std::string& name, const std::string& x,
                          const Ints& nhwc_shape, std::int64_t block,
                          const NodeAttributes& stored, const std::optional<Value>& format,
                          const NameReserved& reserved);

// Tiling by `repeats` (one positive count per axis of `shape`): one
// concatenation of that many copies along each axis repeated more than
// once, the last axis first; an input repeated nowhere is copied by a
// reshape to its own shape. The last node is `name`.
void lower_tile(ModelGraph& graph, const std::string& name, const std::string& x,
                const Ints& shape, const Ints& repeats, const NodeAttributes& stored,
                const std::optional<Value>& format, const NameReserved& reserved);

// Hard sigmoid of float32 values, max(0, min(1, alpha * x + beta)), as
// relu6(6 alpha * x + 6 beta) / 6; the quotient is the node `name`, the
// steps take free names made from it as above.
void lower_hard_sigmoid(ModelGraph& graph, const std::string& name, const std::string& x,
                        double alpha, double beta, const Ints& output_shape,
                        const std::optional<Value>& format, const NameReserved& reserved);

// Why float32 values cannot be clamped exactly to [lo, hi], or nothing:
// a NaN bound, lo above hi, or a bound other than 0 of magnitude below
// 2^-117.
std::optional<std::string> clamp_bounds_problem(double lo, double hi);

// A clamp of float32 values to [lo, hi] (either may be infinite): the
// positive part of x saturated by a relu6 at a level 6 * 2^k in [hi, 2 hi),
// the negative part likewise for lo, then the excess over a bound that is
// not a level subtracted, which is exact there. Values inside the bounds,
// infinities and values far outside come out exact, but that magnitudes
// below 2^-126 times the level lose their last bits to the scaling, and a
// positive lo (negative hi) is reached with one rounding from below half of
// it. [0, 6] is one relu6. A finite bound beyond 2^127 (float32's largest
// value) is reached as 2^127 plus a clamp of the excess over it. The last
// step is the node `name`.
void lower_clamp(ModelGraph& graph, const std::string& name, const std::string& x, double lo,
                 double hi, const Ints& output_shape, const std::optional<Value>& format,
                 const NameReserved& reserved);

// The element-wise maximum (or minimum) of float32 values `a` and `b`,
// broadcast to `output_shape`, as a + relu(b - a) (a - relu(a - b)): exact
// where a is the result, one rounding of b - a otherwise; an a of -inf
// (+inf for the minimum) gives NaN. The sum is the node `name`.
void lower_extremum(ModelGraph& graph, const std::string& name, const std::string& a,
                    const std::string& b, bool maximum, const Ints& output_shape,
                    const std::optional<Value>& format, const NameReserved& reserved);

// Log-softmax of float32 values over `axes` (counted from the front, in
// the shape `output_shape` of `x`, all of them normalised together), as
// x - max - log(sum(exp(x - max))); the result is the node `name`. With
// `kept_reductions` the two reductions are nodes that keep the reduced
// dimensions (`keep_dims` true) for the importer to split; else each is a
// reduction and a reshape that puts the dimensions back as ones.
void lower_log_softmax(ModelGraph& graph, const std::string& name, const std::string& x,
                       const Ints& axes, const Ints& output_shape, bool kept_reductions,
                       const std::optional<Value>& format, const NameReserved& reserved);

}  // namespace bryndal

#pragma GCC visibility pop
