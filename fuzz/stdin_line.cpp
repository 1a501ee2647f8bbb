// Standard input of a streaming run, read by the real line reader until
// "__STOP__" or the end: PAUSE, RESUME, SEEK, LIVE_PAUSE, AUTH and the rest;
// then the pending seek placed in a file as the file streamer places it.
#include <unistd.h>

#include "engine/playback_position.h"
#include "engine/stdin_watcher.h"
#include "fuzz_support.h"

using namespace tirsano;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static const char* const sources[] = {"file", "computer", "microphone", "combined"};
  engine::LiveControlState control(sources[in.byte() % 4]);
  common::Event shutdown;
  const int fd = fuzz::memory_file(in.rest());
  if (fd < 0) return 0;
  engine::stdin_stop_watcher(shutdown, control, fd);
  ::close(fd);
  fuzz::check(shutdown.is_set(), "the reader returned without setting the stop event");
  const auto seek = control.take_seek();
  if (!seek) return 0;
  fuzz::check(*seek >= 0, "a pending seek is negative");
  for (const std::int64_t rate : {8000, 44100, 768000}) {
    const std::int64_t total_frames = 10 * rate;
    const std::int64_t frame = engine::ms_to_frame(*seek, rate, total_frames);
    fuzz::check(frame >= 0 && frame <= total_frames, "a seek lands outside the file");
    if (*seek >= engine::frames_to_ms(total_frames, rate))
      fuzz::check(frame == total_frames, "a seek past the end does not land at the end");
  }
  return 0;
}
