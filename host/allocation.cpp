// The converter's global operator new.
//
// Small blocks (graph records, names, edge lists: millions of them in a
// large model, most freed again during the passes; and the small weights of
// a model, expanded or transposed) come from size classes up to 64 KB. All
// classes take chunks, one after another, from one large reservation of
// address space mapped in huge pages, and each class hands out blocks of its
// size from its chunks, reusing freed ones last in first out. Blocks made one
// after another lie side by side, freeing one is a push onto a list, and
// nothing is ever merged or sorted: with the general allocator a large
// conversion spent a quarter of its time allocating and freeing. Fresh memory
// in small pages cost more than the work done on it: a page fault per 4 KB at
// its first write, tens of microseconds each on a virtual machine, where a
// huge page faults once per 2 MB; and since the classes share the huge pages,
// a small model still uses only a few of them. When the reservation cannot
// be made (a limit on the address space), every block comes from malloc.
//
// Medium blocks (64 KB up to 2 MB: most weights of a model, expanded,
// transposed or folded) come from one more reservation, mapped in huge pages
// and cut by a bump pointer into blocks of whole 64 KB steps; a freed block
// is reused, last in first out, by a later block of its step count. Large
// blocks (the model file, the file being built) come from
// allocate_large_bytes, which maps them in huge pages. Blocks of no kind come
// from malloc; they and large blocks are released with std::free, as the
// default operator delete does.
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "allocation.h"
#include "bryndal/large_buffer.h"

namespace {

constexpr std::size_t kLargeBlock = std::size_t{64} << 10;

// Classes of 16-byte steps up to 256 bytes, 32-byte steps up to 512 and
// 64-byte steps up to 1024, then four classes to each doubling up to 64 KB.
constexpr std::size_t kLargestSmall = kLargeBlock - 1;
constexpr std::size_t kFineClasses = 32;  // up to 1024 bytes
constexpr std::size_t kClasses = kFineClasses + 6 * 4;
constexpr std::size_t kSmallSpan = std::size_t{32} << 30;  // address space of all classes
constexpr std::size_t kUnit = std::size_t{64} << 10;       // chunks are whole units

constexpr std::size_t class_of(std::size_t size) {
  if (size <= 256) return (size + 15) / 16 - 1;
  if (size <= 512) return 16 + (size - 257) / 32;
  if (size <= 1024) return 24 + (size - 513) / 64;
  const std::size_t power = std::bit_width(size - 1) - 1;  // 10 to 15
  const std::size_t quarter = std::size_t{1} << (power - 2);
  return kFineClasses + (power - 10) * 4 + (size - 1 - (std::size_t{1} << power)) / quarter;
}

constexpr std::size_t class_size(std::size_t kind) {
  if (kind < 16) return (kind + 1) * 16;
  if (kind < 24) return 256 + (kind - 15) * 32;
  if (kind < kFineClasses) return 512 + (kind - 23) * 64;
  const std::size_t power = 10 + (kind - kFineClasses) / 4;
  return (std::size_t{1} << power) + ((kind - kFineClasses) % 4 + 1) * (std::size_t{1} << (power - 2));
}

// A class's chunk holds at least four of its blocks.
constexpr std::size_t chunk_size(std::size_t kind) {
  const std::size_t wanted = 4 * class_size(kind);
  return wanted <= kUnit ? kUnit : (wanted + kUnit - 1) / kUnit * kUnit;
}

static_assert(class_of(1) == 0 && class_of(16) == 0 && class_of(17) == 1);
static_assert(class_of(256) == 15 && class_of(257) == 16 && class_of(512) == 23);
static_assert(class_of(513) == 24 && class_of(1024) == kFineClasses - 1);
static_assert(class_of(1025) == kFineClasses && class_of(2048) == kFineClasses + 3);
static_assert(class_of(2049) == kFineClasses + 4 && class_of(kLargestSmall) == kClasses - 1);
static_assert(class_size(0) == 16 && class_size(15) == 256 && class_size(16) == 288);
static_assert(class_size(23) == 512 && class_size(24) == 576 && class_size(31) == 1024);
static_assert(class_size(kFineClasses) == 1280 && class_size(kFineClasses + 3) == 2048);
static_assert(class_size(kFineClasses + 4) == 2560 && class_size(kClasses - 1) == kLargeBlock);
static_assert(chunk_size(0) == kUnit && chunk_size(kClasses - 1) == 4 * kUnit);

// The reservation: null until the first small block is asked for, then the
// range's start, or kNoRange when it could not be made.
std::uint8_t* const kNoRange = reinterpret_cast<std::uint8_t*>(std::uintptr_t{1});
std::atomic<std::uint8_t*> range_start{nullptr};
std::atomic<std::size_t> range_used{0};                     // bytes of the range handed out
std::atomic<std::uint8_t> unit_class[kSmallSpan / kUnit];  // the class of each unit's chunk

// Each thread's free lists and the rest of its current chunk, per class. A
// block freed by another thread than the one that made it joins that
// thread's list: every list takes blocks of its class from any chunk.
struct ThreadBlocks {
  void* free[kClasses];
  std::uint8_t* next[kClasses];
  std::uint8_t* end[kClasses];
};
thread_local ThreadBlocks thread_blocks;

std::uint8_t* reserve_range() {
  std::uint8_t* start = range_start.load(std::memory_order_acquire);
  if (start) return start;
  void* mapped = mmap(nullptr, kSmallSpan, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  std::uint8_t* made = mapped == MAP_FAILED ? kNoRange : static_cast<std::uint8_t*>(mapped);
  if (made != kNoRange) bryndal::advise_huge_pages(made, kSmallSpan);
  std::uint8_t* expected = nullptr;
  if (!range_start.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    if (made != kNoRange) munmap(made, kSmallSpan);  // another thread was first
    return expected;
  }
  return made;
}

// A new chunk of the range for the class, for this thread; false when the
// range is used up.
bool take_chunk(std::uint8_t* start, std::size_t kind, ThreadBlocks& blocks) {
  const std::size_t size = chunk_size(kind);
  const std::size_t offset = range_used.fetch_add(size, std::memory_order_relaxed);
  if (offset + size > kSmallSpan) return false;
  for (std::size_t unit = offset / kUnit; unit < (offset + size) / kUnit; ++unit)
    unit_class[unit].store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
  blocks.next[kind] = start + offset;
  blocks.end[kind] = start + offset + size;
  return true;
}

void* small_block(std::size_t size) {
  std::uint8_t* start = range_start.load(std::memory_order_relaxed);
  if (!start) start = reserve_range();
  if (start == kNoRange) return nullptr;
  const std::size_t kind = class_of(size);
  ThreadBlocks& blocks = thread_blocks;
  if (void* block = blocks.free[kind]) {
    blocks.free[kind] = *static_cast<void**>(block);
    return block;
  }
  const std::size_t bytes = class_size(kind);
  if (static_cast<std::size_t>(blocks.end[kind] - blocks.next[kind]) < bytes &&
      !take_chunk(start, kind, blocks))
    return nullptr;
  void* block = blocks.next[kind];
  blocks.next[kind] += bytes;
  return block;
}

// Medium blocks: sizes from kLargeBlock up to kLargestMedium, in steps of
// kMediumStep. Every block starts at a multiple of the step from the range's
// start, so the step count of a block is kept per step slot of the range.
constexpr std::size_t kMediumStep = std::size_t{64} << 10;
constexpr std::size_t kLargestMedium = std::size_t{2} << 20;
constexpr std::size_t kMediumKinds = kLargestMedium / kMediumStep;  // 1 to 32 steps
constexpr std::size_t kMediumSpan = std::size_t{16} << 30;
constexpr std::size_t kMediumSlots = kMediumSpan / kMediumStep;

std::atomic<std::uint8_t*> medium_start{nullptr};
std::atomic<std::size_t> medium_used{0};
std::atomic<std::uint8_t> medium_steps[kMediumSlots];  // step count of the block at each slot
struct ThreadMedium {
  void* free[kMediumKinds + 1];
};
thread_local ThreadMedium thread_medium;

std::uint8_t* reserve_medium_range() {
  std::uint8_t* start = medium_start.load(std::memory_order_acquire);
  if (start) return start;
  void* mapped = mmap(nullptr, kMediumSpan, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  std::uint8_t* made = mapped == MAP_FAILED ? kNoRange : static_cast<std::uint8_t*>(mapped);
  if (made != kNoRange) bryndal::advise_huge_pages(made, kMediumSpan);
  std::uint8_t* expected = nullptr;
  if (!medium_start.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    if (made != kNoRange) munmap(made, kMediumSpan);
    return expected;
  }
  return made;
}

void* medium_block(std::size_t size) {
  std::uint8_t* start = medium_start.load(std::memory_order_relaxed);
  if (!start) start = reserve_medium_range();
  if (start == kNoRange) return nullptr;
  const std::size_t steps = (size + kMediumStep - 1) / kMediumStep;
  ThreadMedium& lists = thread_medium;
  if (void* block = lists.free[steps]) {
    lists.free[steps] = *static_cast<void**>(block);
    return block;
  }
  const std::size_t offset = medium_used.fetch_add(steps * kMediumStep, std::memory_order_relaxed);
  if (offset + steps * kMediumStep > kMediumSpan) return nullptr;
  medium_steps[offset / kMediumStep].store(static_cast<std::uint8_t>(steps),
                                           std::memory_order_relaxed);
  return start + offset;
}

void release(void* data) noexcept {
  const auto* byte = static_cast<const std::uint8_t*>(data);
  std::uint8_t* medium = medium_start.load(std::memory_order_relaxed);
  if (medium && medium != kNoRange && byte >= medium && byte < medium + kMediumSpan) {
    const std::size_t steps =
        medium_steps[static_cast<std::size_t>(byte - medium) / kMediumStep].load(
            std::memory_order_relaxed);
    ThreadMedium& lists = thread_medium;
    *static_cast<void**>(data) = lists.free[steps];
    lists.free[steps] = data;
    return;
  }
  std::uint8_t* start = range_start.load(std::memory_order_relaxed);
  if (start && start != kNoRange && byte >= start && byte < start + kSmallSpan) {
    const std::size_t kind =
        unit_class[static_cast<std::size_t>(byte - start) / kUnit].load(std::memory_order_relaxed);
    ThreadBlocks& blocks = thread_blocks;
    *static_cast<void**>(data) = blocks.free[kind];
    blocks.free[kind] = data;
    return;
  }
  std::free(data);
}

}  // namespace

namespace {

std::atomic<std::size_t> failed_size{0};

[[noreturn]] void out_of_memory(std::size_t size) {
  failed_size.store(size, std::memory_order_relaxed);
  throw std::bad_alloc();
}

}  // namespace

std::size_t bryndal::host::failed_allocation_size() {
  return failed_size.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size) {
  if (size >= kLargeBlock && size <= kLargestMedium)
    if (void* block = medium_block(size)) return block;
  if (size >= kLargeBlock) {
    try {
      return bryndal::allocate_large_bytes(size);
    } catch (const std::bad_alloc&) {
      out_of_memory(size);
    }
  }
  if (size <= kLargestSmall)
    if (void* block = small_block(size == 0 ? 1 : size)) return block;
  for (;;) {
    if (void* data = std::malloc(size == 0 ? 1 : size)) return data;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) out_of_memory(size);
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* data) noexcept { release(data); }
void operator delete[](void* data) noexcept { release(data); }
void operator delete(void* data, std::size_t) noexcept { release(data); }
void operator delete[](void* data, std::size_t) noexcept { release(data); }
