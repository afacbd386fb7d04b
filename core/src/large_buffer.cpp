#include "bryndal/large_buffer.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace bryndal {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallPage = std::size_t{4} << 10;
// From here on a buffer's pages are made present in one call rather than by
// one fault each as it is written.
constexpr std::size_t kPrefaultFrom = std::size_t{64} << 10;

std::atomic<std::size_t> mapped_bytes{0};

void prefault_pages(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kSmallPage - 1) & ~(kSmallPage - 1);
  const std::uintptr_t last = (start + size) & ~(kSmallPage - 1);
  // Advice as well: an older kernel refuses it and the pages fault as before.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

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

std::shared_ptr<std::uint8_t[]> allocate_large_buffer(std::size_t size) {
  if (size < kHugePage) {
    // The program's allocator, which reuses freed blocks.
    auto* data = static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size));
    if (size >= kPrefaultFrom) prefault_pages(data, size);
    return std::shared_ptr<std::uint8_t[]>(data, [](std::uint8_t* block) { ::operator delete(block); });
  }
  // Mapped for itself, so that its memory goes back to the system when it is
  // released, whatever allocator the program has: a large block kept by an
  // allocator for reuse raises the conversion's peak. Mapped 2 MB more than
  // asked and trimmed to a 2 MB boundary, so that it lies in whole huge pages.
  const std::size_t length = (size + kSmallPage - 1) & ~(kSmallPage - 1);
  void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  if (start + kHugePage > aligned)
    munmap(reinterpret_cast<void*>(aligned + length), start + kHugePage - aligned);
  auto* data = reinterpret_cast<std::uint8_t*>(aligned);
  advise_huge_pages(data, length);
  prefault_pages(data, length);
  mapped_bytes += length;
  return std::shared_ptr<std::uint8_t[]>(data, [length](std::uint8_t* block) {
    munmap(block, length);
    mapped_bytes -= length;
  });
}

std::size_t mapped_large_buffer_bytes() { return mapped_bytes.load(); }

}  // namespace bryndal
