// The SVM classifier head: a linear kernel per support vector, libsvm's
// one-vs-one decisions, and Platt probabilities with pairwise coupling.

#include <cmath>

#include "compute/layer_families.h"
#include "compute/operands.h"

namespace bryndal::model_check::detail {

// [features, sv [L, D], nsv [K, 1]] -> [K, L]: each support vector's kernel
// with the features, in the row of the class that owns it.
TensorValues compute_svm_update_kernel(const Layer& layer, Operands in) {
  require_operands(layer, in, 3, 3);
  const RealOperand x(*in[0]), vectors(*in[1]), counts(*in[2]);
  if (vectors.shape().size() != 2 || static_cast<std::size_t>(vectors.shape()[1]) != x.size())
    not_computable(layer, "its support vectors do not fit its features");
  const auto total = static_cast<std::size_t>(vectors.shape()[0]);
  const std::size_t classes = counts.size();
  // Entries outside a class's own vectors stay zero. compute_svm_decision_stats needs this, as it
  // sums over all the vectors for both classes of a pair.
  std::vector<float> out(classes * total, 0.0f);
  std::size_t start = 0;
  for (std::size_t c = 0; c < classes; ++c) {
    // The vectors lie grouped by class, so the counts split them into consecutive runs. Counts of
    // 2 and 1 put columns 0 and 1 in row 0 and column 2 in row 1.
    const auto owned = static_cast<std::size_t>(std::lround(counts[c]));
    // Checked before the run is read, since a count that is too large would index past the vectors
    // and the output row.
    if (start + owned > total) not_computable(layer, "its class counts exceed its support vectors");
    for (std::size_t v = start; v < start + owned; ++v) {
      float sum = 0.0f;
      for (std::size_t d = 0; d < x.size(); ++d) sum += vectors[v * x.size() + d] * x[d];
      out[c * total + v] = sum;
    }
    start += owned;
  }
  if (start != total) not_computable(layer, "its class counts do not add up to its support vectors");
  return finish_real(layer, std::move(out));
}

// [kernel [K, L], alpha [K-1, L], rho [P, 1]] -> [P, 1], pairs (i < j) in order.
TensorValues compute_svm_decision_stats(const Layer& layer, Operands in) {
  require_operands(layer, in, 3, 3);
  const RealOperand kernel(*in[0]), alpha(*in[1]), rho(*in[2]);
  if (kernel.shape().size() != 2) not_computable(layer, "its kernel is not [classes, vectors]");
  const auto classes = static_cast<std::size_t>(kernel.shape()[0]);
  const auto vectors = static_cast<std::size_t>(kernel.shape()[1]);
  // The test for zero classes keeps the unsigned classes - 1 from wrapping around.
  if (alpha.size() < (classes > 0 ? classes - 1 : 0) * vectors ||
      rho.size() < classes * (classes - 1) / 2)
    not_computable(layer, "its alpha or rho is shorter than its classes need");
  std::vector<float> out;
  std::size_t pair = 0;
  for (std::size_t a = 0; a < classes; ++a)
    for (std::size_t b = a + 1; b < classes; ++b, ++pair) {
      // A vector has one coefficient per opposing class, its own class being skipped. Those of
      // class a against b are therefore in row b - 1, those of b against a in row a: the pair (0,
      // 2) uses alpha row 1 with kernel row 0, and alpha row 0 with kernel row 2.
      double sum = 0.0;
      for (std::size_t v = 0; v < vectors; ++v)
        sum += static_cast<double>(alpha[(b - 1) * vectors + v]) * kernel[a * vectors + v] +
               static_cast<double>(alpha[a * vectors + v]) * kernel[b * vectors + v];
      out.push_back(static_cast<float>(sum - rho[pair]));
    }
  return finish_real(layer, std::move(out));
}

// [decision [P, 1], a [P, 1], b [P, 1]] -> [K, 1].
TensorValues compute_svm_soft_probability(const Layer& layer, Operands in) {
  require_operands(layer, in, 3, 3);
  const RealOperand decision(*in[0]), a(*in[1]), b(*in[2]);
  const std::size_t pairs = decision.size();
  // Solves K(K - 1) / 2 = P for K. Three pairs give (1 + 5) / 2 = 3 classes; four give 3.37,
  // rounded to 3, which the check below refuses because 3 classes have 3 pairs.
  const auto classes =
      static_cast<std::size_t>(std::lround((1.0 + std::sqrt(1.0 + 8.0 * static_cast<double>(pairs))) / 2.0));
  if (classes * (classes - 1) / 2 != pairs || a.size() < pairs || b.size() < pairs)
    not_computable(layer, "its decisions are no pairs of classes");
  std::vector<double> r(classes * classes, 0.0);
  std::size_t pair = 0;
  for (std::size_t i = 0; i < classes; ++i)
    for (std::size_t j = i + 1; j < classes; ++j, ++pair) {
      const double f = static_cast<double>(decision[pair]) * a[pair] + b[pair];
      // Both forms equal 1 / (1 + exp(f)); choosing by sign keeps the exponent at or below zero,
      // so exp cannot overflow.
      double p = f >= 0 ? std::exp(-f) / (1.0 + std::exp(-f)) : 1.0 / (1.0 + std::exp(f));
      // Keeping p off 0 and 1 leaves the diagonal of q above zero when there are two or more
      // classes, and the coupling divides by it.
      p = std::min(std::max(p, 1e-7), 1.0 - 1e-7);
      r[i * classes + j] = p;
      r[j * classes + i] = 1.0 - p;
    }
  std::vector<double> q(classes * classes, 0.0);
  for (std::size_t t = 0; t < classes; ++t)
    for (std::size_t j = 0; j < classes; ++j) {
      if (j == t) continue;
      q[t * classes + t] += r[j * classes + t] * r[j * classes + t];
      q[t * classes + j] = -r[j * classes + t] * r[t * classes + j];
    }
  std::vector<double> p(classes, 1.0 / static_cast<double>(classes)), qp(classes);
  // Looks for the p at which all entries of q * p are equal, starting from equal shares. If the
  // passes run out first, the last p is used.
  for (std::size_t iteration = 0; iteration < std::max<std::size_t>(100, classes); ++iteration) {
    double pqp = 0.0;
    for (std::size_t t = 0; t < classes; ++t) {
      qp[t] = 0.0;
      for (std::size_t j = 0; j < classes; ++j) qp[t] += q[t * classes + j] * p[j];
      pqp += p[t] * qp[t];
    }
    double error = 0.0;
    for (std::size_t t = 0; t < classes; ++t) error = std::max(error, std::abs(qp[t] - pqp));
    if (error < 0.005 / static_cast<double>(classes)) break;
    for (std::size_t t = 0; t < classes; ++t) {
      const double diff = (-qp[t] + pqp) / q[t * classes + t];
      p[t] += diff;
      // The order matters: pqp is updated from the old qp[t], which the loop below then
      // overwrites. Dividing by 1 + diff makes p sum to 1 again after p[t] has moved.
      pqp = (pqp + diff * (diff * q[t * classes + t] + 2 * qp[t])) / (1 + diff) / (1 + diff);
      for (std::size_t j = 0; j < classes; ++j) {
        qp[j] = (qp[j] + diff * q[t * classes + j]) / (1 + diff);
        p[j] /= (1 + diff);
      }
    }
  }
  return finish_real(layer, std::vector<float>(p.begin(), p.end()));
}

}  // namespace bryndal::model_check::detail
