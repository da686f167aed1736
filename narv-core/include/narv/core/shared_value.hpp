#pragma once
// A big value that many copies of the batch state hold at once: the text of a file, its chunks,
// its findings. It is immutable and shared by its copies, so a copy of a whole batch costs a
// reference count per text instead of the texts; it compares by value, and reads like the value
// it holds. Its JSON text is written once, on first use, and shared the same way.
#include <concepts>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "narv/api/pii.hpp"
#include "narv/platform/json_pieces.hpp"

namespace narv::core {

// The compact JSON of the values that are kept shared.
std::string json_text(const std::string& text);
std::string json_text(const std::vector<std::string>& texts);
std::string json_text(const std::vector<std::optional<std::string>>& texts);
std::string json_text(const std::vector<api::PiiEntity>& entities);

template <class T>
class Shared {
 public:
  Shared() : Shared(T{}) {}
  template <class U>
  requires std::constructible_from<T, U&&> &&(!std::same_as<std::remove_cvref_t<U>, Shared>)Shared(U&& value)
      : block_(std::make_shared<Block>(T(std::forward<U>(value)))) {}
  Shared(std::initializer_list<typename T::value_type> list) : Shared(T(list)) {}

  const T& get() const { return block_->value; }
  const T& operator*() const { return block_->value; }
  const T* operator->() const { return &block_->value; }
  operator const T&() const { return block_->value; }

  // The value as compact JSON, written by the first caller; the same text for every copy. A value
  // that cannot be written fails every caller with the same failure, which is kept rather than
  // thrown out of call_once: a call_once after one that threw waits forever under the thread
  // sanitizer.
  const json::Piece& json() const {
    std::call_once(block_->written, [b = block_.get()] {
      try {
        b->json = json::plain_piece(json_text(b->value));
      } catch (...) {
        b->failure = std::current_exception();
      }
    });
    if (block_->failure) std::rethrow_exception(block_->failure);
    return block_->json;
  }

  friend bool operator==(const Shared& a, const Shared& b) { return a.block_ == b.block_ || a.get() == b.get(); }
  // Against what converts to the value (a literal for a text), never against other wrappers: asking
  // whether the value compares with, say, an optional of this type asks the optional's operators,
  // which ask this one again, without end.
  template <class U>
  requires(!std::same_as<U, Shared>) && std::convertible_to<const U&, const T&> friend bool operator==(const Shared& a,
                                                                                                       const U& b) {
    return a.get() == b;
  }

 private:
  struct Block {
    explicit Block(T v) : value(std::move(v)) {}
    const T value;
    mutable std::once_flag written;
    mutable json::Piece json;
    mutable std::exception_ptr failure;  // why `json` could not be written
  };
  std::shared_ptr<const Block> block_;
};

using SharedText = Shared<std::string>;
using SharedTexts = Shared<std::vector<std::string>>;

}  // namespace narv::core
