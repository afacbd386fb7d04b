#include "bryndal/large_buffer.h"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace bryndal {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
  // Advice only: a kernel without transparent huge pages refuses it, and the
  // buffer then works as before.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

std::uint8_t* allocate_large_bytes(std::size_t size) {
  void* data = nullptr;
  if (size >= kHugePage) {
    const std::size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    data = std::aligned_alloc(kHugePage, rounded);
    if (data) advise_huge_pages(data, rounded);
  } else {
    data = std::malloc(size == 0 ? 1 : size);
  }
  if (!data) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(data);
}

std::shared_ptr<std::uint8_t[]> allocate_large_buffer(std::size_t size) {
  return std::shared_ptr<std::uint8_t[]>(allocate_large_bytes(size),
                                         [](std::uint8_t* data) { std::free(data); });
}

}  // namespace bryndal
