#include "common/threads.h"

#include <pthread.h>

#include <exception>
#include <thread>

#include "common/deadline.h"
#include "common/output.h"

namespace tirsano::common {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cond_.notify_all();
  std::lock_guard lock(subscribers_mutex_);
  for (const auto& subscriber : subscribers_) subscriber.second();
}

Event::Subscription Event::subscribe(std::function<void()> on_set) const {
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.emplace_back(++next_subscriber_, std::move(on_set));
  return Subscription(this, next_subscriber_);
}

Event::Subscription& Event::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    event_ = std::exchange(other.event_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void Event::Subscription::reset() {
  if (!event_) return;
  std::lock_guard lock(event_->subscribers_mutex_);
  auto& list = event_->subscribers_;
  std::erase_if(list, [this](const auto& subscriber) { return subscriber.first == id_; });
  event_ = nullptr;
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(mutex_);
  if (!(timeout.count() > 0)) return flag_;
  return cond_.wait_until(lock, deadline_after(timeout), [this] { return flag_; });
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cond_.wait(lock, [this] { return flag_; });
}

bool BackgroundThread::join_for(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(mutex_);
  return cond_.wait_until(lock, deadline_after(timeout), [this] { return done_; });
}

bool BackgroundThread::join_until(std::chrono::steady_clock::time_point deadline, const Event* cancel) const {
  std::unique_lock lock(mutex_);
  cond_.wait_until(lock, deadline, [&] { return done_ || (cancel && cancel->is_set()); });
  return done_;
}

void BackgroundThread::wake() const {
  std::lock_guard lock(mutex_);
  cond_.notify_all();
}

void BackgroundThread::join() const {
  std::unique_lock lock(mutex_);
  cond_.wait(lock, [this] { return done_; });
}

bool BackgroundThread::is_done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void BackgroundThread::mark_done() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cond_.notify_all();
}

std::shared_ptr<BackgroundThread> start_background_thread(std::string name, std::function<void()> body) {
  auto handle = std::make_shared<BackgroundThread>();
  handle->name_ = std::move(name);
  std::thread([handle, body = std::move(body)]() mutable {
    // Named for profiles and per-thread counters (the kernel keeps 15 bytes).
    pthread_setname_np(pthread_self(), handle->name().substr(0, 15).c_str());
    try {
      body();
    } catch (const std::exception& e) {
      write_stderr_line("Exception in thread " + handle->name() + ": " + e.what());
    } catch (...) {
      write_stderr_line("Exception in thread " + handle->name() + ": unknown error");
    }
    handle->mark_done();
  }).detach();
  return handle;
}

bool run_within(std::string name, std::chrono::steady_clock::time_point deadline, const Event* cancel,
                std::function<void()> step) {
  const std::shared_ptr<BackgroundThread> thread = start_background_thread(std::move(name), std::move(step));
  Event::Subscription woken;
  if (cancel) woken = cancel->subscribe([thread] { thread->wake(); });
  return thread->join_until(deadline, cancel);
}

bool sliced_wait(const Event& stop, std::chrono::duration<double> total,
                 std::chrono::duration<double> step) {
  const auto deadline = deadline_after(total);
  while (true) {
    if (stop.is_set()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration<double>(deadline - now);
    std::this_thread::sleep_for(left < step ? left : step);
  }
}

}  // namespace tirsano::common
