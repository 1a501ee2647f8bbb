#pragma once
// What bounds one exchange with a peer: one absolute deadline for the whole
// of it (lookup, connect, TLS, the request and the whole answer), so a peer
// that drips its answer cannot stretch it, and a cancel that a stop sets,
// so a stop ends it at once. After a stop the run's own deadline may come
// before the exchange's time-out; the limit then says that the stop, not
// the peer, ran it out.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "common/deadline.h"
#include "common/threads.h"

namespace tirsano::net {

using IoClock = std::chrono::steady_clock;

// A descriptor that becomes readable once signalled, and stays so, for
// waits that poll() a socket.
class CancelSignal {
 public:
  CancelSignal();  // throws std::system_error
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  int fd() const { return fd_; }
  // Safe from any thread, any number of times.
  void signal() noexcept;
  bool signalled() const { return signalled_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> signalled_{false};
};

// The run's stop as the steps after it see it: the moment by which the
// engine must be on its way out, and a cancel that a later stop sets.
struct StopBound {
  // None: the run ended on its own, and each step has its own bound.
  std::optional<IoClock::time_point> deadline;
  // None: nothing cuts the steps short.
  std::shared_ptr<const common::Event> cancel;

  bool cancelled() const { return cancel && cancel->is_set(); }
  // The same bound `seconds` sooner: what a step leaves of it for the steps
  // after it.
  StopBound earlier_by(double seconds) const;
};

struct IoLimit {
  using Clock = IoClock;

  Clock::time_point deadline;
  // The stop's deadline came before the exchange's own time-out: running
  // out of time means the stop cut it, not that the peer was slow.
  bool set_by_stop = false;
  const CancelSignal* cancel = nullptr;  // none: the exchange cannot be cancelled

  // `seconds` from now: none for NaN or a value not above zero, the
  // clock's end for one too large for it.
  static IoLimit after(double seconds, const CancelSignal* cancel = nullptr);
  // The lesser of `timeout_s` from `now` and the stop's deadline. A
  // time-out too large for the clock's arithmetic is far away; one that is
  // not a positive number is one millisecond. The stop's cancel is the
  // caller's to watch.
  static IoLimit within(double timeout_s, const StopBound& stop, Clock::time_point now);

  bool cancelled() const { return cancel && cancel->signalled(); }
  bool expired() const { return Clock::now() >= deadline; }
  // What is left for one poll(), in milliseconds rounded up.
  int poll_ms() const;
};

using common::WaitEnd;

// What a step that the stop cut short says, after its own words; none for
// its own time-out, which each step words itself.
const char* cut_short_text(WaitEnd why);

// One wait of a step after a stop: its own time-out or what the stop
// leaves, whichever ends first, and the cancel a later stop sets.
struct StopWait {
  IoLimit io;
  StopBound stop;

  static StopWait within(double timeout_s, const StopBound& stop, IoClock::time_point now = IoClock::now());
  // None while time is left and no later stop came.
  std::optional<WaitEnd> end(IoClock::time_point now = IoClock::now()) const;
  // Why a wait that ended without its result is over: as end(), taking a
  // wait that gave up early for its time-out.
  WaitEnd ended(IoClock::time_point now = IoClock::now()) const;
  // The time ran out: whose it was.
  WaitEnd timed_out() const { return io.set_by_stop ? WaitEnd::stop_bound : WaitEnd::own_timeout; }
};

}  // namespace tirsano::net
