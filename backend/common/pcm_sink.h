#pragma once
// Where an audio sender records the chunks it sent: the run's recording
// file, or a list of chunks in tests.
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
  // room to take `bytes` more without dropping any: for a caller that hands
  // over a backlog at once and may wait (the end of a run), never for a
  // sender. Most sinks take whatever comes at once.
  virtual void wait_for_room(std::size_t /*bytes*/, std::chrono::steady_clock::time_point /*deadline*/,
                             const Event* /*cancel*/ = nullptr) {}
};

}  // namespace tirsano::common
