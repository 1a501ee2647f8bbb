#pragma once
// Paced sending: the messages of a PacedBinaryBatch go out from the
// connection's own thread, each at its time on an absolute schedule, which
// starts anew from now whenever it is more than 200 ms behind. The
// thread waits for a message's time in its reactor (run_one_until), so it
// goes on reading, and writing what else is queued, meanwhile; a timer
// would cost two more system calls a message for the same wait.
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "net/websocket_message.h"

namespace tirsano::net {

struct PacedRun;
class PullingSender;

// One message handed to the connection's writer.
struct WriteRequest {
  const void* data = nullptr;
  std::size_t size = 0;
  bool binary = true;
  std::optional<std::int64_t> tag;  // followed until the peer acknowledges it
  bool done = false;    // under the connection's mutex
  bool failed = false;  // under the connection's mutex
  PacedRun* run = nullptr;  // the batch it belongs to, if any
  PullingSender* puller = nullptr;  // or the pulled stream
};

// One batch under way. It lives on the stack of the thread that sends it,
// which returns only once `done` is set.
struct PacedRun {
  explicit PacedRun(const PacedBinaryBatch& b) : batch(b) { request.run = this; }
  const PacedBinaryBatch& batch;
  std::uint64_t serial = 0;  // set before the run is handed over: a late
                             // stop of an earlier run never ends a later one
  std::size_t next = 0;      // connection's thread
  // Added to the batch's schedule each time it fell too far behind
  // (connection's thread).
  std::chrono::steady_clock::duration late_shift{};
  WriteRequest request;  // the message in flight
  // Under the connection's mutex:
  std::size_t checkpoints_passed = 0;
  bool stop = false;  // the sending thread gave up (a checkpoint threw)
  bool done = false;
  bool failed = false;  // the connection ended first
};

class PacedSender {
 public:
  // `mutex` and `cond` are the connection's; `is_open` and `write` run on
  // the connection's thread (`write` queues the request; the connection
  // calls written() once it went out or failed).
  PacedSender(boost::asio::io_context& io, std::mutex& mutex, std::condition_variable& cond,
              std::function<bool()> is_open, std::function<void(WriteRequest*)> write);

  // When message `i` of the run is due on its schedule as moved so far.
  static std::chrono::steady_clock::time_point due_time(const PacedRun& run, std::size_t i) {
    return run.batch.first_at + run.late_shift + run.batch.interval * static_cast<long>(i);
  }

  // The sending thread, before it hands the run over.
  void number(PacedRun& run) { run.serial = ++runs_numbered_; }

  // Connection's thread.
  void start(PacedRun* run);
  void written(PacedRun* run, bool ok);
  // The connection ended: a run waiting for its next message's time fails.
  void connection_ended();
  // When the waiting run's next message is due (none: no run waits); the
  // connection's thread serves its reactor until then and calls due().
  std::optional<std::chrono::steady_clock::time_point> next_due() const { return due_at_; }
  // Sends the waiting run's next message once its time has come.
  void due();

  // The sending thread, with the connection's mutex held: returns once the
  // run is done, running its checkpoints (without the lock) meanwhile. A
  // checkpoint that throws stops the batch; its exception leaves only
  // once the connection's thread is done with the run.
  void wait(PacedRun& run, std::unique_lock<std::mutex>& lock);

 private:
  void pace(PacedRun* run);
  void send(PacedRun* run);
  void note_checkpoint(PacedRun* run);
  void finish(PacedRun* run, bool failed);
  bool stopped(PacedRun* run);

  // Ends the waiting run, if it is the one numbered `serial`.
  void end_wait(std::uint64_t serial, bool failed);

  boost::asio::io_context& io_;
  std::mutex& mutex_;
  std::condition_variable& cond_;
  std::function<bool()> is_open_;
  std::function<void(WriteRequest*)> write_;
  std::atomic<std::uint64_t> runs_numbered_{0};
  // The run waiting for its next message's time (connection's thread).
  PacedRun* waiting_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> due_at_;
};

}  // namespace tirsano::net
