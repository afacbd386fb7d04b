// Seeded random tensors. std::mt19937_64's output sequence is fixed by the
// C++ standard, but the std distributions are not (each library maps the bits
// differently), so the transforms to uniform and normal values are our own.

#include <cmath>
#include <numbers>
#include <random>

#include "bryndal/tensor.h"

namespace bryndal {
namespace {

// The top 53 bits as a double in [0, 1).
double unit_uniform(std::mt19937_64& engine) {
  return static_cast<double>(engine() >> 11) * 0x1p-53;
}

}  // namespace

Tensor Tensor::random_uniform(std::uint64_t seed, Shape shape, double lo, double hi, DType type) {
  const auto count = static_cast<std::size_t>(shape_size(shape));
  std::mt19937_64 engine(seed);
  std::vector<double> values(count);
  for (double& v : values) v = lo + (hi - lo) * unit_uniform(engine);
  return from_vector(std::move(values), std::move(shape)).astype(type);
}

Tensor Tensor::random_normal(std::uint64_t seed, Shape shape, double mean, double stddev,
                             DType type) {
  const auto count = static_cast<std::size_t>(shape_size(shape));
  std::mt19937_64 engine(seed);
  std::vector<double> values(count);
  // Box-Muller: each pair of uniforms gives two independent normals.
  for (std::size_t i = 0; i < count; i += 2) {
    const double u1 = 1.0 - unit_uniform(engine);  // (0, 1], so log(u1) is finite
    const double u2 = unit_uniform(engine);
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    values[i] = mean + stddev * radius * std::cos(angle);
    if (i + 1 < count) values[i + 1] = mean + stddev * radius * std::sin(angle);
  }
  return from_vector(std::move(values), std::move(shape)).astype(type);
}

}  // namespace bryndal
