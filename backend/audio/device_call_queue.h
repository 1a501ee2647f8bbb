#pragma once
// Calls into the device library run on one thread of their own, one after
// another: the library is not thread-safe, and a call that waits on the
// sound server may never return. Its caller waits with a deadline and a
// cancel, and may leave the call behind; calls queued after a stuck one wait
// behind it, each caller with a bound of its own. The thread is never joined,
// so a stuck call cannot hold the process's end.
#include <chrono>
#include <functional>
#include <memory>

#include "common/threads.h"

namespace tirsano::audio {

class DeviceCallQueue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { done, timed_out, cancelled };

  DeviceCallQueue();
  // Calls still queued run; the thread ends after them.
  ~DeviceCallQueue();
  DeviceCallQueue(const DeviceCallQueue&) = delete;
  DeviceCallQueue& operator=(const DeviceCallQueue&) = delete;

  // Queues `call` behind every earlier one and waits until it returned (an
  // exception it threw is rethrown here), `deadline` passed or `cancel` was
  // set. A call left so is never waited for again; with `skip_if_left` it
  // does not run at all unless it had begun. Whatever `call` uses must be
  // held by it (shared_ptr), since it may run after its caller has gone.
  Outcome run(std::function<void()> call, Clock::time_point deadline, const common::Event* cancel,
              bool skip_if_left);
  // Queues `call` without waiting; it always runs, in order.
  void post(std::function<void()> call);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The one queue of the process's device library calls.
DeviceCallQueue& device_call_queue();

}  // namespace tirsano::audio
