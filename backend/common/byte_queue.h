#pragma once
// Bytes in the order they came, held in blocks of a fixed size: a backlog
// costs one allocation a block, not one a push, and is taken from the
// front a block at a time. Not thread-safe.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tirsano::common {

class ByteQueue {
 public:
  explicit ByteQueue(std::size_t block_bytes);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push(std::string_view bytes);
  // The first block's bytes not yet taken; empty when the queue is. They
  // stay in place while more is pushed (a block never grows past its size
  // nor moves), until they are taken or the queue is cleared.
  std::string_view front() const;
  // Takes `count` bytes (at most front().size()) off the front.
  void pop(std::size_t count);
  // Drops everything and gives its memory back.
  void clear();

 private:
  const std::size_t block_bytes_;
  std::deque<std::string> blocks_;
  std::size_t head_ = 0;  // taken from the first block
  std::size_t size_ = 0;
  // One emptied block kept for the next, so a backlog that comes and goes
  // does not allocate and free a block at each boundary.
  std::string spare_;
};

}  // namespace tirsano::common
