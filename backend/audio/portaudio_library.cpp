#include "audio/portaudio_library.h"

namespace tirsano::audio {

const PortAudioLibrary& portaudio_library() {
  return common::library_table<PortAudioLibrary>(
      "libportaudio.so.2", [](void* handle, const char* soname, PortAudioLibrary& table) {
        TIRSANO_PORTAUDIO_FUNCTIONS(TIRSANO_LIBRARY_BIND)
      });
}

}  // namespace tirsano::audio
