#pragma once
#pragma GCC visibility push(default)

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bryndal {

// Uninitialised memory for a buffer that is written once in full: a model
// file read for parsing, a transposed constant, the file being built. From
// 2 MB on it is aligned to 2 MB and advised for transparent huge pages, so
// that the kernel maps it in 2 MB pages instead of taking one page fault per
// 4 KB, and from 64 KB on its pages are made present in one call: converting
// a large model otherwise spent much of its time in page faults.
// From 2 MB on it is mapped for itself and unmapped when released, so that
// its memory goes back at once; below 2 MB it comes from operator new, which
// reuses freed blocks. Without `present`, the pages are left to come as
// they are first written: for a buffer reserved larger than it may be filled,
// or filled while other memory is given back.
std::shared_ptr<std::uint8_t[]> allocate_large_buffer(std::size_t size, bool present = true);

// Bytes of the buffers of 2 MB or more alive now: those are mapped for
// themselves, so no allocator's statistics count them.
std::size_t mapped_large_buffer_bytes();

// The same advice for a buffer allocated elsewhere (a vector after reserve),
// given before it is first written; only its whole huge pages are advised.
void advise_huge_pages(void* data, std::size_t size);

// For a block another allocator gave (a Python object, a parser's string)
// that is about to be written in full: what allocate_large_buffer does to
// its own, the huge-page advice from 2 MB and the pages made present in one
// call from 64 KB, so that the write does not fault once per 4 KB.
void prepare_block_for_writing(void* data, std::size_t size);
// Makes the whole pages of a part of a buffer present in one call, before
// the part is written.
void make_pages_present(void* data, std::size_t size);

// Gives the whole pages of a part of a buffer back to the system, for memory
// that its owner alone holds and reads no more before freeing it: what was
// there is lost.
void release_pages(const void* data, std::size_t size);

}  // namespace bryndal

#pragma GCC visibility pop
