#pragma once
// The allocator of the vector index's large arrays (its floats and its codes): large blocks are
// asked for in huge pages (a load of a million vectors otherwise spends most of its time faulting
// in 4 KiB pages), and elements are left uninitialised when added (they are always overwritten at
// once).
#include <cstddef>
#include <new>
#include <utility>

namespace narv::graph::vectors {

void* allocate_bytes(std::size_t bytes);
void deallocate_bytes(void* p, std::size_t bytes);

template <class T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { deallocate_bytes(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  friend bool operator==(const BulkAllocator&, const BulkAllocator&) { return true; }
};

}  // namespace narv::graph::vectors
