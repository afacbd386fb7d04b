// The host's allocator: mimalloc, for malloc and free (the library exports
// them) and for every form of operator new and delete below.
//
// The operators are defined here rather than taken from mimalloc's
// new-delete header: Debian's library is built as C, and its operator new
// aborts where the standard one calls the new-handler and throws
// std::bad_alloc. A refused allocation must end in the host's own line: main
// sets a new-handler that throws, and before it has, the host ends at once.
//
// A conversion makes millions of small blocks (records, names, edge lists)
// and frees most of them again during the passes; its time then goes to
// page faults on fresh memory more than to the allocator itself, a fault per
// 4 KB on first write. mimalloc is told to take its segments in huge pages.
// Its first segment is made before any constructor of ours runs (the C++
// runtime allocates at start-up), so that one is advised here by hand.
#include <mimalloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// A refused allocation before main has set a new-handler belongs to a
// library's static initialiser, where nothing could catch a std::bad_alloc
// (and libstdc++ may have no memory left even for the exception object):
// the host ends there, in its one line, without allocating.
// Under an address-space limit the line says it, in the words of the
// host's other lines (bryndal/process_limits.h), made in a buffer of its own.
[[noreturn]] void out_of_memory_while_starting() {
  char line[160] = "bryndal-convert: out of memory while starting";
  std::size_t length = std::strlen(line);
  const auto append = [&](const char* text) {
    for (; *text && length + 2 < sizeof line; ++text) line[length++] = *text;
  };
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    char digits[24];
    std::size_t count = 0;
    for (rlim_t mib = limit.rlim_cur >> 20; count == 0 || mib > 0; mib /= 10)
      digits[count++] = static_cast<char>('0' + mib % 10);
    char number[24];
    for (std::size_t i = 0; i < count; ++i) number[i] = digits[count - 1 - i];
    number[count] = '\0';
    append(" under its address-space limit of ");
    append(number);
    append(" MiB (ulimit -v)");
  }
  line[length++] = '\n';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, length);
  ::_exit(1);
}

// The standard loop: the new-handler is called until the allocation
// succeeds, or it throws.
template <class Allocate>
void* allocate_or_throw(Allocate allocate) {
  for (;;) {
    if (void* block = allocate()) return block;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) out_of_memory_while_starting();
    handler();
  }
}

template <class Allocate>
void* allocate_or_null(Allocate allocate) noexcept {
  for (;;) {
    if (void* block = allocate()) return block;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) return nullptr;
    try {
      handler();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
}

auto plain(std::size_t size) {
  return [size] { return mi_malloc(size); };
}

auto aligned(std::size_t size, std::align_val_t alignment) {
  return [=] { return mi_malloc_aligned(size, static_cast<std::size_t>(alignment)); };
}

// The mapping of /proc/self/maps that holds `address`, as [start, end).
bool mapping_of(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& end) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return false;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, maps)) {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &low, &high) == 2 && low <= address &&
        address < high) {
      start = low;
      end = high;
      found = true;
    }
  }
  std::fclose(maps);
  return found;
}

__attribute__((constructor(101))) void tune_allocator() {
  // A refused allocation is the host's to report, in its own line.
  mi_option_disable(mi_option_show_errors);
  mi_option_disable(mi_option_verbose);
  mi_option_enable(mi_option_large_os_pages);
  void* probe = mi_malloc(64);
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  if (probe && mapping_of(reinterpret_cast<std::uintptr_t>(probe), start, end))
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  mi_free(probe);
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(plain(size)); }
void* operator new[](std::size_t size) { return allocate_or_throw(plain(size)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(aligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(aligned(size, alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(plain(size));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(plain(size));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(aligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocate_or_null(aligned(size, alignment));
}

// mimalloc frees a block of any alignment by its address alone.
void operator delete(void* block) noexcept { mi_free(block); }
void operator delete[](void* block) noexcept { mi_free(block); }
void operator delete(void* block, std::size_t) noexcept { mi_free(block); }
void operator delete[](void* block, std::size_t) noexcept { mi_free(block); }
void operator delete(void* block, std::align_val_t) noexcept { mi_free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { mi_free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { mi_free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { mi_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { mi_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { mi_free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  mi_free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  mi_free(block);
}
