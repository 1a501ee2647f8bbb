#include "audio/audio_errors.h"

// Last: its sample formats are macros that would clash with our constants.
#include "audio/portaudio_library.h"

namespace tirsano::audio {

const PortAudioLibrary& portaudio_library() {
  return common::library_table<PortAudioLibrary>(
      "libportaudio.so.2", [](void* handle, const char* soname, PortAudioLibrary& table) {
        TIRSANO_PORTAUDIO_FUNCTIONS(TIRSANO_LIBRARY_BIND)
      });
}

void throw_pa(PaError err) {
  const PortAudioLibrary& pa = portaudio_library();
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = pa.Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) throw AudioOsError(info->errorText);
  }
  throw AudioOsError(pa.Pa_GetErrorText(err));
}

}  // namespace tirsano::audio
