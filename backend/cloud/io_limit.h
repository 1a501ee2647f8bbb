#pragma once
// What bounds one cloud request: one absolute deadline for the whole
// exchange (connect, TLS handshake, write, the whole answer), so a peer that
// drips its answer cannot stretch it, and a cancel signal that a poll() on
// the socket wakes for, so a stop ends the request at once.
#include <atomic>
#include <chrono>

namespace tirsano::cloud {

// A descriptor that becomes readable once signalled, and stays so.
class CancelSignal {
 public:
  CancelSignal();  // throws SocketError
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

struct IoLimit {
  using Clock = std::chrono::steady_clock;

  Clock::time_point deadline;
  const CancelSignal* cancel = nullptr;  // none: the request cannot be cancelled

  // `seconds` from now: none for NaN or a value not above zero, the
  // clock's end for one too large for it.
  static IoLimit after(double seconds, const CancelSignal* cancel = nullptr);

  // Throws NetCancelledError once cancelled, else NetTimeoutError("timed
  // out") once the deadline has passed.
  void check() const;
  // What is left for one poll(), in milliseconds rounded up.
  int poll_ms() const;
};

}  // namespace tirsano::cloud
