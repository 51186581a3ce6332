// Room for one pending operation inside the object that waits, handed to Asio through the
// handler's allocator.
#pragma once

#include <cstddef>
#include <new>

namespace corvex::transport {

/// Memory for the operation Asio makes for one wait, held by the waiting
/// object itself. An object that waits for hours (a parked relay) then holds
/// the operation in its own block instead of a heap block of its own, which
/// the allocator would round up and place wherever a hole was. An operation
/// larger than the slot, or one made while the slot is taken, goes to the
/// heap as usual.
template <std::size_t Bytes>
class OperationSlot {
 public:
  OperationSlot() = default;
  OperationSlot(const OperationSlot&) = delete;
  OperationSlot& operator=(const OperationSlot&) = delete;

  static constexpr std::size_t kBytes = Bytes;

  /// True while an operation lives in the slot.
  bool taken() const { return taken_; }

  void* take(std::size_t bytes, std::size_t alignment) {
    if (taken_ || bytes > Bytes || alignment > alignof(void*)) return ::operator new(bytes);
    taken_ = true;
    return storage_;
  }
  void give(void* memory, std::size_t bytes) noexcept {
    if (memory == storage_) {
      taken_ = false;
      return;
    }
    ::operator delete(memory, bytes);
  }

 private:
  // Aligned as the operations it is for, which hold pointers and integers:
  // no wider, so that the flag does not cost a whole alignment step.
  alignas(void*) std::byte storage_[Bytes];
  bool taken_ = false;
};

/// The allocator a handler names (as its allocator_type and get_allocator)
/// so that Asio puts its operation into `slot`.
template <class T, class Slot>
class SlotAllocator {
 public:
  using value_type = T;

  explicit SlotAllocator(Slot& slot) noexcept : slot_(&slot) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U, Slot>& other) noexcept : slot_(other.slot()) {}

  T* allocate(std::size_t count) {
    return static_cast<T*>(slot_->take(count * sizeof(T), alignof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept { slot_->give(memory, count * sizeof(T)); }

  Slot* slot() const noexcept { return slot_; }
  friend bool operator==(const SlotAllocator& a, const SlotAllocator& b) noexcept {
    return a.slot_ == b.slot_;
  }

 private:
  Slot* slot_;
};

}  // namespace corvex::transport
