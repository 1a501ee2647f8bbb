#pragma once
// What goes through a connection: a received message, and a batch of binary
// messages to send on a schedule.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirsano::net {

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// Binary messages sent by the connection's own thread on an absolute
// schedule: message i at `first_at + i * interval`, with no hand-off between
// threads per message. A message more than 200 ms overdue goes at once and
// the rest of the schedule moves with it, so a stopped or sleeping process
// never rushes the missed audio out.
struct PacedBinaryBatch {
  std::vector<std::string_view> messages;  // borrowed for the call
  // One tag a message (see WebSocketConnection::undelivered), or none;
  // another count is refused (std::invalid_argument) before anything is sent.
  std::vector<std::int64_t> tags;
  std::chrono::steady_clock::time_point first_at;
  std::chrono::steady_clock::duration interval{};
  // Asked on the connection's thread just before each message; false ends
  // the batch there, unsent. Must be quick and must not call the connection.
  std::function<bool()> may_send;
  // Called on the connection's thread once message i was handed to the
  // network, in order. Must be quick and must not call the connection.
  std::function<void(std::size_t)> on_sent;
  // Messages (increasing indices) after whose send `at_checkpoint(i)` runs
  // on the thread that waits for the batch, while the batch goes on: work
  // that may block (standard output) stays off the connection's thread
  // without breaking the batch up. A checkpoint that throws ends the batch:
  // its exception leaves send_binary_paced once the connection's thread is
  // done with the batch.
  std::vector<std::size_t> checkpoints;
  std::function<void(std::size_t)> at_checkpoint;
};

// How a paced batch ended.
struct PacedBatchEnd {
  std::size_t sent = 0;  // fewer than the batch when `may_send` said no
  // When the message after the last one sent is due on the batch's
  // schedule, moved as the batch moved it: a batch that follows from here
  // keeps to the same schedule.
  std::chrono::steady_clock::time_point next_at;
};

// One message a BinarySource gives.
struct PulledBinary {
  const void* data = nullptr;
  std::size_t size = 0;
  std::int64_t tag = 0;  // see WebSocketConnection::undelivered
};

// Where a pulled stream's messages come from (see
// WebSocketConnection::start_pulling). Every call runs on the connection's
// thread, one at a time; each must be quick and must not call the
// connection.
class BinarySource {
 public:
  virtual ~BinarySource() = default;
  // The next message, or none while none is ready (its producer then calls
  // wake_pulling() once one is). Its bytes stay as they are until sent() or
  // ended().
  virtual std::optional<PulledBinary> next() = 0;
  // The message last given was handed to the network.
  virtual void sent(const PulledBinary& message) = 0;
  // The connection ended, or the write of the message last given failed,
  // before stop_pulling(): nothing more is taken.
  virtual void ended() = 0;
};

}  // namespace tirsano::net
