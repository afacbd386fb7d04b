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

// The steps of a quantised tensor of one scale, in real values: the step
// and the lowest and highest value its layer can store, which its type and
// the clamp of its activation bound.
struct StepGrid {
  double step = 0;
  double low = 0;
  double high = 0;
  // The channel axis a shift is counted along too, in the values' order:
  // its extent, and how many values of one channel follow each other (1
  // for the last axis).
  std::size_t channels = 1;
  std::size_t inner = 1;
};

// Of one channel (or of a whole tensor), the values a shift is counted
// over: the source's values its layer does not saturate, and how
// many of the file's lie more than half a step above the source's (or its
// kernels' spread) and below.
struct ShiftCounts {
  std::size_t graded = 0;
  std::size_t above = 0;
  std::size_t below = 0;
  void merge(const ShiftCounts& other);
};

// The shift counts of a tensor, whole and channel by channel along its
// grid's channel axis: a bias a step off in one channel moves that
// channel's values, few of the layer's.
struct ShiftTally {
  ShiftCounts whole;
  std::vector<ShiftCounts> channels;
  // Value `index` of the tensor `off` steps from what it is judged by.
  void count(std::size_t index, double off, const struct StepGrid& grid);
  void merge(const ShiftTally& other);
};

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
  // Of a quantised tensor, over the source's values its layer does not
  // saturate (its type's limits, its clamp's ends): how many, and how many
  // of the file's lie more than half a step above the source's (or its
  // kernels' spread) and below. Two integer kernels that round apart
  // differ in few values, either way; a bias or zero point a step off moves
  // most of them one way.
  ShiftTally shift;
  // Against the source model computed in float64, where it was: the
  // file's largest error beyond its float32 rounding, and the source's.
  bool defined = false;
  double file_off_definition = 0;
  double source_off_definition = 0;
  // The file's values against the definition's, counted as `shift` is:
  // judged by the definition, a layer a step off it departs all the same.
  ShiftTally definition_shift;

  // `others` holds the source's other kernel sets' values, where they are
  // at hand: a file value within their spread and the source's is as good
  // as any of them; `definition` the source model's values computed in
  // float64, where they are; `grid`, when given, the tensor's steps, which
  // its shift is counted in.
  void add(std::span<const double> file, std::span<const float> source,
           std::span<const std::vector<float>> others = {},
           const std::vector<float>* definition = nullptr,
           const struct StepGrid* grid = nullptr);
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

// A tensor of the file judged on one input, with what it was judged by,
// so that its judgements on every input the check computes are merged and
// judged as one.
struct Judged {
  std::size_t layer = 0;
  TensorCheck check;  // the verdict on this input alone
  Comparison comparison;
  std::optional<double> step;
  double allowed = 0;
  // Of a float output after quantised layers, what the float layers
  // between make of one step of the last quantised one: its allowance is
  // counted in those steps, so carried.
  double carried = 1;
  // Of an output: the steps of its allowance for the source's kernels that
  // round apart from the file's layers, as the layers after them carry them.
  double apart = 0;
  std::string reference;  // the source's other kernels, when measured
  std::string definition;  // the source computed in float64, when it was
  // A departure besides the values (values off the layer's steps, a stored
  // form other than its input's, another shape than the source's), or why
  // the tensor cannot be compared at all (`comparable` false).
  std::string problem;
  bool comparable = true;
  // Judged against the operator's definition (`defined_by`, "softmax"):
  // how far the source's own values are off it, in steps where the tensor
  // has them.
  std::optional<double> source_off_definition;
  std::string defined_by;
  // The source's values that lie off the layer's steps, of how many, and
  // the steps ("scale 0.079576, zero point 135"): a layer stored at another
  // scale or zero point than its source computes it at.
  std::size_t off_steps = 0;
  std::size_t stepped_values = 0;
  std::string steps;
};

// What a layer whose source's values lie off its steps departs by.
std::string off_steps_text(const Judged& judged);

// `more` (the same tensor on other inputs) taken into `into`.
void merge(Judged& into, const Judged& more);
// The verdict of a tensor over the inputs merged into `judged`.
TensorCheck settled(const Judged& judged);
// The rule of a layer judged against the definition of its source
// operator `name` ("softmax"), which the source's values are
// `source_off_definition` off: in steps where it has `step`, else in real
// values, and against `range`.
std::string definition_rule(const std::string& name, double source_off_definition,
                            std::optional<double> step, double range);

// The steps of a quantised layer's result of one scale, with its channels
// along `channel_axis`; none for another.
std::optional<StepGrid> step_grid(const model_check::FileLayer& layer, std::size_t channel_axis);

// Why a quantised layer within its steps departs all the same: most of its
// values, or of one channel's, lie a step off the source's, one way (a
// shift, not rounding).
std::optional<std::string> shift_problem(const ShiftTally& tally);

// The step of a quantised tensor: its smallest scale; none for another.
std::optional<double> step_of(const model_check::FileTensor& tensor);

std::string shape_text(const std::vector<std::int64_t>& shape);
// A figure of the lines: two significant digits ("1.5e-05", "60").
std::string figure_text(double value);
// A stored scale with the digits that tell it from every other float32
// ("0.02", "1.5e-07").
std::string scale_text(float scale);

}  // namespace bryndal::host::verify_detail
