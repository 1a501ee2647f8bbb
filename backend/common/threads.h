#pragma once
// Thread primitives: an event, background threads that never let an
// exception escape and never keep the process alive, and a timed join.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tirsano::common {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when set before the time-out.
  bool wait(std::chrono::duration<double> timeout) const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool flag_ = false;
};

// The handle of a detached background thread, with a timed join.
class BackgroundThread {
 public:
  bool join_for(std::chrono::duration<double> timeout) const;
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

// Sleeps in slices of `step` until `total` has passed or `stop` is set;
// true when stopped.
bool sliced_wait(const Event& stop, std::chrono::duration<double> total,
                 std::chrono::duration<double> step);

}  // namespace tirsano::common
