#pragma once
// A capture prebuffer that only records what the control plane asks of it.
#include <atomic>
#include <stdexcept>

#include "capture/capture_prebuffer.h"

namespace tirsano::engine::testing {

class FakePrebuffer : public capture::CapturePrebuffer {
 public:
  void request_capture_stop() override {
    ++stop_calls;
    if (fail_stop) throw std::runtime_error("stream stop failed");
  }
  bool has_capture_error() override {
    if (fail_query) throw std::runtime_error("query failed");
    return capture_error.load();
  }

  std::atomic<int> stop_calls{0};
  std::atomic<bool> capture_error{false};
  std::atomic<bool> fail_stop{false};
  std::atomic<bool> fail_query{false};
};

}  // namespace tirsano::engine::testing
