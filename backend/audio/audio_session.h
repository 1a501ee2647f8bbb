#pragma once
// The seam under AudioBackend: one PortAudio session (initialised on
// creation) with its hardware devices, host APIs and blocking streams.
// PortAudio itself serves it normally; a scripted session read from a JSON
// file stands in for it when TIRSANO_TEST_AUDIO_SESSION names one (tests).
#include <memory>

#include "audio/audio_input_stream.h"
#include "audio/device_records.h"

namespace tirsano::audio {

inline constexpr unsigned long paFloat32 = 0x00000001;
inline constexpr unsigned long paInt32 = 0x00000002;
inline constexpr unsigned long paInt24 = 0x00000004;
inline constexpr unsigned long paInt16 = 0x00000008;
inline constexpr unsigned long paInt8 = 0x00000010;
inline constexpr unsigned long paUInt8 = 0x00000020;
inline constexpr int paCoreAudio = 5;
inline constexpr int paWASAPI = 13;

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  virtual int device_count() = 0;
  // Without isLoopbackDevice (false). AudioOsError for an invalid index.
  virtual DeviceInfo device_info(int index) = 0;
  // AudioOsError when there is no host API of that type. On Linux the
  // Core Audio type is answered with the default host API.
  virtual HostApiInfo host_api_info_by_type(int type) = 0;
  // A started blocking stream, recorded until closed; AudioOsError on refusal.
  virtual std::shared_ptr<AudioInputStream> open(const StreamParameters& parameters) = 0;
  // Closes the streams still open, then ends the session. Once.
  virtual void terminate() = 0;
};

// A new session (scripted one when the test variable is set).
std::unique_ptr<AudioSession> open_audio_session();

// Bytes per sample of a sample format; AudioValueError for an unknown one.
int sample_size(unsigned long format);

std::unique_ptr<AudioSession> open_portaudio_session();
std::unique_ptr<AudioSession> open_scripted_session(const std::string& script_path);

}  // namespace tirsano::audio
