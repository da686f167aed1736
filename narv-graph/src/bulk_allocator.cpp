/*
 * Allocates raw memory for bulk arrays, where blocks of 2 MiB or more are aligned for huge pages
 * and smaller ones come from operator new.
 */
#include "narv/graph/bulk_allocator.hpp"

#include <cstdlib>

#include <sys/mman.h>

namespace narv::graph::vectors {
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* allocate_bytes(std::size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  // Rounds up to whole huge pages: 3 MiB takes 4 MiB.
  std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it the memory works the same
#endif
  return p;
}

void deallocate_bytes(void* p, std::size_t bytes) {
  // The size must be the one allocated, as it picks the matching release.
  if (bytes < kHugePage) ::operator delete(p);
  else std::free(p);
}

}  // namespace narv::graph::vectors
