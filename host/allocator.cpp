// The host's allocator: mimalloc, for every form of operator new and delete
// (the header below defines them all) and, since the library exports them,
// for malloc and free as well.
//
// A conversion makes millions of small blocks (records, names, edge lists)
// and frees most of them again during the passes; its time then goes to
// page faults on fresh memory more than to the allocator itself, a fault per
// 4 KB on first write. mimalloc is told to take its segments in huge pages.
// Its first segment is made before any constructor of ours runs (the C++
// runtime allocates at start-up), so that one is advised here by hand.
#include <mimalloc-new-delete.h>
#include <mimalloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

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
  mi_option_enable(mi_option_large_os_pages);
  void* probe = mi_malloc(64);
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  if (probe && mapping_of(reinterpret_cast<std::uintptr_t>(probe), start, end))
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  mi_free(probe);
}

}  // namespace
