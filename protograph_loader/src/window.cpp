// Window attributes and padding rules, shared by Conv, ConvTranspose and the
// pooling handlers.

#include "window.h"

#include <algorithm>

namespace bryndal::protograph {
namespace {

// Larger paddings, strides or dilations than any real window; bounding them
// keeps the output-size arithmetic (input + paddings, (kernel - 1) * dilation)
// far from overflow whatever a damaged file holds.
constexpr std::int64_t kMaxWindowValue = std::int64_t{1} << 20;

// Copies the attribute's values from position offset on into list, and refuses more than limit
// values. Entries that a short attribute does not reach keep what they held, so the defaults of
// Window stand for them.
void copy_into(Ints& list, const onnx::AttributeProto& attribute, std::size_t limit,
               std::size_t offset, const std::string& where) {
  if (static_cast<std::size_t>(attribute.ints_size()) > limit) {
    raise_value_error(where + ": attribute '" + attribute.name() + "' has " +
                          std::to_string(attribute.ints_size()) +
                          " values; only two spatial dimensions are supported",
                      where);
  }
  for (int p = 0; p < attribute.ints_size(); ++p) {
    // Every value is checked, also those this call does not copy. The bound is inclusive on both
    // sides, and negative values within it pass: strides and dilations are held to at least 1
    // later, pads are not.
    if (attribute.ints(p) > kMaxWindowValue || attribute.ints(p) < -kMaxWindowValue) {
      raise_value_error(where + ": attribute '" + attribute.name() + "' holds " +
                            std::to_string(attribute.ints(p)) + ", beyond any window",
                        where);
    }
    const auto position = static_cast<std::size_t>(p);
    // The position is compared with offset first because the subtraction is unsigned and would
    // wrap around below it.
    if (position >= offset && position - offset < list.size()) list[position - offset] = attribute.ints(p);
  }
}

void require_positive(const Ints& list, const char* what, const std::string& where) {
  for (const std::int64_t value : list) {
    if (value < 1)
      raise_value_error(where + ": " + what + " must be at least 1, not " + std::to_string(value),
                        where);
  }
}

}  // namespace

// Starts from the defaults of Window and overwrites what the node gives; attributes with other
// names are passed over. The checks follow the loop, so the order of the attributes in the node
// does not matter.
Window read_window(const onnx::NodeProto& node, const std::string& where) {
  Window window;
  for (const auto& attribute : node.attribute()) {
    const std::string& name = attribute.name();
    if (name == "dilations") {
      copy_into(window.dilation, attribute, 2, 0, where);
    } else if (name == "group") {
      window.groups = attribute.i();
    } else if (name == "strides") {
      copy_into(window.stride, attribute, 2, 0, where);
    } else if (name == "pads") {
      // ONNX lists the starts of both dimensions, then the ends: pads {1, 2, 3, 4} give head {1,
      // 2} and tail {3, 4}.
      copy_into(window.head, attribute, 4, 0, where);
      copy_into(window.tail, attribute, 4, 2, where);
    } else if (name == "auto_pad") {
      window.auto_pad = attribute.s();
    }
  }
  refuse_pads_beside_valid(node, where);
  // Later steps divide by the stride, so a zero must not get past this point.
  require_positive(window.stride, "strides", where);
  require_positive(window.dilation, "dilations", where);
  if (window.groups < 1)
    raise_value_error(where + ": group must be at least 1, not " + std::to_string(window.groups),
                      where);
  return window;
}

// VALID means no padding; explicit pads beside it are values ONNX gives no
// meaning (its runtime drops them, the pads alone would apply them).
void refuse_pads_beside_valid(const onnx::NodeProto& node, const std::string& where) {
  // An absent auto_pad reads as NOTSET and passes.
  if (string_attribute(node, "auto_pad", "NOTSET") != "VALID") return;
  const Ints pads = ints_attribute(node, "pads").value_or(Ints{});
  // True for an empty list too, so absent pads pass, while {0, 0, 0, 1} goes on to the error.
  if (std::all_of(pads.begin(), pads.end(), [](std::int64_t pad) { return pad == 0; })) return;
  raise_value_error(where + ": auto_pad VALID with the pads " + shape_to_string(pads) +
                        "; ONNX gives explicit pads no meaning beside auto_pad",
                    where);
}

// Overwrites head and tail in place, so it has to run before padded_extent reads them. It expects
// a shape of four entries and strides of at least 1.
void apply_same_padding(Window& window, const Ints& input_shape, const Ints& extents,
                        const std::string& where) {
  if (window.auto_pad != "SAME_UPPER" && window.auto_pad != "SAME_LOWER") return;
  const SizeSite site{where, where};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t in = input_shape[2 + i];
    if (in <= 0) continue;
    const std::int64_t stride = window.stride[i];
    // Rounds the division up: 6 elements at stride 2 give (6 + 1) / 2 = 3 outputs.
    const std::int64_t wanted = checked_sum(in, stride - 1, "the padded extent", site) / stride;
    const std::int64_t span = checked_product(wanted - 1, stride, "the window span", site);
    const std::int64_t covered = checked_sum(span, extents[i], "the window span", site);
    // With a window of 3 those 3 outputs cover (3 - 1) * 2 + 3 = 7 elements, one more than the
    // input. The odd cell goes to the end for SAME_UPPER (head 0, tail 1) and to the start for
    // SAME_LOWER (head 1, tail 0).
    const std::int64_t total = covered - in;
    if (total <= 0) continue;
    const std::int64_t low = total / 2;
    const std::int64_t high = total - low;
    window.head[i] = window.auto_pad == "SAME_UPPER" ? low : high;
    window.tail[i] = window.auto_pad == "SAME_UPPER" ? high : low;
  }
}

// A kernel of 3 with dilation 2 reaches over (3 - 1) * 2 + 1 = 5 elements; a kernel of 1 stays 1
// under any dilation.
Ints dilated_extents(const Ints& kernel, const Ints& dilation, const std::string& where) {
  const SizeSite site{where, where};
  Ints extents(2);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t span = checked_product(checked_difference(kernel[i], 1, "the kernel", site),
                                              dilation[i], "the dilated kernel", site);
    extents[i] = checked_sum(span, 1, "the dilated kernel", site);
  }
  return extents;
}

// For an unknown input size the sum has no meaning; window_output_size returns before it reads it.
std::int64_t padded_extent(std::int64_t in, const Window& window, std::size_t i,
                           const std::string& where) {
  const SizeSite site{where, where};
  return checked_sum(checked_sum(in, window.head[i], "the padded input", site), window.tail[i],
                     "the padded input", site);
}

void require_two_spatial_dims(const Ints& shape, const std::string& role,
                              const std::string& where) {
  // Other functions here index the shape at 2 and 3 without a check of their own.
  if (shape.size() != 4) {
    raise_value_error(where + ": the " + role + " has shape " + shape_to_string(shape) +
                          "; only inputs with two spatial dimensions (N, C, H, W) are supported",
                      where);
  }
}

std::int64_t window_output_size(std::int64_t in, std::int64_t padded, std::int64_t extent,
                                std::int64_t stride, bool ceil_mode, const std::string& where) {
  if (in <= 0) return -1;
  const SizeSite site{where, where};
  const std::int64_t room = checked_difference(padded, extent, "the window's room", site);
  // Refused before the division, which truncates towards zero: a room of -1 at stride 2 would
  // otherwise count as 0 steps and give one output.
  if (room < 0) {
    raise_value_error(where + ": the window of " + std::to_string(extent) +
                          " is larger than the padded input of " + std::to_string(padded),
                      where);
  }
  // A room of 5 at stride 2 gives 2 steps and so 3 outputs, or with ceil_mode 3 steps and 4
  // outputs. A room of 0 still gives one output, for the window's first position.
  const std::int64_t steps =
      ceil_mode ? checked_sum(room, stride - 1, "the window's room", site) / stride
                : room / stride;
  return steps + 1;
}

}  // namespace bryndal::protograph
