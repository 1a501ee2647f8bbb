#pragma once
// What the heartbeat threads tell the main loop about one provider
// connection. Written by those threads before they close the connection,
// read by the main loop after it saw the close; new for every connection.
#include <atomic>
#include <functional>

namespace tirsano::cloud {

struct CloseState {
  std::atomic<bool> fatal{false};      // end the run
  std::atomic<bool> reconnect{false};  // ask for a new cloud session
};

// Closes the provider connection normally (status 1000, empty reason), from
// any thread, waking a blocked receive. May throw; callers ignore it.
using CloseConnection = std::function<void()>;

}  // namespace tirsano::cloud
