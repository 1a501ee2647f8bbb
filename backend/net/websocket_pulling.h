#pragma once
// Pulled sending: the connection's own thread takes a stream's binary
// messages from their source as they come, one write at a time, in order.
// The producer only wakes the connection, through an eventfd its reactor
// reads (one write, coalesced while a wake is pending): a post would take
// the reactor's lock and re-arm its wait, and the woken thread would then
// wait for that lock. Nobody waits for a message, so a live chunk crosses
// one thread on its way from capture to the socket.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "net/websocket_message.h"
#include "net/websocket_pacing.h"

namespace tirsano::net {

class PullingSender {
 public:
  // `mutex` and `cond` are the connection's; `is_open` and `write` run on
  // the connection's thread (`write` queues the request; the connection
  // calls written() once it went out or failed).
  PullingSender(boost::asio::io_context& io, std::mutex& mutex, std::condition_variable& cond,
                std::function<bool()> is_open, std::function<void(WriteRequest*)> write);
  ~PullingSender();
  PullingSender(const PullingSender&) = delete;
  PullingSender& operator=(const PullingSender&) = delete;

  // The starting thread, once the connection was seen open.
  void start(BinarySource& source);
  // Any thread; never waits on the connection.
  void wake();
  // The starting thread: returns once the connection's thread is done with
  // the source; true when the stream had ended with the connection.
  bool stop();

  // Connection's thread.
  void written(bool ok);
  void connection_ended();

 private:
  void pull();
  void finish(bool failed);
  void await_wake();

  boost::asio::io_context& io_;
  std::mutex& mutex_;
  std::condition_variable& cond_;
  std::function<bool()> is_open_;
  std::function<void(WriteRequest*)> write_;
  std::atomic<bool> wake_posted_{false};
  // The eventfd, none where it could not be made (a wake then posts).
  boost::asio::posix::stream_descriptor wake_fd_;
  int wake_write_fd_ = -1;  // the same, for producers; set in the constructor only
  // Connection's thread:
  bool awaiting_wake_ = false;
  std::uint64_t wakes_ = 0;
  // Under the connection's mutex:
  bool active_ = false;
  bool stop_ = false;
  bool done_ = true;
  bool failed_ = false;
  // Connection's thread:
  BinarySource* source_ = nullptr;
  bool in_flight_ = false;
  PulledBinary message_;
  WriteRequest request_;
};

}  // namespace tirsano::net
