#pragma once

// The operand types of quantised data TensorFlow Lite's kernels compute as
// the types define, for the operators other than the convolutions with a
// bias (those are kernel_pairings.cpp's).

#include "loader_support.h"

namespace bryndal::flatgraph {

// Refuses, naming the operator and its operand types, an element-wise
// operator, pool, reduction, concatenation, softmax, activation, quantise
// step, reshape or move whose quantised data and result pair types its
// kernels do not compute as defined: a result of another type than its
// data but where the kernel rescales into it (QUANTIZE, DEQUANTIZE, the
// 8-bit softmax into int16), a NEG of stored values, the 16-bit forms of
// kernels that have none.
void refuse_unpaired_operator_types(const FlatgraphLoader& loader, const tflite::Operator& op);

// Refuses a quantised MUL whose input scales' product over the output scale
// rescales a product of its data beyond what TensorFlow Lite's kernels
// compute as the file's layers do (a 16-bit product shifted past int32, an
// 8-bit shift past 30 bits or a result the built-in kernels wrap in 16
// bits), an 8-bit ADD whose sum in output steps leaves those 16 bits, an
// 8-bit SUB that rescales its difference by 1 or more; a 16-bit TANH or
// LOGISTIC quantised otherwise than its kernels compute, or at the input
// scales where their two sets differ; a SOFTMAX into other steps than its
// kernels store, or from 8-bit data into int16; an int8 SUM.
void refuse_unrepresentable_operator_rescale(const FlatgraphLoader& loader,
                                             const tflite::Operator& op);

}  // namespace bryndal::flatgraph
