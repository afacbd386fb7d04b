// BATCH_MATMUL: one `matmul` node, each operand transposed in its last two
// dimensions as `adj_x` and `adj_y` say, the leading (batch) dimensions of
// the two broadcast together. Either operand may be constant or computed.

#include <utility>

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "ops_arith_support.h"

namespace bryndal {
namespace {

using namespace flatgraph;

constexpr std::size_t kLeftMatrix = 0;
constexpr std::size_t kRightMatrix = 1;

// [..., M, N] of x [..., M, K] by y [..., K, N], each as used.
Ints product_shape(const FlatgraphLoader& loader, const std::string& where, Ints x, Ints y,
                   bool adj_x, bool adj_y) {
  if (x.size() < 2 || y.size() < 2) {
    raise_value_error(where + ": the operands " + shape_to_string(x) + " and " +
                          shape_to_string(y) + " need at least two dimensions each",
                      where);
  }
  if (adj_x) std::swap(x[x.size() - 1], x[x.size() - 2]);
  if (adj_y) std::swap(y[y.size() - 1], y[y.size() - 2]);
  refuse_shape_problem(matmul_extents_problem(x, y), where, where);
  Ints shape;
  try {
    shape = loader.calc_binary_shape(Ints(x.begin(), x.end() - 2), Ints(y.begin(), y.end() - 2));
  } catch (const Error& error) {
    raise_value_error(where + ": " + error.message(), where);
  }
  shape.push_back(x[x.size() - 2]);
  shape.push_back(y.back());
  return shape;
}

}  // namespace

// The int8 form, operands and output all int8, is the matmul layer storing
// the real product in the output's quantisation, as the kernel does from
// its exact integer sums. A float product of int8 weights (the hybrid form)
// and the int16 form are refused.
void FlatgraphLoader::import_BATCH_MATMUL(const tflite::Operator& op) {
  refuse_quantised_form(*this, op, {DType::int8});
  const HandlerOutput out = handler_output(*this, op);
  const std::string where = operator_label(op);
  const std::string& x_name = input_node(op, kLeftMatrix);
  const std::string& y_name = input_node(op, kRightMatrix);
  const NodeAttributes& x = nxgraph.node(x_name);
  const NodeAttributes& y = nxgraph.node(y_name);
  for (const std::int32_t index : {input_tensor(op, kLeftMatrix), input_tensor(op, kRightMatrix)}) {
    if ((tensor_dtype(index) == DType::int8) != (out.datatype == DType::int8)) {
      throw Error(ErrorKind::unsupported,
                  where + " '" + out.name +
                      "': BATCH_MATMUL is not supported in its quantised form (int8) unless "
                      "both operands and the output are int8",
                  out.name);
    }
  }
  const auto* options = op.builtin_options_as<tflite::BatchMatMulOptions>();
  const bool adj_x = options && options->adj_x();
  const bool adj_y = options && options->adj_y();
  NodeAttributes record{{"op", std::string(ops::kMatmul)},
                        {"A", NodeRef{x_name}},
                        {"B", NodeRef{y_name}},
                        {"transposeA", adj_x},
                        {"transposeB", adj_y},
                        {"datatype", out.datatype},
                        {"output_shape", product_shape(*this, where, x.output_shape(),
                                                       y.output_shape(), adj_x, adj_y)}};
  copy_quantization(out.tensor_id, record);
  add_handler_node(*this, out, record, {x_name, y_name});
  // The layer multiplies constants as well; the import computes no product.
  if (x.has("np_tensor") && y.has("np_tensor")) report_not_folded(*this, op);
}

}  // namespace bryndal
