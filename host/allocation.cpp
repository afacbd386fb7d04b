// The converter's global operator new. Large blocks (weights held by the
// parsed model, folded constants, the file being built) come from
// allocate_large_bytes, which maps them in huge pages or makes their pages
// present in one call: converting a large model otherwise spent most of its
// time in one page fault per 4 KB written. Blocks of either kind are released
// with std::free, as the default operator delete does.
#include <cstdlib>
#include <new>

#include "bryndal/large_buffer.h"

namespace {

constexpr std::size_t kLargeBlock = std::size_t{64} << 10;

}  // namespace

void* operator new(std::size_t size) {
  if (size >= kLargeBlock) return bryndal::allocate_large_bytes(size);
  for (;;) {
    if (void* data = std::malloc(size == 0 ? 1 : size)) return data;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* data) noexcept { std::free(data); }
void operator delete[](void* data) noexcept { std::free(data); }
void operator delete(void* data, std::size_t) noexcept { std::free(data); }
void operator delete[](void* data, std::size_t) noexcept { std::free(data); }
