// The choice of a layer's computation by its type, and the stored values of
// constants.

#include "compute/layer_families.h"
#include "compute/operands.h"

namespace bryndal::model_check::detail {

TensorValues compute_layer_values(const Layer& layer, Operands in) {
  // A problem recorded on the layer is reported before its type is looked at, so no computation
  // starts on a layer already known to be unusable.
  if (!layer.problem.empty()) not_computable(layer, layer.problem);
  // Each case either returns or calls not_computable, which does not come back; the `none` case
  // relies on that, as it would otherwise run into the next message.
  switch (layer.op) {
    case vynx::Op::conv2d: return compute_conv2d(layer, in);
    case vynx::Op::deconv2d: return compute_deconv2d(layer, in);
    case vynx::Op::pool2d: return compute_pool2d(layer, in);
    case vynx::Op::dense:
    case vynx::Op::linear: return compute_fully_connected(layer, in);
    case vynx::Op::matmul: return compute_matmul(layer, in);
    case vynx::Op::batchnorm: return compute_batchnorm(layer, in);
    case vynx::Op::gru: return compute_gru(layer, in);
    // These types share one function, which switches on layer.op again. A type added to this group
    // needs a case in compute_binary too, or it ends in that function's default and is refused.
    case vynx::Op::add:
    case vynx::Op::subtract:
    case vynx::Op::multiply:
    case vynx::Op::divide:
    case vynx::Op::pow:
    case vynx::Op::prelu: return compute_binary(layer, in);
    case vynx::Op::add_n: return compute_add_n(layer, in);
    // The same holds here: compute_unary has its own switch and refuses a type it does not list.
    case vynx::Op::abs:
    case vynx::Op::cos:
    case vynx::Op::elu:
    case vynx::Op::exp:
    case vynx::Op::leaky_relu:
    case vynx::Op::log:
    case vynx::Op::neg:
    case vynx::Op::relu:
    case vynx::Op::relu6:
    case vynx::Op::rsqrt:
    case vynx::Op::sigmoid:
    case vynx::Op::sin:
    case vynx::Op::sqrt:
    case vynx::Op::swish:
    case vynx::Op::tanh: return compute_unary(layer, in);
    case vynx::Op::softmax: return compute_softmax(layer, in);
    case vynx::Op::quant: return compute_quant(layer, in);
    case vynx::Op::dequant: return compute_dequant(layer, in);
    case vynx::Op::concat: return compute_concat(layer, in);
    case vynx::Op::pad: return compute_pad(layer, in);
    case vynx::Op::reshape: return compute_reshape(layer, in);
    case vynx::Op::shuffle: return compute_shuffle(layer, in);
    case vynx::Op::slice: return compute_slice(layer, in);
    case vynx::Op::resize: return compute_resize(layer, in);
    case vynx::Op::reduce_max:
    case vynx::Op::reduce_mean:
    case vynx::Op::reduce_min:
    case vynx::Op::reduce_product:
    case vynx::Op::reduce_sum: return compute_reduce(layer, in);
    case vynx::Op::svm_update_kernel: return compute_svm_update_kernel(layer, in);
    case vynx::Op::svm_decision_stats: return compute_svm_decision_stats(layer, in);
    case vynx::Op::svm_soft_probability: return compute_svm_soft_probability(layer, in);
    case vynx::Op::none:
      not_computable(layer, "the type none names no computation");
    case vynx::Op::input:
    case vynx::Op::constant:
    case vynx::Op::variable:
    case vynx::Op::copy:
      not_computable(layer, "it holds a value rather than computing one");
  }
  // Reached only by a value of op that no case names, for instance a number read from a file that
  // matches no enumerator.
  not_computable(layer, "its type is unknown to this evaluator");
}

namespace {

template <class Vector>
std::vector<std::int32_t> integers_of(const Vector* values) {
  // Whatever the width of the field's elements, they are widened to int32, the one form in which
  // integer values are held; the real element type stays in `type`.
  return std::vector<std::int32_t>(values->begin(), values->end());
}

}  // namespace

// The data tensor in the element type of its field, in Layer.shape when the
// counts agree. A panel size p is undone: the writer stores element
// [k, b * p + q] of the [K, O] filter at b * K * p + k * p + q.
TensorValues stored_data(const Layer& layer) {
  // A layer whose only recorded trouble is unread quantisation still gives up its numbers; other
  // problems stop it.
  if (!layer.problem.empty() && !layer.quantisation_unread) not_computable(layer, layer.problem);
  const vynx::Tensor* data = find_param(layer, "data");
  if (!data) not_computable(layer, "it has no 'data'");
  TensorValues out;
  out.type = layer.type;
  out.quant = layer.quant;
  // The first field present wins, in this order. The element type comes from the layer, not from
  // the field that was found.
  if (data->data_f32()) {
    out.floats.assign(data->data_f32()->begin(), data->data_f32()->end());
  } else if (data->data_i32()) {
    out.stored = integers_of(data->data_i32());
  } else if (data->data_i16()) {
    out.stored = integers_of(data->data_i16());
  } else if (data->data_i8()) {
    out.stored = integers_of(data->data_i8());
  } else if (data->data_raw()) {
    out.stored = integers_of(data->data_raw());
  } else {
    not_computable(layer, "its data holds no numbers");
  }
  const std::size_t count = out.count();
  Extents own;
  if (data->shape()) own.assign(data->shape()->begin(), data->shape()->end());
  // The layer's shape is preferred and the tensor's own is the fallback when the counts differ.
  // The check after it refuses the data if the chosen shape does not account for exactly `count`
  // values.
  out.shape = element_count(layer.shape) == count ? layer.shape : own;
  if (!shape_fits(out.shape) || element_count(out.shape) != count)
    not_computable(layer, "its data holds " + std::to_string(count) + " values for its shape");
  if (layer.panel_size > 0) {
    const auto p = static_cast<std::size_t>(layer.panel_size);
    const auto outputs = out.shape.empty() ? std::size_t{0} : static_cast<std::size_t>(out.shape.back());
    // Panels group the last extent, the outputs, in blocks of p, so that extent must be a nonzero
    // multiple of p. The zero test comes first because `count / outputs` follows.
    if (out.shape.size() != 4 || outputs == 0 || outputs % p != 0)
      not_computable(layer, "its panel size " + std::to_string(p) + " does not divide its shape");
    // The three leading extents flattened into one: K in the formula above, with `outputs` as O.
    const std::size_t depth = count / outputs;
    // Generic over the vector, so the same loops serve floats and stored integers.
    const auto unpanel = [&](auto& values) {
      // Works on a copy, since reordering in place would overwrite values not yet read.
      auto original = values;
      // With 4 outputs, p = 2 and depth 3, the element b = 1, k = 1, q = 1 is read at 1*3*2 + 1*2
      // + 1 = 9 and written to 1*4 + 1*2 + 1 = 7. Outputs being a multiple of p, the loops fill
      // each place once.
      for (std::size_t b = 0; b < outputs / p; ++b)
        for (std::size_t k = 0; k < depth; ++k)
          for (std::size_t q = 0; q < p; ++q)
            original[k * outputs + b * p + q] = values[b * depth * p + k * p + q];
      values = std::move(original);
    };
    if (is_float(out.type)) unpanel(out.floats);
    else unpanel(out.stored);
  }
  return out;
}

}  // namespace bryndal::model_check::detail
