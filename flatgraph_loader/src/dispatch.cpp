// Operator dispatch: which operators are imported, the cut inputs that stand
// in for operators, and the one name-to-handler table.

#include <algorithm>

#include "bryndal/conversion_context.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"
#include "ops_conv_support.h"
#include "operator_pairings.h"

namespace bryndal {

const FlatgraphLoader::HandlerTable& FlatgraphLoader::handlers() {
  using L = FlatgraphLoader;
  // One entry per built-in operator from ADD (0) to BATCH_MATMUL (126), and
  // RELU_0_TO_1 and GELU of the later ones, plus the fallback. Converting
  // handlers live in one file per family; an operator that is not converted
  // has a reporter (unsupported.cpp) as its entry.
  static const HandlerTable table(
      "import_",
      {
          // Convolution, pooling and fully connected (ops_conv*.cpp).
          {"import_AVERAGE_POOL_2D", &L::import_AVERAGE_POOL_2D},
          {"import_CONV_2D", &L::import_CONV_2D},
          {"import_DEPTHWISE_CONV_2D", &L::import_DEPTHWISE_CONV_2D},
          {"import_FULLY_CONNECTED", &L::import_FULLY_CONNECTED},
          {"import_MAX_POOL_2D", &L::import_MAX_POOL_2D},
          {"import_BATCH_TO_SPACE_ND", &L::import_BATCH_TO_SPACE_ND},
          {"import_SPACE_TO_BATCH_ND", &L::import_SPACE_TO_BATCH_ND},
          {"import_TRANSPOSE_CONV", &L::import_TRANSPOSE_CONV},
          {"import_BATCH_MATMUL", &L::import_BATCH_MATMUL},
          // Arithmetic, softmax, activations and clamps (ops_arith*.cpp).
          {"import_ADD", &L::import_ADD},
          {"import_MUL", &L::import_MUL},
          {"import_SOFTMAX", &L::import_SOFTMAX},
          {"import_SUB", &L::import_SUB},
          {"import_DIV", &L::import_DIV},
          {"import_PRELU", &L::import_PRELU},
          {"import_LEAKY_RELU", &L::import_LEAKY_RELU},
          {"import_HARD_SWISH", &L::import_HARD_SWISH},
          {"import_POW", &L::import_POW},
          {"import_SQUARED_DIFFERENCE", &L::import_SQUARED_DIFFERENCE},
          {"import_ADD_N", &L::import_ADD_N},
          {"import_MAXIMUM", &L::import_MAXIMUM},
          {"import_MINIMUM", &L::import_MINIMUM},
          {"import_RELU_0_TO_1", &L::import_RELU_0_TO_1},
          {"import_RELU_N1_TO_1", &L::import_RELU_N1_TO_1},
          // Layout, padding, resize and reduction (ops_layout*.cpp).
          {"import_CONCATENATION", &L::import_CONCATENATION},
          {"import_RESHAPE", &L::import_RESHAPE},
          {"import_RESIZE_BILINEAR", &L::import_RESIZE_BILINEAR},
          {"import_PAD", &L::import_PAD},
          {"import_TRANSPOSE", &L::import_TRANSPOSE},
          {"import_MEAN", &L::import_MEAN},
          {"import_SUM", &L::import_SUM},
          {"import_REDUCE_MAX", &L::import_REDUCE_MAX},
          {"import_REDUCE_MIN", &L::import_REDUCE_MIN},
          {"import_REDUCE_PROD", &L::import_REDUCE_PROD},
          {"import_LOG_SOFTMAX", &L::import_LOG_SOFTMAX},
          {"import_SQUEEZE", &L::import_SQUEEZE},
          {"import_PADV2", &L::import_PADV2},
          {"import_RESIZE_NEAREST_NEIGHBOR", &L::import_RESIZE_NEAREST_NEIGHBOR},
          // Slicing, splitting and packing (ops_slice*.cpp).
          {"import_STRIDED_SLICE", &L::import_STRIDED_SLICE},
          {"import_SPLIT", &L::import_SPLIT},
          {"import_SLICE", &L::import_SLICE},
          {"import_EXPAND_DIMS", &L::import_EXPAND_DIMS},
          {"import_SHAPE", &L::import_SHAPE},
          {"import_PACK", &L::import_PACK},
          {"import_UNPACK", &L::import_UNPACK},
          {"import_FILL", &L::import_FILL},
          {"import_SPLIT_V", &L::import_SPLIT_V},
          // Gathers and the index arithmetic of constants (ops_gather.cpp).
          {"import_GATHER", &L::import_GATHER},
          {"import_GREATER", &L::import_GREATER},
          {"import_GREATER_EQUAL", &L::import_GREATER_EQUAL},
          {"import_LESS", &L::import_LESS},
          {"import_LESS_EQUAL", &L::import_LESS_EQUAL},
          {"import_LOGICAL_AND", &L::import_LOGICAL_AND},
          {"import_SELECT", &L::import_SELECT},
          {"import_SELECT_V2", &L::import_SELECT_V2},
          // Unary, cast and quantise (ops_arith_unary.cpp).
          {"import_DEQUANTIZE", &L::import_DEQUANTIZE},
          {"import_FLOOR", &L::import_FLOOR},
          {"import_L2_NORMALIZATION", &L::import_L2_NORMALIZATION},
          {"import_LOGISTIC", &L::import_LOGISTIC},
          {"import_RELU", &L::import_RELU},
          {"import_RELU6", &L::import_RELU6},
          {"import_TANH", &L::import_TANH},
          {"import_EXP", &L::import_EXP},
          {"import_CAST", &L::import_CAST},
          {"import_NEG", &L::import_NEG},
          {"import_SIN", &L::import_SIN},
          {"import_SQRT", &L::import_SQRT},
          {"import_ABS", &L::import_ABS},
          {"import_COS", &L::import_COS},
          {"import_ELU", &L::import_ELU},
          {"import_QUANTIZE", &L::import_QUANTIZE},
          {"import_RSQRT", &L::import_RSQRT},
          {"import_LOG", &L::import_LOG},
          {"import_SQUARE", &L::import_SQUARE},
          // Lowered onto other operations' layers (ops_lowered.cpp).
          {"import_DEPTH_TO_SPACE", &L::import_DEPTH_TO_SPACE},
          {"import_SPACE_TO_DEPTH", &L::import_SPACE_TO_DEPTH},
          {"import_TILE", &L::import_TILE},
          {"import_REVERSE_V2", &L::import_REVERSE_V2},
          {"import_GELU", &L::import_GELU},
          // Recurrent sequence layers, unrolled (ops_recurrent*.cpp).
          {"import_UNIDIRECTIONAL_SEQUENCE_LSTM", &L::import_UNIDIRECTIONAL_SEQUENCE_LSTM},
          {"import_BIDIRECTIONAL_SEQUENCE_LSTM", &L::import_BIDIRECTIONAL_SEQUENCE_LSTM},
          {"import_UNIDIRECTIONAL_SEQUENCE_RNN", &L::import_UNIDIRECTIONAL_SEQUENCE_RNN},
          {"import_BIDIRECTIONAL_SEQUENCE_RNN", &L::import_BIDIRECTIONAL_SEQUENCE_RNN},
          // Operators the importer does not convert.
#define BRYNDAL_REGISTER_REPORTER(NAME) {"import_" #NAME, &L::import_##NAME},
          BRYNDAL_TFLITE_REPORTED_OPERATORS(BRYNDAL_REGISTER_REPORTER)
#undef BRYNDAL_REGISTER_REPORTER
          {"import_CUSTOM", &L::import_CUSTOM},
      },
      &L::import_unknown);
  return table;
}

void FlatgraphLoader::import_operations() {
  // Operators are stored in execution order, so the inputs of each one have
  // their nodes by the time it is visited.
  for (std::size_t o = 0; o < operator_count(); ++o) {
    check_stopped();
    const tflite::Operator& op = operator_at(static_cast<std::int64_t>(o));
    bool survives = false;
    for (std::size_t j = 0; j < output_count(op) && !survives; ++j)
      survives = import_nxgraph.has_node(tensor_name(output_tensor(op, j)));
    if (!survives) continue;

    if (!trim_input_names.empty()) {
      const std::int32_t first = output_tensor(op, 0);
      const std::string& name = tensor_name(first);
      const bool cut_here = std::find(trim_input_names.begin(), trim_input_names.end(), name) !=
                            trim_input_names.end();
      if (cut_here && !nxgraph.has_node(name)) {
        nxgraph.add_node(name, external_record(first));
        tensor_map[first] = name;
        continue;
      }
    }
    handlers().call(*this, builtin_name(op), op);
    // After the handler, whose own checks of the tensors' quantisations
    // come first; a refusal here stops the import all the same.
    flatgraph::refuse_unpaired_operator_types(*this, op);
    flatgraph::refuse_unrepresentable_operator_rescale(*this, op);
    check_stored_quantization(op);
    check_declared_shapes(op);
  }
}

// A tensor the model declares with a shape its operator does not make would
// be written with extents its layer does not compute. An extent the shape
// signature leaves open (-1), or one not known yet, agrees with anything.
void FlatgraphLoader::check_declared_shapes(const tflite::Operator& op) const {
  // An operator inside a dilation pattern works on the batched tensor the
  // model declares, its node on the tensor before space-to-batch.
  // So does the RESHAPE that closes a one-dimensional one.
  if (flatgraph::squeezes_dilated_conv(*this, op)) return;
  for (std::size_t i = 0; i < input_count(op); ++i) {
    const std::string* input = find_input_node(op, i);
    if (input && (!nxgraph.has_node(*input) ||
                  flatgraph::op_of(nxgraph.node(*input)) == ops::kSpaceToBatch))
      return;
  }
  for (std::size_t j = 0; j < output_count(op); ++j) {
    const std::int32_t index = output_tensor(op, j);
    const auto mapped = tensor_map.find(index);
    if (mapped == tensor_map.end() || !nxgraph.has_node(mapped->second)) continue;
    const NodeAttributes& record = nxgraph.node(mapped->second);
    // The marker of a dilated convolution stands for the tensor before
    // space-to-batch too.
    if (flatgraph::op_of(record) == ops::kSpaceToBatch) continue;
    const Value* held = record.find("output_shape");
    const Ints* computed = held ? std::get_if<Ints>(held) : nullptr;
    const tflite::Tensor& tensor = tensor_at(index);
    // A file that leaves a shape out (or empty) declares none to compare.
    if (!computed || !tensor.shape() || tensor.shape()->size() == 0) continue;
    const Ints declared = tensor_shape(index);
    const auto* signature = tensor.shape_signature();
    bool agree = declared.size() == computed->size();
    for (std::size_t i = 0; agree && i < declared.size(); ++i) {
      const bool open = signature && signature->size() == declared.size() &&
                        (*signature)[static_cast<flatbuffers::uoffset_t>(i)] < 0;
      agree = open || declared[i] <= 0 || (*computed)[i] <= 0 || declared[i] == (*computed)[i];
    }
    if (!agree) {
      raise_value_error(operator_label(op) + ": the model declares tensor '" +
                            tensor_name(index) + "' with the shape " + shape_to_string(declared) +
                            ", but the operator makes " + shape_to_string(*computed),
                        tensor_name(index));
    }
  }
}

const std::string* FlatgraphLoader::find_input_node(const tflite::Operator& op,
                                                    std::size_t position) const {
  const std::int32_t index = input_tensor(op, position);
  if (index < 0) return nullptr;
  const auto found = tensor_map.find(index);
  return found == tensor_map.end() ? nullptr : &found->second;
}

const std::string& FlatgraphLoader::input_node(const tflite::Operator& op,
                                               std::size_t position) const {
  if (const std::string* node = find_input_node(op, position)) return *node;
  const std::int32_t index = input_tensor(op, position);
  const std::string where = operator_label(op) + ": input " + std::to_string(position);
  if (index < 0) raise_value_error(where + " is omitted, but the operator needs it", where);

  const std::string& name = tensor_name(index);
  std::string reason;
  if (!import_nxgraph.has_node(name)) {
    reason = "trimming to the requested inputs removed it";
  } else {
    for (std::size_t o = 0; o < operator_count() && reason.empty(); ++o) {
      const tflite::Operator& producer = operator_at(static_cast<std::int64_t>(o));
      for (std::size_t j = 0; j < output_count(producer); ++j) {
        if (output_tensor(producer, j) != index) continue;
        reason = "its producer, " + operator_label(producer) +
                 (o > operator_index(op) ? ", comes after it in the model"
                                         : ", was not imported");
        break;
      }
    }
    if (reason.empty()) reason = "it is no graph input, holds no data and no operator makes it";
  }
  throw Error(ErrorKind::lookup,
              where + " is tensor '" + name + "' (index " + std::to_string(index) +
                  "), which has no node: " + reason,
              name);
}

}  // namespace bryndal
