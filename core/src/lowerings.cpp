/*
 * Rewrites one operation of a model graph, such as an error function, a tile or a log softmax, as
 * a chain of simpler nodes that give the same or a closely approximated value. Each lower_*
 * function makes a LoweringSteps, which picks names, fills in format and datatype and adds the
 * nodes; the returned name is passed on as an operand of later steps. An operand is thus added
 * before the node that reads it. The last node is added with an empty suffix and so takes the
 * operation's own name, under which readers find the result. lowering_steps goes the other way and
 * collects the nodes of such a chain from its last one back to its input.
 */
#include "bryndal/lowerings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <utility>

#include "bryndal/error.h"
#include "bryndal/operation_names.h"
#include "bryndal/tensor.h"

namespace bryndal {
namespace lowerings_detail {

// Abramowitz and Stegun 7.1.26: erf(x) = 1 - t (a1 + t (a2 + t (a3 + t (a4
// + t a5)))) e^(-x^2), t = 1 / (1 + p x), for x >= 0.
constexpr double kErfP = 0.3275911;
// Stored from a1 on, so kErfA[k] is a(k + 1). erf_terms starts with kErfA[4] and numbers its nodes
// by k + 1.
constexpr std::array<double, 5> kErfA{0.254829592, -0.284496736, 1.421413741, -1.453152027,
                                      1.061405429};

// Added to |x| before x is divided by it: small enough that the sum is |x|
// itself for every |x| whose error function a float can tell from 0, and
// large enough to keep 0 / 0 away.
constexpr double kSignGuard = std::numeric_limits<float>::min();

// The shapes of the steps of one error-function lowering: the operand of
// the polynomial, the polynomial times e^(-u^2) (`tail`) and the sign of u.
struct ErfTerms {
  std::string tail;
  std::string sign;
};

// P(t) e^(-u^2) and u / (|u| + guard) for the node `u`.
ErfTerms erf_terms(LoweringSteps& steps, const std::string& u, const Ints& shape) {
  // As |u| is at least 0, the denominator 1 + p |u| is at least 1 and t stays within 0 and 1. For
  // an infinite u, t is 0 and so is the tail, which leaves an error function of +-1.
  const std::string abs = steps.step("_bd_abs", ops::kAbs, u, "", shape);
  const std::string p = steps.constant("_bd_erf_p", kErfP);
  const std::string scaled = steps.step("_bd_p_abs", ops::kMul, abs, p, shape);
  const std::string one = steps.constant("_bd_1", 1.0);
  const std::string denominator = steps.step("_bd_1_p_abs", ops::kAdd, scaled, one, shape);
  const std::string t = steps.step("_bd_t", ops::kDiv, one, denominator, shape);
  // Horner's rule from a5 inwards.
  std::string sum = steps.step("_bd_t_a5", ops::kMul, t,
                               steps.constant("_bd_erf_a5", kErfA[4]), shape);
  // k runs 3, 2, 1, 0 and adds a4, a3, a2, a1, each followed by a product with t. The last product
  // gives t (a1 + t (a2 + ...)), so the sum already carries the outer factor t of the formula.
  for (std::size_t k = kErfA.size() - 1; k-- > 0;) {
    const std::string index = std::to_string(k + 1);
    sum = steps.step("_bd_sum_a" + index, ops::kAdd, sum,
                     steps.constant("_bd_erf_a" + index, kErfA[k]), shape);
    sum = steps.step("_bd_t_sum_a" + index, ops::kMul, t, sum, shape);
  }
  // u itself is squared, not |u|, since the sign drops out. The gaussian has to be a factor of the
  // tail and not of the sign, because both callers combine the two separately.
  const std::string square = steps.step("_bd_square", ops::kMul, u, u, shape);
  const std::string negated = steps.step("_bd_neg_square", ops::kNeg, square, "", shape);
  const std::string gauss = steps.step("_bd_exp", ops::kExp, negated, "", shape);
  const std::string tail = steps.step("_bd_tail", ops::kMul, sum, gauss, shape);
  // The sign is taken of u clamped to [-6, 6], relu6(u) - relu6(-u), which
  // is exact and keeps an infinite u from making inf / inf; beyond 6 the
  // quotient is +-1 either way.
  const std::string above = steps.step("_bd_sign_above", ops::kRelu6, u, "", shape);
  const std::string negated_u = steps.step("_bd_neg_u", ops::kNeg, u, "", shape);
  const std::string below = steps.step("_bd_sign_below", ops::kRelu6, negated_u, "", shape);
  // At most one of `above` and `below` is not 0, so their difference is the clamped u and their
  // sum its absolute value. For u = -2 they are 0 and 2, giving -2 / 2 = -1; for u = 0 the
  // quotient is 0 / guard = 0.
  const std::string clamped = steps.step("_bd_clamped", ops::kSub, above, below, shape);
  const std::string magnitude = steps.step("_bd_clamped_abs", ops::kAdd, above, below, shape);
  const std::string guard = steps.constant("_bd_guard", kSignGuard);
  const std::string guarded = steps.step("_bd_guarded_abs", ops::kAdd, magnitude, guard, shape);
  const std::string sign = steps.step("_bd_sign", ops::kDiv, clamped, guarded, shape);
  return {tail, sign};
}

NodeAttributes stored_record(std::string_view op, const std::string& input,
                             const NodeAttributes& stored, const Ints& shape) {
  // The new node holds the same stored numbers in another arrangement, so type and quantisation
  // come from `stored` and only the shape is new. The datatype is read as a required entry, while
  // the quantisation keys are copied only where present, so an unquantised value gets none.
  NodeAttributes record{{"op", std::string(op)}, {"input", NodeRef{input}}};
  record.set("datatype", stored.at("datatype"));
  record.set("output_shape", shape);
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
    if (const Value* value = stored.find(key)) record.set(key, *value);
  return record;
}

// Moves of stored values: a reshape and a transpose by `axes`, each typed
// and quantised as `stored`.
std::string reshaped(LoweringSteps& steps, std::string_view suffix, const std::string& input,
                     const NodeAttributes& stored, const Ints& shape) {
  return steps.node(suffix, stored_record(ops::kReshape, input, stored, shape), {input});
}

std::string transposed(LoweringSteps& steps, std::string_view suffix, const std::string& input,
                       const NodeAttributes& stored, const Ints& input_shape, const Ints& axes) {
  // Output dimension d has the extent of input dimension axes[d]: {6, 4, 9} by {0, 2, 1} becomes
  // {6, 9, 4}. `axes` must be a full permutation of non-negative indices, as nothing here checks
  // for a repeated one.
  Ints shape;
  for (const std::int64_t axis : axes)
    shape.push_back(input_shape.at(static_cast<std::size_t>(axis)));
  NodeAttributes record = stored_record(ops::kTranspose, input, stored, shape);
  record.set("axes", axes);
  return steps.node(suffix, std::move(record), {input});
}

// Up to this many copies along an axis are one concatenation of them all;
// more are joined by doubling, so that a count a model gives costs the
// import and the file only its logarithm in operands.
constexpr std::int64_t kCopiesJoinedAtOnce = 64;

// One concatenation of `values` along `axis` to `shape`.
std::string concatenation(LoweringSteps& steps, std::string_view suffix, const NodeRefs& values,
                          const NodeAttributes& stored, const Ints& shape, std::size_t axis) {
  // `values` must not be empty, since the record is started from its first entry. A concatenation
  // reads the list under "values", so the single "input" that stored_record writes is taken out
  // again.
  NodeAttributes record = stored_record(ops::kConcat, values.front().name, stored, shape);
  record.erase("input");
  record.set("values", values);
  record.set("axis", static_cast<std::int64_t>(axis));
  // One node may stand in `values` many times, as when a tile joins copies of its source. The
  // attribute keeps the repeats, because they decide the result, while the operand list names each
  // node once: three copies of a give values a, a, a and the operand a.
  std::vector<std::string> operands;
  for (const NodeRef& value : values)
    if (std::find(operands.begin(), operands.end(), value.name) == operands.end())
      operands.push_back(value.name);
  return steps.node(suffix, std::move(record), operands);
}

// `copies` copies of `source` (of the shape `shape`, which then holds the
// joined shape) along `axis`, the last node under `suffix`.
std::string joined_copies(LoweringSteps& steps, const std::string& suffix,
                          const std::string& source, const NodeAttributes& stored, Ints& shape,
                          std::size_t axis, std::int64_t copies) {
  // The old extent is kept before `shape` is overwritten with the joined one, as the doubling
  // below starts again from it. `copies` must be at least 1; lower_tile passes only counts above
  // 1.
  const std::int64_t extent = shape[axis];
  shape[axis] = extent * copies;
  if (copies <= kCopiesJoinedAtOnce)
    return concatenation(steps, suffix, NodeRefs(static_cast<std::size_t>(copies),
                                                 NodeRef{source}), stored, shape, axis);
  // The copies of the powers of two the count's bits name, in any order:
  // every part holds copies of one value.
  NodeRefs parts;
  // `power` holds `count` copies and is doubled once per bit. For 100 copies, which is 4 + 32 +
  // 64, six concatenations of two operands make 2, 4, 8, 16, 32 and 64 copies, and the final one
  // joins the three parts of 4, 32 and 64.
  std::string power = source;
  Ints power_shape = shape;
  power_shape[axis] = extent;
  for (std::int64_t left = copies, count = 1; left > 0; left >>= 1, count *= 2) {
    if (left & 1) parts.push_back(NodeRef{power});
    // The highest bit has been taken, so another doubling would add a node that nothing reads.
    if (left == 1) break;
    power_shape[axis] *= 2;
    power = concatenation(steps, suffix + "_x" + std::to_string(count * 2),
                          {NodeRef{power}, NodeRef{power}}, stored, power_shape, axis);
  }
  return concatenation(steps, suffix, parts, stored, shape, axis);
}

// Zero is refused as well as a negative extent. The callers multiply and divide the extents into
// the fixed shapes of their reshapes, where an unknown one would give a meaningless product.
void require_known(const Ints& shape, const std::string& name) {
  for (const std::int64_t extent : shape)
    if (extent <= 0)
      raise_value_error("node '" + name + "': the extents " + shape_to_string(shape) +
                            " must all be known to rearrange the values",
                        name);
}

}  // namespace lowerings_detail

LoweringSteps::LoweringSteps(ModelGraph& graph, std::string name, std::optional<Value> format,
                             NameReserved reserved, bool rank_zero)
    : graph_(graph),
      name_(std::move(name)),
      format_(std::move(format)),
      reserved_(std::move(reserved)),
      rank_zero_(rank_zero) {}

// An empty suffix means the operation's own name, returned as it is. Other names must avoid it
// even while the graph has no such node, since the node that takes it is added last; they also
// avoid what `reserved_` claims, if a predicate was given.
std::string LoweringSteps::take_name(std::string_view suffix) const {
  if (suffix.empty()) return name_;
  return free_node_name(graph_, name_ + std::string(suffix), [&](std::string_view candidate) {
    return candidate == name_ || (reserved_ && reserved_(candidate));
  });
}

// A scalar operand is of shape {1}, which broadcasts against a value of any rank above 0 without
// changing its shape. Against a rank-zero value it would raise the result to rank 1, so there the
// constant has rank zero too.
std::string LoweringSteps::constant(std::string_view suffix, double value) {
  return constant(suffix, Tensor::full(DType::float32, rank_zero_ ? Shape{} : Shape{1}, value));
}

std::string LoweringSteps::constant(std::string_view suffix, const Tensor& value) {
  NodeAttributes record{{"op", std::string(ops::kConstant)},
                        {"output_shape", Ints(value.shape())},
                        {"datatype", value.dtype()}};
  // The layout of the operation does not describe a constant's shape, so where a format is in use
  // the constant is marked as having none.
  if (format_) record.set("format", std::string("none"));
  record.set("np_tensor", value);
  const std::string name = take_name(suffix);
  add_node_reading(graph_, name, std::move(record), {});
  return name;
}

// An empty `y` makes a node of one operand, with no "y" attribute. The result is always typed
// float32, so this is for the arithmetic lowerings; moves of stored values go through node() with
// a record that carries their own type.
std::string LoweringSteps::step(std::string_view suffix, std::string_view op,
                                const std::string& x, const std::string& y, const Ints& shape) {
  NodeAttributes record{{"op", std::string(op)}, {"x", NodeRef{x}}};
  if (!y.empty()) record.set("y", NodeRef{y});
  record.set("output_shape", shape);
  if (format_) record.set("format", *format_);
  record.set("datatype", DType::float32);
  std::vector<std::string> operands{x};
  if (!y.empty()) operands.push_back(y);
  const std::string name = take_name(suffix);
  add_node_reading(graph_, name, std::move(record), operands);
  return name;
}

std::string LoweringSteps::node(std::string_view suffix, NodeAttributes record,
                                const std::vector<std::string>& operands) {
  // A format the record already has wins. kept_reduction relies on this to mark a result of fewer
  // dimensions "none" without having it replaced by the operation's layout.
  if (format_ && !record.has("format")) record.set("format", *format_);
  const std::string name = take_name(suffix);
  add_node_reading(graph_, name, std::move(record), operands);
  return name;
}

// Walks the operands back from `name` and stops at `x` and at constants, neither of which is
// returned. `name` comes first, but the rest is in the order of the walk, not of execution. `x`
// has to be the only way out of the chain besides constants, or the walk goes on into the nodes
// before it. If `name` is `x`, the result is empty.
std::vector<std::string> lowering_steps(const ModelGraph& graph, const std::string& name,
                                        const std::string& x) {
  std::vector<std::string> steps;
  std::vector<std::string> pending{name};
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string step = pending.back();
    pending.pop_back();
    // A step read by several others, such as the sign in the gelu, is pushed once per reader, and
    // `seen` keeps it from being returned twice.
    if (step == x || !seen.insert(step).second) continue;
    if (graph.node(step).op() == ops::kConstant) continue;
    steps.push_back(step);
    for (const std::string& operand : graph.predecessors(step)) pending.push_back(operand);
  }
  return steps;
}

// Computes x * (relu6(x + 3) / 6). For x = 1 that is 1 * 4 / 6, about 0.667; from 3 upwards the
// factor is 1 and x passes unchanged, and from -3 downwards it is 0. Dividing before the product
// keeps the factor within 0 and 1.
void lower_hard_swish(ModelGraph& graph, const std::string& name, const std::string& x,
                      const Ints& output_shape, const std::optional<Value>& format,
                      const NameReserved& reserved) {
  LoweringSteps steps(graph, name, format, reserved, output_shape.empty());
  const std::string three = steps.constant("_bd_3", 3.0);
  const std::string plus_three = steps.step("_bd_plus_3", ops::kAdd, x, three, output_shape);
  const std::string relu6 = steps.step("_bd_relu6", ops::kRelu6, plus_three, "", output_shape);
  const std::string six = steps.constant("_bd_6", 6.0);
  const std::string div6 = steps.step("_bd_div6", ops::kDiv, relu6, six, output_shape);
  steps.step("", ops::kMul, x, div6, output_shape);
}

void lower_erf(ModelGraph& graph, const std::string& name, const std::string& x,
               const Ints& output_shape, const std::optional<Value>& format,
               const NameReserved& reserved) {
  using namespace lowerings_detail;
  LoweringSteps steps(graph, name, format, reserved, output_shape.empty());
  const ErfTerms terms = erf_terms(steps, x, output_shape);
  // The error function is sign * (1 - tail). At 0 the coefficients add up to only about 1, so 1 -
  // tail may leave a tiny rest, which the sign of 0 turns into exactly 0. The suffix differs from
  // the "_bd_1" that erf_terms uses under the same operation name.
  const std::string one = steps.constant("_bd_erf_1", 1.0);
  const std::string magnitude = steps.step("_bd_erf_abs", ops::kSub, one, terms.tail, output_shape);
  steps.step("", ops::kMul, terms.sign, magnitude, output_shape);
}

// Both forms compute x / 2 times `one_plus`, which is 1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3)) or
// 1 + erf(x / sqrt(2)). A constant written as an argument of a step is added before that step,
// because arguments are evaluated before the call.
void lower_gelu(ModelGraph& graph, const std::string& name, const std::string& x,
                const Ints& output_shape, bool tanh_form, const std::optional<Value>& format,
                const NameReserved& reserved) {
  using namespace lowerings_detail;
  LoweringSteps steps(graph, name, format, reserved, output_shape.empty());
  const Ints& shape = output_shape;
  std::string one_plus;
  if (tanh_form) {
    const std::string square = steps.step("_bd_x2", ops::kMul, x, x, shape);
    const std::string cube = steps.step("_bd_x3", ops::kMul, square, x, shape);
    const std::string cubic = steps.step("_bd_c_x3", ops::kMul, cube,
                                         steps.constant("_bd_c", 0.044715), shape);
    const std::string inner = steps.step("_bd_inner", ops::kAdd, x, cubic, shape);
    const double root = std::sqrt(2.0 / std::numbers::pi);
    const std::string argument = steps.step("_bd_argument", ops::kMul, inner,
                                            steps.constant("_bd_root_2_pi", root), shape);
    const std::string tanh = steps.step("_bd_tanh", ops::kTanh, argument, "", shape);
    one_plus = steps.step("_bd_1_tanh", ops::kAdd, tanh, steps.constant("_bd_1", 1.0), shape);
  } else {
    const std::string u = steps.step("_bd_u", ops::kMul, x,
                                     steps.constant("_bd_root_half", std::numbers::sqrt2 / 2),
                                     shape);
    const ErfTerms terms = erf_terms(steps, u, shape);
    const std::string one = steps.constant("_bd_gelu_1", 1.0);
    // 1 + sign * (1 - tail) is arranged as (1 + sign) - sign * tail. For a clearly negative x the
    // sign is -1, the first part is exactly 0 and the result is the tail itself. Forming the error
    // function first and adding 1 would cancel nearly all digits there, as it lies close to -1.
    const std::string one_sign = steps.step("_bd_1_sign", ops::kAdd, terms.sign, one, shape);
    const std::string signed_tail = steps.step("_bd_sign_tail", ops::kMul, terms.sign,
                                               terms.tail, shape);
    one_plus = steps.step("_bd_1_erf", ops::kSub, one_sign, signed_tail, shape);
  }
  const std::string half = steps.step("_bd_half_x", ops::kMul, x,
                                      steps.constant("_bd_half", 0.5), shape);
  steps.step("", ops::kMul, half, one_plus, shape);
}

void lower_depth_to_space(ModelGraph& graph, const std::string& name, const std::string& x,
                          const Ints& nhwc_shape, std::int64_t block, bool column_row_depth,
                          const NodeAttributes& stored, const std::optional<Value>& format,
                          const NameReserved& reserved) {
  using namespace lowerings_detail;
  require_known(nhwc_shape, name);
  const std::int64_t n = nhwc_shape.at(0), h = nhwc_shape.at(1), w = nhwc_shape.at(2);
  // The input's channel count must be a multiple of block * block, since the division drops a
  // remainder and the reshapes would then not hold as many values as the input.
  const std::int64_t depth = nhwc_shape.at(3) / (block * block);
  LoweringSteps steps(graph, name, format, reserved);
  std::string source = x;
  if (column_row_depth) {
    // Channel c * b^2 + k to k * C' + c: the column-row-depth order made
    // the depth-column-row one.
    const Ints grouped{n * h * w, depth, block * block};
    // With block 2 and 12 input channels, depth is 3, and channel 5 is c = 1, k = 1. Grouped as
    // {3, 4} and transposed to {4, 3}, it lands at 1 * 3 + 1 = 4, its place in the
    // depth-column-row order.
    source = reshaped(steps, "_bd_crd_groups", source, stored, grouped);
    source = transposed(steps, "_bd_dcr_groups", source, stored, grouped, {0, 2, 1});
  }
  // [N H, W, i, (j, c)] to [N H, i, W, (j, c)]: rows of blocks, then the
  // block's columns beside each input column.
  const Ints rows{n * h, w, block, block * depth};
  // A reshape keeps the flat order, so the grouped value needs no step back to four dimensions
  // first. An input of {1, 2, 5, 12} with block 2 becomes {2, 5, 2, 6}, is transposed to {2, 2, 5,
  // 6} and ends as {1, 4, 10, 3}.
  source = reshaped(steps, "_bd_block_rows", source, stored, rows);
  source = transposed(steps, "_bd_rows_first", source, stored, rows, {0, 2, 1, 3});
  steps.node("", stored_record(ops::kReshape, source, stored, {n, h * block, w * block, depth}),
             {source});
}

void lower_space_to_depth(ModelGraph& graph, const std::string& name, const std::string& x,
                          const Ints& nhwc_shape, std::int64_t block,
                          const NodeAttributes& stored, const std::optional<Value>& format,
                          const NameReserved& reserved) {
  using namespace lowerings_detail;
  require_known(nhwc_shape, name);
  const std::int64_t n = nhwc_shape.at(0), c = nhwc_shape.at(3);
  // Height and width must be multiples of `block`, as a dropped remainder would leave the reshape
  // with too few values. Undoing the example of lower_depth_to_space, {1, 4, 10, 3} with block 2
  // becomes {2, 2, 5, 6}, then {2, 5, 2, 6} and last {1, 2, 5, 12}.
  const std::int64_t h = nhwc_shape.at(1) / block, w = nhwc_shape.at(2) / block;
  LoweringSteps steps(graph, name, format, reserved);
  // [N H', i, W', (j, c)] to [N H', W', i, (j, c)].
  const Ints rows{n * h, block, w, block * c};
  std::string source = reshaped(steps, "_bd_block_rows", x, stored, rows);
  source = transposed(steps, "_bd_blocks_last", source, stored, rows, {0, 2, 1, 3});
  steps.node("", stored_record(ops::kReshape, source, stored, {n, h, w, block * block * c}),
             {source});
}

void lower_tile(ModelGraph& graph, const std::string& name, const std::string& x,
                const Ints& shape, const Ints& repeats, const NodeAttributes& stored,
                const std::optional<Value>& format, const NameReserved& reserved) {
  using namespace lowerings_detail;
  LoweringSteps steps(graph, name, format, reserved);
  std::vector<std::size_t> tiled;
  for (std::size_t axis = shape.size(); axis-- > 0;)
    if (repeats.at(axis) > 1) tiled.push_back(axis);
  // With nothing to repeat, a reshape to the same shape still gives the operation's name a node,
  // so its readers need no rewiring.
  if (tiled.empty()) {
    steps.node("", stored_record(ops::kReshape, x, stored, shape), {x});
    return;
  }
  std::string source = x;
  Ints current = shape;
  // One axis is joined at a time, the last axis first, and joined_copies updates `current` for the
  // next round. Shape {2, 3} with repeats {2, 4} goes to {2, 12} and then {4, 12}. Only the last
  // round has the empty suffix, so that its result takes the operation's name.
  for (std::size_t k = 0; k < tiled.size(); ++k) {
    const std::size_t axis = tiled[k];
    const std::string suffix = k + 1 == tiled.size() ? "" : "_bd_tile_" + std::to_string(axis);
    source = joined_copies(steps, suffix, source, stored, current, axis, repeats[axis]);
  }
}

std::string LoweringSteps::kept_reduction(std::string_view reduced_suffix,
                                          std::string_view kept_suffix, std::string_view op,
                                          const std::string& input, const Ints& axes,
                                          const Ints& shape, bool kept_form) {
  // Reducing {2, 5, 7} over axis 1 gives `dropped` {2, 7} and `ones` {2, 1, 7}. The axes are
  // compared with dimension indices from 0, so they must be non-negative; a negative one would
  // match nothing here.
  Ints dropped;
  Ints ones = shape;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(d)) != axes.end())
      ones[d] = 1;
    else
      dropped.push_back(shape[d]);
  }
  NodeAttributes reduction{{"op", std::string(op)}, {"input", NodeRef{input}}, {"axes", axes}};
  if (kept_form) reduction.set("keep_dims", true);
  reduction.set("output_shape", kept_form ? ones : dropped);
  // The dropped form has fewer dimensions than the layout names.
  if (format_ && !kept_form) reduction.set("format", std::string("none"));
  reduction.set("datatype", DType::float32);
  if (kept_form) return node(kept_suffix, std::move(reduction), {input});
  const std::string reduced = node(reduced_suffix, std::move(reduction), {input});
  // Puts the reduced axes back as extents of 1, so that the caller gets the same shape from either
  // form and can broadcast it against the input.
  NodeAttributes reshape{{"op", std::string(ops::kReshape)},
                         {"input", NodeRef{reduced}},
                         {"output_shape", ones}};
  reshape.set("datatype", DType::float32);
  return node(kept_suffix, std::move(reshape), {reduced});
}

void lower_hard_sigmoid(ModelGraph& graph, const std::string& name, const std::string& x,
                        double alpha, double beta, const Ints& output_shape,
                        const std::optional<Value>& format, const NameReserved& reserved) {
  // clamp(alpha * x + beta, 0, 1) is relu6(6 alpha * x + 6 beta) / 6. A
  // factor of exactly 1 or a shift of exactly 0 in float32 is left out, so
  // the hard sigmoid of hard swish (alpha 1/6, beta 1/2) is the add, relu6
  // and division of lower_hard_swish.
  const auto scale = static_cast<float>(6.0 * alpha);
  // Rounding to float32 before the comparisons matters: an alpha of 1/6 that was itself a float
  // gives slightly more than 1 in double, but exactly 1 here. With alpha 0.2 and beta 0.5 the
  // scale is 1.2 and the shift 3, and x = 1 gives relu6(4.2) / 6 = 0.7.
  const auto shift = static_cast<float>(6.0 * beta);
  LoweringSteps steps(graph, name, format, reserved, output_shape.empty());
  std::string scaled = x;
  if (scale != 1.0f) {
    const std::string factor = steps.constant("_bd_scale", scale);
    scaled = steps.step("_bd_scaled", ops::kMul, x, factor, output_shape);
  }
  std::string shifted = scaled;
  if (shift != 0.0f) {
    const std::string term = steps.constant("_bd_shift", shift);
    shifted = steps.step("_bd_shifted", ops::kAdd, scaled, term, output_shape);
  }
  const std::string relu6 = steps.step("_bd_relu6", ops::kRelu6, shifted, "", output_shape);
  const std::string six = steps.constant("_bd_6", 6.0);
  steps.step("", ops::kDiv, relu6, six, output_shape);
}

// log(1 + e^x) is built as relu(x) + log(1 + e^(-|x|)). The exponent is never positive, so the
// exponential stays at most 1: for x = 100, where e^x is beyond float32, the result is 100 + log(1
// + nearly 0), that is 100.
void lower_softplus(ModelGraph& graph, const std::string& name, const std::string& x,
                    const Ints& output_shape, const std::optional<Value>& format,
                    const NameReserved& reserved) {
  LoweringSteps steps(graph, name, format, reserved);
  const std::string magnitude = steps.step("_bd_abs", ops::kAbs, x, "", output_shape);
  const std::string negated = steps.step("_bd_neg", ops::kNeg, magnitude, "", output_shape);
  const std::string exponential = steps.step("_bd_exp", ops::kExp, negated, "", output_shape);
  const std::string one = steps.constant("_bd_1", 1.0);
  const std::string plus_one = steps.step("_bd_plus_1", ops::kAdd, exponential, one, output_shape);
  const std::string logarithm = steps.step("_bd_log", ops::kLog, plus_one, "", output_shape);
  const std::string positive = steps.step("_bd_relu", ops::kRelu, x, "", output_shape);
  steps.step("", ops::kAdd, positive, logarithm, output_shape);
}

// Computes x / (1 + |x|), whose divisor is at least 1, so x = 0 needs no guard. For x = -3 the
// result is -3 / 4 = -0.75.
void lower_softsign(ModelGraph& graph, const std::string& name, const std::string& x,
                    const Ints& output_shape, const std::optional<Value>& format,
                    const NameReserved& reserved) {
  LoweringSteps steps(graph, name, format, reserved);
  const std::string magnitude = steps.step("_bd_abs", ops::kAbs, x, "", output_shape);
  const std::string one = steps.constant("_bd_1", 1.0);
  const std::string plus_one = steps.step("_bd_plus_1", ops::kAdd, magnitude, one, output_shape);
  steps.step("", ops::kDiv, x, plus_one, output_shape);
}

void lower_elu(ModelGraph& graph, const std::string& name, const std::string& x, double alpha,
               const Ints& output_shape, const std::optional<Value>& format,
               const NameReserved& reserved) {
  LoweringSteps steps(graph, name, format, reserved);
  // Compared as float32, the type the constant would be stored in. An alpha that rounds to 1 needs
  // no scaling, and the plain elu node is enough.
  if (static_cast<float>(alpha) == 1.0f) {
    steps.step("", ops::kElu, x, "", output_shape);
    return;
  }
  // min(x, 0) = -relu(-x) is exact, and the elu of it is 0 above 0, so x
  // is kept there, +inf too (where elu(x) - relu(x) would be inf - inf).
  const std::string factor = steps.constant("_bd_alpha", alpha);
  // The two halves are added at the end, and one of them is 0 for any x. With alpha 2, x = 3 gives
  // 3 + 2 * elu(0) = 3, and x = -1 gives 0 + 2 * (e^-1 - 1), about -1.264.
  const std::string relu = steps.step("_bd_relu", ops::kRelu, x, "", output_shape);
  const std::string negated = steps.step("_bd_neg", ops::kNeg, x, "", output_shape);
  const std::string negated_relu =
      steps.step("_bd_neg_relu", ops::kRelu, negated, "", output_shape);
  const std::string below = steps.step("_bd_below_zero", ops::kNeg, negated_relu, "", output_shape);
  const std::string elu = steps.step("_bd_elu", ops::kElu, below, "", output_shape);
  const std::string scaled = steps.step("_bd_scaled", ops::kMul, elu, factor, output_shape);
  steps.step("", ops::kAdd, relu, scaled, output_shape);
}

void lower_log_softmax(ModelGraph& graph, const std::string& name, const std::string& x,
                       const Ints& axes, const Ints& output_shape, bool kept_reductions,
                       const std::optional<Value>& format, const NameReserved& reserved) {
  // x - m - log(sum(exp(x - m))) with m the largest value over the axes:
  // every exponential is at most 1, so none overflows, and the largest is 1,
  // so the sum is at least 1 and its logarithm finite. A logarithm of the
  // softmax would give -inf where the softmax underflows to 0.
  LoweringSteps steps(graph, name, format, reserved);
  // For two values of 1000 the maximum is 1000, the shifted values are 0, their exponentials 1 and
  // the sum 2, so each result is 0 - log(2), about -0.693. Without the shift e^1000 would be
  // infinite.
  const std::string max_kept = steps.kept_reduction("_bd_max", "_bd_max_kept", ops::kMaxReduce,
                                                    x, axes, output_shape, kept_reductions);
  const std::string shifted = steps.step("_bd_shifted", ops::kSub, x, max_kept, output_shape);
  const std::string exponentials = steps.step("_bd_exp", ops::kExp, shifted, "", output_shape);
  const std::string sum_kept =
      steps.kept_reduction("_bd_sum", "_bd_sum_kept", ops::kSumReduce, exponentials, axes,
                           output_shape, kept_reductions);
  // The same shape that kept_reduction gives its result, with 1 at each reduced axis; the
  // logarithm changes no extent. The axes must be non-negative here as well, since they are used
  // as indices.
  Ints kept = output_shape;
  for (const std::int64_t axis : axes) kept.at(static_cast<std::size_t>(axis)) = 1;
  const std::string log_sum = steps.step("_bd_log_sum", ops::kLog, sum_kept, "", kept);
  steps.step("", ops::kSub, shifted, log_sum, output_shape);
}

}  // namespace bryndal
