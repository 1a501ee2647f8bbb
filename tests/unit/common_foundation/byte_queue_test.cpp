#include "common/byte_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tirsano::common::ByteQueue;

namespace {

// Bytes that show their place: order, gaps and repeats all change them.
std::string numbered(std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = from; i < from + count; ++i) out += static_cast<char>(i * 7 % 251);
  return out;
}

// Whatever the sizes pushed and taken, against the block size, the bytes
// come out as they went in, and the front is never more than one block.
TEST(ByteQueue, BytesComeOutInOrderAcrossBlocks) {
  struct Case {
    const char* name;
    std::size_t block;
    std::vector<std::size_t> pushes;
    std::size_t take;  // at most this much a pop
  };
  const std::vector<Case> cases = {
      {"pushes within a block", 16, {3, 5, 7}, 4},
      {"a push over several blocks", 16, {50}, 16},
      {"pushes ending on a boundary", 8, {8, 8, 16}, 3},
      {"small takes", 10, {9, 11, 25}, 1},
      {"empty pushes", 4, {0, 5, 0, 3}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteQueue queue(c.block);
    std::string in;
    for (std::size_t n : c.pushes) {
      queue.push(numbered(in.size(), n));
      in += numbered(in.size(), n);
    }
    EXPECT_EQ(queue.size(), in.size());
    std::string out;
    while (!queue.empty()) {
      const std::string_view front = queue.front();
      ASSERT_FALSE(front.empty());
      EXPECT_LE(front.size(), c.block);
      const std::size_t n = std::min(c.take, front.size());
      out.append(front.substr(0, n));
      queue.pop(n);
      EXPECT_EQ(queue.size(), in.size() - out.size());
    }
    EXPECT_EQ(out, in);
    EXPECT_TRUE(queue.front().empty());
  }
}

// Pushes after takes keep the order; a clear empties it, and it works on.
TEST(ByteQueue, TakesAndPushesInterleaveAndAClearEmpties) {
  ByteQueue queue(4);
  queue.push("abcdef");
  queue.pop(3);
  queue.push("ghij");
  std::string out;
  while (!queue.empty()) {
    out.append(queue.front());
    queue.pop(queue.front().size());
  }
  EXPECT_EQ(out, "defghij");
  queue.pop(1);  // nothing to take: nothing happens
  queue.push("klmnopq");
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.front().empty());
  queue.push("rs");
  EXPECT_EQ(queue.front(), "rs");
}

}  // namespace
