// selu as TensorFlow's converter writes a Keras selu activation, and elu of
// an alpha other than 1 as it writes Keras's ELU layer: a comparison with 0
// and a selection between the scaled value and the scaled exp(x) - 1. No
// layer compares or selects, but layers compute the same function from x:
// a * relu(x) + b * elu(-relu(-x)).

#include <set>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal::flatgraph {
namespace {

constexpr std::size_t kSelectCondition = 0;
constexpr std::size_t kSelectTrue = 1;
constexpr std::size_t kSelectFalse = 2;
// Operand positions in the GREATER, SUB, EXP and ELU operators that the matching below walks
// through; the order matters, since GREATER(0, x) or SUB(1, exp(x)) is another function.
constexpr std::size_t kComparedValue = 0;  // GREATER(x, 0): x
constexpr std::size_t kComparedWith = 1;
constexpr std::size_t kMinuend = 0;        // SUB(exp(x), 1)
constexpr std::size_t kSubtrahend = 1;
// Also used to read the single input of an ELU.
constexpr std::size_t kExpInput = 0;

// The operator that writes the tensor, or null (an input, a constant).
const tflite::Operator* producer_of(const FlatgraphLoader& loader, std::int32_t tensor) {
  // A negative index marks an operand left out, which no operator writes.
  if (tensor < 0) return nullptr;
  for (std::size_t o = 0; o < loader.operator_count(); ++o) {
    const tflite::Operator& op = loader.operator_at(static_cast<std::int64_t>(o));
    for (std::size_t j = 0; j < loader.output_count(op); ++j)
      if (loader.output_tensor(op, j) == tensor) return &op;
  }
  return nullptr;
}

// The producer, only if it has this type, exactly this many inputs and one output; otherwise null.
// The exact input count lets callers read their fixed positions without input_tensor raising an
// error.
const tflite::Operator* producer_named(const FlatgraphLoader& loader, std::int32_t tensor,
                                       std::string_view type, std::size_t inputs) {
  const tflite::Operator* op = producer_of(loader, tensor);
  if (!op || loader.builtin_name(*op) != type || loader.input_count(*op) != inputs ||
      loader.output_count(*op) != 1)
    return nullptr;
  return op;
}

// The one value of an unquantised float32 constant tensor, or nothing.
std::optional<double> one_value(const FlatgraphLoader& loader, std::int32_t tensor) {
  // Only a tensor that already has a node holding an np_tensor counts as known, so the constants
  // must be in the graph before a form can be matched.
  const auto known = loader.tensor_map.find(tensor);
  if (known == loader.tensor_map.end() || !loader.nxgraph.has_node(known->second))
    return std::nullopt;
  const NodeAttributes& record = loader.nxgraph.node(known->second);
  const Value* held = record.find("np_tensor");
  const Tensor* value = held ? std::get_if<Tensor>(held) : nullptr;
  // The size test comes before values.front() below, which needs at least one entry.
  if (!value || value->dtype() != DType::float32 || value->size() == 0 ||
      QuantParams::read(record))
    return std::nullopt;
  // A constant of several entries passes when they are all equal: [2, 2, 2] gives 2. A NaN differs
  // even from itself, so a tensor holding one gives nothing.
  const std::vector<double> values = value->as_doubles();
  for (const double v : values)
    if (v != values.front()) return std::nullopt;
  return values.front();
}

// Whether the operator applies no activation to its result; missing options count as none. A fused
// clamp would change the product or difference, and the closed form would no longer equal it.
template <class Options>
bool unfused(const tflite::Operator& op) {
  const Options* options = op.builtin_options_as<Options>();
  return !options ||
         options->fused_activation_function() == tflite::ActivationFunctionType::NONE;
}

// For MUL(v, c) in either order: the factor c when v is `value`.
std::optional<double> factor_of(const FlatgraphLoader& loader, const tflite::Operator& mul,
                                std::int32_t value) {
  if (!unfused<tflite::MulOptions>(mul)) return std::nullopt;
  // Tries both orders: for MUL(c, v) the match is at k = 1, and c is read at 1 - k = 0.
  for (std::size_t k = 0; k < 2; ++k)
    if (loader.input_tensor(mul, k) == value)
      if (const auto c = one_value(loader, loader.input_tensor(mul, 1 - k))) return c;
  return std::nullopt;
}

// The factor a of the branch above 0: MUL(x, a), or ELU(x), which is x
// there.
std::optional<double> above_zero_factor(const FlatgraphLoader& loader, std::int32_t branch,
                                        std::int32_t x) {
  // An ELU of some other tensor ends the search here, as a branch written by an ELU cannot also be
  // a MUL.
  if (const tflite::Operator* elu = producer_named(loader, branch, "ELU", 1))
    return loader.input_tensor(*elu, kExpInput) == x ? std::optional<double>(1.0) : std::nullopt;
  const tflite::Operator* mul = producer_named(loader, branch, "MUL", 2);
  return mul ? factor_of(loader, *mul, x) : std::nullopt;
}

// Whether the tensor is exp(x) - 1: SUB(EXP(x), 1), or ELU(x), which is
// that at and below 0.
bool exp_minus_one(const FlatgraphLoader& loader, std::int32_t tensor, std::int32_t x) {
  if (const tflite::Operator* elu = producer_named(loader, tensor, "ELU", 1))
    return loader.input_tensor(*elu, kExpInput) == x;
  const tflite::Operator* sub = producer_named(loader, tensor, "SUB", 2);
  if (!sub || !unfused<tflite::SubOptions>(*sub)) return false;
  // The comparison with 1.0 can be exact, because a float32 1 converts to double without rounding.
  const std::optional<double> one = one_value(loader, loader.input_tensor(*sub, kSubtrahend));
  const tflite::Operator* exp = producer_named(loader, loader.input_tensor(*sub, kMinuend), "EXP", 1);
  return one && *one == 1.0 && exp && loader.input_tensor(*exp, kExpInput) == x;
}

}  // namespace

// Matches backwards from the selection: its condition names x, and both choices must then be built
// from that same tensor index. The first mismatch gives nothing, so the caller can treat the
// operator as an ordinary selection. On a match, the result points at the comparison, from which
// add_selu finds x again.
std::optional<SeluForm> selu_form(const FlatgraphLoader& loader, const tflite::Operator& select) {
  // The first form selects alike where the condition has the choices' shape,
  // as a comparison of x with one value gives it.
  const std::string& type = loader.builtin_name(select);
  if ((type != "SELECT_V2" && type != "SELECT") || loader.input_count(select) != 3)
    return std::nullopt;
  const tflite::Operator* greater =
      producer_named(loader, loader.input_tensor(select, kSelectCondition), "GREATER", 2);
  if (!greater) return std::nullopt;
  const std::int32_t x = loader.input_tensor(*greater, kComparedValue);
  const std::optional<double> zero =
      one_value(loader, loader.input_tensor(*greater, kComparedWith));
  if (!zero || *zero != 0.0) return std::nullopt;
  const std::int32_t out = loader.output_tensor(select, 0);
  // The sign of x is tested first because tensor_dtype raises on a negative index. The shapes must
  // agree since add_selu gives its layers the shape of x, the last one included; an empty shape is
  // turned down because tensor_shape returns the same for a shape the model does not declare.
  if (x < 0 || loader.tensor_dtype(x) != DType::float32 ||
      loader.tensor_dtype(out) != DType::float32 ||
      loader.tensor_shape(x) != loader.tensor_shape(out) || loader.tensor_shape(x).empty())
    return std::nullopt;

  const std::optional<double> scale =
      above_zero_factor(loader, loader.input_tensor(select, kSelectTrue), x);
  // GREATER is strict, so x = 0 takes this branch, where exp(x) - 1 is 0 as well.
  const tflite::Operator* negative =
      producer_named(loader, loader.input_tensor(select, kSelectFalse), "MUL", 2);
  if (!scale || *scale == 0.0 || !negative) return std::nullopt;
  // MUL(exp(x) - 1, b): the MUL's operand that is no constant.
  for (std::size_t k = 0; k < 2; ++k) {
    const std::int32_t minus_one = loader.input_tensor(*negative, k);
    if (!exp_minus_one(loader, minus_one, x)) continue;
    // factor_of finds the constant on the other side and also turns down a fused activation on
    // this MUL.
    if (const auto b = factor_of(loader, *negative, minus_one))
      return SeluForm{greater, *scale, *b};
  }
  return std::nullopt;
}

// Whether the comparison's result serves only as the condition of selections that selu_form
// matches, so that no reader needs its values once those are replaced by layers.
bool read_only_by_selu(const FlatgraphLoader& loader, const tflite::Operator& comparison) {
  const std::int32_t result = loader.output_tensor(comparison, 0);
  const std::vector<Reader> readers = readers_of(loader, result);
  // A model output needs a node of its own, whoever else reads it.
  for (const std::string& output : loader.output_names)
    if (output == loader.tensor_name(result)) return false;
  // Without this, the loop below would accept a result nobody reads.
  if (readers.empty()) return false;
  for (const Reader& reader : readers)
    if (reader.position != kSelectCondition || !selu_form(loader, *reader.op)) return false;
  return true;
}

// Builds a * relu(x) + b * elu(-relu(-x)) from single layers, the last under the given name. The
// node for x must already be in the graph with its output shape.
void add_selu(FlatgraphLoader& loader, const std::string& name, const SeluForm& form) {
  const std::string x = loader.input_node(*form.comparison, kComparedValue);
  const Ints shape = loader.nxgraph.node(x).output_shape();
  // All names are chosen before any node is added, so the set has to remember those already handed
  // out.
  std::set<std::string> planned;
  const auto plan = [&](const char* suffix) {
    return *planned.insert(free_node_name(loader, name + suffix, planned)).first;
  };
  const std::string relu = plan("_bd_relu");
  const std::string negated = plan("_bd_neg");
  const std::string negated_relu = plan("_bd_neg_relu");
  const std::string below = plan("_bd_below_zero");
  const std::string elu = plan("_bd_elu");
  const std::string a = plan("_bd_scale");
  const std::string b = plan("_bd_negative_scale");
  const std::string above_part = plan("_bd_positive_part");
  const std::string below_part = plan("_bd_negative_part");
  ModelGraph& graph = loader.nxgraph;
  // Adds one float32 layer; an empty `second` makes it a layer of one operand, without "y" or an
  // activation.
  const auto step = [&](const std::string& node, const char* op, const std::string& first,
                        const std::string& second) {
    NodeAttributes record{{"op", std::string(op)}, {"x", NodeRef{first}}};
    if (!second.empty()) {
      record.set("y", NodeRef{second});
      record.set("activation", std::string(ops::kNoActivation));
    }
    record.set("datatype", DType::float32);
    record.set("output_shape", shape);
    std::vector<std::string> operands{first};
    if (!second.empty()) operands.push_back(second);
    add_node_reading(graph, node, record, operands);
  };
  // A one-entry constant, which the multiplications broadcast over the shape of x.
  const auto constant = [&](const std::string& node, double value) {
    add_node_reading(graph, node,
                     {{"op", std::string(ops::kConstant)},
                      {"output_shape", Ints{1}},
                      {"datatype", DType::float32},
                      {"np_tensor", Tensor::full(DType::float32, {1}, value)}},
                     {});
  };
  constant(a, form.scale);
  constant(b, form.negative);
  // With a = 2 and b = 3, x = 4 gives 2 * 4 + 3 * elu(0) = 8, and x = -1 gives 2 * 0 + 3 *
  // (exp(-1) - 1), about -1.896. Each node is added after those it reads.
  step(relu, ops::kRelu, x, "");
  step(negated, ops::kNeg, x, "");
  step(negated_relu, ops::kRelu, negated, "");
  // This is min(x, 0), which holds the elu at 0 wherever x is positive, so only one part of the
  // sum is nonzero at a time.
  step(below, ops::kNeg, negated_relu, "");
  step(elu, ops::kElu, below, "");
  step(above_part, ops::kMul, relu, a);
  step(below_part, ops::kMul, elu, b);
  step(name, ops::kAdd, above_part, below_part);
}

}  // namespace bryndal::flatgraph
