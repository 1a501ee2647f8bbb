#pragma once
// A chunk of captured PCM, as the capture store keeps it and its sender,
// resend and recording share it. Its bytes may live in a ChunkArena: a store
// holds a minute of chunks, and buffers taken one by one from the heap grew
// it a chunk at a time (a page fault and a heap extension each) for the
// whole first minute, twice the capture thread's cost of a full store.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace tirsano::common {

// Room for a fixed number of equal buffers, mapped at once and made
// resident a step at a time as they are first handed out. A buffer given
// back is handed out again; the mapping goes with the arena's last user.
class ChunkArena {
 public:
  ChunkArena(std::size_t slot_bytes, std::size_t slots);
  ~ChunkArena();
  ChunkArena(const ChunkArena&) = delete;
  ChunkArena& operator=(const ChunkArena&) = delete;

  // A free buffer of at least `bytes`, or nullptr: larger than a slot, no
  // slot left, or no mapping to be had (the heap serves instead).
  void* take(std::size_t bytes);
  // False when `p` is not this arena's.
  bool give_back(void* p) noexcept;

 private:
  void make_resident_locked(std::size_t up_to_slot);

  std::mutex mutex_;
  char* base_ = nullptr;
  std::size_t slot_bytes_ = 0;
  std::size_t slots_ = 0;
  std::size_t handed_ = 0;    // slots below this were handed out once
  std::size_t resident_ = 0;  // slots below this are made resident
  // Slots given back, each holding the next one's address: nothing to
  // allocate however large the arena.
  void* free_ = nullptr;
};

// Takes from an arena while it has room, from the heap otherwise.
template <class T>
class ChunkAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ChunkAllocator() noexcept = default;
  explicit ChunkAllocator(std::shared_ptr<ChunkArena> arena) noexcept : arena_(std::move(arena)) {}
  template <class U>
  ChunkAllocator(const ChunkAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (arena_)
      if (void* p = arena_->take(n * sizeof(T))) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ && arena_->give_back(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  const std::shared_ptr<ChunkArena>& arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const ChunkAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  std::shared_ptr<ChunkArena> arena_;
};

using PcmChunk = std::basic_string<char, std::char_traits<char>, ChunkAllocator<char>>;

}  // namespace tirsano::common
