#include "net/websocket_pulling.h"

#include <boost/asio/post.hpp>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace tirsano::net {

PullingSender::PullingSender(boost::asio::io_context& io, std::mutex& mutex, std::condition_variable& cond,
                             std::function<bool()> is_open, std::function<void(WriteRequest*)> write)
    : io_(io),
      mutex_(mutex),
      cond_(cond),
      is_open_(std::move(is_open)),
      write_(std::move(write)),
      wake_fd_(io) {
  request_.puller = this;
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;
  boost::system::error_code ec;
  wake_fd_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  wake_write_fd_ = fd;
}

PullingSender::~PullingSender() {
  boost::system::error_code ignored;
  wake_fd_.close(ignored);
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
    await_wake();
    pull();
  });
}

// A read of the eventfd stays under way: the reactor finds it readable once
// a producer writes, with no call to re-arm it.
void PullingSender::await_wake() {
  if (wake_write_fd_ < 0 || awaiting_wake_) return;
  awaiting_wake_ = true;
  wake_fd_.async_read_some(boost::asio::buffer(&wakes_, sizeof wakes_),
                           [this](const boost::system::error_code& ec, std::size_t) {
                             awaiting_wake_ = false;
                             if (ec) return;
                             // Cleared before the look: a message made during
                             // it wakes again.
                             wake_posted_ = false;
                             await_wake();
                             pull();
                           });
}

void PullingSender::wake() {
  if (wake_posted_.exchange(true)) return;
  if (wake_write_fd_ >= 0) {
    const std::uint64_t one = 1;
    if (::write(wake_write_fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
  }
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
