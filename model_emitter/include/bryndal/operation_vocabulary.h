#pragma once
#pragma GCC visibility push(default)

#include <array>
#include <optional>
#include <string_view>

#include "schema/vynx_generated.h"

namespace bryndal {

// One operation name of the graph as it reaches the exporter, and the layer
// type its writer stores. Names without a layer type have no writer in the
// system: the export reports them as unsupported unless a plug-in writes them.
struct OperationEntry {
  std::string_view op;
  std::optional<vynx::Op> layer_type;
};

// Sorted by operation name. Several operations share a layer type: both
// poolings are pool2d (their `pooling` parameter tells them apart) and `sqr`
// is a multiply of its input by itself. No operation is written as `none`,
// which would leave a reader unable to tell what the layer computes.
inline constexpr std::array<OperationEntry, 58> kOperationVocabulary{{
    {"abs", vynx::Op::abs},
    {"add", vynx::Op::add},
    {"add_n", vynx::Op::add_n},
    {"avg_pool", vynx::Op::pool2d},
    {"batch_normalization", vynx::Op::batchnorm},
    {"cast", std::nullopt},
    {"clip", std::nullopt},
    {"concat", vynx::Op::concat},
    {"constant", vynx::Op::constant},
    {"conv", vynx::Op::conv2d},
    {"copy", vynx::Op::copy},
    {"cos", vynx::Op::cos},
    {"cudnn_gru", vynx::Op::gru},
    {"dense", vynx::Op::dense},
    {"dequant", vynx::Op::dequant},
    {"div", vynx::Op::divide},
    {"elu", vynx::Op::elu},
    {"exp", vynx::Op::exp},
    {"external", vynx::Op::input},
    {"floor", std::nullopt},
    {"idn", std::nullopt},
    {"l2_normalization", std::nullopt},
    {"leaky_relu", vynx::Op::leaky_relu},
    {"linear", vynx::Op::linear},
    {"log", vynx::Op::log},
    {"matmul", vynx::Op::matmul},
    {"max", std::nullopt},
    {"max_pool", vynx::Op::pool2d},
    {"max_reduce", vynx::Op::reduce_max},
    {"mean_reduce", vynx::Op::reduce_mean},
    {"min", std::nullopt},
    {"min_reduce", vynx::Op::reduce_min},
    {"mul", vynx::Op::multiply},
    {"neg", vynx::Op::neg},
    {"pad", vynx::Op::pad},
    {"pow", vynx::Op::pow},
    {"prelu", vynx::Op::prelu},
    {"prod_reduce", vynx::Op::reduce_product},
    {"quant", vynx::Op::quant},
    {"relu", vynx::Op::relu},
    {"relu6", vynx::Op::relu6},
    {"reshape", vynx::Op::reshape},
    {"resize", vynx::Op::resize},
    {"rsqrt", vynx::Op::rsqrt},
    {"sigmoid", vynx::Op::sigmoid},
    {"sin", vynx::Op::sin},
    {"slice", vynx::Op::slice},
    {"softmax", vynx::Op::softmax},
    {"space_to_batch", std::nullopt},
    {"sqr", vynx::Op::multiply},
    {"sqrt", vynx::Op::sqrt},
    {"sub", vynx::Op::subtract},
    {"sum_reduce", vynx::Op::reduce_sum},
    {"swish", vynx::Op::swish},
    {"tanh", vynx::Op::tanh},
    {"transpose", vynx::Op::shuffle},
    {"transpose_conv", vynx::Op::deconv2d},
    {"variable", vynx::Op::variable},
}};

// The entry of an operation name (exact, case-sensitive), or null.
const OperationEntry* find_operation(std::string_view op);

}  // namespace bryndal

#pragma GCC visibility pop
