#pragma once
#pragma GCC visibility push(default)

// The source model's own runtime, for the check of a converted file: it
// computes the model a file was converted from on the inputs it draws (or
// reads), and hands back every tensor's real values.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/model_input.h"

namespace bryndal {

// Which runtime computes a source: TensorFlow Lite's interpreter, ONNX
// Runtime, the Keras model itself (with TensorFlow Lite's interpreter on
// what TensorFlow's converter made of it, for the tensors between), or the
// model TensorFlow's converter made in this conversion.
enum class SourceKind { tflite, onnx, keras, converted };

struct SourceRunRequest {
  SourceKind kind = SourceKind::tflite;
  ModelInput model;  // a path, or model bytes
  // Inputs read from a .npy file or a directory of them (or of images, with
  // `image_normalisation`); none: drawn.
  std::optional<std::string> samples;
  // What the line calls those inputs, when not their path (an array the
  // Python package wrote to a file of its own).
  std::optional<std::string> samples_name;
  // Where the conversion calibrates on `samples`, the normalisation it reads
  // a folder of images with ("unsigned", "signed", "none"): the check reads
  // them the same way. None: only .npy files are inputs.
  std::optional<std::string> image_normalisation;
  std::int64_t count = 4;
  std::uint64_t seed = 0;
  // The inputs this run computes, of the `count` the check takes: `take`
  // of them from input `first` (none: every one from `first`), so that a
  // check can ask for one input at a time and hold only its tensors.
  // Until the last input is asked for, the runtime may keep the model and
  // the inputs open for the next run.
  std::int64_t first = 0;
  std::optional<std::int64_t> take;
  // Below which input (counted from the first of all) every tensor the
  // runtime computes is wanted; for the others, the inputs and outputs
  // only.
  std::int64_t every_tensor = 0;
  // Also the same tensors by the runtime's reference kernels, where it has
  // kernels of two kinds (TensorFlow Lite's interpreter): how far the
  // source's own kernels lie apart.
  bool reference = false;
  // The file's input shapes by name, for the extents a source leaves open.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> input_shapes;
  // The file's 8-bit quantised inputs by name: a float input of the source
  // that the file stores so is drawn on the file's steps, over its whole
  // stored range, and given to the source as their real values.
  struct StoredInput {
    std::string name;
    std::string type;  // "int8", "uint8"
    double scale = 0;
    std::int64_t zero_point = 0;
  };
  std::vector<StoredInput> stored_inputs;
  // The file's output names, and whether it holds quantised layers besides
  // its inputs: a SavedModel or TensorFlow graph that no conversion of the
  // runtime's process made into the model it computes is made there, cut
  // at the file's ends as a conversion cuts it, and a quantised file is not
  // judged against the float model made so.
  std::vector<std::string> output_names;
  bool quantised_layers = false;
  // The source's four-extent inputs are channels last as the model declares
  // them (an ONNX model converted under --onnx-input-format nhwc): the
  // runtime counts them, and what element-wise operators compute of them,
  // among the tensors the model holds channels last.
  bool inputs_channels_last = false;
  // Only whether `samples` can be read as the source's inputs, asked before
  // the conversion: nothing is computed, the extents the source leaves open
  // take any size, and the answer lists no tensors.
  bool inputs_only = false;
  // The digest of the model file's bytes as the conversion read them (see
  // bytes_digest); none: not known. The runtime's own read is compared.
  std::optional<std::uint32_t> model_digest;
};

// One tensor of one input: its real values (a quantised tensor dequantised
// with its own scale and zero point), in the source's shape and order.
struct SourceTensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
  std::string made_by;  // the operator, "CONV_2D 'model/conv_3'"; empty for inputs
};

struct SourceRun {
  // Why there is nothing to compare, in one line: the runtime is not
  // installed, or it cannot load the model. Empty when it ran.
  std::string skipped;
  // Why the user's inputs (`samples` of the request) cannot be used, in
  // one line: a file that is no .npy array of numbers, or of another shape
  // than the source's input. Empty when they can, or none were given.
  std::string refused;
  // The digest of the model file's bytes as the runtime read them by its
  // path; none where it read none (bytes handed over, a Keras model).
  std::optional<std::uint32_t> model_digest;
  std::string runtime;  // "ONNX Runtime"
  std::string drawn;    // how the inputs were made: "4 inputs drawn from seed 0, standard normal"
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // How many inputs the check takes in all (`count`, or fewer where the
  // samples hold fewer), of which `samples` holds those asked for.
  std::int64_t total = 0;
  // Per input asked for, its tensors: the inputs first, then those
  // computed.
  std::vector<std::vector<SourceTensor>> samples;
  // A tensor that only an operator a converter folds reads (an activation,
  // a batch normalisation, a quantise or dequantise step): that operator's
  // tensor.
  std::map<std::string, std::string> follows;
  // The four-extent tensors of a channels-first source that the model
  // itself holds channels last: an input that every reader transposes to
  // channels first, the result of a transpose to channels last, the inputs
  // of `inputs_channels_last`, and what element-wise operators compute of
  // each.
  std::vector<std::string> channels_last;
  // The results of a transpose to channels first ([0, 3, 1, 2]) of a
  // channels-first tensor (a convolution's output): a file holds each
  // channels last as the tensor it turns, in the model's order, and
  // nothing but the source tells the two apart where the extents are alike.
  std::vector<std::string> turned_channels_first;
  // A computed tensor's operator's first input, by their names.
  std::map<std::string, std::string> reads;
  // The quantised tensors of one scale, by name: the steps the source
  // stores them on, whose integers its values stand for (a value of 32-bit
  // steps is more than float32 holds).
  struct Steps {
    double scale = 0;
    std::int64_t zero_point = 0;
  };
  std::map<std::string, Steps> steps;
  // The same inputs by the reference kernels, when asked for and there
  // are any: "TensorFlow Lite's reference kernels", and per input its
  // tensors as in `samples`.
  std::string reference_runtime;
  std::vector<std::vector<SourceTensor>> reference;
  // The same inputs by the source model computed in float64, when asked
  // for with the reference kernels and the runtime can ("the model
  // computed in float64"): the operators' definition, for a float source.
  std::string definition_runtime;
  std::vector<std::vector<SourceTensor>> definition;
  // None, or the model a quantised source was made from (the Keras model
  // TensorFlow's converter quantised), on the same inputs: the outputs are
  // measured against it, not judged by it.
  std::vector<SourceRun> unquantised;
};

class SourceRuntime {
 public:
  virtual ~SourceRuntime() = default;
  virtual SourceRun run(const SourceRunRequest& request) = 0;
};

}  // namespace bryndal

#pragma GCC visibility pop
