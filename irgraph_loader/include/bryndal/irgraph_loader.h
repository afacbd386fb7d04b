#pragma once
#pragma GCC visibility push(default)

// The MMdnn IR importer: reads an IR graph file (PREFIX.pb) and its weights
// file (PREFIX.npy), hands every IR node in file order to the handler named
// after its operation (plug-in handlers first, then the loader's own, then
// the unsupported-operation fallback), imports producers on demand when a
// consumer comes first, and finds and renames the outputs.
//
// The generated schema classes are large, so this header only names the
// messages it passes around; sources that read them include
// "ir/ir_graph.pb.h".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/dispatch.h"
#include "bryndal/graph.h"
#include "bryndal/importer.h"
#include "bryndal/ir_weights.h"
#include "bryndal/logging.h"
#include "bryndal/tensor.h"
#include "bryndal/operator_support.h"

namespace bryndal::ir {
class GraphDef;
class NodeDef;
class LiteralTensor;
class TensorShape;
}  // namespace bryndal::ir

namespace bryndal {

class IrgraphLoader;

// The IR model as the loader is given it: a path prefix of the two files, or
// a graph already in memory (then no graph file is read).
using IrGraphPrefix = std::variant<std::string, std::shared_ptr<const ir::GraphDef>>;

using IrHandlerSignature = void(const ir::NodeDef& dnn_node);

// What a plug-in's factory makes: handlers by name ("import_Conv"), asked
// before the loader's own, and an optional rewrite of the prefix.
class IrPluginImporter : public UserOps<IrHandlerSignature> {
 public:
  // The prefix rewrite, or an empty function when the plug-in has none.
  virtual std::function<IrGraphPrefix(const IrGraphPrefix&)> process_graph() const { return {}; }
};

// A plug-in takes part when it offers the factory kIrPluginFactoryName,
// which is called with the loader while the loader is being constructed.
using IrPluginFactorySignature = std::shared_ptr<const IrPluginImporter>(IrgraphLoader& loader);
using IrPlugin = UserOps<IrPluginFactorySignature>;
using IrPluginList = UserOpsList<IrPluginFactorySignature>;
inline constexpr std::string_view kIrPluginFactoryName = "IrgraphLoader";

// On-demand imports nest once per producer listed after its consumer; value
// evaluation once per record of a chain. Beyond these the import fails
// instead of exhausting the stack.
inline constexpr std::size_t kMaxOnDemandDepth = 512;
inline constexpr std::size_t kMaxEvaluationDepth = 256;

class IrgraphLoader {
 public:
  using HandlerTable = DispatchTable<IrgraphLoader, IrHandlerSignature>;
  using EvaluatorTable = DispatchTable<IrgraphLoader, Tensor(const NodeAttributes&)>;

  // What get_pad_input hands a convolution that takes over a pad node.
  struct PadInput {
    const Ints& head;  // the pad record's own lists
    const Ints& tail;
    Ints new_output_shape;  // a copy of the padded node's output_shape
    std::string new_input_name;
  };

  // A constant decoded from packed bytes.
  struct DecodedTensor {
    Tensor tensor;
    DType dtype = DType::float32;
    Ints shape;
  };

  // Runs the plug-in factories and their prefix rewrites, reads the graph
  // file (binary, else text format) and the weights file (absent: no
  // weights), and sets up the log of unsupported nodes, whose file is made
  // only when the first unsupported node is met. Fails with the
  // project's error naming the file for a missing or unreadable graph file
  // and for a weights file that is not a sound weights pickle.
  explicit IrgraphLoader(IrGraphPrefix graph_prefix,
                         std::optional<Ints> default_shape = std::nullopt,
                         const IrPluginList& user_ops = {});
  IrgraphLoader(const IrgraphLoader&) = delete;
  IrgraphLoader& operator=(const IrgraphLoader&) = delete;
  ~IrgraphLoader();

  // The import; the graph is moved out of nxgraph, so a loader runs once.
  // Every IR node is handled, an unsupported one logged and passed through;
  // when any node was passed through, the import is then refused with one
  // error naming their count, the first of them and the log.
  ImportResult run();
  ImportResult create_nodes();
  std::vector<std::string> get_output_nodes();

  // --- input references (resolve.cpp) --------------------------------------
  std::string gen_name(const std::string& name) const;
  NodeAttributes& get_node_by_name(std::string node_name);
  // The producer's live record, imported on demand when nxgraph lacks it.
  NodeAttributes& get_node_from_graph(const ir::NodeDef& dnn_node, std::size_t idx);
  static const std::string& get_dnn_node_input(const ir::NodeDef& dnn_node, std::size_t idx);

  // --- node-building helpers (helpers.cpp) -----------------------------------
  static Ints get_output_shape(const ir::NodeDef& dnn_node, std::size_t shape_idx);
  void add_weight(const std::string& weight_name, const Tensor& weight_tensor,
                  const std::string& op_node);
  PadInput get_pad_input(const NodeAttributes& pad_node) const;
  static Ints tensor_shape_to_list(const ir::TensorShape& shapes);
  // The name of the node the importer makes for `owner` (an IR node, or a
  // constant it reads) in the role `suffix`: free_node_name of owner +
  // suffix among the nodes made so far and the names of every IR node
  // (whose node may come later, or on demand). One owner and role get one
  // name on every call: a handler may run twice for an IR node (on demand,
  // then in order) and must meet its own nodes again, not make new ones.
  std::string made_node_name(const std::string& owner, std::string_view suffix);

  // --- constants (ops_source.cpp) --------------------------------------------
  // `node_name` only names the constant in messages.
  DecodedTensor get_numpy_from_tf_tensor(const ir::LiteralTensor& tf_tensor,
                                         const std::string& node_name = {}) const;

  // --- constant shape folding (folding.cpp) ----------------------------------
  // The value of a record: the evaluator "get_value_" + its op.
  Tensor value_of(const NodeAttributes& record);
  // The value of the node of that name, with a guard against cycles.
  Tensor value_of_node(const std::string& node_name);
  Tensor get_value_constant(const NodeAttributes& dnn_node);
  Tensor get_value_shape_of(const NodeAttributes& dnn_node);
  Tensor get_value_reshape(const NodeAttributes& dnn_node);
  Tensor get_value_slice(const NodeAttributes& dnn_node);
  Tensor get_value_sub(const NodeAttributes& dnn_node);
  Tensor get_value_stack(const NodeAttributes& dnn_node);
  static const EvaluatorTable& evaluators();

  // --- operation handlers ------------------------------------------------------
  // The one name-to-handler table ("import_Const" -> member), with
  // import_unknown as the fallback. Each family of handlers lives in a
  // source file of its own.
  static const HandlerTable& handlers();
  // The operations that convert, with the constraints their handlers check.
  static OperatorList supported_operators();

  // Graph inputs, identities, no-ops and constants (ops_source.cpp).
  void import_DataInput(const ir::NodeDef& dnn_node);
  void import_Identity(const ir::NodeDef& dnn_node);
  void import_IdentityN(const ir::NodeDef& dnn_node);
  void import_NoOp(const ir::NodeDef& dnn_node);
  void import_Const(const ir::NodeDef& dnn_node);
  // Shapes and fills (folding.cpp).
  void import_Shape(const ir::NodeDef& dnn_node);
  void import_Fill(const ir::NodeDef& dnn_node);
  // Weighted layers (ops_weighted.cpp).
  void import_Conv(const ir::NodeDef& dnn_node);
  void import_BatchNorm(const ir::NodeDef& dnn_node);
  void import_FullyConnected(const ir::NodeDef& dnn_node);
  void import_MatMul(const ir::NodeDef& dnn_node);
  // Pooling (ops_pool.cpp).
  void import_Pool(const ir::NodeDef& dnn_node);
  void import_MaxPoolWithArgmax(const ir::NodeDef& dnn_node);
  // Recurrent layers and detection heads (ops_heads.cpp).
  void import_CudnnRNN(const ir::NodeDef& dnn_node);
  void import_TFLite_Detection_PostProcess(const ir::NodeDef& dnn_node);
  // Concatenation, padding, packing and reshapes (ops_shape.cpp).
  void import_Concat(const ir::NodeDef& dnn_node);
  void import_Pad(const ir::NodeDef& dnn_node);
  void import_Pack(const ir::NodeDef& dnn_node);
  void import_ExpandDims(const ir::NodeDef& dnn_node);
  void import_Reshape(const ir::NodeDef& dnn_node);
  void import_Dropout(const ir::NodeDef& dnn_node);
  void import_Flatten(const ir::NodeDef& dnn_node);
  // The fallback (unsupported.cpp).
  void import_unknown(const ir::NodeDef& dnn_node);

  // Squeeze and Transpose (ops_reshape.cpp).
  void import_Squeeze(const ir::NodeDef& dnn_node);
  void import_Transpose(const ir::NodeDef& dnn_node);
  // Slices, splits and unpacks (ops_slice.cpp).
  void import_Slice(const ir::NodeDef& dnn_node);
  void import_StridedSlice(const ir::NodeDef& dnn_node);
  void import_Split(const ir::NodeDef& dnn_node);
  void import_Unpack(const ir::NodeDef& dnn_node);
  // Element-wise operations and activations (ops_elementwise.cpp). The
  // generic handlers write `op_name` as the node's operation.
  void import_unary(const ir::NodeDef& dnn_node, const std::string& op_name);
  void import_Abs(const ir::NodeDef& dnn_node);
  void import_Cos(const ir::NodeDef& dnn_node);
  void import_Elu(const ir::NodeDef& dnn_node);
  void import_Exp(const ir::NodeDef& dnn_node);
  void import_Leaky_relu(const ir::NodeDef& dnn_node);
  void import_Log(const ir::NodeDef& dnn_node);
  void import_Neg(const ir::NodeDef& dnn_node);
  void import_Relu(const ir::NodeDef& dnn_node);
  void import_Rsqrt(const ir::NodeDef& dnn_node);
  void import_Sigmoid(const ir::NodeDef& dnn_node);
  void import_Sin(const ir::NodeDef& dnn_node);
  void import_Square(const ir::NodeDef& dnn_node);
  void import_Sqrt(const ir::NodeDef& dnn_node);
  void import_Tanh(const ir::NodeDef& dnn_node);
  void import_binary(const ir::NodeDef& dnn_node, const std::string& op_name);
  void import_Add(const ir::NodeDef& dnn_node);
  void import_AddV2(const ir::NodeDef& dnn_node);
  void import_BiasAdd(const ir::NodeDef& dnn_node);
  void import_Div(const ir::NodeDef& dnn_node);
  void import_Mul(const ir::NodeDef& dnn_node);
  void import_Sub(const ir::NodeDef& dnn_node);
  void import_RealDiv(const ir::NodeDef& dnn_node);
  void import_Pow(const ir::NodeDef& dnn_node);
  void import_AddN(const ir::NodeDef& dnn_node);
  void import_Softmax(const ir::NodeDef& dnn_node);
  void import_Log_softmax(const ir::NodeDef& dnn_node);
  // Reductions (ops_reduce.cpp); `op_name` is the reduction's operation.
  void import_reduce(const ir::NodeDef& dnn_node, const std::string& op_name);
  void import_Max(const ir::NodeDef& dnn_node);
  void import_Mean(const ir::NodeDef& dnn_node);
  void import_Min(const ir::NodeDef& dnn_node);
  void import_Prod(const ir::NodeDef& dnn_node);
  void import_Sum(const ir::NodeDef& dnn_node);
  // Output size and (before, after) padding of the two spatial dimensions
  // of a window over `in_hw`, by the padding mode "SAME" or "VALID" (as the
  // IR writes it, in any case). Fails with a value error for another mode
  // or a window larger than a VALID input.
  using HwPadding = std::vector<std::pair<std::int64_t, std::int64_t>>;
  static std::pair<Ints, HwPadding> calc_hw_shape(const Ints& in_hw, const Ints& k_hw,
                                                  const Ints& d_hw, const Ints& s_hw,
                                                  const std::string& padding);

  // --- attributes ----------------------------------------------------------------
  std::vector<std::shared_ptr<const IrPluginImporter>> user_ops;
  std::shared_ptr<const ir::GraphDef> graph;
  IrWeights weights;
  std::optional<Ints> default_shape;  // stored for plug-ins; the loader never reads it
  std::map<std::string, std::string> node_alias;
  ModelGraph nxgraph;
  std::vector<std::string> input_nodes;
  std::vector<std::string> output_nodes;
  const std::string node_name_read = "/read";
  // The log file of unsupported nodes; empty until the first one is logged.
  std::string log_path;
  // Names of the IR nodes passed through by import_unknown, first seen first;
  // a node that a plug-in handler later took over is no longer one of them.
  std::vector<std::string> unsupported_nodes;

 private:
  // Runs the loader's own handler for the IR node of that name, if any.
  void import_on_demand(const std::string& base_name);
  void rename_output(const std::string& old_name, const std::string& new_name);
  // The error that ends an import which passed nodes through.
  [[noreturn]] void refuse_unsupported() const;
  // The softmax of IR input 0 under `node_name`, for Softmax and the inner
  // node of Log_softmax, which plug-ins never take over.
  void add_softmax_node(const ir::NodeDef& dnn_node, const std::string& node_name);

  std::optional<platform::ImportLog> log_;
  // The names of the IR nodes, gathered at the first made_node_name, and
  // the names it gave, by owner and role.
  std::set<std::string, std::less<>> ir_node_names_;
  std::map<std::pair<std::string, std::string>, std::string> made_names_;
  // IR nodes whose on-demand import is under way, outermost first.
  std::vector<std::string> importing_;
  // Nodes whose value is being evaluated, outermost first.
  std::vector<std::string> evaluating_;
  bool ran_ = false;
};

// Gives every node the `datatype` key that the rest of the converter reads:
// IR records name their element type under `dtype`, and IR graph inputs are
// float32 by the format's convention. The driver applies it to the result of
// run; the loader's own records keep the IR keys.
void add_datatype_keys(ModelGraph& graph);

// The module's entry, by unmangled name, for a driver that opens the module
// when it meets an IR model instead of linking it (protobuf is then loaded
// only by the conversions that read it): a loader constructed with these
// arguments, as an importer whose run hands the graph over with
// add_datatype_keys applied.
extern "C" std::unique_ptr<Importer> bryndal_irgraph_importer(
    const IrGraphPrefix& graph_prefix, const std::optional<Ints>& default_shape,
    const IrPluginList& user_ops);
// IrgraphLoader::supported_operators.
extern "C" OperatorList bryndal_irgraph_operators();

}  // namespace bryndal

#pragma GCC visibility pop
