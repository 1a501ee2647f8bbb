#pragma once
// A process address lookup that blocks until released, as a hung resolver
// does, then gives `answer`'s result for the host (which may throw).
// Installed for the life of the object, whose end releases it and waits for
// the lookups left behind, so nothing outlives the test.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_lookup.h"

namespace tirsano::testing {

class BlockingLookup {
 public:
  using Answer = std::function<std::vector<net::AddressEntry>(const std::string& host)>;

  explicit BlockingLookup(Answer answer) : saved_(net::get_lookup_function()) {
    net::set_lookup_function(
        [state = state_, answer = std::move(answer)](const std::string& host, const std::string&, int, int, int, int) {
          {
            std::unique_lock lock(state->mutex);
            ++state->started;
            state->cond.wait(lock, [&] { return state->released; });
          }
          struct Ended {
            State& state;
            ~Ended() {
              std::lock_guard lock(state.mutex);
              ++state.ended;
              state.cond.notify_all();
            }
          } ended{*state};
          return answer(host);
        });
  }
  ~BlockingLookup() {
    release();
    std::unique_lock lock(state_->mutex);
    state_->cond.wait_for(lock, std::chrono::seconds(5), [&] { return state_->ended == state_->started; });
    lock.unlock();
    net::set_lookup_function(saved_);
  }
  BlockingLookup(const BlockingLookup&) = delete;
  BlockingLookup& operator=(const BlockingLookup&) = delete;

  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->cond.notify_all();
  }
  // Lookups that have begun.
  int started() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    bool released = false;
    int started = 0;
    int ended = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  net::LookupFunction saved_;
};

}  // namespace tirsano::testing
