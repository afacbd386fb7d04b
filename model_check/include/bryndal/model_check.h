#pragma once
#pragma GCC visibility push(default)

// An evaluator of written model files: it reads a file as the runtime reads
// it and computes every layer in the element types, layout and parameters
// the file states. Float32 layers compute in float32; quantised layers in
// the runtime's integer arithmetic on their stored integers, so that a
// quantised file is judged as the device will run it. A layer it cannot
// compute ends the evaluation with one error (ErrorKind::unsupported) that
// names the layer, its type and what cannot be computed: nothing is skipped.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bryndal::model_check {

// The element types a layer can state (the file's Datatype).
enum class ElementType : std::uint8_t {
  int8,
  uint8,
  int16,
  uint16,
  int32,
  uint32,
  int64,
  uint64,
  float32,
  float64,
};

// "int8", "uint8", ..., "float32", "float64".
const char* element_type_name(ElementType type);
bool is_float(ElementType type);

// How stored integers stand for real values: real = (stored - zero) * scale,
// per channel along `axis` when there are several scales.
struct Quantisation {
  std::vector<float> scale;  // empty: the values are not quantised
  std::vector<std::int32_t> zero_point;
  int axis = -1;  // the channel axis of several scales; -1 for one scale
};

// The values of one tensor: real values of a float tensor, stored integers of
// an integer one (quantised when `quant` has scales).
struct TensorValues {
  std::vector<std::int64_t> shape;
  ElementType type = ElementType::float32;
  Quantisation quant;
  std::vector<float> floats;          // a float type's values, row-major
  std::vector<std::int32_t> stored;   // an integer type's values, row-major

  std::size_t count() const;
  // An integer type with scales and zero points.
  bool quantised() const;
  // The real values: floats as they are, stored integers dequantised (an
  // integer tensor without quantisation: its integers).
  std::vector<double> real_values() const;
};

// Float32 values of a shape.
TensorValues float_values(std::vector<std::int64_t> shape, std::vector<float> values);
// Stored integers of a shape, type and quantisation.
TensorValues stored_values(std::vector<std::int64_t> shape, ElementType type, Quantisation quant,
                           std::vector<std::int32_t> values);

// A model input or output, or any layer's result, as the file states it.
struct FileTensor {
  std::string name;
  std::size_t layer = 0;  // its index in the file's layers
  std::vector<std::int64_t> shape;
  // "NHWC" for four extents, else "": the order in which the runtime's
  // window layers read a value. The file does not record whether a model
  // input or output was moved to it or kept in the model's own order (an
  // ONNX input whose readers all transpose it first stays NCHW); the
  // conversion knows, and the values are fed in the shape given here.
  std::string layout;
  ElementType type = ElementType::float32;
  Quantisation quant;
  // A four-extent tensor the file computes in the model's own order rather
  // than channels last: what no window layer (convolution, pool, resize)
  // reads or makes, directly or through layers that keep the order, and
  // what a shuffle moves out of or back from channels last. The file's
  // layers record it; the shape cannot tell when its extents are alike.
  bool model_order = false;

  bool quantised() const;
};

// One layer in file order.
struct FileLayer {
  std::string name;
  std::string type;                 // the layer type as the file names it: "conv2d", ...
  std::vector<std::size_t> inputs;  // the indices of the layers it reads, in order
  FileTensor output;                // its result's shape, element type and quantisation
  // What a layer holds rather than computes: a model input, a constant or
  // a variable; nothing for a layer that computes.
  enum class Held : std::uint8_t { nothing, input, constant, variable };
  Held holds = Held::nothing;
  // The runtime fills it by copying its data inputs' stored values (a
  // reshape, shuffle, slice, pad, concat or copy), so it must store them
  // in its inputs' element type, scales and zero points.
  bool moves_bytes = false;
  // The stored values an integer result can take: its type's, narrowed by
  // the clamp the layer applies (its fused relu, relu6 or relu_n1_to_1, or
  // its own as a relu or relu6 layer). A value held at either end is held
  // there by the clamp, whatever the layer computes before it.
  std::int64_t least_stored = 0;
  std::int64_t most_stored = 0;
};

// The values an input of the file takes for given real values: a float
// input holds them as float32; a quantised input stores them rounded half
// away from zero and clamped to its type.
TensorValues values_for(const FileTensor& tensor, std::span<const float> reals);

namespace detail {
struct Layer;
}  // namespace detail

class ModelFile {
 public:
  // Verifies the flatbuffer and its "VYNx" identifier before reading it;
  // damaged bytes fail with an Error naming `file_name`.
  static ModelFile from_bytes(std::vector<std::uint8_t> bytes,
                              const std::string& file_name = "the model file");
  // Reads and verifies the file; an unreadable one is an io Error naming it.
  static ModelFile from_path(const std::string& path);

  ModelFile(ModelFile&&) noexcept;
  ModelFile& operator=(ModelFile&&) noexcept;
  ~ModelFile();

  const std::string& file_name() const;
  const std::vector<FileTensor>& inputs() const;
  const std::vector<FileTensor>& outputs() const;
  const std::vector<FileLayer>& layers() const;
  std::optional<std::size_t> layer_index(const std::string& name) const;

  // Per layer, whether it holds four extents in the model's order (see
  // FileTensor::model_order), where the order of some layers is `stated`
  // (by layer index; true: the model's order): a statement fills in only
  // what the file's layers leave open, and is carried on as they are (an
  // input a conversion laid channels last, read by element-wise layers).
  // The order `fixed` for some layers holds before what the file's layers
  // place, which is carried on from it: what a shuffle back to the model's
  // order makes may be another tensor held channels last (the source's own
  // transpose of it), which only the source tells.
  std::vector<bool> model_order(const std::map<std::size_t, bool>& stated,
                                const std::map<std::size_t, bool>& fixed = {}) const;

  // Computes the whole file on inputs given by input name (stored integers
  // for a quantised input, float32 values for a float one) and returns every
  // layer's result, indexed as layers(). A missing input, values of the
  // wrong count or kind, or a layer it cannot compute is an Error naming it.
  std::vector<TensorValues> compute(const std::map<std::string, TensorValues>& inputs) const;
  // The same, returning only the layers `kept` marks (indexed as layers();
  // the others' values are empty): each other layer is let go once the
  // last layer that reads it is computed, so that a deep model holds a few
  // layers' values at a time rather than all of them.
  std::vector<TensorValues> compute(const std::map<std::string, TensorValues>& inputs,
                                    const std::vector<bool>& kept) const;

  // Computes one layer alone. `given` holds values for the layers it reads,
  // by layer name; an input not given must be a constant of the file (or
  // computed from constants only), which takes its stored value. Given
  // values are taken in the form the file states for that layer: a float
  // value given for a quantised layer is quantised with its parameters.
  TensorValues compute_layer(std::size_t layer,
                             const std::map<std::string, TensorValues>& given) const;
  // An integer type and zero point a tensor of one scale is stored at in
  // place of its own, at the same scale.
  struct StoredForm {
    ElementType type;
    std::int32_t zero_point;
  };
  // The same layer with its result, and the layers it reads that `forms`
  // names (by index), stored in those forms at their own scales (the layer
  // itself under index `layer`): the values of the same steps in another
  // integer type or zero point, whose rounding of halves may differ (an
  // average pool rounds its stored sum, zero point included).
  TensorValues compute_layer_stored_as(std::size_t layer,
                                       const std::map<std::string, TensorValues>& given,
                                       const std::map<std::size_t, StoredForm>& forms) const;

  // The first number of a layer's parameter (a softmax's "beta"), or
  // `fallback` when it has none.
  double parameter_number(std::size_t layer, const std::string& name, double fallback) const;
  // A layer's parameter of whole numbers (a shuffle's "axes"), or none.
  std::vector<std::int64_t> parameter_list(std::size_t layer, const std::string& name) const;
  // A layer's parameter of yes or no (a matmul's "transpose_b"), as its
  // computation reads it; false when it has none.
  bool parameter_flag(std::size_t layer, const std::string& name) const;

 private:
  struct State;
  explicit ModelFile(std::unique_ptr<State> state);
  TensorValues computed_layer(const detail::Layer& layer,
                              const std::map<std::string, TensorValues>& given,
                              const std::map<std::size_t, StoredForm>& forms = {}) const;
  std::unique_ptr<State> state_;
};

}  // namespace bryndal::model_check

#pragma GCC visibility pop
