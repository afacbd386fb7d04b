/*
 * Gives the layer computations one shared signature, the layer and its operands in and the layer's
 * values out, so that a dispatcher can pick one by operation and call it without knowing the
 * family. Declarations are grouped by the kind of arithmetic they do.
 */
#pragma once

// The computations of each layer family, chosen by dispatch.cpp.

#include "compute/compute.h"

namespace bryndal::model_check::detail {

TensorValues compute_conv2d(const Layer& layer, Operands in);
TensorValues compute_deconv2d(const Layer& layer, Operands in);
TensorValues compute_pool2d(const Layer& layer, Operands in);

// Operand counts are fixed here: three for fully connected, two for matmul, six for batchnorm and
// eight for the GRU, read by position.
TensorValues compute_fully_connected(const Layer& layer, Operands in);
TensorValues compute_matmul(const Layer& layer, Operands in);
TensorValues compute_batchnorm(const Layer& layer, Operands in);
TensorValues compute_gru(const Layer& layer, Operands in);

TensorValues compute_binary(const Layer& layer, Operands in);
TensorValues compute_add_n(const Layer& layer, Operands in);
TensorValues compute_unary(const Layer& layer, Operands in);
TensorValues compute_softmax(const Layer& layer, Operands in);
TensorValues compute_quant(const Layer& layer, Operands in);
TensorValues compute_dequant(const Layer& layer, Operands in);

// Concat accepts one or more inputs; the others in this group take exactly one and get the rest
// from the layer's parameters.
TensorValues compute_concat(const Layer& layer, Operands in);
TensorValues compute_pad(const Layer& layer, Operands in);
TensorValues compute_reshape(const Layer& layer, Operands in);
TensorValues compute_shuffle(const Layer& layer, Operands in);
TensorValues compute_slice(const Layer& layer, Operands in);
TensorValues compute_resize(const Layer& layer, Operands in);
TensorValues compute_reduce(const Layer& layer, Operands in);

TensorValues compute_svm_update_kernel(const Layer& layer, Operands in);
TensorValues compute_svm_decision_stats(const Layer& layer, Operands in);
TensorValues compute_svm_soft_probability(const Layer& layer, Operands in);

}  // namespace bryndal::model_check::detail
