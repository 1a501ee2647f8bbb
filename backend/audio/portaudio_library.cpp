#include "audio/portaudio_library.h"

namespace tirsano::audio {
namespace {

PortAudioLibrary load() {
  const char* soname = "libportaudio.so.2";
  void* handle = common::load_shared_library(soname);
  PortAudioLibrary table;
  TIRSANO_PORTAUDIO_FUNCTIONS(TIRSANO_LIBRARY_BIND)
  return table;
}

}  // namespace

const PortAudioLibrary& portaudio_library() {
  // A failed load throws out of the initialiser and is tried again next time.
  static const PortAudioLibrary table = load();
  return table;
}

}  // namespace tirsano::audio
