#include "common/byte_queue.h"

#include <algorithm>

namespace tirsano::common {

ByteQueue::ByteQueue(std::size_t block_bytes) : block_bytes_(std::max<std::size_t>(1, block_bytes)) {}

void ByteQueue::push(std::string_view bytes) {
  size_ += bytes.size();
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == block_bytes_) {
      std::string block;
      block.swap(spare_);
      block.reserve(block_bytes_);
      blocks_.push_back(std::move(block));
    }
    std::string& last = blocks_.back();
    const std::size_t n = std::min(bytes.size(), block_bytes_ - last.size());
    last.append(bytes.data(), n);
    bytes.remove_prefix(n);
  }
}

std::string_view ByteQueue::front() const {
  if (blocks_.empty()) return {};
  return std::string_view(blocks_.front()).substr(head_);
}

void ByteQueue::pop(std::size_t count) {
  if (blocks_.empty()) return;
  count = std::min(count, front().size());
  head_ += count;
  size_ -= count;
  if (head_ < blocks_.front().size()) return;
  if (spare_.capacity() == 0) {
    spare_.swap(blocks_.front());
    spare_.clear();
  }
  blocks_.pop_front();
  head_ = 0;
}

void ByteQueue::clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  std::string().swap(spare_);
  head_ = 0;
  size_ = 0;
}

}  // namespace tirsano::common
