#pragma once
#pragma GCC visibility push(default)

// The ONNX importer: parses a model file or buffer, builds the tensor-name
// import graph and trims it to the requested inputs and outputs, makes graph
// inputs and initialisers into nodes, dispatches every ONNX node to its
// `import_<op_type>` handler, cleans the result and hands it over as an
// ImportResult.
//
// The generated ONNX message classes are large, so this header only names
// them; sources that read them include "onnx/onnx_pb.h".

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/dispatch.h"
#include "bryndal/dtype.h"
#include "bryndal/graph.h"
#include "bryndal/importer.h"
#include "bryndal/model_input.h"
#include "bryndal/operator_support.h"

namespace onnx {
class ModelProto;
class GraphProto;
class NodeProto;
class TensorProto;
}  // namespace onnx

namespace bryndal {

// ONNX TensorProto element-type code to element type: the fifteen codes 1 to
// 15. UNDEFINED (0), BFLOAT16 (16) and later codes have no entry.
const std::map<std::int32_t, DType>& onnx_type_map();

// Whether bytes handed over in memory are an ONNX model rather than a
// TensorFlow Lite one: they carry no TensorFlow Lite file identifier and
// decode as a ModelProto that holds a graph.
bool looks_like_onnx_model(const std::vector<std::uint8_t>& bytes);

class ProtographLoader {
 public:
  using Handler = void(const onnx::NodeProto&);
  using HandlerTable = DispatchTable<ProtographLoader, Handler>;

  // `input_model` is a path of an .onnx file or the model's bytes, parsed
  // here; bytes that do not decode as an ONNX model are a value error naming
  // the file. `input_format` is the layout tag of four-dimensional inputs;
  // `default_shape` (no value: [1, 224, 224, 3], NHWC) fills the extents an
  // input leaves open; a non-empty `subgraph_names` holds exactly two lists,
  // the tensor names that become the inputs and those that become the
  // outputs; `model_input_type` is the element type of cut inputs.
  explicit ProtographLoader(ModelInput input_model, std::string input_format = "none",
                            std::int64_t batch = 1,
                            std::optional<std::vector<std::int64_t>> default_shape = std::nullopt,
                            std::optional<SubgraphNames> subgraph_names = std::nullopt,
                            DType model_input_type = DType::float32);
  ~ProtographLoader();
  ProtographLoader(const ProtographLoader&) = delete;
  ProtographLoader& operator=(const ProtographLoader&) = delete;

  // Imports and cleans the model, prints the three node counts and returns
  // the graph with its input and output names. The graph is moved out of
  // `nxgraph`, so a loader runs once.
  ImportResult run();

  // --- import stages, in the order run calls them -------------------------
  void generate_import_graph();
  void import_inputs();
  void import_constants();
  void import_nodes();
  // The cleaning steps; returns the line that says what they added, empty
  // when the graph did not grow.
  std::string clean_graph();
  void set_batch();

  // The cleaning steps, in the order clean_graph runs them. Up to
  // qdq_resolver shapes are in the source order (NCHW) and window lists
  // hold height and width; clean_nchw_to_nhwc makes NCHW regions NHWC and
  // clean_params widens the lists to one entry per dimension.
  void back_propagate_format();
  void clean_pad();
  void clean_clip_to_relu6();
  void clean_expand_mul_to_resize_quant();
  void check_one_quant_per_tensor() const;
  void hold_dequantised_bytes_quant();
  void qdq_resolver();
  void clean_nchw_to_nhwc();
  void clean_transpose();
  void clean_filters();
  void clean_reduce_ops();
  void clean_params();
  void clean_constants();
  void clean_quant_dequant();
  void find_subgraph_inputs();
  void prune_graph();

  std::vector<std::int64_t> calc_binary_shape(const std::vector<std::int64_t>& x,
                                              const std::vector<std::int64_t>& y) const;

  // --- shared handler bodies ------------------------------------------------
  // The one-input body reads the input at `position` (Max(0, x) reads x at 1).
  void import_unary(const onnx::NodeProto& node, const std::string& op,
                    std::size_t position = 0);
  void import_binary(const onnx::NodeProto& node, const std::string& op);
  // A relu of the input at `position`, under the rule for quantised inputs
  // that a relu of stored integers keeps.
  void import_relu_of(const onnx::NodeProto& node, std::size_t position);
  // A reduction node `op` over `axes` (sorted, in the model's shape) of the
  // node `x`, named `name`, for the node's reduce or its lowering; returns
  // `name`.
  std::string add_reduction(const onnx::NodeProto& node, const std::string& name, const char* op,
                            const std::string& x, const Ints& axes, bool keep_dims);
  // An element-wise node `op` of `a` (and `b`, broadcast, when given) that
  // keeps the layout and element type of `a`; returns `name`.
  std::string add_lowering_step(const std::string& name, const char* op, const std::string& a,
                                const std::string& b = "");
  // A float32 constant 1 for a lowering of the node `name` that adds it to
  // `beside`, of rank 0 beside a value of rank 0; returns its name.
  std::string add_lowering_one(const std::string& name, const std::string& beside);
  void import_reduce(const onnx::NodeProto& node, const char* op);
  // A reduction of a constant folds; false when the input is computed.
  bool fold_reduction(const onnx::NodeProto& node);
  void import_reduce_composite(const onnx::NodeProto& node);
  // A clamp of the input at `position` to constant bounds (either may be
  // infinite), and Max or Min of computed values.
  void import_clamp(const onnx::NodeProto& node, std::size_t position, double lo, double hi);
  void import_clamp_of(const onnx::NodeProto& node, const std::string& x, double lo, double hi);
  void import_extremum(const onnx::NodeProto& node, bool max);
  // Cast and CastLike: the input converted to `target`.
  void import_cast_to(const onnx::NodeProto& node, DType target);

  // --- operator handlers ----------------------------------------------------
  // The one name-to-handler table ("import_Conv" -> member), with
  // import_unknown as the fallback, which every operator without an entry
  // reaches.
  static const HandlerTable& handlers();

  // Compute layers.
  void import_AveragePool(const onnx::NodeProto& node);
  void import_BatchNormalization(const onnx::NodeProto& node);
  void import_Conv(const onnx::NodeProto& node);
  void import_ConvTranspose(const onnx::NodeProto& node);
  void import_Gemm(const onnx::NodeProto& node);
  void import_GlobalAveragePool(const onnx::NodeProto& node);
  void import_GlobalMaxPool(const onnx::NodeProto& node);
  void import_MatMul(const onnx::NodeProto& node);
  void import_MaxPool(const onnx::NodeProto& node);
  void import_Pad(const onnx::NodeProto& node);
  // Element-wise, activation, constant and tensor-shape operators.
  void import_Abs(const onnx::NodeProto& node);
  void import_Add(const onnx::NodeProto& node);
  void import_Cast(const onnx::NodeProto& node);
  void import_CastLike(const onnx::NodeProto& node);
  void import_Clip(const onnx::NodeProto& node);
  void import_Concat(const onnx::NodeProto& node);
  void import_Constant(const onnx::NodeProto& node);
  void import_ConstantOfShape(const onnx::NodeProto& node);
  void import_Cos(const onnx::NodeProto& node);
  void import_Div(const onnx::NodeProto& node);
  void import_Dropout(const onnx::NodeProto& node);
  void import_Elu(const onnx::NodeProto& node);
  void import_Equal(const onnx::NodeProto& node);
  void import_Exp(const onnx::NodeProto& node);
  void import_Expand(const onnx::NodeProto& node);
  void import_Flatten(const onnx::NodeProto& node);
  void import_Floor(const onnx::NodeProto& node);
  void import_Ceil(const onnx::NodeProto& node);
  void import_Round(const onnx::NodeProto& node);
  void import_Sign(const onnx::NodeProto& node);
  void import_ArgMax(const onnx::NodeProto& node);
  void import_ArgMin(const onnx::NodeProto& node);
  void import_arg_extremum(const onnx::NodeProto& node, bool largest);
  void import_Gather(const onnx::NodeProto& node);
  void import_Identity(const onnx::NodeProto& node);
  void import_LeakyRelu(const onnx::NodeProto& node);
  void import_HardSigmoid(const onnx::NodeProto& node);
  void import_HardSwish(const onnx::NodeProto& node);
  void import_Log(const onnx::NodeProto& node);
  void import_Max(const onnx::NodeProto& node);
  void import_Mean(const onnx::NodeProto& node);
  void import_Min(const onnx::NodeProto& node);
  void import_Mod(const onnx::NodeProto& node);
  void import_Mul(const onnx::NodeProto& node);
  void import_Neg(const onnx::NodeProto& node);
  void import_Not(const onnx::NodeProto& node);
  void import_Pow(const onnx::NodeProto& node);
  void import_PRelu(const onnx::NodeProto& node);
  void import_Range(const onnx::NodeProto& node);
  void import_Reciprocal(const onnx::NodeProto& node);
  void import_Relu(const onnx::NodeProto& node);
  void import_Selu(const onnx::NodeProto& node);
  void import_Sigmoid(const onnx::NodeProto& node);
  void import_Sin(const onnx::NodeProto& node);
  void import_Sqrt(const onnx::NodeProto& node);
  void import_Softplus(const onnx::NodeProto& node);
  void import_Softsign(const onnx::NodeProto& node);
  void import_Sub(const onnx::NodeProto& node);
  void import_Sum(const onnx::NodeProto& node);
  void import_Tanh(const onnx::NodeProto& node);
  void import_TFL_HARD_SWISH(const onnx::NodeProto& node);
  void import_Where(const onnx::NodeProto& node);
  // Shape, layout and reduction operators.
  void import_LogSoftmax(const onnx::NodeProto& node);
  void import_ReduceL1(const onnx::NodeProto& node);
  void import_ReduceL2(const onnx::NodeProto& node);
  void import_ReduceLogSum(const onnx::NodeProto& node);
  void import_ReduceLogSumExp(const onnx::NodeProto& node);
  void import_ReduceMax(const onnx::NodeProto& node);
  void import_ReduceMean(const onnx::NodeProto& node);
  void import_ReduceMin(const onnx::NodeProto& node);
  void import_ReduceProd(const onnx::NodeProto& node);
  void import_ReduceSum(const onnx::NodeProto& node);
  void import_ReduceSumSquare(const onnx::NodeProto& node);
  void import_Reshape(const onnx::NodeProto& node);
  void import_Resize(const onnx::NodeProto& node);
  void import_Shape(const onnx::NodeProto& node);
  void import_Size(const onnx::NodeProto& node);
  void import_Slice(const onnx::NodeProto& node);
  void import_Softmax(const onnx::NodeProto& node);
  void import_Split(const onnx::NodeProto& node);
  void import_Squeeze(const onnx::NodeProto& node);
  void import_Transpose(const onnx::NodeProto& node);
  void import_Unsqueeze(const onnx::NodeProto& node);
  void import_Upsample(const onnx::NodeProto& node);
  // Recurrent layers, unrolled over their time steps.
  void import_GRU(const onnx::NodeProto& node);
  void import_LSTM(const onnx::NodeProto& node);
  void import_RNN(const onnx::NodeProto& node);
  // Operators lowered onto the layers of other operations.
  void import_DepthToSpace(const onnx::NodeProto& node);
  void import_Erf(const onnx::NodeProto& node);
  void import_Gelu(const onnx::NodeProto& node);
  void import_InstanceNormalization(const onnx::NodeProto& node);
  void import_LRN(const onnx::NodeProto& node);
  void import_LayerNormalization(const onnx::NodeProto& node);
  void import_MeanVarianceNormalization(const onnx::NodeProto& node);
  void import_SpaceToDepth(const onnx::NodeProto& node);
  void import_Tile(const onnx::NodeProto& node);
  // Quantised operators, the contrib ones (QGemm, QLinearAdd, ...) reached
  // by the same op-type names.
  void import_DequantizeLinear(const onnx::NodeProto& node);
  void import_QGemm(const onnx::NodeProto& node);
  void import_QLinearAdd(const onnx::NodeProto& node);
  void import_QLinearAveragePool(const onnx::NodeProto& node);
  void import_QLinearConcat(const onnx::NodeProto& node);
  void import_QLinearConv(const onnx::NodeProto& node);
  void import_QLinearGlobalAveragePool(const onnx::NodeProto& node);
  void import_QLinearLeakyRelu(const onnx::NodeProto& node);
  void import_QLinearMatMul(const onnx::NodeProto& node);
  void import_QLinearMul(const onnx::NodeProto& node);
  void import_QLinearSigmoid(const onnx::NodeProto& node);
  void import_QuantizeLinear(const onnx::NodeProto& node);
  // The fallback: prints the node and "Unsupported Op Type: " with its type.
  void import_unknown(const onnx::NodeProto& node);
  // Refuses, in one line, a model with operators that have no handler.
  void refuse_unsupported_operators() const;
  // The operators that convert, with the constraints their handlers check.
  static OperatorList supported_operators();

  // --- reading the model, for the stages and the handlers -------------------
  const onnx::GraphProto& onnx_graph() const;
  // The version of the default ONNX operator set the model imports; where
  // an operator's defaults changed between versions, handlers follow it.
  std::int64_t opset_version() const;
  // "'model.onnx': Conv node 'conv1_out'", for messages.
  std::string node_label(const onnx::NodeProto& node) const;
  // The node's first output name: the name of the node a handler adds.
  const std::string& output_name(const onnx::NodeProto& node) const;
  // Whether the input at `position` is given (present and not the empty
  // name ONNX writes for an omitted optional input).
  bool has_input(const onnx::NodeProto& node, std::size_t position) const;
  // The name of the input at `position`; a value error naming the node when
  // it is missing or omitted.
  const std::string& input_name(const onnx::NodeProto& node, std::size_t position) const;
  // The record of the node that holds the input at `position`. A missing
  // input is a value error; an input without a node is a lookup error that
  // says why (trimmed away, unsupported producer, produced later, unknown).
  const NodeAttributes& operand(const onnx::NodeProto& node, std::size_t position) const;
  // Decodes a tensor of the model (an initialiser or an attribute's value);
  // `subject` names it in errors. Raw data is viewed, not copied: the bytes
  // move out of the parsed model into a buffer of their own that the result
  // shares, so `tensor` must be part of the model, and the bytes are freed
  // as soon as no constant views them (decoding them after that is a value
  // error).
  Tensor decode_tensor(const onnx::TensorProto& tensor, const std::string& subject) const;
  // onnx_type_map of the code; a lookup error naming the code and `subject`.
  DType element_type(std::int32_t code, const std::string& subject) const;
  // The four-dimension limit on the node just added under `name`.
  void apply_rank_limit(const std::string& name);
  // Refuses the value `name` of `shape`, five dimensions or more that no
  // leading 1 shortens to four, naming the node that makes it.
  [[noreturn]] void refuse_five_dims(const std::string& name, const Ints& shape) const;
  // Refuses, under --onnx-input-format nhwc, a four-dimensional input that
  // the model declares channels first (its first reader of channels says so).
  void refuse_channels_first_nhwc_inputs() const;
  // A node that reads ONNX's axis 1 as channels: how many, the node as a
  // refusal names it, the operand it reads them from, and whether the
  // operator itself fixes that axis as the channels (a convolution, a
  // pooling, a batch normalisation), not only a constant's shape.
  struct ChannelReader {
    std::int64_t channels = 0;
    std::string what;
    std::string operand;
    bool fixed_layout = false;
  };
  std::optional<ChannelReader> channel_reader(const std::string& name) const;
  // Refuses a graph input of more than four dimensions that a reader
  // computing in NHWC cannot read in either form.
  [[noreturn]] void refuse_unordered_input(const std::string& input, const Ints& shape,
                              const std::string& reader) const;
  // Gives each such input read in place the NHWC form its readers (listed
  // by input) read, and its other readers a reshape to its declared shape.
  void give_inputs_their_read_form(
      const std::map<std::string, std::vector<std::string>>& nhwc_readers);
  // Whether a tensor of the model bears the name: its node may come later,
  // so a node the importer makes must not take it.
  NameReserved model_names() const;
  // A name for a node the importer makes: free_node_name of `base` among
  // the nodes made so far and every tensor name of the model, and unlike
  // every name in `planned`.
  std::string free_node_name(const std::string& base,
                             const std::vector<std::string>& planned = {}) const;

  // --- attributes -------------------------------------------------------------
  ModelGraph nxgraph;
  ModelGraph import_nxgraph;
  std::string input_format;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::int64_t onnx_nodes = 0;
  std::int64_t orig_nodes = 0;
  std::int64_t opt_nodes = 0;
  std::vector<std::int64_t> default_shape;
  std::int64_t batch = 1;
  std::vector<std::string> trim_input_names;
  std::vector<std::string> trim_output_names;
  DType model_input_type = DType::float32;

 private:
  void load_model(const ModelInput& input_model);
  // An output name without a node is a failed import, not a smaller model.
  void check_outputs_have_nodes() const;

  // The raw bytes of `tensor`, moved out of the parsed model on first use;
  // `where` names it in errors.
  std::shared_ptr<const std::string> raw_bytes(const onnx::TensorProto& tensor,
                                               const std::string& where) const;

  std::shared_ptr<onnx::ModelProto> model_;
  // The raw bytes moved out, by tensor; the constants viewing them own them.
  mutable std::map<const onnx::TensorProto*, std::weak_ptr<const std::string>> raw_bytes_;
  std::string source_label_;
  // The graph inputs that clean_nchw_to_nhwc routes into NHWC for their
  // readers: the inputs the layout rule declares NHWC, and the only ones
  // into which clean_transpose may fold the transposes that read them.
  std::vector<std::string> nhwc_inputs_;
  bool ran_ = false;
};

// The module's entries, by unmangled name, for a driver that opens the module
// when it meets an ONNX model instead of linking it: protobuf and the ONNX
// messages are then loaded only by the conversions that read them.
extern "C" {
// looks_like_onnx_model.
bool bryndal_protograph_looks_like_onnx(const std::vector<std::uint8_t>& bytes);
// A loader constructed with these arguments, as an importer.
std::unique_ptr<Importer> bryndal_protograph_importer(
    const ModelInput& input_model, const std::string& input_format, std::int64_t batch,
    const std::optional<std::vector<std::int64_t>>& default_shape,
    const std::optional<SubgraphNames>& subgraph_names, DType model_input_type);
// ProtographLoader::supported_operators.
OperatorList bryndal_protograph_operators();
}

}  // namespace bryndal

#pragma GCC visibility pop
