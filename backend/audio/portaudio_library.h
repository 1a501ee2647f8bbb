#pragma once
// PortAudio, loaded when the first audio session opens: a file run never
// opens one, and loading it brings ALSA and JACK along.
//
// Include last: PortAudio's sample formats are macros that would clash with
// this layer's constants.
#include <portaudio.h>

#include "common/shared_library.h"

namespace tirsano::audio {

#define TIRSANO_PORTAUDIO_FUNCTIONS(X)                                                                       \
  X(Pa_Initialize) X(Pa_Terminate) X(Pa_GetErrorText) X(Pa_GetLastHostErrorInfo) X(Pa_GetDeviceCount)      \
  X(Pa_GetDeviceInfo) X(Pa_GetDefaultHostApi) X(Pa_HostApiTypeIdToHostApiIndex) X(Pa_GetHostApiInfo)      \
  X(Pa_GetDefaultInputDevice) X(Pa_GetDefaultOutputDevice) X(Pa_OpenStream) X(Pa_StartStream)             \
  X(Pa_StopStream) X(Pa_CloseStream) X(Pa_IsStreamActive) X(Pa_IsStreamStopped) X(Pa_ReadStream)          \
  X(Pa_GetStreamReadAvailable) X(Pa_GetSampleSize)

struct PortAudioLibrary {
  TIRSANO_PORTAUDIO_FUNCTIONS(TIRSANO_LIBRARY_MEMBER)
};

// Loads PortAudio once; throws common::LibraryUnavailable when it cannot.
const PortAudioLibrary& portaudio_library();

// Throws PortAudio's failure as an AudioOsError with its text (the host
// API's own text for a host error). Only once the library is loaded.
[[noreturn]] void throw_pa(PaError err);

}  // namespace tirsano::audio
