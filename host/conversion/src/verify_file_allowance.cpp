// The allowance of the check's outputs: how many source operators round on
// an output's path, the steps it is judged in, and what the float layers
// after its last quantised layer make of a departure.

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "schema/vynx_generated.h"
#include "verify_file_check.h"

namespace bryndal::host::verify_detail {
namespace {

namespace mc = model_check;
using Held = mc::FileLayer::Held;

// The layer type the file names, as the writers name it: the schema's
// operation of that name, none for a name it does not have.
vynx::Op layer_op(const std::string& type) {
  for (const vynx::Op op : vynx::EnumValuesOp())
    if (type == vynx::EnumNameOp(op)) return op;
  return vynx::Op::none;
}

}  // namespace

// The source operators that round a layer's result on its way: each layer
// on its path that bears a source tensor's name and stores a quantised
// result it computes (a byte mover copies its input's steps), with the
// operators it folds that round too (a TensorFlow Lite operator of a
// quantised result; of an ONNX model's, a QuantizeLinear only: the others
// compute in floats).
std::size_t FileCheck::operators_on_path(std::size_t layer) const {
  std::set<std::size_t> seen;
  std::vector<std::size_t> pending{layer};
  std::size_t count = 0;
  while (!pending.empty()) {
    const std::size_t at = pending.back();
    pending.pop_back();
    if (!seen.insert(at).second) continue;
    const mc::FileLayer& here = file_.layers()[at];
    if (here.holds != Held::nothing || from_constants_[at]) continue;
    pending.insert(pending.end(), here.inputs.begin(), here.inputs.end());
    if (!source_tensor(judged_tensor(here.name)) || !here.output.quantised() || here.moves_bytes)
      continue;
    ++count;
    std::string tensor = named_tensor(here.name);
    for (std::size_t hops = 0; hops < kMostFolded; ++hops) {
      const std::string* next = folded_after(tensor);
      if (!next || file_.layer_index(*next)) break;
      tensor = *next;
      const SourceTensor* folded = source_tensor(tensor);
      if (folded && (!channels_first_ || folded->made_by.starts_with("QuantizeLinear ")))
        ++count;
    }
  }
  return count;
}

namespace {

// The largest sum of magnitudes of `values` (row-major, of `shape`) over
// every axis but those `kept`, at one index of the kept axes: of a weight,
// the most that one value it makes adds up of its inputs' departures.
double largest_magnitude_sum(const std::vector<double>& values,
                             const std::vector<std::int64_t>& shape,
                             const std::vector<std::size_t>& kept) {
  std::vector<std::size_t> stride(shape.size(), 1);
  for (std::size_t axis = shape.size(); axis-- > 1;)
    stride[axis - 1] = stride[axis] * static_cast<std::size_t>(shape[axis]);
  std::size_t groups = 1;
  for (const std::size_t axis : kept) groups *= static_cast<std::size_t>(shape[axis]);
  std::vector<double> sums(groups);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::size_t group = 0;
    for (const std::size_t axis : kept) {
      const auto extent = static_cast<std::size_t>(shape[axis]);
      group = group * extent + i / stride[axis] % extent;
    }
    sums[group] += std::abs(values[i]);
  }
  return sums.empty() ? 0.0 : *std::max_element(sums.begin(), sums.end());
}

}  // namespace

// How much a float layer moves a departure of the input it is reached by
// (its first): a value of a weighted layer by at most the sum of its
// weights' magnitudes into it, a product or quotient by a constant by its
// largest factor, a normalisation by its largest scale over the deviation.
// A layer of any other kind, or one whose weights are not constants,
// carries a departure as it stands.
double FileCheck::departure_scale(std::size_t layer) const {
  const mc::FileLayer& here = file_.layers()[layer];
  const auto constant = [&](std::size_t slot) -> std::optional<std::vector<double>> {
    if (here.inputs.size() <= slot) return std::nullopt;
    const std::size_t at = here.inputs[slot];
    if (file_.layers()[at].holds != Held::constant && !from_constants_[at]) return std::nullopt;
    return file_.compute_layer(at, {}).real_values();
  };
  const auto shape_of = [&](std::size_t slot) { return file_.layers()[here.inputs[slot]].output.shape; };
  const vynx::Op type = layer_op(here.type);
  if (type == vynx::Op::dense || type == vynx::Op::linear || type == vynx::Op::matmul ||
      type == vynx::Op::conv2d) {
    const std::optional<std::vector<double>> weights = constant(1);
    if (!weights) return 1;
    const std::vector<std::int64_t> shape = shape_of(1);
    const std::size_t rank = shape.size();
    if (rank < 2 || weights->size() != static_cast<std::size_t>(element_count(shape))) return 1;
    // The axes of the weight each value of the layer has one index of.
    std::vector<std::size_t> kept;
    if (type == vynx::Op::dense) {
      kept = {rank - 1};
    } else if (type == vynx::Op::linear) {
      kept = {0};
    } else if (type == vynx::Op::conv2d) {
      if (rank != 4) return 1;
      kept = {file_.parameter_number(layer, "groups", 1.0) == 1.0 ? 3u : 2u};
    } else {
      const std::size_t depth = file_.parameter_flag(layer, "transpose_b") ? rank - 1 : rank - 2;
      for (std::size_t axis = 0; axis < rank; ++axis)
        if (axis != depth) kept.push_back(axis);
    }
    return largest_magnitude_sum(*weights, shape, kept);
  }
  if (type == vynx::Op::multiply || type == vynx::Op::divide) {
    const std::optional<std::vector<double>> factor = constant(1);
    if (!factor || factor->empty()) return 1;
    double largest = 0, smallest = std::numeric_limits<double>::infinity();
    for (const double value : *factor) {
      largest = std::max(largest, std::abs(value));
      smallest = std::min(smallest, std::abs(value));
    }
    if (type == vynx::Op::multiply) return std::isfinite(largest) ? largest : 1.0;
    return smallest > 0 && std::isfinite(smallest) ? 1 / smallest : 1.0;
  }
  if (type == vynx::Op::batchnorm) {
    const std::optional<std::vector<double>> variance = constant(2), scale = constant(4),
                                             epsilon = constant(5);
    if (!variance || !scale || !epsilon || variance->empty() || scale->empty() ||
        epsilon->empty())
      return 1;
    const std::size_t channels = std::max(variance->size(), scale->size());
    double largest = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      const double spread = (*variance)[variance->size() == 1 ? 0 : c] + epsilon->front();
      if (!(spread > 0)) return 1;
      largest = std::max(largest, std::abs((*scale)[scale->size() == 1 ? 0 : c]) /
                                      std::sqrt(spread));
    }
    return std::isfinite(largest) ? largest : 1.0;
  }
  return 1;
}

// A 16-bit convolution, transposed one or dense layer of a TensorFlow Lite
// source whose bias is not int64 (int32, or none): TensorFlow Lite's kernels,
// both sets, keep its sums in int32 and rescale them in two roundings, a
// step from the single rounding of the file's 64-bit sums at a value in a
// few hundred. The file's is the nearer the exact rescale; the source's
// departs, and the layers after it carry that step as any departure.
bool FileCheck::rounds_apart(std::size_t layer) const {
  if (channels_first_) return false;
  const mc::FileLayer& here = file_.layers()[layer];
  const vynx::Op type = layer_op(here.type);
  if (type != vynx::Op::conv2d && type != vynx::Op::deconv2d && type != vynx::Op::dense)
    return false;
  if (here.output.type != mc::ElementType::int16 || here.inputs.empty() ||
      file_.layers()[here.inputs[0]].output.type != mc::ElementType::int16)
    return false;
  // The file holds a bias the source lacks as zeros of its data's type.
  return here.inputs.size() < 3 ||
         file_.layers()[here.inputs[2]].output.type != mc::ElementType::int64;
}

// The real departure at `layer` that the source's kernels make where they
// round apart from the file's layers (rounds_apart), beyond their own step
// there: a step of each such layer, carried through the quantised layers
// after it as a float layer carries a departure (departure_scale), so that
// a convolution reading them moves a value by its weights' magnitudes in
// its input's steps. Layers of float results carry it as it stands; the
// output's allowance scales it through them. 0 where no layer on the path
// rounds apart.
double FileCheck::carried_departure(std::size_t layer,
                                    std::map<std::size_t, double>& memo) const {
  if (const auto known = memo.find(layer); known != memo.end()) return known->second;
  memo[layer] = 0;
  const mc::FileLayer& here = file_.layers()[layer];
  if (here.holds != Held::nothing || from_constants_[layer]) return 0;
  double reaching = 0;
  for (const std::size_t input : here.inputs) {
    double carried = carried_departure(input, memo);
    if (rounds_apart(input))
      if (const std::optional<double> step = step_of(file_.layers()[input].output))
        carried += *step;
    reaching = std::max(reaching, carried);
  }
  if (reaching > 0 && step_of(here.output)) reaching *= departure_scale(layer);
  memo[layer] = reaching;
  return reaching;
}

// A float output of a quantised file is judged in the steps of the
// quantised layer it is dequantised from, and a departure of that layer
// becomes at the output what the float layers between make of it: their
// scales of it multiplied, never below one step (float layers that shrink
// a departure leave the allowance the output had without them).
std::optional<FileCheck::OutputStep> FileCheck::output_step(std::size_t layer) const {
  double carried = 1;
  for (std::size_t at = layer, hops = 0; hops < kMostFolded; ++hops) {
    const mc::FileLayer& here = file_.layers()[at];
    if (const std::optional<double> step = step_of(here.output))
      return OutputStep{*step, std::max(1.0, carried)};
    if (here.inputs.empty()) break;
    carried *= departure_scale(at);
    at = here.inputs.front();
  }
  return std::nullopt;
}
}  // namespace bryndal::host::verify_detail
