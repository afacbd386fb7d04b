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

// The whole small pages of [data, data + size) advised with `advice`.
void advise_whole_pages(const void* data, std::size_t size, int advice) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kSmallPage - 1) & ~(kSmallPage - 1);
  const std::uintptr_t last = (start + size) & ~(kSmallPage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void make_pages_present(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  // Advice as well: an older kernel refuses it and the pages fault as before.
  advise_whole_pages(data, size, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

void release_pages(const void* data, std::size_t size) {
  advise_whole_pages(data, size, MADV_DONTNEED);
}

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

void prepare_block_for_writing(void* data, std::size_t size) {
  if (size < kPrefaultFrom) return;
  advise_huge_pages(data, size);
  make_pages_present(data, size);
}

std::shared_ptr<std::uint8_t[]> allocate_large_buffer(std::size_t size, bool present) {
  if (size < kHugePage) {
    // The program's allocator, which reuses freed blocks.
    auto* data = static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size));
    if (present && size >= kPrefaultFrom) make_pages_present(data, size);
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
  if (present) make_pages_present(data, length);
  mapped_bytes += length;
  return std::shared_ptr<std::uint8_t[]>(data, [length](std::uint8_t* block) {
    munmap(block, length);
    mapped_bytes -= length;
  });
}

std::size_t mapped_large_buffer_bytes() { return mapped_bytes.load(); }

}  // namespace bryndal
