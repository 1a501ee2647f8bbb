#pragma once
// The received messages of one connection that recv() has not taken yet,
// bounded in bytes: past WEBSOCKET_INBOX_LIMIT_BYTES the connection stops
// reading the socket (TCP then holds the peer back) until recv() has taken
// half of it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "net/websocket_errors.h"
#include "net/websocket_message.h"
#include "net/websocket_options.h"

namespace tirsano::common {
class Event;
}

namespace tirsano::net {

class MessageInbox {
 public:
  // `resume_reading` runs on the taking thread, without the lock, once
  // reading stopped at the bound may go on.
  explicit MessageInbox(std::function<void()> resume_reading);

  // Connection's thread: queues a message; false when the queue is full and
  // reading must wait for `resume_reading`.
  bool put(WebSocketMessage message);
  // The connection ended as `record` says: once the queued messages are
  // taken, take() throws.
  void end(const CloseRecord& record);

  // One message, or none when `timeout` passed first or `wake` (when given)
  // is set; after the end and the queued messages, throws
  // ConnectionClosedOK / ConnectionClosedError. Waits on a condition of its
  // own: only a message, the end or `wake` wake it.
  std::optional<WebSocketMessage> take(std::chrono::duration<double> timeout, const common::Event* wake);

  // Whether reading waits for take() to make room.
  bool reading_stopped() const;

 private:
  std::function<void()> resume_reading_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<WebSocketMessage> messages_;
  std::size_t bytes_ = 0;
  bool reading_stopped_ = false;
  std::optional<CloseRecord> ended_;
};

}  // namespace tirsano::net
