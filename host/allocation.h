#pragma once

#include <cstddef>

namespace bryndal::host {

// The size of the last allocation the host's operator new could not make, 0
// when none failed: a conversion that runs out of memory says how large a
// block it wanted.
std::size_t failed_allocation_size();

}  // namespace bryndal::host
