#include "pcm_pipe.h"

#include <string_view>

#include "common/output.h"
#include "tap_output.h"

namespace tirsano::audio_tap {

PCMPipe::PCMPipe(std::int64_t max_bytes, int fd) : max_bytes_(max_bytes), fd_(fd) {}

void PCMPipe::append(const void* bytes, std::size_t count) {
  {
    std::lock_guard guard(lock_);
    if (count != 0) {
      auto* p = static_cast<const std::uint8_t*>(bytes);
      pending_.insert(pending_.end(), p, p + count);
    }
    auto length = static_cast<std::int64_t>(pending_.size() - head_);
    if (length > max_bytes_) {
      std::int64_t excess = length - max_bytes_;
      head_ += static_cast<std::size_t>(excess);
      dropped_bytes_ += excess;
      if (static_cast<std::int64_t>(head_) * 4 >= max_bytes_) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
    }
  }
  cond_.notify_one();
}

void PCMPipe::run_writer() {
  std::vector<std::uint8_t> batch;
  for (;;) {
    std::int64_t dropped = 0;
    std::size_t off = 0;
    {
      std::unique_lock guard(lock_);
      cond_.wait(guard, [&] { return pending_.size() > head_; });
      batch.clear();
      batch.swap(pending_);  // the old batch's storage serves the next appends
      off = head_;
      head_ = 0;
      dropped = dropped_bytes_;
      dropped_bytes_ = 0;
    }
    if (dropped > 0) log("reader fell behind; dropped " + std::to_string(dropped) + " bytes");
    if (!common::write_all_fd(fd_, std::string_view(reinterpret_cast<const char*>(batch.data()) + off,
                                                   batch.size() - off)))
      return;
  }
}

}  // namespace tirsano::audio_tap
