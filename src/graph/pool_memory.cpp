#include "graph/pool_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <cstdint>
#include <cstdlib>

namespace graph {

namespace {

// Below this a block comes from malloc: its pages are few, or already made.
constexpr size_t kLarge = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

size_t mapped_length(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* allocate_zeroed(size_t bytes, bool make_pages) {
  if (bytes < kLarge) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  const size_t length = mapped_length(bytes);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, length, MADV_HUGEPAGE);  // a hint: without it the pages are small
  if (!make_pages) return p;
  // Fresh pages read as zero; writing a zero into each makes it.
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* bytes_at = static_cast<volatile char*>(p);
  tbb::parallel_for(size_t{0}, length / kHugePage, [&](size_t block) {
    for (size_t at = block * kHugePage; at < (block + 1) * kHugePage; at += page) bytes_at[at] = 0;
  });
  return p;
}

void release_zeroed(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kLarge) {
    std::free(p);
    return;
  }
  ::munmap(p, mapped_length(bytes));
}

void release_unused_pages(void* p, size_t used, size_t bytes) {
  // A small block is malloc's, whose pages are few.
  if (p == nullptr || bytes < kLarge || used >= bytes) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (at + used + page - 1) / page * page;
  const uintptr_t end = at + mapped_length(bytes);
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void advise_huge_pages(const void* p, size_t bytes) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (at + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t end = (at + bytes) / kHugePage * kHugePage;
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace graph
