#pragma once

// Window attributes of the convolution and pooling handlers: the two-entry
// lists their nodes carry, read from the ONNX attributes, and the padding
// and output-size rules.

#include <cstdint>
#include <optional>
#include <string>

#include "loader_support.h"

namespace bryndal::protograph {

// Entry i of every list belongs to the spatial dimension at shape index 2+i.
struct Window {
  Ints dilation{1, 1};
  Ints stride{1, 1};
  Ints head{0, 0};
  Ints tail{0, 0};
  std::int64_t groups = 1;
  std::string auto_pad = "NOTSET";
};

// Reads dilations, group, strides, pads and auto_pad. Lists longer than the
// two spatial dimensions, and strides or dilations below 1, are value errors
// naming `where`.
Window read_window(const onnx::NodeProto& node, const std::string& where);

// The same-padding rule for "SAME_UPPER" and "SAME_LOWER": padding that
// gives ceil(in / stride) outputs over a window of `extent` (already
// dilated); a dimension that needs none, or whose size is not known yet,
// keeps its explicit pads.
// Sizes that overflow are value errors naming `where`.
void apply_same_padding(Window& window, const Ints& input_shape, const Ints& extents,
                        const std::string& where);

// The dilated extent (k - 1) * dilation + 1 of each window entry; one that
// overflows is a value error naming `where`.
Ints dilated_extents(const Ints& kernel, const Ints& dilation, const std::string& where);

// in + head + tail of spatial dimension i, checked as above.
std::int64_t padded_extent(std::int64_t in, const Window& window, std::size_t i,
                           const std::string& where);

// A pads attribute with a value other than 0 beside auto_pad VALID is a
// value error naming `where`: ONNX gives explicit pads no meaning there.
void refuse_pads_beside_valid(const onnx::NodeProto& node, const std::string& where);

// Checks that the data input is four-dimensional (N, C and two spatial
// dimensions): the window lists cover two spatial dimensions only.
void require_two_spatial_dims(const Ints& shape, const std::string& role,
                              const std::string& where);

// Spatial output size of a window of `extent` sliding by `stride` over
// `padded` elements, rounded down (ceil_mode rounds up); -1 while the input
// size is not known. A window larger than the padded input is a value error.
std::int64_t window_output_size(std::int64_t in, std::int64_t padded, std::int64_t extent,
                                std::int64_t stride, bool ceil_mode, const std::string& where);

// AveragePool (`average`) and MaxPool: adds the `op` node over the node's
// first input with its window, ceil_mode and SAME padding resolved, and
// refuses what the pooling layer cannot compute (dilation). An average that
// counts padded cells reads a pad node filled with `pad_value` instead of
// padding of its own; its name is returned, so that a quantised pool can
// give it the input's quantisation.
std::optional<std::string> import_window_pool(ProtographLoader& loader,
                                              const onnx::NodeProto& node, const char* op,
                                              bool average, const Value& pad_value);

// A node whose data input has one spatial dimension, [N, C, L], imported by
// `handler` over the input read as [N, C, 1, L] and its window attributes
// widened to match, the filter at `filter` read as [M, C, 1, K]; the result
// is read back as [N, C', L'] under the node's name. False, with nothing
// changed, for an input of another rank. Attribute lists longer than one
// dimension, a filter that is not a float constant of three dimensions, and
// pads beside auto_pad VALID are value errors naming the node.
using WindowHandler = void (ProtographLoader::*)(const onnx::NodeProto&);
bool import_over_unit_axis(ProtographLoader& loader, const onnx::NodeProto& node,
                           std::optional<std::size_t> filter, WindowHandler handler);

}  // namespace bryndal::protograph
