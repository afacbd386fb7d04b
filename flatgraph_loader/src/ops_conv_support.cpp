// Window arithmetic and checked reads shared by the convolution, pooling and
// fully-connected handlers.

#include "bryndal/shape_rules.h"
#include "ops_conv_support.h"

namespace bryndal::flatgraph {

// C++ division cuts toward zero, so a negative inexact quotient needs one less: -3 / 2 gives -1,
// corrected to -2. Only the sign of `a` is tested, so `b` must be positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Mirror of floor_div, also for positive `b`: 5 / 2 gives 2, raised to 3, while -5 / 2 is already
// the ceiling at -2.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

// The output count depends on input and stride alone; the padding is then whatever the windows
// need beyond the input. With in 6, extent 3 and stride 2, out is 3, the span is 2 * 2 + 3 = 7 and
// the total padding is 1.
AxisGeometry same_axis(std::int64_t in, std::int64_t extent, std::int64_t stride,
                       const SizeSite& site) {
  AxisGeometry axis;
  axis.out = ceil_div(in, stride);
  const std::int64_t span = checked_sum(
      checked_product(axis.out - 1, stride, "the window span", site), extent, "the window span",
      site);
  const std::int64_t total = checked_difference(span, in, "the padding", site);
  // A stride larger than the window can make the total negative: in 6, extent 1, stride 2 spans
  // only 5. Nothing is padded then.
  if (total > 0) {
    // An odd total puts the extra element at the tail: 1 splits into head 0 and tail 1.
    axis.head = floor_div(total, 2);
    axis.tail = ceil_div(total, 2);
  }
  return axis;
}

// Counts only windows lying wholly inside the input: in 8, extent 3, stride 2 gives 5 / 2 + 1 = 3,
// and the last element goes unread.
AxisGeometry valid_axis(std::int64_t in, std::int64_t extent, std::int64_t stride,
                        const SizeSite& site) {
  // A window wider than the input has no position to stop at.
  refuse_shape_problem(pool_window_problem({in}, {extent}), std::string(site.label),
                       std::string(site.subject));
  // The real quotient is cut toward zero, which is what `/` does.
  return AxisGeometry{checked_difference(in, extent, "the window's room", site) / stride + 1, 0, 0};
}

// Elements covered by a kernel with gaps: 3 at dilation 2 covers (3 - 1) * 2 + 1 = 5, and dilation
// 1 gives back the kernel size.
std::int64_t dilated_extent(std::int64_t kernel, std::int64_t dilation, const SizeSite& site) {
  const std::int64_t span = checked_product(checked_difference(kernel, 1, "the kernel", site),
                                            dilation, "the dilated kernel", site);
  return checked_sum(span, 1, "the dilated kernel", site);
}

Ints widen(const Pair& values, std::int64_t outer) { return {outer, values[0], values[1], outer}; }

// Returns a reference rather than a copy, so the record must outlive its use.
const Ints& operand_shape(const FlatgraphLoader& loader, const tflite::Operator& op,
                          const std::string& node, const NodeAttributes& record,
                          std::size_t min_rank, const char* role) {
  if (!record.has("output_shape")) {
    raise_lookup_error(loader.operator_label(op) + ": its " + role + " '" + node +
                           "' has no output_shape",
                       node);
  }
  const Ints& shape = record.output_shape();
  if (shape.size() < min_rank) {
    raise_value_error(loader.operator_label(op) + ": its " + role + " '" + node +
                          "' has shape " + shape_to_string(shape) + "; at least " +
                          std::to_string(min_rank) + " dimensions are needed",
                      node);
  }
  return shape;
}

const Ints& four_dimensional_operand(const FlatgraphLoader& loader, const tflite::Operator& op,
                                     const std::string& node, const NodeAttributes& record,
                                     const char* role) {
  // This call refuses ranks below 4, so the test after it is left to catch the higher ones.
  const Ints& shape = operand_shape(loader, op, node, record, 4, role);
  if (shape.size() != 4) {
    raise_value_error(loader.operator_label(op) + ": its " + role + " '" + node +
                          "' has shape " + shape_to_string(shape) +
                          "; exactly 4 dimensions are needed",
                      node);
  }
  return shape;
}

bool same_padding(const FlatgraphLoader& loader, const tflite::Operator& op,
                  tflite::Padding padding) {
  // Both codes are matched explicitly, so an unknown value in the model raises an error instead of
  // passing as VALID.
  if (padding == tflite::Padding::SAME) return true;
  if (padding == tflite::Padding::VALID) return false;
  raise_value_error(loader.operator_label(op) + ": its padding code " +
                        std::to_string(static_cast<int>(padding)) +
                        " is neither SAME (0) nor VALID (1)",
                    loader.operator_label(op));
}

// Hands the value back so that callers can check it inside an initialiser.
std::int64_t positive_option(const FlatgraphLoader& loader, const tflite::Operator& op,
                             std::int64_t value, const char* what) {
  if (value < 1) {
    raise_value_error(loader.operator_label(op) + ": " + what + " is " + std::to_string(value) +
                          "; it must be at least 1",
                      loader.operator_label(op));
  }
  return value;
}

std::optional<std::string> optional_input_node(const FlatgraphLoader& loader,
                                               const tflite::Operator& op, std::size_t position) {
  // An input may be absent because the list is too short or because its index is negative. The
  // count is tested first so that input_tensor is not asked for a position past the end.
  if (position >= loader.input_count(op) || loader.input_tensor(op, position) < 0)
    return std::nullopt;
  return loader.input_node(op, position);
}

}  // namespace bryndal::flatgraph
