#pragma once
// Where an audio sender records the chunks it sent: the run's recording
// file, or a list of chunks in tests.
#include <string_view>

namespace tirsano::common {

class PcmSink {
 public:
  virtual ~PcmSink() = default;
  virtual void append(std::string_view pcm) = 0;
};

}  // namespace tirsano::common
