#pragma once
#pragma GCC visibility push(default)

// The layer type each operation is written as. The list declares the
// built-in writers (BryndalExporter::export_<op>), fills their dispatch table
// and gives each writer the type it stores, so a writer cannot exist without
// its type, nor a type without its writer.

#include <array>
#include <cstddef>
#include <string_view>

#include "bryndal/operation_names.h"
#include "schema/vynx_generated.h"

// X(operation, layer type), sorted by operation. Several operations share a
// layer type: both poolings are pool2d (their `pooling` parameter tells them
// apart) and `sqr` is a multiply of its input by itself. No operation is
// written as `none`, which would leave a reader unable to tell what the
// layer computes.
#define BRYNDAL_LAYER_WRITERS(X)                                                     \
  X(abs, abs)                                                                        \
  X(add, add)                                                                        \
  X(add_n, add_n)                                                                    \
  X(avg_pool, pool2d)                                                                \
  X(batch_normalization, batchnorm)                                                  \
  X(concat, concat)                                                                  \
  X(constant, constant)                                                              \
  X(conv, conv2d)                                                                    \
  X(copy, copy)                                                                      \
  X(cos, cos)                                                                        \
  X(cudnn_gru, gru)                                                                  \
  X(dense, dense)                                                                    \
  X(dequant, dequant)                                                                \
  X(div, divide)                                                                     \
  X(elu, elu)                                                                        \
  X(exp, exp)                                                                        \
  X(external, input)                                                                 \
  X(leaky_relu, leaky_relu)                                                          \
  X(linear, linear)                                                                  \
  X(log, log)                                                                        \
  X(matmul, matmul)                                                                  \
  X(max_pool, pool2d)                                                                \
  X(max_reduce, reduce_max)                                                          \
  X(mean_reduce, reduce_mean)                                                        \
  X(min_reduce, reduce_min)                                                          \
  X(mul, multiply)                                                                   \
  X(neg, neg)                                                                        \
  X(pad, pad)                                                                        \
  X(pow, pow)                                                                        \
  X(prelu, prelu)                                                                    \
  X(prod_reduce, reduce_product)                                                     \
  X(quant, quant)                                                                    \
  X(relu, relu)                                                                      \
  X(relu6, relu6)                                                                    \
  X(reshape, reshape)                                                                \
  X(resize, resize)                                                                  \
  X(rsqrt, rsqrt)                                                                    \
  X(sigmoid, sigmoid)                                                                \
  X(sin, sin)                                                                        \
  X(slice, slice)                                                                    \
  X(softmax, softmax)                                                                \
  X(sqr, multiply)                                                                   \
  X(sqrt, sqrt)                                                                      \
  X(sub, subtract)                                                                   \
  X(sum_reduce, reduce_sum)                                                          \
  X(swish, swish)                                                                    \
  X(tanh, tanh)                                                                      \
  X(transpose, shuffle)                                                              \
  X(transpose_conv, deconv2d)                                                        \
  X(variable, variable)

namespace bryndal {

struct LayerTypeEntry {
  std::string_view op;
  vynx::Op layer_type;
};

#define BRYNDAL_LAYER_TYPE_ENTRY(OP, TYPE) LayerTypeEntry{#OP, vynx::Op::TYPE},
inline constexpr std::array kLayerTypes{BRYNDAL_LAYER_WRITERS(BRYNDAL_LAYER_TYPE_ENTRY)};
#undef BRYNDAL_LAYER_TYPE_ENTRY

// The operations the system has no writer for: the export reports them as
// unsupported unless a plug-in writes them.
inline constexpr std::array<std::string_view, 8> kOperationsWithoutWriter{
    ops::kCast, ops::kClip,  ops::kFloor, ops::kIdn, ops::kL2Normalization,
    ops::kMax,  ops::kMin,   ops::kSpaceToBatch};

namespace layer_types_detail {

constexpr bool has_layer_type(std::string_view op) {
  for (const LayerTypeEntry& entry : kLayerTypes)
    if (entry.op == op) return true;
  return false;
}

// Every operation is in exactly one of the two lists, and the writers'
// list holds each operation once.
constexpr bool lists_split_the_operations() {
  for (std::size_t i = 1; i < kLayerTypes.size(); ++i)
    if (!(kLayerTypes[i - 1].op < kLayerTypes[i].op)) return false;
  for (const LayerTypeEntry& entry : kLayerTypes)
    if (!ops::is_operation(entry.op)) return false;
  for (std::string_view op : kOperationsWithoutWriter)
    if (!ops::is_operation(op) || has_layer_type(op)) return false;
  return kLayerTypes.size() + kOperationsWithoutWriter.size() == ops::kAll.size();
}

static_assert(lists_split_the_operations(),
              "every operation needs either a layer type or a place among those without writer");

}  // namespace layer_types_detail

// The layer type of an operation with a writer; naming any other operation
// does not compile.
consteval vynx::Op layer_type(std::string_view op) {
  for (const LayerTypeEntry& entry : kLayerTypes)
    if (entry.op == op) return entry.layer_type;
  throw "the operation has no layer type";
}

}  // namespace bryndal

#pragma GCC visibility pop
