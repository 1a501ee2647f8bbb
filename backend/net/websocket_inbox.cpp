#include "net/websocket_inbox.h"

#include "common/deadline.h"
#include "common/threads.h"

namespace tirsano::net {
namespace {

using Clock = std::chrono::steady_clock;

// What a queued message holds in memory besides its bytes, roughly: a flood
// of empty messages is bounded as well.
constexpr std::size_t MESSAGE_OVERHEAD = 64;

std::size_t cost(const WebSocketMessage& message) { return message.data.size() + MESSAGE_OVERHEAD; }

}  // namespace

MessageInbox::MessageInbox(std::function<void()> resume_reading) : resume_reading_(std::move(resume_reading)) {}

bool MessageInbox::put(WebSocketMessage message) {
  std::lock_guard lock(mutex_);
  bytes_ += cost(message);
  messages_.push_back(std::move(message));
  cond_.notify_all();
  if (bytes_ < WEBSOCKET_INBOX_LIMIT_BYTES) return true;
  reading_stopped_ = true;
  return false;
}

bool MessageInbox::reading_stopped() const {
  std::lock_guard lock(mutex_);
  return reading_stopped_;
}

void MessageInbox::end(const CloseRecord& record) {
  std::lock_guard lock(mutex_);
  ended_ = record;
  cond_.notify_all();
}

std::optional<WebSocketMessage> MessageInbox::take(std::chrono::duration<double> timeout, const common::Event* wake) {
  const auto deadline = common::deadline_after(timeout);
  common::Event::Subscription woken;
  if (wake) {
    woken = wake->subscribe([this] {
      std::lock_guard lock(mutex_);
      cond_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  while (true) {
    if (!messages_.empty()) {
      WebSocketMessage message = std::move(messages_.front());
      messages_.pop_front();
      bytes_ -= cost(message);
      // Reading resumes once half of the bound is free, so a full queue
      // does not resume and stop again for every message.
      if (reading_stopped_ && bytes_ <= WEBSOCKET_INBOX_LIMIT_BYTES / 2) {
        reading_stopped_ = false;
        lock.unlock();
        resume_reading_();
      }
      return message;
    }
    if (ended_) throw_connection_closed(*ended_);
    if (wake && wake->is_set()) return std::nullopt;
    if (cond_.wait_until(lock, deadline) == std::cv_status::timeout && messages_.empty() && !ended_)
      return std::nullopt;
  }
}

}  // namespace tirsano::net
