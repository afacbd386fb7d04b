#pragma once
#pragma GCC visibility push(default)

// The operation names of the graph: the `op` an importer gives a node, the
// text a pass matches on and the name that picks a node's writer ("export_"
// plus the name). They are the graph's own texts, which plug-ins read and
// write too, so each is spelt exactly as its identifier.
//
// Every constant is a character array, as its literal was, so it converts to
// std::string and std::string_view alike and compares with either.

#include <array>
#include <string_view>

// X(constant, spelling), sorted by spelling.
#define BRYNDAL_OPERATIONS(X)                                                        \
  X(kAbs, abs)                                                                       \
  X(kAdd, add)                                                                       \
  X(kAddN, add_n)                                                                    \
  X(kAvgPool, avg_pool)                                                              \
  X(kBatchNormalization, batch_normalization)                                        \
  X(kCast, cast)                                                                     \
  X(kClip, clip)                                                                     \
  X(kConcat, concat)                                                                 \
  X(kConstant, constant)                                                             \
  X(kConv, conv)                                                                     \
  X(kCopy, copy)                                                                     \
  X(kCos, cos)                                                                       \
  X(kCudnnGru, cudnn_gru)                                                            \
  X(kDense, dense)                                                                   \
  X(kDequant, dequant)                                                               \
  X(kDiv, div)                                                                       \
  X(kElu, elu)                                                                       \
  X(kExp, exp)                                                                       \
  X(kExternal, external)                                                             \
  X(kFloor, floor)                                                                   \
  X(kIdn, idn)                                                                       \
  X(kL2Normalization, l2_normalization)                                              \
  X(kLeakyRelu, leaky_relu)                                                          \
  X(kLinear, linear)                                                                 \
  X(kLog, log)                                                                       \
  X(kMatmul, matmul)                                                                 \
  X(kMax, max)                                                                       \
  X(kMaxPool, max_pool)                                                              \
  X(kMaxReduce, max_reduce)                                                          \
  X(kMeanReduce, mean_reduce)                                                        \
  X(kMin, min)                                                                       \
  X(kMinReduce, min_reduce)                                                          \
  X(kMul, mul)                                                                       \
  X(kNeg, neg)                                                                       \
  X(kPad, pad)                                                                       \
  X(kPow, pow)                                                                       \
  X(kPrelu, prelu)                                                                   \
  X(kProdReduce, prod_reduce)                                                        \
  X(kQuant, quant)                                                                   \
  X(kRelu, relu)                                                                     \
  X(kRelu6, relu6)                                                                   \
  X(kReshape, reshape)                                                               \
  X(kResize, resize)                                                                 \
  X(kRsqrt, rsqrt)                                                                   \
  X(kSigmoid, sigmoid)                                                               \
  X(kSin, sin)                                                                       \
  X(kSlice, slice)                                                                   \
  X(kSoftmax, softmax)                                                               \
  X(kSpaceToBatch, space_to_batch)                                                   \
  X(kSqr, sqr)                                                                       \
  X(kSqrt, sqrt)                                                                     \
  X(kSub, sub)                                                                       \
  X(kSumReduce, sum_reduce)                                                          \
  X(kSwish, swish)                                                                   \
  X(kTanh, tanh)                                                                     \
  X(kTranspose, transpose)                                                           \
  X(kTransposeConv, transpose_conv)                                                  \
  X(kVariable, variable)

namespace bryndal::ops {

#define BRYNDAL_DEFINE_OPERATION(CONSTANT, SPELLING) inline constexpr char CONSTANT[] = #SPELLING;
BRYNDAL_OPERATIONS(BRYNDAL_DEFINE_OPERATION)
#undef BRYNDAL_DEFINE_OPERATION

// Every name, in the order of the list.
#define BRYNDAL_OPERATION_VIEW(CONSTANT, SPELLING) std::string_view(CONSTANT),
inline constexpr std::array kAll{BRYNDAL_OPERATIONS(BRYNDAL_OPERATION_VIEW)};
#undef BRYNDAL_OPERATION_VIEW

// The fused activation of a node that applies none: the `activation` text,
// not the operation of that name.
inline constexpr char kNoActivation[] = "linear";
// A clamp to [-1, 1] fused into a convolution, as the TensorFlow Lite
// loader reads the code; no layer has it, so the convolution's handler
// writes the clamp with layers the runtime has (or needs none).
inline constexpr char kReluN1To1Activation[] = "relu_n1_to_1";

// The `pooling` text of a pool layer: the pool it computes.
inline constexpr char kAveragePooling[] = "AVERAGE";
inline constexpr char kMaximumPooling[] = "MAXIMUM";

// Whether `name` is one of the names (exact, case-sensitive).
constexpr bool is_operation(std::string_view name) {
  for (std::string_view known : kAll)
    if (known == name) return true;
  return false;
}

}  // namespace bryndal::ops

#pragma GCC visibility pop
