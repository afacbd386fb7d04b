#pragma once

// Helpers shared by the loader's stages and its operator handlers.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/checked_size.h"
#include "bryndal/error.h"
#include "bryndal/output_lines.h"
#include "bryndal/flatgraph_loader.h"
#include "schema/tflite_generated.h"

namespace bryndal::flatgraph {

// The message with its first "%s" or "%d" replaced by value.
std::string fill_message(std::string_view pattern, std::string_view value);
std::string fill_message(std::string_view pattern, std::int64_t value);

bool is_valid_utf8(std::string_view text);

// Whether a tensor of the model bears the name: its node may come later, so
// a node the importer makes must not take it.
NameReserved model_tensor_names(const FlatgraphLoader& loader);

// A name for a node the importer generates: `base` when neither a node nor
// any tensor of the model (whose node may come later) nor an entry of
// `planned` holds it, else base_1, base_2, ... A generated node must never
// merge into a node made earlier or be merged into by a later output.
std::string free_node_name(const FlatgraphLoader& loader, const std::string& base,
                           const std::set<std::string>& planned = {});

// The node's `op`, or empty when the record has none (a node an edge made).
std::string_view op_of(const NodeAttributes& record);

// Prints calc_not_implemented_message when a handler that computes no value
// at import is given a constant data input.
void note_constant_input(const FlatgraphLoader& loader, const tflite::Operator& op,
                         const NodeAttributes& data);

// TensorFlow Lite clamps a quantised result to the stored values of -1 and
// 1 (rounded half away from zero) within the type's range: whether the
// record's one quantisation of `type` reaches no further, so that the clamp
// changes nothing.
bool clamp_to_one_holds_by_itself(const NodeAttributes& record, DType type);

// Whether a result of `type` quantised as `record` (one scale, an 8- or
// 16-bit type) can be clamped to [-1, 1] as TensorFlow Lite clamps it: its
// real values clamped and stored again, which lands on the stored -1 and 1
// where they lie in the type's range, since storing is monotonic.
bool clamps_to_one_in_real_numbers(const NodeAttributes& record, DType type);

// The clamp to [-1, 1] of the value `x` (of `shape`) as the node `name`:
// exact float32 steps for a float32 value; for a quantised one of `type`
// those steps between its dequantisation and a `quant` node into
// `quantisation`. The steps take free names made from `name`.
void add_clamp_to_one(FlatgraphLoader& loader, const std::string& name, const std::string& x,
                      const Ints& shape, DType type, const NodeAttributes& quantisation);

// Refuses `what` (a clamp to [-1, 1] of a result of `type` quantised as
// `quantisation`, or of no quantisation) with `where` ("operator 0 (ADD)
// 'y': ") before it: no layer clamps so.
[[noreturn]] void refuse_clamp_to_one(const std::string& where, const std::string& what,
                                      const NodeAttributes& quantisation, DType type,
                                      const std::string& subject);

// selu as TensorFlow writes it: SELECT_V2 or SELECT of (GREATER(x, 0),
// MUL(x, a), MUL(SUB(EXP(x), 1), b)) of float32 values of x's shape, with
// a, b and the 0 and 1 constants of one value each and no fused activation;
// ELU(x) may stand for either branch's x or exp(x) - 1 (a Keras ELU of
// alpha b: SELECT(GREATER(x, 0), ELU(x), MUL(ELU(x), b))). That is a times
// elu(x) of alpha b / a, which layers compute.
struct SeluForm {
  const tflite::Operator* comparison = nullptr;  // GREATER(x, 0)
  double scale = 1.0;                            // a
  double negative = 1.0;                         // b, the factor of exp(x) - 1
};
// The selection's selu form, or nothing when it selects otherwise.
std::optional<SeluForm> selu_form(const FlatgraphLoader& loader, const tflite::Operator& select);
// Whether the comparison's output is read only by selections of selu form,
// which compute selu without it.
bool read_only_by_selu(const FlatgraphLoader& loader, const tflite::Operator& comparison);
// The nodes of a * elu(x) of alpha b / a as the node `name`, for the form:
// a * relu(x) + b * elu(-relu(-x)), of the elu layer's alpha 1. The negative
// part stays at or below 0, where elu is exp(x) - 1, and +inf and -inf
// come out as the selection gives them.
void add_selu(FlatgraphLoader& loader, const std::string& name, const SeluForm& form);

// The GATHER whose indices the tensor's value reaches, through any chain of
// operators, or null.
const tflite::Operator* lookup_fed_by(const FlatgraphLoader& loader, std::int32_t tensor);
// What a comparison or selection that folds constants only does, for its
// refusal when its operands are computed at run time: "compares values".
const char* computed_operands_work(std::string_view type);

// An operator of the subgraph that reads a tensor, once for each input
// that names it.
struct Reader {
  const tflite::Operator* op;
  std::size_t index;     // position in the subgraph's operator list
  std::size_t position;  // which of its inputs is the tensor
};

// The readers of the tensor, in operator order, whether or not an import
// cut keeps them.
std::vector<Reader> readers_of(const FlatgraphLoader& loader, std::int32_t tensor);

// The operator's builtin options as the table its handler needs; a value
// error naming the operator when the model stores other options or none.
template <class Options>
const Options& required_options(const FlatgraphLoader& loader, const tflite::Operator& op) {
  if (const Options* options = op.builtin_options_as<Options>()) return *options;
  raise_value_error(loader.operator_label(op) + ": its builtin options are missing or of " +
                        "another kind (" +
                        tflite::EnumNameBuiltinOptions(op.builtin_options_type()) + ")",
                    loader.operator_label(op));
}

}  // namespace bryndal::flatgraph
