#pragma once
#pragma GCC visibility push(default)

// The check of a converted file against its source (--verify): both are
// computed on the same inputs, every output is compared, and when the file
// departs, each layer that bears a source tensor's name is computed alone
// on the source's values of its inputs, so that the first that departs is
// named. The command line and the Python package both check through here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
#include "bryndal/host_conversion.h"
#include "bryndal/model_input.h"
#include "bryndal/source_runtime.h"

namespace bryndal::host {

// A float output (or layer) passes within this part of its range over the
// inputs (and never needs to be closer than float32 resolves); a quantised
// layer alone within this many of its steps, and a quantised output within
// as many for each source operator on its path.
inline constexpr double kFloatRangeTolerance = 1e-4;
inline constexpr double kQuantisedStepTolerance = 1.0;

// The most inputs --verify-samples draws: each is a computation of the
// source and of the whole file, and some thousands of a large model take
// minutes and gigabytes.
inline constexpr std::int64_t kMostVerifySamples = 1000;

// The count of --verify-samples (`option` as the door names it): a positive
// integer up to kMostVerifySamples, else an OptionError.
std::int64_t parse_verify_samples(const std::string& option, const std::string& value);

struct VerifyOptions {
  // How many inputs are drawn (--verify-samples), or the most that are
  // read from `inputs`.
  std::int64_t samples = 4;
  std::optional<std::string> inputs;   // --samples: .npy inputs in place of drawn ones
  // What the line calls `inputs` when not its path ("<samples array>").
  std::optional<std::string> inputs_name;
  // Where the conversion calibrates on `inputs` (--quantize), the
  // normalisation it reads images with (--quant-norm): a folder of images
  // is then the check's inputs too, read the same way; none: the check
  // reads .npy files only.
  std::optional<std::string> image_normalisation;
  std::uint64_t seed = 0;
  std::optional<std::string> report;   // --verify-report: where the JSON report goes
  // The digest of the model file's bytes as the conversion read them: the
  // source runtime must read the same (a CheckRefused where it did not).
  std::optional<std::uint32_t> model_digest;
  // The order the conversion states for each four-dimensional input and
  // output of the file, in the file's order ("NHWC", "NCHW", "the model's
  // order"; empty for another rank, or where no conversion stated it): the
  // order its user feeds and reads them in. The check takes it where the
  // file's layers do not place them (an input only element-wise layers
  // read); without it, from the shapes and the source.
  std::vector<std::string> input_layouts;
  std::vector<std::string> output_layouts;
  // The conversion read the source's four-extent inputs channels last as
  // the model declares them (--onnx-input-format nhwc): the model holds
  // them so, which the shapes of a square input cannot tell.
  bool inputs_channels_last = false;
};

// One output, or one layer computed alone, against its source tensor.
struct TensorCheck {
  std::string name;         // the file's layer
  std::string type;         // its layer type ("conv2d")
  std::string source;       // the source tensor it is judged against
  std::string made_by;      // the source operator: "CONV_2D 'model/conv_3'"
  double largest_error = 0;  // in real values
  double range = 0;          // of the source tensor over the inputs
  double range_error = 0;    // largest_error / range
  std::optional<double> steps;  // a quantised tensor's error in its steps
  double allowed_steps = 0;     // the steps it may be off (quantised)
  // How it was judged: empty against the source runtime's values; "within
  // the spread of ..." where the source's own kernel sets disagree.
  std::string rule;
  // What departs besides the values (a stored form other than its input's,
  // another shape than the source's), or why it could not be compared.
  std::string problem;
  bool compared = true;  // false: values the check cannot judge (`problem` says)
  // Judged against the operator's definition: how far the source's own
  // values are off it, in steps (a quantised tensor) or real values.
  std::optional<double> source_off_definition;
  bool ok = true;
};

struct VerifyReport {
  // Why nothing was compared, in one line (no runtime, a source it cannot
  // load, a layer the evaluator cannot compute); empty when it was.
  std::string skipped;
  // The model file checked: its size and SHA-256 (hex), so that a reader
  // can tell whether the file beside a report is the one it describes.
  std::uint64_t file_size = 0;
  std::string file_sha256;
  std::string runtime;
  std::string drawn;
  std::uint64_t seed = 0;
  std::int64_t samples = 0;
  // The file computes what its source does: only when the outputs were
  // compared and every one passed, and no layer departs.
  bool ok = false;
  std::vector<TensorCheck> outputs;
  std::vector<TensorCheck> layers;  // computed alone, in file order
  std::size_t layers_input = 0;     // the input they were computed on
  std::optional<std::size_t> first_departing;  // into `layers`
  // A departure that is no tensor's values: the file's inputs are not the
  // source's ("the file's input 'x' [1, 4] matches no input of the source
  // by name or place").
  std::string departure;
  // How a quantised output's allowance was made, in words.
  std::string allowance;
  // The source runtime's other kernels whose spread was measured, or empty.
  std::string reference;
  // The outputs against the model a quantised source was made from ("the
  // Keras model"; empty: none), not judged: how far the quantisation took
  // them.
  std::string unquantised;
  std::vector<TensorCheck> unquantised_outputs;

  bool checked() const { return skipped.empty(); }
};

// A check that cannot be made as it was asked for, which refuses the
// conversion rather than leave the file unchecked: the user's inputs of
// the check that cannot be used.
class CheckRefused : public Error {
 public:
  using Error::Error;
};

// Refuses, before the conversion, the user's inputs of the check
// (`options.inputs`) that `runtime` cannot read as the source's inputs: a
// file that is no .npy array of numbers, or one of another shape than the
// source's input, in its own layout (with or without the batch axis). A
// CheckRefused in one line naming the file, its shape and the input's.
// Nothing is refused where the runtime cannot tell (it is not installed, or
// the source is what TensorFlow's converter makes in the conversion).
void refuse_unusable_samples(const ModelInput& model, const VerifyOptions& options,
                             SourceRuntime& runtime);

// Which source kind a model is checked as; none: it has no runtime (MMdnn
// IR), and `why` says so in one line.
std::optional<SourceKind> source_kind_of(const ModelInput& model, std::string* why);

// Checks `file` (a converted model's bytes) against `model`, computed by
// `runtime`. Never throws for what it finds: a file that departs, or whose
// inputs and outputs are not the model's, is a report with `ok` false.
// The user's inputs that cannot be used throw CheckRefused.
VerifyReport verify_model_file(const ModelInput& model, std::span<const std::uint8_t> file,
                               const VerifyOptions& options, SourceRuntime& runtime);

// The source runtimes of this build, in a Python process that `python`
// names (empty: as the TensorFlow paths choose it): one of its own, or one
// taken from `processes` and given back warm for the next check.
std::shared_ptr<SourceRuntime> builtin_source_runtime(
    const std::string& python, std::shared_ptr<TensorflowProcesses> processes = nullptr);

// Checks a finished conversion before its file is saved, with the source
// runtime of its driver (a Keras conversion and its check share one
// Python process). Returns the report, which the caller writes where
// `options.report` names (with the model file, or alone:
// write_verify_report) and refuses the file when it is checked and not
// `ok`. An interruption, also one that reached only the source runtime's
// process, fails as the conversion's interruption; a model file the
// runtime read other bytes of than the conversion is a CheckRefused.
VerifyReport verify_conversion(const Conversion& conversion, const ModelInput& model,
                               const VerifyOptions& options, const ConversionContext& context);

// Prints the check's line on `context`'s output, unless the file is
// refused (its line is the refusal): once what the conversion writes is in
// place, so that a run refused for an output it cannot write never says
// "Verified".
void print_verdict(const VerifyReport& report, const ConversionContext& context);

// The report's JSON as an output to write at `path` (the path is held by
// the object; the bytes are its own).
class ReportBytes {
 public:
  ReportBytes(const std::string& path, const VerifyReport& report);
  OutputRequest output() const;

 private:
  std::string path_;
  std::string text_;
};

// Writes the report alone, as the model file is written (see
// write_output_file): a temporary file beside it, recorded in `created`
// while it exists, put in place whole. A failure is an I/O error naming
// the path.
void write_verify_report(const std::string& path, const VerifyReport& report,
                         CreatedFiles* created);

// The line a check prints: what was compared and how close, why nothing
// was, or (refused) the refusal.
std::string verify_line(const VerifyReport& report);
// The one line of a file that computes something else than its source.
std::string verify_refusal(const VerifyReport& report);
// The whole comparison as JSON, for --verify-report and the Python report.
std::string verify_report_json(const VerifyReport& report);

}  // namespace bryndal::host

#pragma GCC visibility pop
