// The cuDNN GRU parameter blob, unpacked into the runtime's gate weights.

#include "bryndal/error.h"
#include "bryndal/gru_weights_converter.h"

namespace bryndal {
namespace {

// Gate order inside the blob.
constexpr std::int64_t kReset = 0;
constexpr std::int64_t kUpdate = 1;
constexpr std::int64_t kNew = 2;
constexpr std::int64_t kGates = 3;

// Narrows to float32, so the gate weights leave with that type whatever element type the blob had.
// The caller must give a shape whose product is the number of values.
Tensor float_tensor(const std::vector<double>& values, Shape shape) {
  return Tensor::from_vector<float>(std::vector<float>(values.begin(), values.end()),
                                    std::move(shape));
}

}  // namespace

GRUWeightsConverter::GRUWeightsConverter(std::int64_t in_units, std::int64_t num_units)
    : in_units_(in_units), num_units_(num_units) {}

// Copies the blob into fresh row-major arrays in two passes: reset and update share one matrix and
// one bias, while the new gate keeps its own arrays. Each matrix is transposed on the way from
// [unit, input] to [input, unit].
std::vector<std::pair<std::string, Tensor>> GRUWeightsConverter::convert_cudnn_memblob_to_tf(
    const Tensor& blob_tensor, std::int64_t num_units, std::int64_t in_units) const {
  const std::int64_t u = num_units;
  const std::int64_t f = in_units;
  // The sizes passed here must repeat those given to the constructor, which stores them unchecked;
  // zero and negative sizes are refused at this point too.
  if (u != num_units_ || f != in_units_ || u < 1 || f < 1)
    raise_value_error("GRU weights: a layer of " + std::to_string(u) + " units over " +
                      std::to_string(f) + " inputs was asked of a converter made for " +
                      std::to_string(num_units_) + " over " + std::to_string(in_units_));
  // Three input matrices, three recurrent matrices and two sets of three biases. For u = 2 and f =
  // 3 that is 12 + 18 + 12 = 42 values.
  const std::int64_t expected = kGates * u * u + kGates * u * f + 2 * kGates * u;
  // The copies below index the blob without bounds checks, so the size has to match exactly before
  // any of them runs.
  if (blob_tensor.size() != expected)
    raise_value_error("GRU weights: the parameter blob holds " +
                      std::to_string(blob_tensor.size()) + " values, but a GRU of " +
                      std::to_string(u) + " units over " + std::to_string(f) + " inputs has " +
                      std::to_string(expected));
  const std::vector<double> blob = blob_tensor.as_doubles();
  // Offsets of each block in the blob. With u = 2 and f = 3 the input matrices start at 0, 6 and
  // 12, the recurrent ones at 18, 22 and 26, the input biases at 30, 32 and 34, and the recurrent
  // biases at 36, 38 and 40.
  const auto input_matrix = [&](std::int64_t gate) { return gate * u * f; };
  const auto recurrent_matrix = [&](std::int64_t gate) { return kGates * u * f + gate * u * u; };
  const std::int64_t biases = kGates * u * f + kGates * u * u;
  const auto input_bias = [&](std::int64_t gate) { return biases + gate * u; };
  const auto recurrent_bias = [&](std::int64_t gate) { return biases + (kGates + gate) * u; };

  // w_ir: row r < f is input r, row f + r is state r; column g * u + j is
  // unit j of gate g (reset, then update). cuDNN stores [unit, input].
  std::vector<double> w_ir(static_cast<std::size_t>((f + u) * 2 * u));
  std::vector<double> b_ir(static_cast<std::size_t>(2 * u));
  for (const std::int64_t gate : {kReset, kUpdate}) {
    for (std::int64_t j = 0; j < u; ++j) {
      // With u = 2 and f = 3, unit 1 of the update gate is column 3; its weight for input 1 moves
      // from blob[6 + 3 + 1] = blob[10] to w_ir[1 * 4 + 3] = w_ir[7].
      const std::int64_t col = gate * u + j;
      for (std::int64_t r = 0; r < f; ++r)
        w_ir[static_cast<std::size_t>(r * 2 * u + col)] =
            blob[static_cast<std::size_t>(input_matrix(gate) + j * f + r)];
      for (std::int64_t r = 0; r < u; ++r)
        w_ir[static_cast<std::size_t>((f + r) * 2 * u + col)] =
            blob[static_cast<std::size_t>(recurrent_matrix(gate) + j * u + r)];
      // In these two gates both biases are plain terms of the same sum before the sigmoid, so one
      // added vector gives the same result.
      b_ir[static_cast<std::size_t>(col)] =
          blob[static_cast<std::size_t>(input_bias(gate) + j)] +
          blob[static_cast<std::size_t>(recurrent_bias(gate) + j)];
    }
  }
  // The new gate's biases stay apart: cuDNN applies the reset gate to the recurrent product
  // together with its bias, but not to the input bias, so adding them up here would change the
  // result.
  std::vector<double> w_h(static_cast<std::size_t>(f * u));
  std::vector<double> r_h(static_cast<std::size_t>(u * u));
  std::vector<double> b_wh(static_cast<std::size_t>(u));
  std::vector<double> b_rh(static_cast<std::size_t>(u));
  for (std::int64_t j = 0; j < u; ++j) {
    for (std::int64_t r = 0; r < f; ++r)
      w_h[static_cast<std::size_t>(r * u + j)] =
          blob[static_cast<std::size_t>(input_matrix(kNew) + j * f + r)];
    for (std::int64_t r = 0; r < u; ++r)
      r_h[static_cast<std::size_t>(r * u + j)] =
          blob[static_cast<std::size_t>(recurrent_matrix(kNew) + j * u + r)];
    b_wh[static_cast<std::size_t>(j)] = blob[static_cast<std::size_t>(input_bias(kNew) + j)];
    b_rh[static_cast<std::size_t>(j)] = blob[static_cast<std::size_t>(recurrent_bias(kNew) + j)];
  }
  return {{"w_ir", float_tensor(w_ir, {f + u, 2 * u})}, {"b_ir", float_tensor(b_ir, {2 * u})},
          {"w_h", float_tensor(w_h, {f, u})},           {"b_wh", float_tensor(b_wh, {u})},
          {"r_h", float_tensor(r_h, {u, u})},           {"b_rh", float_tensor(b_rh, {u})}};
}

}  // namespace bryndal
