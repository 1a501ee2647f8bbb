#include "capture/chunk_pool.h"

#include <atomic>

namespace tirsano::capture {

std::shared_ptr<std::string> ChunkPool::take() {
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
    auto buffer = std::const_pointer_cast<std::string>(std::move(free_.front()));
    free_.pop_front();
    buffer->resize(chunk_bytes_);
    return buffer;
  }
  return std::make_shared<std::string>(chunk_bytes_, '\0');
}

void ChunkPool::give_back(std::shared_ptr<const std::string> chunk) {
  if (!chunk || free_.size() >= keep_ || chunk->capacity() < chunk_bytes_) return;
  free_.push_back(std::move(chunk));
}

}  // namespace tirsano::capture
