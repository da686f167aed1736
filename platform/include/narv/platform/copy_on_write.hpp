#pragma once
// A value whose copies share it until one of them changes it: the copy that changes a value held
// by others changes a copy of its own. Copies may be read and dropped on any threads while one
// of them is changed on another: the count of holders is read with acquire ordering, and each
// copy that lets go releases, so what any other holder read of the value happened before the
// changes made once it is alone. (A shared_ptr's use_count() is a relaxed read, which would need
// a separate fence that the thread sanitizer cannot follow.) An empty copy holds nothing until
// it is first changed, and reads as T{}.
#include <atomic>
#include <utility>

namespace narv::platform {

template <class T>
class CopyOnWrite {
 public:
  CopyOnWrite() = default;
  explicit CopyOnWrite(T value) : block_(new Block{std::move(value)}) {}
  CopyOnWrite(const CopyOnWrite& other) : block_(other.block_) {
    if (block_) block_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  CopyOnWrite(CopyOnWrite&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  CopyOnWrite& operator=(CopyOnWrite other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~CopyOnWrite() { let_go(); }

  const T& get() const { return block_ ? block_->value : empty(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

  // The value to change, this copy's alone: copied first while another copy holds it too.
  T& writable() {
    if (!block_) {
      block_ = new Block{T{}};
    } else if (block_->holders.load(std::memory_order_acquire) != 1) {
      auto* own = new Block{block_->value};
      let_go();
      block_ = own;
    }
    return block_->value;
  }

 private:
  struct Block {
    T value;
    std::atomic<long> holders{1};
  };

  void let_go() {
    // The last holder's acquire pairs with the others' releases: it deletes what they have read.
    if (block_ && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    block_ = nullptr;
  }
  static const T& empty() {
    static const T value{};
    return value;
  }

  Block* block_ = nullptr;
};

}  // namespace narv::platform
