#pragma once
// Where the recording's writer puts the run's audio: the recording file,
// the live encoder's input, or a list of chunks in tests.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace tirsano::common {

class Event;

class PcmSink {
 public:
  virtual ~PcmSink() = default;
  virtual void append(std::string_view pcm) = 0;
  // Waits, until `deadline` at the most or `cancel` (when given) is set, for
  // room to take `bytes` more without dropping any: for the recording's
  // writer, never for a sender. True when there is room (or the sink drops
  // whatever comes). Most sinks take whatever comes at once.
  virtual bool wait_for_room(std::size_t /*bytes*/, std::chrono::steady_clock::time_point /*deadline*/,
                             const Event* /*cancel*/ = nullptr) {
    return true;
  }
};

}  // namespace tirsano::common
