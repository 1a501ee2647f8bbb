#include "audio/audio_input_stream.h"

#include <algorithm>
#include <thread>

namespace tirsano::audio {

std::size_t AudioInputStream::read_into_until(char* out, std::size_t num_frames, std::size_t have,
                                              std::chrono::steady_clock::time_point until, long& waiting,
                                              bool exception_on_overflow) {
  constexpr auto look_every = std::chrono::milliseconds(5);
  while (true) {
    const long available = get_read_available();
    if (have == 0 && available >= 0 && static_cast<std::size_t>(available) >= num_frames) {
      read_into(out, num_frames, exception_on_overflow);
      waiting = available - static_cast<long>(num_frames);
      return num_frames;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      waiting = std::max(0L, available);
      return have;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(look_every, until - now));
  }
}

}  // namespace tirsano::audio
