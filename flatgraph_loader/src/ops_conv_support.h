#pragma once

// Helpers of the convolution, pooling and fully-connected handlers: operand
// slots, the SAME and VALID window arithmetic, checked reads of the shapes
// and options they rely on, and the dilated-convolution pattern.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "loader_support.h"

namespace bryndal::flatgraph {

// Operand slots of the operators of this family.
inline constexpr std::size_t kConvData = 0;
inline constexpr std::size_t kConvFilter = 1;
inline constexpr std::size_t kConvBias = 2;
inline constexpr std::size_t kPoolData = 0;
inline constexpr std::size_t kFcData = 0;
inline constexpr std::size_t kFcWeights = 1;
inline constexpr std::size_t kFcBias = 2;
inline constexpr std::size_t kTransposeConvOutputShape = 0;
inline constexpr std::size_t kTransposeConvFilter = 1;
inline constexpr std::size_t kTransposeConvData = 2;
inline constexpr std::size_t kTransposeConvBias = 3;
inline constexpr std::size_t kSpaceToBatchData = 0;
inline constexpr std::size_t kSpaceToBatchBlock = 1;
inline constexpr std::size_t kSpaceToBatchPaddings = 2;
inline constexpr std::size_t kBatchToSpaceData = 0;
inline constexpr std::size_t kBatchToSpaceBlock = 1;
inline constexpr std::size_t kBatchToSpaceCrops = 2;

// NHWC: the two spatial axes of an activation.
inline constexpr std::size_t kHeight = 1;
inline constexpr std::size_t kWidth = 2;
inline constexpr std::size_t kChannels = 3;

// Height then width.
using Pair = std::array<std::int64_t, 2>;

// Division of integers rounded as the real quotient would be; the divisor
// is positive. (C++ `/` truncates, which differs for negative numerators.)
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t ceil_div(std::int64_t a, std::int64_t b);

// One spatial axis of a window sliding over an input.
struct AxisGeometry {
  std::int64_t out = 0;
  std::int64_t head = 0;
  std::int64_t tail = 0;
};
// The output covers ceil(in / stride) positions; the padding that makes it
// so is split with the smaller half before the data. `extent` is the window
// or the dilated kernel extent.
// Sizes that overflow are refused at `site`, here and below.
AxisGeometry same_axis(std::int64_t in, std::int64_t extent, std::int64_t stride,
                       const SizeSite& site);
// No padding; trailing positions that do not fill a window are dropped.
AxisGeometry valid_axis(std::int64_t in, std::int64_t extent, std::int64_t stride,
                        const SizeSite& site);
// (k - 1) x d + 1.
std::int64_t dilated_extent(std::int64_t kernel, std::int64_t dilation, const SizeSite& site);

// [a, b] widened to [outer, a, b, outer].
Ints widen(const Pair& values, std::int64_t outer);

// The `output_shape` of the node holding an operand, with at least
// `min_rank` entries; a value error naming the operator and the node
// otherwise.
const Ints& operand_shape(const FlatgraphLoader& loader, const tflite::Operator& op,
                          const std::string& node, const NodeAttributes& record,
                          std::size_t min_rank, const char* role);

// The same with exactly four entries, for the operands of a convolution,
// whose axes the handler and the writer index as N, H, W, C.
const Ints& four_dimensional_operand(const FlatgraphLoader& loader, const tflite::Operator& op,
                                     const std::string& node, const NodeAttributes& record,
                                     const char* role);

// Whether the operator's padding is SAME (else VALID). Any other code is
// neither: TensorFlow Lite's kernels give such an operator an output of no
// elements, so it is a value error naming the operator.
bool same_padding(const FlatgraphLoader& loader, const tflite::Operator& op,
                  tflite::Padding padding);

// A stride, dilation or window size, which must be at least 1: 0 would
// divide by zero and a negative one has no meaning.
std::int64_t positive_option(const FlatgraphLoader& loader, const tflite::Operator& op,
                             std::int64_t value, const char* what);

// The node of an optional input, or nothing when the operator lists fewer
// inputs or marks it omitted (-1). A listed input without a node is an
// error, never a silently dropped operand.
std::optional<std::string> optional_input_node(const FlatgraphLoader& loader,
                                               const tflite::Operator& op, std::size_t position);

// The bias a convolution reads at `position`: the model's node, or, where
// the model's holds zeros in units other than this reader's input times
// filter, zeros of its own in those units (`own`, which `add_reader_bias`
// adds to the graph once the reader's checks have passed). A bias of other
// units that holds any other value is refused by check_stored_quantization.
struct ReaderBias {
  std::string name;
  std::optional<NodeAttributes> own;
  const NodeAttributes& record(const FlatgraphLoader& loader) const {
    return own ? *own : loader.nxgraph.node(name);
  }
};
std::optional<ReaderBias> reader_bias(const FlatgraphLoader& loader, const tflite::Operator& op,
                                      std::size_t position, const std::string& reader);
void add_reader_bias(FlatgraphLoader& loader, const std::optional<ReaderBias>& bias);

// The operand slots of a convolution with a bias (CONV_2D, DEPTHWISE_CONV_2D,
// FULLY_CONNECTED, TRANSPOSE_CONV) and its filter's axis of output channels.
struct ConvOperands {
  std::size_t data;
  std::size_t filter;
  std::size_t bias;
  std::int64_t output_channel_axis;
};
// Refuses, naming the operator and its operand types, a form of types
// TensorFlow Lite's kernels do not compute as the types define (they read
// its operands otherwise, or refuse it), the bias type the operator's
// options name (`quantized_bias_type`) included.
void refuse_unpaired_operand_types(const FlatgraphLoader& loader, const tflite::Operator& op,
                                   const ConvOperands& slots);
// Refuses a quantised operator whose input-times-filter over output scale
// rescales a sum beyond what TensorFlow Lite's fixed-point rescaling
// computes as the file's layers do: a shift past 30 bits of 8-bit data (of
// a dense one, a shifted sum past int32; of another, a shifted sum past
// int32 where the kernels' shift, from the scales' float32 product, is not
// the layers'), a result past int32 of 16-bit data, a shifted sum past
// int32 of 16-bit data whose kernels keep their sums in int32.
void refuse_unrepresentable_rescale(const FlatgraphLoader& loader, const tflite::Operator& op,
                                    const ConvOperands& slots);

// --- the dilated-convolution pattern ----------------------------------------
//
// A converter writes a dilated convolution as SPACE_TO_BATCH_ND, a
// convolution, then BATCH_TO_SPACE_ND. The paddings of the first and the
// crops of the last carry the padding the model asks for; the inner
// convolution then runs with stride 1 on the batched tensor.

struct DilatedConv {
  Pair dilation{};
  Pair head{};
  Pair tail{};
  // No later operator reads the marker: the convolution removes it.
  bool last_reader = false;
};

// What a convolution that reads the marker `marker` builds. `same` is the
// convolution's own padding code, which applies to the batched tensor.
// Raises an unsupported error, naming the operator, for the forms whose
// result the single dilated convolution would not reproduce.
DilatedConv read_dilated_conv(const FlatgraphLoader& loader, const tflite::Operator& conv,
                              const std::string& marker, const NodeAttributes& marker_record,
                              bool same, const Pair& kernel, const Pair& stride,
                              const Pair& own_dilation);

// Whether the operator's data input comes from a convolution that read a
// dilation marker: only then is BATCH_TO_SPACE_ND the closing step of the
// pattern.
bool closes_dilated_conv(const FlatgraphLoader& loader, const tflite::Operator& batch_to_space);

// A one-dimensional convolution writes EXPAND_DIMS (or a RESHAPE that adds
// the axis) between the marker and the convolution, and a RESHAPE that drops
// the added axis before BATCH_TO_SPACE_ND. The expansion of the marker
// `marker` makes the marker `name` of the expanded tensor before
// space-to-batch, with dilation 1 along the added axis; any other expansion
// or reshape of a marker is refused.
void expand_dilation_marker(FlatgraphLoader& loader, const tflite::Operator& expand,
                            const std::string& marker, const std::string& name);
// The spatial axis (0 or 1) that the RESHAPE (or SQUEEZE) drops when it
// closes a one-dimensional dilated convolution; nothing for any other one.
// A SQUEEZE drops it from the single convolution's output by itself, a
// RESHAPE's shape operand is the batched tensor's.
std::optional<std::size_t> squeezes_dilated_conv(const FlatgraphLoader& loader,
                                                 const tflite::Operator& reshape);

}  // namespace bryndal::flatgraph
