#pragma once

// How the check of a converted file judges one tensor against its source:
// the comparison of the file's values with the source's over the inputs,
// and the verdict of the tolerances. Part of verify.cpp's check; not part
// of the library's interface.

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bryndal/host_verify.h"
#include "bryndal/model_check.h"

namespace bryndal::host::verify_detail {

// A file's values against the source's, value by value, over the inputs.
struct Comparison {
  // The largest error, beyond the rounding of the source's float32 values
  // and (with the source's other kernels) beyond their spread.
  double largest = 0;
  // The same without the other kernels' spread.
  double largest_alone = 0;
  // The source's finite values.
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  double magnitude = 0;
  std::size_t compared = 0;  // finite source values
  std::size_t non_finite = 0;  // non-finite source values the file computes alike
  std::size_t unmatched = 0;   // non-finite source values the file computes otherwise
  // Against the source model computed in float64, where it was: the
  // file's largest error beyond its float32 rounding, and the source's.
  bool defined = false;
  double file_off_definition = 0;
  double source_off_definition = 0;

  // `others` holds the source's other kernel sets' values, where they are
  // at hand: a file value within their spread and the source's is as good
  // as any of them.
  void add(std::span<const double> file, std::span<const float> source,
           std::span<const std::vector<float>> others = {},
           const std::vector<float>* definition = nullptr);
  void merge(const Comparison& other);
  // The source's largest finite value less its smallest; of a constant
  // tensor its magnitude; 0 when nothing was compared.
  double range() const;
  // The smallest error the tolerance ever needs to allow: float32's
  // resolution at the tensor's magnitude.
  double floor() const;
};

// Why a tensor whose source values are all NaN or infinite (or that holds
// none) is not judged.
inline constexpr const char* kNoFiniteValue = "it holds no finite value to compare";

// The check's figures and verdict for a tensor of the file: within
// kFloatRangeTolerance of its range (or the float32 floor) when `step` is
// none, else within `allowed_steps` of `step`. `reference` names the
// source's other kernels when their spread was measured; `definition` the
// source computed in float64 when it was: a file that departs from the
// source, lies within tolerance of the definition and nearer it than the
// source does is judged by it.
void judge(TensorCheck& check, const Comparison& comparison, std::optional<double> step,
           double allowed_steps, const std::string& reference,
           const std::string& definition = "");

// The step of a quantised tensor: its smallest scale; none for another.
std::optional<double> step_of(const model_check::FileTensor& tensor);

std::string shape_text(const std::vector<std::int64_t>& shape);
// A figure of the lines: two significant digits ("1.5e-05", "60").
std::string figure_text(double value);

}  // namespace bryndal::host::verify_detail
