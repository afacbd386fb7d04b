// Handlers that change a tensor's extent: PAD, PADV2, RESIZE_BILINEAR and
// RESIZE_NEAREST_NEIGHBOR. None of them folds; the runtime pads and resizes,
// and a constant input only earns a notice.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bryndal/operation_names.h"
#include "bryndal/option_names.h"
#include "bryndal/pad_fill.h"
#include "ops_layout.h"

namespace bryndal {
namespace {

using namespace flatgraph::layout;
using flatgraph::note_constant_input;

constexpr std::size_t kSpatialData = 0;
constexpr std::size_t kPaddingsInput = 1;
constexpr std::size_t kFillInput = 2;
constexpr std::size_t kSizeInput = 1;

// NHWC: a resize scales H and W and keeps N and C.
constexpr std::size_t kImageRank = 4;
constexpr std::size_t kSizeEntries = 2;
constexpr std::int64_t kNearestMode = 0;
constexpr std::int64_t kBilinearMode = 1;

struct Padding {
  Ints head;
  Ints tail;
  Ints output_shape;
};

// One row [before, after] per dimension of the data, in the data's own
// dimension order. Fewer or more rows, or a negative amount, would give a
// shape that is not the data's.
Padding read_paddings(const FlatgraphLoader& loader, const tflite::Operator& op,
                      const std::string& name, const Ints& input_shape) {
  const Tensor& table = constant_operand(loader, op, name, kPaddingsInput, "paddings");
  const Ints amounts = integer_operand(loader, op, name, kPaddingsInput, "paddings");
  const auto rank = static_cast<std::int64_t>(input_shape.size());
  if (table.rank() != 2 || table.shape()[0] != rank || table.shape()[1] != 2) {
    refuse(loader, op, name,
           "its paddings have shape " + shape_to_string(table.shape()) +
               ", but an input of shape " + shape_to_string(input_shape) +
               " needs one row [before, after] per dimension, [" + std::to_string(rank) + ", 2]");
  }
  Padding padding;
  for (std::size_t i = 0; i < input_shape.size(); ++i) {
    const std::int64_t before = amounts[2 * i];
    const std::int64_t after = amounts[2 * i + 1];
    if (before < 0 || after < 0) {
      refuse(loader, op, name,
             "its paddings pad dimension " + std::to_string(i) + " by [" + std::to_string(before) +
                 ", " + std::to_string(after) + "]; padding cannot be negative");
    }
    std::int64_t size = kUnknownDim;
    if (input_shape[i] != kUnknownDim) {
      const std::string label = node_label(loader, op, name);
      const SizeSite site{label, name};
      const std::string what = "its padded dimension " + std::to_string(i);
      size = checked_sum(checked_sum(input_shape[i], before, what, site), after, what, site);
    }
    padding.head.push_back(before);
    padding.tail.push_back(after);
    padding.output_shape.push_back(size);
  }
  return padding;
}

bool same_quantisation(const QuantParams& a, const QuantParams& b) {
  return a.quant_scale.as_doubles() == b.quant_scale.as_doubles() &&
         a.zero_point.as_int64s() == b.zero_point.as_int64s();
}

// PADV2's fill as stored: for a quantised model the integer the fill operand
// holds, not dequantised (a pad's `value` is a stored value in the layer's
// own element type). It becomes an element of the output, so it must be
// stored like one: a fill of another type or quantisation would stand for
// another real value. TensorFlow Lite refuses such a model, and so does
// this import, rather than guess which of the two values was meant.
Value stored_fill(const FlatgraphLoader& loader, const tflite::Operator& op,
                  const OutputTensor& output, const NodeAttributes& output_record) {
  const Tensor& fill = constant_operand(loader, op, output.name, kFillInput, "constant value");
  if (fill.size() == 0) refuse(loader, op, output.name, "its constant value operand is empty");
  const std::optional<QuantParams> output_quant = QuantParams::read(output_record);
  if (output_quant && is_integer(output.datatype)) {
    if (fill.dtype() != output.datatype) {
      refuse(loader, op, output.name,
             "its constant value is " + std::string(dtype_name(fill.dtype())) +
                 " but its quantised output " + std::string(dtype_name(output.datatype)) +
                 "; the fill must be stored like the output");
    }
    const std::optional<QuantParams> fill_quant =
        QuantParams::read(input_record(loader, op, kFillInput));
    // A fill without parameters of its own is stored like the output.
    if (fill_quant && !same_quantisation(*fill_quant, *output_quant)) {
      refuse(loader, op, output.name,
             "its constant value is quantised with " + quant_text(*fill_quant) +
                 ", its output with " + quant_text(*output_quant) +
                 "; the fill must be quantised like the output");
    }
  }
  if (is_floating(fill.dtype())) return fill.item_double(0);
  if (fill.dtype() == DType::boolean) return static_cast<std::int64_t>(fill.item_double(0) != 0);
  return fill.as_int64s().front();
}

// PAD fills with a real 0, which a quantised output stores as its zero
// point; one fill value cannot match zero points that differ by channel.
Value zero_fill(const FlatgraphLoader& loader, const tflite::Operator& op,
                const OutputTensor& output, const NodeAttributes& output_record) {
  const std::optional<std::int64_t> zero = stored_zero(output_record);
  if (!zero) {
    refuse(loader, op, output.name,
           "its output's zero points " +
               shape_to_string(output_record.tensor("zero_point").as_int64s()) +
               " differ between channels; a pad fills with one value");
  }
  return *zero;
}

void import_pad(FlatgraphLoader& loader, const tflite::Operator& op, bool with_fill) {
  const OutputTensor output = output_of(loader, op);
  const std::string& input_name = loader.input_node(op, kSpatialData);
  const NodeAttributes& input = loader.nxgraph.node(input_name);
  const Padding padding = read_paddings(loader, op, output.name, input.output_shape());
  check_output_size(padding.output_shape, output.datatype, node_label(loader, op, output.name),
                    output.name);

  NodeAttributes record{{"op", std::string(ops::kPad)},
                        {"input", NodeRef{input_name}},
                        {"head", padding.head},
                        {"tail", padding.tail},
                        {"value", std::int64_t{0}},
                        {"datatype", output.datatype},
                        {"output_shape", padding.output_shape}};
  add_output_quantization(loader, output, record);
  // Set again, the key keeps its place before the element type.
  record.set("value", with_fill ? stored_fill(loader, op, output, record)
                                : zero_fill(loader, op, output, record));
  add_node_reading(loader.nxgraph, output.name, record, {input_name});
  loader.tensor_map[output.index] = output.name;
  note_constant_input(loader, op, input);
}

struct ResizeFlags {
  bool align_corners = false;
  bool half_pixel_centers = false;
};

template <class Options>
ResizeFlags resize_flags(const FlatgraphLoader& loader, const tflite::Operator& op) {
  const Options* options = optional_options<Options>(loader, op);
  if (!options) return {};
  return {options->align_corners(), options->half_pixel_centers()};
}

// The output keeps the batch and channel sizes and takes height and width
// from the size operand.
Ints resized_shape(const FlatgraphLoader& loader, const tflite::Operator& op,
                   const std::string& name, const Ints& input_shape) {
  const Ints size = integer_operand(loader, op, name, kSizeInput, "size operand");
  if (size.size() != kSizeEntries) {
    refuse(loader, op, name,
           "its size operand " + shape_to_string(size) + " has " + std::to_string(size.size()) +
               " entries; it must give the new height and width");
  }
  if (input_shape.size() != kImageRank) {
    refuse(loader, op, name,
           "its input has shape " + shape_to_string(input_shape) +
               "; a resize needs an image of rank 4 (batch, height, width, channels)");
  }
  for (const std::int64_t extent : size) {
    if (extent <= 0)
      refuse(loader, op, name, "its size operand " + shape_to_string(size) + " is not positive");
  }
  return {input_shape.front(), size[0], size[1], input_shape.back()};
}

// TensorFlow Lite's integer bilinear kernel places its samples on 1/1024ths
// of a pixel: the scale rounded to them, half a pixel as the scale's half
// rounded down. The largest distance, in pixels, between one of its samples
// along an axis and the exact one the model file's resize takes, both
// clamped to the input as the blends clamp them; a sample past the last
// pixel (the kernel reads beyond the input there) counts unclamped.
double integer_sample_error(std::int64_t in_size, std::int64_t out_size, ResizeFlags flags) {
  const bool align = flags.align_corners && out_size > 1;
  const std::int64_t from = align ? in_size - 1 : in_size;
  const std::int64_t to = align ? out_size - 1 : out_size;
  const std::int64_t scale = ((from << 10) + to / 2) / to;
  const auto last = static_cast<double>(in_size - 1);
  double worst = 0.0;
  for (std::int64_t o = 0; o < out_size; ++o) {
    const std::int64_t at = flags.half_pixel_centers ? o * scale + scale / 2 - 512 : o * scale;
    double kernel = static_cast<double>(at) / 1024.0;
    if (at < (in_size << 10)) kernel = std::clamp(kernel, 0.0, last);
    const double exact =
        flags.half_pixel_centers
            ? static_cast<double>((2 * o + 1) * from - to) / static_cast<double>(2 * to)
            : static_cast<double>(o * from) / static_cast<double>(to);
    worst = std::max(worst, std::abs(kernel - std::clamp(exact, 0.0, last)));
  }
  return worst;
}

// A quantised bilinear resize converts where TensorFlow Lite's integer
// samples stay close enough to the exact ones that the result moves by at
// most one step. A blend changes by at most the widest difference of two
// neighbours (the stored type's span) per pixel the sample moves along
// either axis, so the bound is that span times the two axes' errors summed.
void check_integer_samples(const FlatgraphLoader& loader, const tflite::Operator& op,
                           const std::string& name, DType type, const Ints& input_shape,
                           const Ints& output_shape, ResizeFlags flags) {
  double span = 0.0;
  if (type == DType::int16) span = 65535.0;
  if (type == DType::int8 || type == DType::uint8) span = 255.0;
  if (span == 0.0) return;
  const double height = integer_sample_error(input_shape[1], output_shape[1], flags);
  const double width = integer_sample_error(input_shape[2], output_shape[2], flags);
  const double steps = span * (height + width);
  if (steps <= 1.0) return;
  const std::string type_name(dtype_name(type));
  char pixels[32];
  std::snprintf(pixels, sizeof pixels, "%.2g", std::max(height, width));
  throw Error(ErrorKind::unsupported,
              node_label(loader, op, name) + ": " + type_name + " values resized from " +
                  shape_to_string(input_shape) + " to " + shape_to_string(output_shape) +
                  ": TensorFlow Lite's " + type_name +
                  " kernel places samples on 1/1024ths of a pixel, up to " + pixels +
                  " pixel from where the model file's resize places them, which moves the " +
                  "result by up to " +
                  std::to_string(static_cast<std::int64_t>(std::ceil(steps))) + " " +
                  type_name + " steps; " + option_named(Option::subgraph_outputs) +
                  " can end the model before it",
              name);
}

void import_resize(FlatgraphLoader& loader, const tflite::Operator& op, std::int64_t mode,
                   ResizeFlags flags) {
  const OutputTensor output = output_of(loader, op);
  const std::string& input_name = loader.input_node(op, kSpatialData);
  const NodeAttributes& input = loader.nxgraph.node(input_name);
  const Ints output_shape = resized_shape(loader, op, output.name, input.output_shape());
  check_output_size(output_shape, output.datatype, node_label(loader, op, output.name),
                    output.name);
  if (mode == kBilinearMode)
    check_integer_samples(loader, op, output.name, input.datatype(), input.output_shape(),
                          output_shape, flags);

  NodeAttributes record{{"op", std::string(ops::kResize)},
                        {"input", NodeRef{input_name}},
                        {"mode", mode},
                        {"align_corners", flags.align_corners},
                        {"half_pixel_centers", flags.half_pixel_centers},
                        {"datatype", output.datatype},
                        {"output_shape", output_shape}};
  add_output_quantization(loader, output, record);
  add_node_reading(loader.nxgraph, output.name, record, {input_name});
  loader.tensor_map[output.index] = output.name;
  note_constant_input(loader, op, input);
}

}  // namespace

void FlatgraphLoader::import_PAD(const tflite::Operator& op) { import_pad(*this, op, false); }

void FlatgraphLoader::import_PADV2(const tflite::Operator& op) { import_pad(*this, op, true); }

void FlatgraphLoader::import_RESIZE_BILINEAR(const tflite::Operator& op) {
  import_resize(*this, op, kBilinearMode, resize_flags<tflite::ResizeBilinearOptions>(*this, op));
}

void FlatgraphLoader::import_RESIZE_NEAREST_NEIGHBOR(const tflite::Operator& op) {
  import_resize(*this, op, kNearestMode,
                resize_flags<tflite::ResizeNearestNeighborOptions>(*this, op));
}

}  // namespace bryndal
