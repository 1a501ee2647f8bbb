#include "common/pcm_chunk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tirsano::common {
namespace {

constexpr std::size_t kSlotAlign = 64;
// Made resident together: one call into the kernel instead of a fault a page.
constexpr std::size_t kResidentStepBytes = std::size_t{256} << 10;

}  // namespace

ChunkArena::ChunkArena(std::size_t slot_bytes, std::size_t slots)
    : slot_bytes_((std::max<std::size_t>(slot_bytes, 1) + kSlotAlign - 1) / kSlotAlign * kSlotAlign), slots_(slots) {
  if (slots_ == 0 || slot_bytes_ > SIZE_MAX / slots_) {
    slots_ = 0;
    return;
  }
  void* p = mmap(nullptr, slot_bytes_ * slots_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    slots_ = 0;
    return;
  }
  base_ = static_cast<char*>(p);
}

ChunkArena::~ChunkArena() {
  if (base_) munmap(base_, slot_bytes_ * slots_);
}

void ChunkArena::make_resident_locked(std::size_t up_to_slot) {
  if (up_to_slot <= resident_) return;
  const std::size_t step_slots = std::max<std::size_t>(1, kResidentStepBytes / slot_bytes_);
  const std::size_t end = std::min(slots_, std::max(up_to_slot, resident_ + step_slots));
#ifdef MADV_POPULATE_WRITE
  // Whole pages: the first may hold the end of a slot made resident before.
  // Where the kernel lacks it, each page faults in on its first write.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(base_ + resident_ * slot_bytes_) / page * page;
  const auto to = reinterpret_cast<std::uintptr_t>(base_ + end * slot_bytes_);
  (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
  resident_ = end;
}

void* ChunkArena::take(std::size_t bytes) {
  if (bytes > slot_bytes_) return nullptr;
  std::lock_guard lock(mutex_);
  if (free_) {
    void* p = free_;
    std::memcpy(&free_, p, sizeof free_);
    return p;
  }
  if (handed_ >= slots_) return nullptr;
  make_resident_locked(handed_ + 1);
  return base_ + slot_bytes_ * handed_++;
}

bool ChunkArena::give_back(void* p) noexcept {
  const auto* c = static_cast<const char*>(p);
  if (!base_ || c < base_ || c >= base_ + slot_bytes_ * slots_) return false;
  std::lock_guard lock(mutex_);
  std::memcpy(p, &free_, sizeof free_);
  free_ = p;
  return true;
}

}  // namespace tirsano::common
