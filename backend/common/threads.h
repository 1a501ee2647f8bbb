#pragma once
// Thread primitives: an event, background threads that never let an
// exception escape and never keep the process alive, and a timed join.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tirsano::common {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when set before the time-out.
  bool wait(std::chrono::duration<double> timeout) const;
  void wait() const;

  // While it lives, its callback runs on the setting thread after every
  // set(), so a waiter on a condition of its own can be woken too. Its end
  // waits for a call under way; the event must outlive it.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : event_(std::exchange(other.event_, nullptr)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class Event;
    Subscription(const Event* event, std::uint64_t id) : event_(event), id_(id) {}
    const Event* event_ = nullptr;
    std::uint64_t id_ = 0;
  };
  // `on_set` must be quick and must not subscribe to or set this event.
  [[nodiscard]] Subscription subscribe(std::function<void()> on_set) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool flag_ = false;
  // Held while callbacks run, so that ending a subscription waits for them.
  mutable std::mutex subscribers_mutex_;
  mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> subscribers_;
  mutable std::uint64_t next_subscriber_ = 0;
};

// The handle of a detached background thread, with a timed join.
class BackgroundThread {
 public:
  bool join_for(std::chrono::duration<double> timeout) const;
  // Until `deadline`, or `cancel` once set (with wake() called then).
  bool join_until(std::chrono::steady_clock::time_point deadline, const Event* cancel = nullptr) const;
  // Wakes a join_until, to look at its cancel again.
  void wake() const;
  void join() const;
  bool is_done() const;
  const std::string& name() const { return name_; }

 private:
  friend std::shared_ptr<BackgroundThread> start_background_thread(std::string, std::function<void()>);
  void mark_done();
  std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool done_ = false;
};

// Runs `body` on a detached thread. An exception that leaves `body` is
// reported on standard error ("Exception in thread <name>: ...") and ends
// only that thread.
std::shared_ptr<BackgroundThread> start_background_thread(std::string name, std::function<void()> body);

// Runs `step` on a background thread of its own and waits for it until
// `deadline`, or until `cancel` (when given) is set: true when it returned
// by then. A step not waited for is left behind: it goes on alone (a call
// the kernel holds, on a file that hangs), keeping only what it captured.
// An exception it throws is reported as any background thread's; true then
// too: it ended.
bool run_within(std::string name, std::chrono::steady_clock::time_point deadline, const Event* cancel,
                std::function<void()> step);

// The same for a step with a result: none when it was left behind or threw.
template <typename Result>
std::optional<Result> call_within(std::string name, std::chrono::steady_clock::time_point deadline,
                                  const Event* cancel, std::function<Result()> step) {
  // Shared with the step: one left behind may still write it.
  auto result = std::make_shared<std::optional<Result>>();
  if (!run_within(std::move(name), deadline, cancel, [result, step = std::move(step)] { *result = step(); }))
    return std::nullopt;
  return std::move(*result);
}

// Sleeps in slices of `step` until `total` has passed or `stop` is set;
// true when stopped.
bool sliced_wait(const Event& stop, std::chrono::duration<double> total,
                 std::chrono::duration<double> step);

}  // namespace tirsano::common
