// The matrix layers: dense (B [in, out]) and linear (B [out, in]) with their
// bias and activation, matmul, batchnorm and the GRU.

#include <cmath>

#include "compute/accumulate.h"
#include "compute/layer_families.h"

namespace bryndal::model_check::detail {
namespace {

// rows x outputs sums of A [rows, depth] by B, [depth, outputs] or, when
// `b_by_output`, [outputs, depth].
template <class T>
std::vector<SumOf<T>> multiply(const T* a, const T* b, std::size_t rows, std::size_t depth,
                               std::size_t outputs, bool b_by_output) {
  using S = SumOf<T>;
  // The sums start at zero because the second branch adds into them across several passes.
  std::vector<S> out(rows * outputs, S{});
  for (std::size_t r = 0; r < rows; ++r) {
    const T* row = a + r * depth;
    S* target = out.data() + r * outputs;
    // Both branches compute the same sums, adding the terms in ascending k, and differ in loop
    // order so that B is read along its stored rows: per output when its rows belong to outputs,
    // per depth step otherwise.
    if (b_by_output) {
      for (std::size_t o = 0; o < outputs; ++o) {
        const T* column = b + o * depth;
        S total{};
        // Converting before multiplying forms the product in the sum's type, not in T.
        for (std::size_t k = 0; k < depth; ++k) total += S(row[k]) * column[k];
        target[o] = total;
      }
    } else {
      for (std::size_t k = 0; k < depth; ++k) {
        const S value = row[k];
        const T* line = b + k * outputs;
        for (std::size_t o = 0; o < outputs; ++o) target[o] += value * line[o];
      }
    }
  }
  return out;
}

}  // namespace

// The operation decides which extent of the weights is the depth. The input's own extents are not
// used, just its count: 24 values shaped [2, 3, 4] against dense weights [12, 5] make 2 rows of 12
// and 5 outputs each.
TensorValues compute_fully_connected(const Layer& layer, Operands in) {
  require_operands(layer, in, 3, 3);
  const TensorValues& data = *in[0];
  const TensorValues& weights = *in[1];
  const bool by_output = layer.op == vynx::Op::linear;
  require_rank(layer, weights, 2, "weights");
  const auto depth = static_cast<std::size_t>(weights.shape[by_output ? 1 : 0]);
  const auto outputs = static_cast<std::size_t>(weights.shape[by_output ? 0 : 1]);
  // Depth 0 is tested first because the remainder divides by it.
  if (depth == 0 || data.count() % depth != 0)
    not_computable(layer, "its input of " + std::to_string(data.count()) +
                              " values does not split into rows of " + std::to_string(depth));
  const std::size_t rows = data.count() / depth;
  // The number after the weights is their output axis. The product is passed as a generic
  // callable, so weighted_sums chooses the element type while the extents stay captured here.
  return weighted_sums(layer, data, weights, by_output ? 0 : 1, outputs, in[2],
                       [&](const auto* a, const auto* b) {
                         return multiply(a, b, rows, depth, outputs, by_output);
                       });
}

TensorValues compute_matmul(const Layer& layer, Operands in) {
  require_operands(layer, in, 2, 2);
  const RealOperand a(*in[0]), b(*in[1]);
  const bool ta = param_flag(layer, "transpose_a"), tb = param_flag(layer, "transpose_b");
  // An operand of one extent is a matrix of one row (A) or one column (B),
  // whose extent of 1 the result then lacks, as numpy.matmul defines it.
  const bool vector_a = a.shape().size() == 1, vector_b = b.shape().size() == 1;
  if (a.shape().empty() || b.shape().empty())
    not_computable(layer, "its operands need one extent at least");
  if ((vector_a && ta) || (vector_b && tb))
    not_computable(layer, "an operand of one extent is read transposed");
  const Extents a_shape = vector_a ? Extents{1, a.shape()[0]} : a.shape();
  const Extents b_shape = vector_b ? Extents{b.shape()[0], 1} : b.shape();
  const std::size_t ra = a_shape.size(), rb = b_shape.size();
  // The last two extents form the matrix and a transpose flag swaps their roles; anything before
  // them is batch.
  const auto rows = static_cast<std::size_t>(a_shape[ta ? ra - 1 : ra - 2]);
  const auto depth = static_cast<std::size_t>(a_shape[ta ? ra - 2 : ra - 1]);
  const auto b_depth = static_cast<std::size_t>(b_shape[tb ? rb - 1 : rb - 2]);
  const auto columns = static_cast<std::size_t>(b_shape[tb ? rb - 2 : rb - 1]);
  // The result's shape with the extents of 1 a vector operand drops put back.
  Extents out = layer.shape;
  // Ensures that two extents remain once the dropped ones are restored, which the insertion point
  // and the rank - 2 index below rely on.
  const std::size_t dropped = (vector_a ? 1 : 0) + (vector_b ? 1 : 0);
  if (out.size() + dropped < 2)
    not_computable(layer, "its operands' extents do not multiply into its shape");
  // A's 1 belongs before the column extent, or at the end when B is a vector too and no column
  // extent exists. A of [3] by B of [5, 3, 4] has result [5, 4], read here as [5, 1, 4]. Two
  // vectors turn an empty shape into [1, 1].
  if (vector_a) out.insert(out.end() - (vector_b ? 0 : 1), 1);
  if (vector_b) out.push_back(1);
  const std::size_t rank = out.size();
  if (depth != b_depth || static_cast<std::size_t>(out[rank - 2]) != rows ||
      static_cast<std::size_t>(out[rank - 1]) != columns)
    not_computable(layer, "its operands' extents do not multiply into its shape");
  // The batch extents broadcast as element-wise operands do.
  const Extents batch(out.begin(), out.end() - 2);
  const auto batch_strides = [&](const Extents& shape) {
    Extents lead(shape.begin(), shape.end() - 2);
    std::vector<std::size_t> strides = broadcast_strides(lead, batch);
    // An empty list is the sign of a failed broadcast, except when there are no batch extents and
    // empty is the right answer.
    if (strides.empty() && !batch.empty())
      not_computable(layer, "its operands' batch extents do not broadcast to its shape");
    return strides;
  };
  const std::vector<std::size_t> sa = batch_strides(a_shape), sb = batch_strides(b_shape);
  const std::size_t a_matrix = rows * depth, b_matrix = depth * columns;
  std::vector<float> result(element_count(out));
  // The indices count whole matrices, not elements: `k` in the result, `ia` and `ib` in the
  // operands, where a broadcast operand may be reused.
  const auto one_product = [&](std::size_t k, std::size_t ia, std::size_t ib) {
    const float* pa = a.data() + ia * a_matrix;
    const float* pb = b.data() + ib * b_matrix;
    float* target = result.data() + k * rows * columns;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < columns; ++c) {
        float total = 0.0f;
        // A transposed operand stays as stored and is indexed the other way: A is then [depth,
        // rows], with element (r, d) at d * rows + r.
        for (std::size_t d = 0; d < depth; ++d)
          total += (ta ? pa[d * rows + r] : pa[r * depth + d]) *
                   (tb ? pb[c * depth + d] : pb[d * columns + c]);
        target[r * columns + c] = total;
      }
  };
  if (batch.empty()) one_product(0, 0, 0);
  else for_each_pair(batch, sa, sb, one_product);
  return finish_real(layer, std::move(result));
}

// Normalises over the last extent as channels. With x 5, mean 3, variance 4, epsilon 0, scale 10
// and offset 1, the result is 2 / 2 * 10 + 1 = 11.
TensorValues compute_batchnorm(const Layer& layer, Operands in) {
  require_operands(layer, in, 6, 6);
  const RealOperand x(*in[0]), mean(*in[1]), variance(*in[2]), offset(*in[3]), scale(*in[4]),
      epsilon(*in[5]);
  const std::size_t channels = x.shape().empty() ? 1 : static_cast<std::size_t>(x.shape().back());
  // Each statistic holds one value per channel or a single one shared by them all; other sizes
  // would be indexed out of step below.
  const auto per_channel = [&](const RealOperand& v, const char* what) {
    if (v.size() != 1 && v.size() != channels)
      not_computable(layer, std::string("its ") + what + " holds " + std::to_string(v.size()) +
                                " values for " + std::to_string(channels) + " channels");
  };
  per_channel(mean, "mean");
  per_channel(variance, "variance");
  per_channel(offset, "offset");
  per_channel(scale, "scale");
  if (epsilon.size() == 0) not_computable(layer, "its epsilon holds no value");
  const float eps = epsilon[0];
  const auto at = [](const RealOperand& v, std::size_t c) { return v[v.size() == 1 ? 0 : c]; };
  std::vector<float> out(x.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    // Channels are the fastest-moving extent, so the flat index modulo their number gives the
    // channel.
    const std::size_t c = k % channels;
    out[k] = (x[k] - at(mean, c)) / std::sqrt(at(variance, c) + eps) * at(scale, c) + at(offset, c);
  }
  return finish_real(layer, std::move(out));
}

// A cuDNN-compatible GRU, time-major: the reset and update gates from
// [x, h] @ w_ir + b_ir, the candidate tanh(x @ w_h + b_wh + r * (h @ r_h +
// b_rh)), h = z * h + (1 - z) * c; every step's h is the output.
TensorValues compute_gru(const Layer& layer, Operands in) {
  require_operands(layer, in, 8, 8);
  const RealOperand x(*in[0]), h0(*in[1]), w_gates(*in[2]), b_gates(*in[3]), w_cand(*in[4]),
      b_cand(*in[5]), r_cand(*in[6]), b_rec(*in[7]);
  if (x.shape().size() != 3) not_computable(layer, "its input is not [time, batch, features]");
  const auto steps = static_cast<std::size_t>(x.shape()[0]);
  const auto batch = static_cast<std::size_t>(x.shape()[1]);
  const auto features = static_cast<std::size_t>(x.shape()[2]);
  // The number of units comes from the layer's last extent, and the weights, biases and state are
  // checked against it.
  const auto units = static_cast<std::size_t>(layer.shape.empty() ? 0 : layer.shape.back());
  // A matrix given either way round; the flag says it is stored transposed.
  const auto orientation = [&](const RealOperand& w, std::size_t rows, std::size_t cols,
                               const char* what) {
    const Extents& s = w.shape();
    // The untransposed reading is tried first, so a matrix that fits both ways counts as given.
    // The recurrent matrix is units by units and therefore takes this branch whenever it fits.
    if (s.size() == 2 && static_cast<std::size_t>(s[0]) == rows && static_cast<std::size_t>(s[1]) == cols)
      return false;
    if (s.size() == 2 && static_cast<std::size_t>(s[0]) == cols && static_cast<std::size_t>(s[1]) == rows)
      return true;
    not_computable(layer, std::string("its ") + what + " is not [" + std::to_string(rows) + ", " +
                              std::to_string(cols) + "]");
  };
  const bool tg = orientation(w_gates, features + units, 2 * units, "w_ir");
  const bool tc = orientation(w_cand, features, units, "w_h");
  const bool tr = orientation(r_cand, units, units, "r_h");
  // Reads logical element (i, j) of a rows x cols matrix; a transposed one is stored [cols, rows],
  // which puts it at j * rows + i.
  const auto get = [](const RealOperand& w, bool transposed, std::size_t rows, std::size_t cols,
                      std::size_t i, std::size_t j) {
    return transposed ? w[j * rows + i] : w[i * cols + j];
  };
  if (b_gates.size() < 2 * units || b_cand.size() < units || b_rec.size() < units)
    not_computable(layer, "its biases are shorter than its units");
  if (h0.size() < units) not_computable(layer, "its initial state is shorter than its units");
  std::vector<float> h(batch * units);
  // A state large enough for the whole batch is read from its last batch * units values. A shorter
  // one gives each batch item the same first `units` values, which the check above guarantees are
  // there.
  for (std::size_t b = 0; b < batch; ++b)
    for (std::size_t u = 0; u < units; ++u)
      h[b * units + u] = h0.size() >= batch * units ? h0[h0.size() - batch * units + b * units + u]
                                                   : h0[u % std::max<std::size_t>(h0.size(), 1)];
  std::vector<float> out(steps * batch * units);
  // Scratch space rewritten for each batch item and step. The first half of `gates` holds the
  // reset gates, the second half the update gates.
  std::vector<float> gates(2 * units), recurrent(units);
  // Time is the outer loop because each step reads the state that the previous one left in `h`.
  for (std::size_t t = 0; t < steps; ++t)
    for (std::size_t b = 0; b < batch; ++b) {
      const float* xt = x.data() + (t * batch + b) * features;
      float* hb = h.data() + b * units;
      for (std::size_t j = 0; j < 2 * units; ++j) {
        float total = b_gates[j];
        for (std::size_t i = 0; i < features; ++i)
          total += xt[i] * get(w_gates, tg, features + units, 2 * units, i, j);
        // The hidden state follows the features in the joined input, hence the offset of
        // `features` into the matrix rows.
        for (std::size_t i = 0; i < units; ++i)
          total += hb[i] * get(w_gates, tg, features + units, 2 * units, features + i, j);
        gates[j] = 1.0f / (1.0f + std::exp(-total));
      }
      // Finished for every unit before the next loop overwrites `hb`; merged with it, later units
      // would mix the new state of earlier ones into their sums.
      for (std::size_t j = 0; j < units; ++j) {
        float total = b_rec[j];
        for (std::size_t i = 0; i < units; ++i) total += hb[i] * get(r_cand, tr, units, units, i, j);
        recurrent[j] = total;
      }
      for (std::size_t j = 0; j < units; ++j) {
        float total = b_cand[j];
        for (std::size_t i = 0; i < features; ++i) total += xt[i] * get(w_cand, tc, features, units, i, j);
        // The reset gate scales the recurrent sum, bias included, after the matrix product, not
        // the state before it.
        const float candidate = std::tanh(total + gates[j] * recurrent[j]);
        const float z = gates[units + j];
        // An update gate near 1 keeps the old state: z = 0.75 with state 1 and candidate -1 gives
        // 0.5.
        hb[j] = z * hb[j] + (1.0f - z) * candidate;
      }
      // Copied out now, because the next step updates `hb` in place.
      std::copy(hb, hb + units, out.begin() + (t * batch + b) * units);
    }
  return finish_real(layer, std::move(out));
}

}  // namespace bryndal::model_check::detail
