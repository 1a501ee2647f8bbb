#include "audio/device_call_queue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace tirsano::audio {
namespace {

struct Call {
  std::function<void()> body;
  bool skip_if_left = false;
  std::mutex mutex;
  std::condition_variable cond;
  bool finished = false;
  bool left = false;
  std::exception_ptr error;
};

}  // namespace

struct DeviceCallQueue::State {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<std::shared_ptr<Call>> calls;
  bool thread_started = false;
  bool closing = false;

  void push(std::shared_ptr<Call> call, const std::shared_ptr<State>& self) {
    bool start = false;
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
      start = !thread_started;
      thread_started = true;
    }
    cond.notify_one();
    if (!start) return;
    try {
      common::start_background_thread("device-calls", [self] { self->serve(); });
    } catch (...) {
      std::lock_guard lock(mutex);
      thread_started = false;
      throw;
    }
  }

  void serve() {
    for (;;) {
      std::shared_ptr<Call> call;
      {
        std::unique_lock lock(mutex);
        cond.wait(lock, [&] { return !calls.empty() || closing; });
        if (calls.empty()) return;
        call = std::move(calls.front());
        calls.pop_front();
      }
      bool skip;
      {
        std::lock_guard lock(call->mutex);
        skip = call->left && call->skip_if_left;
      }
      if (!skip) {
        try {
          call->body();
        } catch (...) {
          call->error = std::current_exception();
        }
      }
      call->body = nullptr;  // what it held goes now, not with the caller
      {
        std::lock_guard lock(call->mutex);
        call->finished = true;
      }
      call->cond.notify_all();
    }
  }
};

DeviceCallQueue::DeviceCallQueue() : state_(std::make_shared<State>()) {}

DeviceCallQueue::~DeviceCallQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->cond.notify_all();
}

DeviceCallQueue::Outcome DeviceCallQueue::run(std::function<void()> body, Clock::time_point deadline,
                                              const common::Event* cancel, bool skip_if_left) {
  if (skip_if_left && cancel && cancel->is_set()) return Outcome::cancelled;
  auto call = std::make_shared<Call>();
  call->body = std::move(body);
  call->skip_if_left = skip_if_left;
  // Subscribed before the call's lock is taken: a set() holds the event's
  // subscriber lock while it takes the call's.
  common::Event::Subscription woken;
  if (cancel) {
    woken = cancel->subscribe([call] {
      { std::lock_guard lock(call->mutex); }
      call->cond.notify_all();
    });
  }
  state_->push(call, state_);
  Outcome outcome = Outcome::done;
  {
    std::unique_lock lock(call->mutex);
    call->cond.wait_until(lock, deadline, [&] { return call->finished || (cancel && cancel->is_set()); });
    if (!call->finished) {
      call->left = true;
      outcome = cancel && cancel->is_set() ? Outcome::cancelled : Outcome::timed_out;
    }
  }
  woken.reset();
  if (outcome == Outcome::done && call->error) std::rethrow_exception(call->error);
  return outcome;
}

void DeviceCallQueue::post(std::function<void()> body) {
  auto call = std::make_shared<Call>();
  call->body = std::move(body);
  state_->push(std::move(call), state_);
}

DeviceCallQueue& device_call_queue() {
  // Never destroyed: its thread may be inside a call when the process ends.
  static auto* queue = new DeviceCallQueue();
  return *queue;
}

}  // namespace tirsano::audio
