// Operator dispatch: which ONNX nodes are imported, the cut inputs that
// stand in for nodes, the one name-to-handler table and its fallback.

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "bryndal/conversion_context.h"
#include "bryndal/operation_names.h"
#include "bryndal/import_trim.h"
#include "bryndal/unsupported_operators.h"
#include "google/protobuf/text_format.h"
#include "loader_support.h"

namespace bryndal {

using protograph::text;

namespace {

// The shapes the model declares for its values (value_info and graph
// outputs) that carry a shape: a symbolic or missing extent is -1, open.
NameMap<Ints> declared_value_shapes(const onnx::GraphProto& graph) {
  NameMap<Ints> shapes;
  const auto note = [&](const onnx::ValueInfoProto& value) {
    if (!value.type().has_tensor_type() || !value.type().tensor_type().has_shape()) return;
    Ints shape;
    for (const auto& dim : value.type().tensor_type().shape().dim())
      shape.push_back(dim.has_dim_value() && dim.dim_value() > 0 ? dim.dim_value() : -1);
    shapes.emplace(value.name(), std::move(shape));
  };
  for (const auto& value : graph.value_info()) note(value);
  for (const auto& value : graph.output()) note(value);
  return shapes;
}

bool disagree(const Ints& declared, const Ints& computed) {
  if (declared.size() != computed.size()) return true;
  for (std::size_t i = 0; i < declared.size(); ++i)
    if (declared[i] > 0 && computed[i] > 0 && declared[i] != computed[i]) return true;
  return false;
}

// Values downstream of a graph input whose declared extents the import
// replaced (an open extent filled from the caller's default shape) no
// longer have the shapes the model declares for them, so the declarations
// are then not compared. An open batch stays open until the import ends,
// and its values' extents with it.
bool inputs_as_declared(const onnx::GraphProto& graph, const ModelGraph& nxgraph) {
  for (const auto& input : graph.input()) {
    if (!nxgraph.has_node(input.name())) continue;
    const Value* held = nxgraph.node(input.name()).find("output_shape");
    const Ints* computed = held ? std::get_if<Ints>(held) : nullptr;
    if (!computed || !input.type().tensor_type().has_shape()) continue;
    const Ints& full = protograph::full_shape(nxgraph.node(input.name()));
    Ints declared;
    for (const auto& dim : input.type().tensor_type().shape().dim())
      declared.push_back(dim.has_dim_value() && dim.dim_value() > 0 ? dim.dim_value() : -1);
    if (declared != full) return false;
  }
  return true;
}

}  // namespace

const ProtographLoader::HandlerTable& ProtographLoader::handlers() {
  using L = ProtographLoader;
  // Keyed by op_type exactly as ONNX spells it; the node's domain plays no
  // part.
  static const HandlerTable table(
      "import_",
      {
          // Compute layers (ops_conv.cpp, ops_pool.cpp, ops_dense.cpp).
          {"import_AveragePool", &L::import_AveragePool},
          {"import_BatchNormalization", &L::import_BatchNormalization},
          {"import_Conv", &L::import_Conv},
          {"import_ConvTranspose", &L::import_ConvTranspose},
          {"import_Gemm", &L::import_Gemm},
          {"import_GlobalAveragePool", &L::import_GlobalAveragePool},
          {"import_GlobalMaxPool", &L::import_GlobalMaxPool},
          {"import_MatMul", &L::import_MatMul},
          {"import_MaxPool", &L::import_MaxPool},
          {"import_Pad", &L::import_Pad},
          // Element-wise and activation operators (ops_elementwise.cpp).
          {"import_Add", &L::import_Add},
          {"import_Div", &L::import_Div},
          {"import_Mul", &L::import_Mul},
          {"import_Pow", &L::import_Pow},
          {"import_Sub", &L::import_Sub},
          {"import_Exp", &L::import_Exp},
          {"import_Log", &L::import_Log},
          {"import_Relu", &L::import_Relu},
          {"import_Sigmoid", &L::import_Sigmoid},
          {"import_Tanh", &L::import_Tanh},
          {"import_LeakyRelu", &L::import_LeakyRelu},
          {"import_TFL_HARD_SWISH", &L::import_TFL_HARD_SWISH},
          // Activations of several layers (ops_activation.cpp).
          {"import_HardSigmoid", &L::import_HardSigmoid},
          {"import_HardSwish", &L::import_HardSwish},
          {"import_Softplus", &L::import_Softplus},
          {"import_Softsign", &L::import_Softsign},
          {"import_Cast", &L::import_Cast},
          {"import_CastLike", &L::import_CastLike},
          {"import_Clip", &L::import_Clip},
          {"import_Identity", &L::import_Identity},
          // One-layer functions, the ELU family, PRelu, Sum and Mean, Max
          // and Min against constant bounds, Dropout (ops_activation.cpp).
          {"import_Abs", &L::import_Abs},
          {"import_Neg", &L::import_Neg},
          {"import_Sqrt", &L::import_Sqrt},
          {"import_Reciprocal", &L::import_Reciprocal},
          {"import_Sin", &L::import_Sin},
          {"import_Cos", &L::import_Cos},
          {"import_Elu", &L::import_Elu},
          {"import_Selu", &L::import_Selu},
          {"import_PRelu", &L::import_PRelu},
          {"import_Sum", &L::import_Sum},
          {"import_Mean", &L::import_Mean},
          {"import_Max", &L::import_Max},
          {"import_Min", &L::import_Min},
          {"import_Dropout", &L::import_Dropout},
          // Constant and tensor-shape operators (ops_constant.cpp, ops_shape.cpp).
          {"import_Constant", &L::import_Constant},
          {"import_ConstantOfShape", &L::import_ConstantOfShape},
          {"import_Concat", &L::import_Concat},
          {"import_Flatten", &L::import_Flatten},
          {"import_Expand", &L::import_Expand},
          {"import_Gather", &L::import_Gather},
          // Folded only: their inputs must be known at import.
          {"import_Mod", &L::import_Mod},
          {"import_Floor", &L::import_Floor},
          {"import_Ceil", &L::import_Ceil},
          {"import_Round", &L::import_Round},
          {"import_Sign", &L::import_Sign},
          {"import_ArgMax", &L::import_ArgMax},
          {"import_ArgMin", &L::import_ArgMin},
          {"import_Equal", &L::import_Equal},
          {"import_Not", &L::import_Not},
          {"import_Where", &L::import_Where},
          {"import_Range", &L::import_Range},
          // Shape and layout operators (ops_shape_reshape.cpp,
          // ops_shape_slice.cpp, ops_shape_layout.cpp) and the recurrent layers
          // (ops_gru.cpp, ops_lstm_rnn.cpp).
          {"import_Reshape", &L::import_Reshape},
          {"import_Squeeze", &L::import_Squeeze},
          {"import_Unsqueeze", &L::import_Unsqueeze},
          {"import_Shape", &L::import_Shape},
          {"import_Size", &L::import_Size},
          {"import_Transpose", &L::import_Transpose},
          {"import_Slice", &L::import_Slice},
          {"import_Split", &L::import_Split},
          {"import_Softmax", &L::import_Softmax},
          {"import_Resize", &L::import_Resize},
          {"import_Upsample", &L::import_Upsample},
          {"import_GRU", &L::import_GRU},
          {"import_LSTM", &L::import_LSTM},
          {"import_RNN", &L::import_RNN},
          // Operators lowered onto other operations' layers (ops_lowered.cpp,
          // ops_normalisation.cpp).
          {"import_DepthToSpace", &L::import_DepthToSpace},
          {"import_SpaceToDepth", &L::import_SpaceToDepth},
          {"import_Tile", &L::import_Tile},
          {"import_Erf", &L::import_Erf},
          {"import_Gelu", &L::import_Gelu},
          {"import_LayerNormalization", &L::import_LayerNormalization},
          {"import_InstanceNormalization", &L::import_InstanceNormalization},
          {"import_MeanVarianceNormalization", &L::import_MeanVarianceNormalization},
          {"import_LRN", &L::import_LRN},
          // Reductions and LogSoftmax (ops_reduce.cpp).
          {"import_ReduceL1", &L::import_ReduceL1},
          {"import_ReduceL2", &L::import_ReduceL2},
          {"import_ReduceLogSum", &L::import_ReduceLogSum},
          {"import_ReduceLogSumExp", &L::import_ReduceLogSumExp},
          {"import_ReduceMax", &L::import_ReduceMax},
          {"import_ReduceMean", &L::import_ReduceMean},
          {"import_ReduceMin", &L::import_ReduceMin},
          {"import_ReduceProd", &L::import_ReduceProd},
          {"import_ReduceSum", &L::import_ReduceSum},
          {"import_ReduceSumSquare", &L::import_ReduceSumSquare},
          {"import_LogSoftmax", &L::import_LogSoftmax},
          // Quantised operators (ops_quant_linear.cpp, ops_quant_compute.cpp,
          // ops_quant_elementwise.cpp).
          {"import_QuantizeLinear", &L::import_QuantizeLinear},
          {"import_DequantizeLinear", &L::import_DequantizeLinear},
          {"import_QLinearConv", &L::import_QLinearConv},
          {"import_QGemm", &L::import_QGemm},
          {"import_QLinearMatMul", &L::import_QLinearMatMul},
          {"import_QLinearAdd", &L::import_QLinearAdd},
          {"import_QLinearMul", &L::import_QLinearMul},
          {"import_QLinearLeakyRelu", &L::import_QLinearLeakyRelu},
          {"import_QLinearSigmoid", &L::import_QLinearSigmoid},
          {"import_QLinearAveragePool", &L::import_QLinearAveragePool},
          {"import_QLinearGlobalAveragePool", &L::import_QLinearGlobalAveragePool},
          {"import_QLinearConcat", &L::import_QLinearConcat},
      },
      &L::import_unknown);
  return table;
}

namespace {

// Operators people meet in detectors and sequence models that no layer
// computes, refused at their own node: their readers would otherwise be
// refused for a missing producer, or a cut model's outputs not found.
std::optional<std::string_view> why_no_layer(std::string_view op_type) {
  static const std::map<std::string_view, std::string_view> reasons{
      {"GatherND", "no layer gathers by tuples of indices"},
      {"GridSample", "no layer samples an image at computed positions"},
      {"If", "no layer chooses between subgraphs"},
      {"NonMaxSuppression", "the number of boxes it selects depends on the data"},
      {"NonZero", "the shape of its output depends on the data"},
      {"TopK", "no layer sorts values"},
  };
  const auto found = reasons.find(op_type);
  if (found == reasons.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Every node the import would visit whose operator has no handler, named
// in one line before the first node is imported: the model is refused
// either way, and one run tells the whole story.
void ProtographLoader::refuse_unsupported_operators() const {
  // Only a node that a model output is computed from stops the import; the
  // others are reported as the import meets them.
  const auto needed = computed_from(import_nxgraph, output_names);
  UnsupportedOperators unsupported;
  for (const auto& node : onnx_graph().node()) {
    const bool makes_needed =
        std::any_of(node.output().begin(), node.output().end(),
                    [&](const std::string& name) { return !name.empty() && needed.count(name); });
    if (!makes_needed || handlers().contains(node.op_type())) continue;
    const bool cut_here =
        node.output_size() > 0 && std::find(trim_input_names.begin(), trim_input_names.end(),
                                            node.output(0)) != trim_input_names.end();
    if (cut_here) continue;
    const auto reason = why_no_layer(node.op_type());
    unsupported.add(node.op_type(),
                    node.name().empty() && node.output_size() > 0 ? node.output(0) : node.name(),
                    reason ? std::string(*reason) : std::string());
  }
  unsupported.refuse(source_label_);
}

void ProtographLoader::import_nodes() {
  // ONNX requires the node list in topological order, so the producers of
  // each node's inputs have their nodes by the time it is visited.
  const NameMap<Ints> declared =
      inputs_as_declared(onnx_graph(), nxgraph) ? declared_value_shapes(onnx_graph())
                                                : NameMap<Ints>{};
  for (const auto& node : onnx_graph().node()) {
    check_stopped();
    const bool survives = std::any_of(node.output().begin(), node.output().end(),
                                      [&](const std::string& name) {
                                        return !name.empty() && import_nxgraph.has_node(name);
                                      });
    if (!survives) continue;

    if (!trim_input_names.empty()) {
      const std::string& first = node.output(0);
      const bool cut_here = std::find(trim_input_names.begin(), trim_input_names.end(), first) !=
                            trim_input_names.end();
      if (cut_here && !nxgraph.has_node(first)) {
        const DType datatype = model_input_type == DType::int8 || model_input_type == DType::uint8
                                   ? model_input_type
                                   : DType::float32;
        nxgraph.add_node(first, {{"op", text(ops::kExternal)},
                                 {"datatype", datatype},
                                 {"format", text(input_format)},
                                 {"output_shape", default_shape}});
        continue;
      }
    }
    handlers().call(*this, node.op_type(), node);
    // A shape computed from damaged attributes or constants (a pool over an
    // extent of 2^61, a pad, resize or slice the model declares huge) is
    // refused before a consumer multiplies it further, and before a runtime
    // is asked to hold it.
    for (const auto& output : node.output()) {
      if (output.empty() || !nxgraph.has_node(output)) continue;
      const NodeAttributes& made = nxgraph.node(output);
      const Value* shape = made.find("output_shape");
      const Ints* extents = shape ? std::get_if<Ints>(shape) : nullptr;
      if (!extents) continue;
      if (const auto problem = declared_shape_problem(*extents)) {
        raise_value_error(node_label(node) + " computes the shape " + shape_to_string(*extents) +
                              ": " + *problem,
                          output);
      }
      const Value* datatype = made.find("datatype");
      const DType* type = datatype ? std::get_if<DType>(datatype) : nullptr;
      check_output_size(*extents, type ? *type : DType::float32, node_label(node), output);
      // A value the model declares with a shape its operator does not make
      // would be written with extents its layer does not compute.
      if (const auto found = declared.find(output); found != declared.end()) {
        const Ints& computed = protograph::full_shape(nxgraph.node(output));
        if (disagree(found->second, computed)) {
          raise_value_error(node_label(node) + ": the model declares '" + output +
                                "' with the shape " + shape_to_string(found->second) +
                                ", but the operator makes " + shape_to_string(computed),
                            output);
        }
      }
    }
  }
}


void ProtographLoader::import_unknown(const onnx::NodeProto& node) {
  // The node's whole record is many lines; asked for (-v), it comes first.
  if (conversion_verbose()) {
    std::string dump;
    // The dump escapes its strings itself.
    google::protobuf::TextFormat::PrintToString(node, &dump);
    print_escaped_lines(dump);
  }
  print_line("Unsupported Op Type: " + node.op_type());
}

}  // namespace bryndal
