// Writers of the element-wise, quantise and activation layers. Every one
// follows the writer skeleton: name string, shape vector, operand lookups,
// inputs vector, then generate_layer; the parameterised activations add
// their parameter tensors, each at the point that fixes the file's bytes.

#include <sstream>

#include "bryndal/error.h"
#include "bryndal/layer_types.h"
#include "bryndal/model_emitter.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

using OperandKeys = std::initializer_list<std::string_view>;

// Shared path of the writers here that store no parameter tensors: the caller chooses the layer
// type and the node keys that name its operands. Key order becomes input order, so {"x", "y"} puts
// x at input 0 and y at input 1.
LayerOffset write_operand_layer(BetterBuilder& builder, const LayersMap& layers,
                                const std::string& name, const NodeAttributes& node,
                                const AltName& alt_name, vynx::Op type, OperandKeys operands) {
  // Strings and vectors must be finished before the layer's table opens, because a flatbuffer
  // cannot nest one object inside another. Reordering these three calls would still give a valid
  // layer but different bytes.
  const auto layer_name = BryndalExporter::layer_name(builder, name, alt_name);
  const auto shape = BryndalExporter::layer_shape(builder, name, node);
  const auto inputs = BryndalExporter::layer_inputs(builder, layers, name, node, operands);
  // The params argument is left out, so these layers go out without a parameter vector.
  return BryndalExporter::generate_layer(builder, node, type, layer_name, shape, inputs);
}

// Looks up a parameter that has no default and raises a lookup error naming the node and key when
// it is absent. The result is a reference, not a copy, so the node must stay alive and unchanged
// while it is used.
const Value& required_param(const std::string& name, const NodeAttributes& node,
                            std::string_view key) {
  // find gives null for a missing key, so the check has to come before the dereference below.
  const Value* value = node.find(key);
  if (!value)
    raise_lookup_error("node '" + name + "' has no parameter '" + std::string(key) + "'", name);
  return *value;
}

// A one-element array stands for its number: passes store values such as an
// epsilon as one-element constants, and the tensor writer takes plain
// numbers only as single values.
ParamValue scalar_param(const Value& value) {
  // Only arrays of exactly one element are unwrapped: a float tensor [0.5] becomes the number 0.5,
  // while [0.5, 0.25] or an empty tensor falls through and is passed on whole, as is any value
  // that is not a tensor.
  if (const auto* array = std::get_if<Tensor>(&value); array && array->size() == 1) {
    if (is_floating(array->dtype())) return array->item_double(0);
    // Integer and boolean elements both go through the int64 conversion, so a one-element boolean
    // array leaves as an integer, not as a bool. An element of any other type falls through and
    // stays a tensor.
    if (is_integer(array->dtype()) || array->dtype() == DType::boolean)
      return array->as_int64s().front();
  }
  return ParamValue(value);
}

// Streams print six significant digits by default, so 0.123456789 reads 0.123457. The text serves
// only the softmax error message, so this rounding never reaches the file.
std::string number_text(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

// --- two operands -----------------------------------------------------------

LayerOffset BryndalExporter::export_add(BetterBuilder& builder, ModelDriver&,
                                        const LayersMap& layers, const std::string& name,
                                        NodeAttributes& node, const AltName& alt_name) {
  // The unnamed ModelDriver parameter stays in the signature because the built-in table holds all
  // these members under one pointer type.
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kAdd),
                             {"x", "y"});
}

LayerOffset BryndalExporter::export_sub(BetterBuilder& builder, ModelDriver&,
                                        const LayersMap& layers, const std::string& name,
                                        NodeAttributes& node, const AltName& alt_name) {
  // Subtraction is not commutative, so the keys must stay in the order x, y.
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kSub),
                             {"x", "y"});
}

LayerOffset BryndalExporter::export_mul(BetterBuilder& builder, ModelDriver&,
                                        const LayersMap& layers, const std::string& name,
                                        NodeAttributes& node, const AltName& alt_name) {
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kMul),
                             {"x", "y"});
}

LayerOffset BryndalExporter::export_div(BetterBuilder& builder, ModelDriver&,
                                        const LayersMap& layers, const std::string& name,
                                        NodeAttributes& node, const AltName& alt_name) {
  // As with subtraction, swapping the keys would change the result: 6 / 3 is not 3 / 6.
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kDiv),
                             {"x", "y"});
}

LayerOffset BryndalExporter::export_pow(BetterBuilder& builder, ModelDriver&,
                                        const LayersMap& layers, const std::string& name,
                                        NodeAttributes& node, const AltName& alt_name) {
  // Order matters here too, since 2 to the power 3 is 8 but 3 to the power 2 is 9.
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kPow),
                             {"x", "y"});
}

LayerOffset BryndalExporter::export_prelu(BetterBuilder& builder, ModelDriver&,
                                          const LayersMap& layers, const std::string& name,
                                          NodeAttributes& node, const AltName& alt_name) {
  // The slopes are an operand, looked up as a layer like x, and not a parameter tensor as alpha is
  // for the leaky relu.
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kPrelu),
                             {"x", "scales"});
}

// A square is stored as the product of the operand with itself.
LayerOffset BryndalExporter::export_sqr(BetterBuilder& builder, ModelDriver&,
                                        const LayersMap& layers, const std::string& name,
                                        NodeAttributes& node, const AltName& alt_name) {
  // Naming the key twice gives two inputs with the same index: if x is layer 4, the inputs are [4,
  // 4].
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kSqr),
                             {"x", "x"});
}

// --- list and quantise layers ------------------------------------------------

// Inputs in the order of `values`, repeats kept.
LayerOffset BryndalExporter::export_add_n(BetterBuilder& builder, ModelDriver&,
                                          const LayersMap& layers, const std::string& name,
                                          NodeAttributes& node, const AltName& alt_name) {
  // The single key stands for a whole list of operands, so the input count follows the node and
  // not the number of keys given here.
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kAddN),
                             {"values"});
}

LayerOffset BryndalExporter::export_quant(BetterBuilder& builder, ModelDriver&,
                                          const LayersMap& layers, const std::string& name,
                                          NodeAttributes& node, const AltName& alt_name) {
  // No parameter tensor is written for the quantisation; the node itself is handed on to
  // generate_layer.
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kQuant),
                             {"x"});
}

LayerOffset BryndalExporter::export_dequant(BetterBuilder& builder, ModelDriver&,
                                            const LayersMap& layers, const std::string& name,
                                            NodeAttributes& node, const AltName& alt_name) {
  return write_operand_layer(builder, layers, name, node, alt_name, layer_type(ops::kDequant),
                             {"x"});
}

// --- one-input functions ------------------------------------------------------

#define BRYNDAL_ONE_INPUT_WRITER(OP)                                                         \
  LayerOffset BryndalExporter::export_##OP(BetterBuilder& builder, ModelDriver&,             \
                                           const LayersMap& layers, const std::string& name, \
                                           NodeAttributes& node, const AltName& alt_name) {  \
    return write_operand_layer(builder, layers, name, node, alt_name, layer_type(#OP), {"x"}); \
  }

// Each line defines one member, and the token does double duty: relu6 yields export_relu6 and also
// the string "relu6" passed to layer_type. The token must therefore match both the declaration in
// the class and the op's name. These layers store no parameters, even where the function could
// have one, as elu does.
BRYNDAL_ONE_INPUT_WRITER(abs)
BRYNDAL_ONE_INPUT_WRITER(cos)
BRYNDAL_ONE_INPUT_WRITER(elu)
BRYNDAL_ONE_INPUT_WRITER(exp)
BRYNDAL_ONE_INPUT_WRITER(log)
BRYNDAL_ONE_INPUT_WRITER(neg)
BRYNDAL_ONE_INPUT_WRITER(relu)
BRYNDAL_ONE_INPUT_WRITER(relu6)
BRYNDAL_ONE_INPUT_WRITER(sigmoid)
BRYNDAL_ONE_INPUT_WRITER(sin)
BRYNDAL_ONE_INPUT_WRITER(sqrt)
BRYNDAL_ONE_INPUT_WRITER(tanh)
#undef BRYNDAL_ONE_INPUT_WRITER

// --- activations with parameters ---------------------------------------------

LayerOffset BryndalExporter::export_leaky_relu(BetterBuilder& builder, ModelDriver&,
                                               const LayersMap& layers, const std::string& name,
                                               NodeAttributes& node, const AltName& alt_name) {
  // The class qualifier is needed: the local variable hides the member function of the same name,
  // even inside its own initialiser.
  const auto layer_name = BryndalExporter::layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // A missing alpha raises here, before the operand is looked up, so a node lacking both alpha and
  // x reports alpha. The nullopt leaves out the shape, since the tensor carries a single value.
  const auto alpha =
      export_tensor(builder, "alpha", std::nullopt, scalar_param(required_param(name, node, "alpha")));
  // The vector stores offsets, so the tensor has to be complete before it is built.
  const auto params = layer_params(builder, {alpha});
  const auto inputs = layer_inputs(builder, layers, name, node, {"x"});
  return generate_layer(builder, node, layer_type(ops::kLeakyRelu), layer_name, shape, inputs,
                        params);
}

// The only writer that builds its inputs before its parameter.
LayerOffset BryndalExporter::export_rsqrt(BetterBuilder& builder, ModelDriver&,
                                          const LayersMap& layers, const std::string& name,
                                          NodeAttributes& node, const AltName& alt_name) {
  const auto layer_name = BryndalExporter::layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // Moving this below the epsilon tensor would keep the layer's meaning but change the file's
  // bytes.
  const auto inputs = layer_inputs(builder, layers, name, node, {"x"});
  // Epsilon is optional, unlike alpha above: without it the tensor is still written, holding 0.0,
  // so the params always have one entry.
  const Value* epsilon = node.find("epsilon");
  const auto eps = export_tensor(builder, "epsilon", std::nullopt,
                                 epsilon ? scalar_param(*epsilon) : ParamValue(0.0));
  const auto params = layer_params(builder, {eps});
  return generate_layer(builder, node, layer_type(ops::kRsqrt), layer_name, shape, inputs, params);
}

// The axes travel as the shape of a tensor without data.
LayerOffset BryndalExporter::export_softmax(BetterBuilder& builder, ModelDriver&,
                                            const LayersMap& layers, const std::string& name,
                                            NodeAttributes& node, const AltName& alt_name) {
  // The layer has no beta. The TFLite importer folds a beta other than 1
  // into a multiplication ahead of a float softmax and refuses it on
  // quantised values; one that reaches this writer is refused, since the
  // runtime would compute with beta 1.
  if (node.has_value("beta") && node.number("beta") != 1.0) {
    // An absent or empty beta passes the test, as does exactly 1; a beta of 2 raises. The check
    // runs before anything is added to the builder.
    raise_value_error("softmax node " + name + " has beta " + number_text(node.number("beta")) +
                          ", which the softmax layer cannot carry",
                      name);
  }
  const auto layer_name = BryndalExporter::layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // Checked by hand because the axes are read as an integer list below and do not pass through
  // required_param.
  if (!node.has("axes")) raise_lookup_error("node '" + name + "' has no parameter 'axes'", name);
  // The list is passed as the shape argument and no value follows: axes [1, 2] give a tensor of
  // shape [1, 2] with no contents.
  const auto axes = export_tensor(builder, "axes", node.ints("axes"));
  const auto params = layer_params(builder, {axes});
  const auto inputs = layer_inputs(builder, layers, name, node, {"x"});
  return generate_layer(builder, node, layer_type(ops::kSoftmax), layer_name, shape, inputs,
                        params);
}

// Params read [beta, hard], although "hard" is written first.
LayerOffset BryndalExporter::export_swish(BetterBuilder& builder, ModelDriver&,
                                          const LayersMap& layers, const std::string& name,
                                          NodeAttributes& node, const AltName& alt_name) {
  const auto layer_name = BryndalExporter::layer_name(builder, name, alt_name);
  const auto shape = layer_shape(builder, name, node);
  // Creation order and list order are separate: building hard before beta fixes the bytes, while
  // the vector below fixes the positions.
  const auto hard =
      export_tensor(builder, "hard", std::nullopt, scalar_param(required_param(name, node, "hard")));
  const auto beta =
      export_tensor(builder, "beta", std::nullopt, scalar_param(required_param(name, node, "beta")));
  // Beta lands at index 0 and hard at index 1; sorting this list to match the creation order would
  // swap them for a reader that goes by position.
  const auto params = layer_params(builder, {beta, hard});
  // The operand comes after both parameters, so a node missing hard, beta and x fails on hard
  // first.
  const auto inputs = layer_inputs(builder, layers, name, node, {"x"});
  return generate_layer(builder, node, layer_type(ops::kSwish), layer_name, shape, inputs, params);
}

}  // namespace bryndal
