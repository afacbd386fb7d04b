/*
 * Works out element counts from shapes and raises value errors, naming the place and the subject,
 * for sizes that cannot be used. Products are taken with overflow in mind, and byte limits are
 * tested by dividing kLargestMadeTensorBytes by the element size, so that the test itself cannot
 * overflow.
 */
#include "bryndal/checked_size.h"

#include <algorithm>
#include <string>

#include "bryndal/error.h"
#include "bryndal/tensor.h"

namespace bryndal {

void refuse_size_overflow(const SizeSite& site, std::string_view what, std::int64_t a,
                          char operation, std::int64_t b) {
  std::string subject(site.subject);
  // A message given by the site replaces the whole built text, operands included.
  if (!site.message.empty()) raise_value_error(std::string(site.message), std::move(subject));
  std::string message(site.label);
  if (!message.empty()) message += ": ";
  message += what;
  // For the label "pad", `what` "the size" and the operands 4611686018427387904 and 4 with '*',
  // this gives "pad: the size overflows 64 bits (4611686018427387904 * 4)".
  message += " overflows 64 bits (" + std::to_string(a) + ' ' + operation + ' ' +
             std::to_string(b) + ")";
  raise_value_error(message, std::move(subject));
}

std::int64_t checked_volume(const std::vector<std::int64_t>& factors, std::string_view what,
                            const SizeSite& site) {
  // Starting from 1 makes the volume of no factors 1, as for a scalar.
  std::int64_t volume = 1;
  for (const std::int64_t factor : factors) volume = checked_product(volume, factor, what, site);
  return volume;
}

std::int64_t checked_allocation(const std::vector<std::int64_t>& shape, DType type,
                                const std::string& where, const std::string& subject) {
  const std::string& named = subject.empty() ? where : subject;
  std::int64_t count = 0;
  try {
    count = shape_size(shape);
  } catch (const Error&) {
    // Raised anew because the caught error does not know `where`.
    raise_value_error(where + ": the shape " + shape_to_string(shape) +
                          " has a negative extent or too many elements",
                      named);
  }
  // At least 1, so that a type of size 0 does not cause a division by zero below.
  const auto element = static_cast<std::int64_t>(std::max<std::size_t>(dtype_size(type), 1));
  if (count > kLargestMadeTensorBytes / element) {
    raise_value_error(where + ": a tensor of shape " + shape_to_string(shape) +
                          " would be larger than any tensor a model file can hold",
                      named);
  }
  // Elements, not bytes; checked_allocations() multiplies by the element size itself.
  return count;
}

void checked_allocations(const std::vector<std::vector<std::int64_t>>& shapes, DType type,
                         const std::string& where, const std::string& subject) {
  const auto element = static_cast<std::int64_t>(std::max<std::size_t>(dtype_size(type), 1));
  std::int64_t total = 0;
  std::string listed;
  for (const auto& shape : shapes) {
    total += checked_allocation(shape, type, where, subject) * element;
    listed += (listed.empty() ? "" : " and ") + shape_to_string(shape);
    // Tested after each shape, so the total stops within twice the limit and the message lists the
    // shapes up to the one that passed it.
    if (total > kLargestMadeTensorBytes) {
      raise_value_error(where + ": the tensors of shapes " + listed +
                            " it makes would together be larger than any tensor a model file "
                            "can hold",
                        subject.empty() ? where : subject);
    }
  }
}

void check_output_size(const std::vector<std::int64_t>& shape, DType type,
                       const std::string& where, const std::string& subject) {
  // Has to come before the product: an empty tensor such as {2^40, 2^40, 0} would otherwise
  // overflow on its way to 0.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return;
  std::int64_t count = 1;
  for (const std::int64_t extent : shape) {
    // Negative extents are skipped, not refused as in checked_allocation(), so {-1, 3, 4} counts
    // as 12 elements.
    if (extent > 0 && __builtin_mul_overflow(count, extent, &count)) {
      count = kLargestMadeTensorBytes;
      break;
    }
  }
  const auto element = static_cast<std::int64_t>(std::max<std::size_t>(dtype_size(type), 1));
  if (count > kLargestMadeTensorBytes / element) {
    raise_value_error(where + ": a tensor of shape " + shape_to_string(shape) +
                          " would be larger than any tensor a model file can hold",
                      subject.empty() ? where : subject);
  }
}

}  // namespace bryndal
