#include "audio/audio_session.h"

#include "audio/audio_errors.h"
#include "common/env.h"
#include "common/text.h"

namespace tirsano::audio {

std::unique_ptr<AudioSession> open_audio_session() {
  std::string script = common::trim(common::env_get_or_empty("TIRSANO_TEST_AUDIO_SESSION"));
  if (!script.empty()) return open_scripted_session(script);
  return open_portaudio_session();
}

int sample_size(unsigned long format) {
  switch (format) {
    case paFloat32:
    case paInt32:
      return 4;
    case paInt24:
      return 3;
    case paInt16:
      return 2;
    case paInt8:
    case paUInt8:
      return 1;
    default:
      throw AudioValueError("Invalid sample format");
  }
}

}  // namespace tirsano::audio
