#include "bryndal/checked_size.h"

#include <string>

#include "bryndal/error.h"

namespace bryndal {

void refuse_size_overflow(const SizeSite& site, std::string_view what, std::int64_t a,
                          char operation, std::int64_t b) {
  std::string subject(site.subject);
  if (!site.message.empty()) raise_value_error(std::string(site.message), std::move(subject));
  std::string message(site.label);
  if (!message.empty()) message += ": ";
  message += what;
  message += " overflows 64 bits (" + std::to_string(a) + ' ' + operation + ' ' +
             std::to_string(b) + ")";
  raise_value_error(message, std::move(subject));
}

std::int64_t checked_volume(const std::vector<std::int64_t>& factors, std::string_view what,
                            const SizeSite& site) {
  std::int64_t volume = 1;
  for (const std::int64_t factor : factors) volume = checked_product(volume, factor, what, site);
  return volume;
}

}  // namespace bryndal
