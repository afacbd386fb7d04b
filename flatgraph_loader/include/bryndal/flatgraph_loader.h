#pragma once
#pragma GCC visibility push(default)

// The TensorFlow Lite importer: reads a model file or buffer, builds the
// tensor-level import graph and trims it to the requested inputs and outputs,
// makes graph inputs and constants, dispatches every operator to its
// `import_<BUILTIN_NAME>` handler, cleans the result and hands it over as an
// ImportResult.
//
// The schema's generated accessors are large, so this header only names the
// tables it passes around; sources that read them include
// "schema/tflite_generated.h".

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/binary_shape.h"
#include "bryndal/dispatch.h"
#include "bryndal/dtype.h"
#include "bryndal/graph.h"
#include "bryndal/model_input.h"
#include "bryndal/operator_support.h"

namespace tflite {
struct Model;
struct SubGraph;
struct Operator;
struct Tensor;
struct Buffer;
}  // namespace tflite

namespace bryndal {

// TensorFlow Lite tensor type code to element type (codes 0 to 10; every
// other code has no entry).
const std::map<std::int32_t, DType>& tflite_type_map();
// Fused-activation code to the text of the `activation` key (codes 0, 1, 3
// and 4; RELU_N1_TO_1 and SIGN_BIT have no entry).
const std::map<std::int32_t, std::string>& activation_map();

// The built-in operators that the importer does not convert: each has a
// handler of its own name that reports the operator and adds nothing.
#define BRYNDAL_TFLITE_REPORTED_OPERATORS(X)                                                  \
  X(EMBEDDING_LOOKUP) X(HASHTABLE_LOOKUP) X(L2_POOL_2D)                                       \
  X(LOCAL_RESPONSE_NORMALIZATION) X(LSH_PROJECTION) X(LSTM) X(RNN)            \
  X(SVDF) X(CONCAT_EMBEDDINGS) X(SKIP_GRAM) X(CALL)                                           \
  X(EMBEDDING_LOOKUP_SPARSE) X(TOPK_V2)                                                       \
  X(DELEGATE) X(ARG_MAX)                                                                     \
  X(SPARSE_TO_DENSE) X(EQUAL)                                                                \
  X(NOT_EQUAL) X(ARG_MIN) X(FAKE_QUANT)                                                       \
  X(LOGICAL_OR) X(ONE_HOT) X(LOGICAL_NOT)                                                    \
  X(FLOOR_DIV) X(REDUCE_ANY) X(ZEROS_LIKE) X(FLOOR_MOD) X(RANGE)                              \
  X(MIRROR_PAD) X(UNIQUE) X(CEIL) X(GATHER_ND)                                                \
  X(WHERE) X(RANK) X(REVERSE_SEQUENCE) X(MATRIX_DIAG) X(MATRIX_SET_DIAG) X(ROUND) X(IF)       \
  X(WHILE) X(NON_MAX_SUPPRESSION_V4) X(NON_MAX_SUPPRESSION_V5) X(SCATTER_ND)                  \
  X(DENSIFY) X(SEGMENT_SUM)

class FlatgraphLoader {
 public:
  using HandlerTable = DispatchTable<FlatgraphLoader, void(const tflite::Operator&)>;

  // `input_model` is a path of a .tflite file or the model's bytes. The bytes
  // are verified as a TensorFlow Lite flatbuffer and every index the import
  // follows is range-checked here, so the later stages read a sound model.
  // `input_format` and `batch` are stored only. A non-empty `subgraph_names`
  // holds exactly two lists: the tensor names that become the inputs, and
  // those that become the outputs.
  // `bytes_label` names model bytes in messages: a file the bytes were
  // converted from, which the user named, rather than "model bytes".
  explicit FlatgraphLoader(ModelInput input_model, std::string input_format = "none",
                           std::int64_t batch = 1,
                           std::optional<SubgraphNames> subgraph_names = std::nullopt,
                           std::string bytes_label = "model bytes");
  FlatgraphLoader(const FlatgraphLoader&) = delete;
  FlatgraphLoader& operator=(const FlatgraphLoader&) = delete;

  // Imports and cleans the model, prints the two node counts and returns the
  // graph with its input and output names. The graph is moved out of
  // `nxgraph`, so a loader runs once.
  ImportResult run();
  // The cleaning passes, in their fixed order; returns the line that says
  // what they added, empty when the graph did not grow.
  std::string clean_graph();

  // --- construction -------------------------------------------------------
  void gen_opcode_dict();
  // Fills dest_dict from value to name for every name of source that does not
  // begin with an underscore, in ascending name order, a later name replacing
  // an earlier one of the same value.
  static void gen_enum_dict(const std::vector<std::pair<std::string, std::int64_t>>& source,
                            std::map<std::int64_t, std::string>& dest_dict);

  // --- import stages, in the order run calls them -------------------------
  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_operations();
  // Refuses an operator whose output tensors the model declares with other
  // shapes than the operator's node has.
  void check_declared_shapes(const tflite::Operator& op) const;
  // Refuses an operator whose quantisations TensorFlow Lite does not honour:
  // an output quantised otherwise than the input of a kernel that computes
  // on stored values, or a convolution's bias not in input-times-filter units.
  void check_stored_quantization(const tflite::Operator& op) const;
  // Cuts nxgraph itself at trim_input_names / trim_output_names, for a
  // library caller that holds the loader; run() trims the import graph
  // instead (generate_import_graph).
  void find_subgraph();

  std::vector<std::int64_t> calc_binary_shape(const std::vector<std::int64_t>& x,
                                              const std::vector<std::int64_t>& y) const;

  // --- cleaning passes ------------------------------------------------------
  void modify_to_constants();
  void clean_filters();
  void fold_padding();
  void expand_activations();
  void prune_graph();

  // --- operator handlers ----------------------------------------------------
  // The one name-to-handler table ("import_CONV_2D" -> member), with
  // import_unknown as the fallback.
  static const HandlerTable& handlers();

  // Converting handlers, each family in source files of its own
  // (ops_<family>*.cpp).
  void import_CONV(const tflite::Operator& op, bool depthwise = false);
  // Convolution, pooling and fully connected.
  void import_AVERAGE_POOL_2D(const tflite::Operator& op);
  void import_CONV_2D(const tflite::Operator& op);
  void import_DEPTHWISE_CONV_2D(const tflite::Operator& op);
  void import_FULLY_CONNECTED(const tflite::Operator& op);
  void import_MAX_POOL_2D(const tflite::Operator& op);
  void import_BATCH_TO_SPACE_ND(const tflite::Operator& op);
  void import_SPACE_TO_BATCH_ND(const tflite::Operator& op);
  void import_TRANSPOSE_CONV(const tflite::Operator& op);
  void import_BATCH_MATMUL(const tflite::Operator& op);
  // Binary arithmetic, softmax and parametric activations.
  void import_ADD(const tflite::Operator& op);
  void import_MUL(const tflite::Operator& op);
  void import_SOFTMAX(const tflite::Operator& op);
  void import_SUB(const tflite::Operator& op);
  void import_DIV(const tflite::Operator& op);
  void import_PRELU(const tflite::Operator& op);
  void import_LEAKY_RELU(const tflite::Operator& op);
  void import_HARD_SWISH(const tflite::Operator& op);
  // Layout, padding, resize and reduction.
  void import_CONCATENATION(const tflite::Operator& op);
  void import_RESHAPE(const tflite::Operator& op);
  void import_RESIZE_BILINEAR(const tflite::Operator& op);
  void import_PAD(const tflite::Operator& op);
  void import_TRANSPOSE(const tflite::Operator& op);
  void import_MEAN(const tflite::Operator& op);
  void import_SUM(const tflite::Operator& op);
  void import_REDUCE_MAX(const tflite::Operator& op);
  void import_REDUCE_MIN(const tflite::Operator& op);
  void import_REDUCE_PROD(const tflite::Operator& op);
  void import_LOG_SOFTMAX(const tflite::Operator& op);
  // The one body of the reductions: `operation` over the operator's axes.
  void import_reduction(const tflite::Operator& op, const char* operation);
  void import_SQUEEZE(const tflite::Operator& op);
  void import_PADV2(const tflite::Operator& op);
  void import_RESIZE_NEAREST_NEIGHBOR(const tflite::Operator& op);
  // Slicing, splitting and packing.
  void import_STRIDED_SLICE(const tflite::Operator& op);
  void import_SPLIT(const tflite::Operator& op);
  void import_SLICE(const tflite::Operator& op);
  void import_EXPAND_DIMS(const tflite::Operator& op);
  void import_SHAPE(const tflite::Operator& op);
  void import_PACK(const tflite::Operator& op);
  void import_UNPACK(const tflite::Operator& op);
  void import_FILL(const tflite::Operator& op);
  void import_SPLIT_V(const tflite::Operator& op);
  // Gathers at constant indices, and the comparisons and selections of
  // constants that compute indices (ops_gather.cpp); a selection of selu's
  // form (selu_form.cpp) is computed from its input, and one of a constant
  // condition between computed values by masks.
  void import_GATHER(const tflite::Operator& op);
  void import_GREATER(const tflite::Operator& op);
  void import_GREATER_EQUAL(const tflite::Operator& op);
  void import_LESS(const tflite::Operator& op);
  void import_LESS_EQUAL(const tflite::Operator& op);
  void import_LOGICAL_AND(const tflite::Operator& op);
  void import_SELECT(const tflite::Operator& op);
  void import_SELECT_V2(const tflite::Operator& op);
  // Unary, cast and quantise.
  void import_DEQUANTIZE(const tflite::Operator& op);
  void import_FLOOR(const tflite::Operator& op);
  void import_L2_NORMALIZATION(const tflite::Operator& op);
  void import_LOGISTIC(const tflite::Operator& op);
  void import_RELU(const tflite::Operator& op);
  void import_RELU6(const tflite::Operator& op);
  void import_TANH(const tflite::Operator& op);
  void import_EXP(const tflite::Operator& op);
  void import_CAST(const tflite::Operator& op);
  void import_NEG(const tflite::Operator& op);
  void import_SIN(const tflite::Operator& op);
  void import_SQRT(const tflite::Operator& op);
  void import_ABS(const tflite::Operator& op);
  void import_COS(const tflite::Operator& op);
  void import_ELU(const tflite::Operator& op);
  void import_QUANTIZE(const tflite::Operator& op);
  void import_RSQRT(const tflite::Operator& op);
  void import_LOG(const tflite::Operator& op);
  void import_SQUARE(const tflite::Operator& op);
  // Powers and sums (ops_arith_binary.cpp), clamps (ops_arith_clamp.cpp).
  void import_POW(const tflite::Operator& op);
  void import_SQUARED_DIFFERENCE(const tflite::Operator& op);
  void import_ADD_N(const tflite::Operator& op);
  void import_MAXIMUM(const tflite::Operator& op);
  void import_MINIMUM(const tflite::Operator& op);
  void import_RELU_0_TO_1(const tflite::Operator& op);
  void import_RELU_N1_TO_1(const tflite::Operator& op);
  // Lowered onto the layers of other operations.
  void import_DEPTH_TO_SPACE(const tflite::Operator& op);
  void import_GELU(const tflite::Operator& op);
  void import_SPACE_TO_DEPTH(const tflite::Operator& op);
  void import_TILE(const tflite::Operator& op);
  void import_REVERSE_V2(const tflite::Operator& op);
  // Recurrent sequence layers, unrolled over their steps.
  void import_UNIDIRECTIONAL_SEQUENCE_LSTM(const tflite::Operator& op);
  void import_BIDIRECTIONAL_SEQUENCE_LSTM(const tflite::Operator& op);
  void import_UNIDIRECTIONAL_SEQUENCE_RNN(const tflite::Operator& op);
  void import_BIDIRECTIONAL_SEQUENCE_RNN(const tflite::Operator& op);

  // Reporters: each prints op_not_supported_message with the operator's
  // built-in name and adds nothing.
#define BRYNDAL_DECLARE_REPORTER(NAME) void import_##NAME(const tflite::Operator& op);
  BRYNDAL_TFLITE_REPORTED_OPERATORS(BRYNDAL_DECLARE_REPORTER)
#undef BRYNDAL_DECLARE_REPORTER
  // Prints the first output's tensor name, then the report with CUSTOM.
  void import_CUSTOM(const tflite::Operator& op);
  // The fallback for a built-in name without a handler.
  void import_unknown(const tflite::Operator& op);
  // Refuses, in one line, a model with operators that have no handler.
  void refuse_unsupported_operators() const;
  // The operators whose handler only reports them as unsupported.
  static std::span<const std::string_view> reported_operators();
  // The operators that convert, with the constraints their handlers check.
  static OperatorList supported_operators();
  // The report every reporter prints.
  void report_unsupported(const tflite::Operator& op);

  // --- reading the model, for the stages and the handlers -------------------
  // Every index below is checked; a bad one raises a value error that names
  // the operator or tensor.
  std::size_t tensor_count() const;
  std::size_t operator_count() const;
  const tflite::Tensor& tensor_at(std::int64_t index) const;
  const tflite::Operator& operator_at(std::int64_t index) const;
  // The node name that stands for a tensor: its stored name, or a free
  // generated one when an earlier tensor already has that name.
  const std::string& tensor_name(std::int64_t index) const;
  // tflite_type_map of the tensor's type code.
  DType tensor_dtype(std::int64_t index) const;
  // The stored shape; empty when the tensor has no shape vector.
  Ints tensor_shape(std::int64_t index) const;
  // Sets quant_scale, zero_point and quant_axis when the tensor has both a
  // scale and a zero-point vector; both stay views into the model bytes.
  // Counts that do not pair up, or do not fit the quantised dimension, are
  // refused naming the tensor; a quantised dimension the tensor lacks is
  // recorded as the only one of the scales' count.
  void copy_quantization(std::int64_t index, NodeAttributes& record) const;
  // The bytes a buffer stores, in its data vector or after the flatbuffer
  // (by offset and size); empty for none. A range past the end of the model
  // is refused naming the tensor.
  std::span<const std::uint8_t> stored_data(const tflite::Buffer* buffer,
                                            const std::string& name) const;
  // The record of a graph input (or cut input) for the tensor.
  NodeAttributes external_record(std::int64_t index) const;

  std::size_t operator_index(const tflite::Operator& op) const;
  // opcode_dict of the operator's opcode index.
  const std::string& builtin_name(const tflite::Operator& op) const;
  // "operator 3 (CONV_2D)", for messages.
  std::string operator_label(const tflite::Operator& op) const;
  // "it reads 'a', 'b'": the inputs of the operator that are no constants.
  std::string computed_inputs(const tflite::Operator& op) const;
  std::size_t input_count(const tflite::Operator& op) const;
  std::size_t output_count(const tflite::Operator& op) const;
  // Tensor index at the position; -1 for an omitted optional input.
  std::int32_t input_tensor(const tflite::Operator& op, std::size_t position) const;
  std::int32_t output_tensor(const tflite::Operator& op, std::size_t position) const;
  // The node holding the value of the input at `position`. Raises a value
  // error naming the tensor when it has none: its producer was reported
  // unsupported, trimming removed it, or the input is omitted.
  const std::string& input_node(const tflite::Operator& op, std::size_t position) const;
  // The same, or null when the input is omitted or has no node.
  const std::string* find_input_node(const tflite::Operator& op, std::size_t position) const;
  // The activation text of the operator's fused-activation code, as
  // TensorFlow Lite computes it for that operator. A code it does not apply
  // there is refused; RELU_N1_TO_1 is "relu_n1_to_1" on a float32 output,
  // "linear" on a quantised one whose range it does not cut, and refused on
  // any other.
  std::string activation_name(const tflite::Operator& op, std::int32_t code) const;

  // --- attributes -------------------------------------------------------------
  const tflite::Model* tflite_model = nullptr;
  const tflite::SubGraph* tflite_graph = nullptr;
  ModelGraph nxgraph;
  ModelGraph import_nxgraph;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::string input_format;
  std::int64_t batch = 1;
  // Operator-code index to built-in name ("CONV_2D", "CUSTOM").
  std::map<std::int64_t, std::string> opcode_dict;
  // Tensor index to the name of the node that holds its value.
  std::map<std::int64_t, std::string> tensor_map;
  std::vector<std::string> trim_input_names;
  std::vector<std::string> trim_output_names;

  const std::string calc_warning_message;
  const std::string fuse_act_warning_message;
  const std::string calc_not_implemented_message;
  const std::string op_not_supported_message;

 private:
  void load_model(const ModelInput& input_model, std::string bytes_label);
  void check_subgraph() const;
  void name_tensors();
  // Refuses the model when an output has no node after dispatch, naming the
  // output and the operator that should have made it.
  void check_outputs_have_nodes() const;
  // Drops input names whose node is gone, with a warning, so that the lists
  // handed over name only nodes of the graph; an output without node is
  // refused.
  void drop_names_without_node();
  // Refuses the tensor's quantisation when its scales and zero points do
  // not pair up or do not fit its shape (declared, else the record's);
  // returns the axis its scales run along (a dimension the shape lacks
  // resolved to the only one of their count).
  std::int64_t check_quantization(std::int64_t index, const NodeAttributes& record) const;
  // Whether the tensor is a constant of one scale whose stored values all
  // lie at its zero point.
  bool holds_zeros_alone(std::int64_t index, const NodeAttributes& record) const;

  // The model's bytes, which tflite_model and every constant view, and
  // their owner: the buffer the file was read into, or the bytes handed over.
  std::shared_ptr<const void> model_owner_;
  std::span<const std::uint8_t> model_bytes_;
  // The file path, or "model bytes", for messages.
  std::string source_label_;
  // Indices of the operators reported unsupported.
  std::set<std::size_t> unsupported_operators_;
  std::vector<std::string> tensor_names_;
  bool ran_ = false;
};

}  // namespace bryndal

#pragma GCC visibility pop
