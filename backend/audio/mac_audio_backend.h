#pragma once
// The platform audio layer: a PortAudio session whose device list is the
// hardware devices, with PortAudio's indexes, followed by one loopback entry
// per output device. A loopback entry records what the computer plays,
// through the audio tap helper.
#include <memory>
#include <optional>
#include <vector>

#include "audio/audio_errors.h"
#include "audio/audio_input_stream.h"
#include "audio/audio_session.h"
#include "audio/device_records.h"
#include "audio/tap_helper_location.h"
#include "audio/tap_stream.h"

namespace tirsano::audio {

inline constexpr const char* LOOPBACK_SUFFIX = " [Loopback]";

class AudioBackend {
 public:
  // Initialises the session; no device is queried yet. AudioOsError on failure.
  AudioBackend();
  // Ends the session unless terminate() already did (scoped use).
  ~AudioBackend();
  AudioBackend(const AudioBackend&) = delete;
  AudioBackend& operator=(const AudioBackend&) = delete;

  // paWASAPI is looked up as paCoreAudio.
  HostApiInfo get_host_api_info_by_type(int host_api_type);
  int get_device_count();
  // A copy; AudioOsError "Invalid device index N" outside the list.
  DeviceInfo get_device_info_by_index(int device_index);
  std::vector<DeviceInfo> get_loopback_device_infos();
  // A started stream; a TapStream for an input on a loopback entry (owned
  // by the caller, not closed by terminate).
  std::shared_ptr<AudioInputStream> open(const StreamParameters& parameters);
  static int get_sample_size(unsigned long format) { return sample_size(format); }
  void terminate();

 private:
  int _hardware_device_count();
  const std::vector<DeviceInfo>& _loopback_devices();

  std::unique_ptr<AudioSession> session_;
  std::optional<std::vector<DeviceInfo>> _loopbacks;
  bool terminated_ = false;
};

}  // namespace tirsano::audio
