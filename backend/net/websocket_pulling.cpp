#include "net/websocket_pulling.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace tirsano::net {

PullingSender::PullingSender(boost::asio::io_context& io, std::mutex& mutex, std::condition_variable& cond,
                             std::function<bool()> is_open, std::function<void(WriteRequest*)> write)
    : io_(io), mutex_(mutex), cond_(cond), is_open_(std::move(is_open)), write_(std::move(write)) {
  request_.puller = this;
}

void PullingSender::start(BinarySource& source) {
  {
    std::lock_guard lock(mutex_);
    active_ = true;
    stop_ = false;
    done_ = false;
    failed_ = false;
  }
  boost::asio::post(io_, [this, &source] {
    source_ = &source;
    pull();
  });
}

void PullingSender::wake() {
  // One post covers every message ready before it runs: it clears the
  // flag before it looks.
  if (wake_posted_.exchange(true)) return;
  boost::asio::post(io_, [this] {
    wake_posted_ = false;
    pull();
  });
}

bool PullingSender::stop() {
  std::unique_lock lock(mutex_);
  if (!active_) return false;
  stop_ = true;
  // Posted after the start: the source is never taken once this returns.
  boost::asio::post(io_, [this] {
    if (source_ && !in_flight_) finish(false);
  });
  cond_.wait(lock, [this] { return done_; });
  active_ = false;
  return failed_;
}

void PullingSender::pull() {
  if (!source_ || in_flight_) return;
  bool stopping;
  {
    std::lock_guard lock(mutex_);
    stopping = stop_;
  }
  if (stopping) return finish(false);
  if (!is_open_()) return finish(true);
  const auto message = source_->next();
  if (!message) return;
  message_ = *message;
  request_.data = message_.data;
  request_.size = message_.size;
  request_.binary = true;
  request_.tag = message_.tag;
  in_flight_ = true;
  write_(&request_);
}

void PullingSender::written(bool ok) {
  in_flight_ = false;
  if (!ok) return finish(true);
  source_->sent(message_);
  pull();
}

void PullingSender::connection_ended() {
  if (source_ && !in_flight_) finish(true);
}

void PullingSender::finish(bool failed) {
  BinarySource* source = std::exchange(source_, nullptr);
  if (!source) return;
  // Before the starter may leave: the source lives on its stack.
  if (failed) source->ended();
  std::lock_guard lock(mutex_);
  done_ = true;
  failed_ = failed;
  cond_.notify_all();
}

}  // namespace tirsano::net
