#include "capture/chunk_pool.h"

#include <atomic>

namespace tirsano::capture {

// Room for the store's chunks, those given back and a few in hand: more
// (chunks a resend keeps past the store's bound) come from the heap.
ChunkPool::ChunkPool(std::size_t chunk_bytes, std::size_t keep)
    : chunk_bytes_(chunk_bytes), keep_(keep), arena_(std::make_shared<common::ChunkArena>(chunk_bytes + 1, keep + 16)) {}

std::shared_ptr<common::PcmChunk> ChunkPool::take() {
  // The oldest given back is the likeliest to be free of other holders; one
  // that is not (a resend keeps its chunks for the next connection) goes to
  // the back, so it does not hold up the rest behind it.
  if (free_.size() > 1 && free_.front().use_count() > 1) {
    free_.push_back(std::move(free_.front()));
    free_.pop_front();
  }
  if (!free_.empty() && free_.front().use_count() == 1) {
    // The last other holder let it go with a release: its reads of the
    // bytes are over before they are written again.
    std::atomic_thread_fence(std::memory_order_acquire);
    auto buffer = std::const_pointer_cast<common::PcmChunk>(std::move(free_.front()));
    free_.pop_front();
    buffer->resize(chunk_bytes_);
    return buffer;
  }
  return std::make_shared<common::PcmChunk>(chunk_bytes_, '\0', common::ChunkAllocator<char>(arena_));
}

void ChunkPool::give_back(std::shared_ptr<const common::PcmChunk> chunk) {
  if (!chunk || free_.size() >= keep_ || chunk->capacity() < chunk_bytes_) return;
  free_.push_back(std::move(chunk));
}

}  // namespace tirsano::capture
