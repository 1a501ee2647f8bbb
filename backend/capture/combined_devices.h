#pragma once
// Combined input: the constants of the combined prebuffer and the choice of
// its two devices, the loopback entry of the computer's sound output and a
// microphone, from the names chosen in the shell's settings.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/platform_audio.h"

namespace tirsano::capture {

inline constexpr int COMBINED_FRAME_DURATION_MS = 20;
inline constexpr int COMBINED_CHANNELS = 2;
inline constexpr std::size_t MAX_SOURCE_QUEUE_CHUNKS = 50;
inline constexpr double SOURCE_REORDER_WINDOW_SECONDS = 0.6;
inline constexpr double MAX_SOURCE_SKEW_SECONDS = 0.06;
inline constexpr double IDLE_SOURCE_GRACE_SECONDS = 0.06;
inline constexpr double COMBINED_STOP_DRAIN_SECONDS = 1.0;
inline constexpr double COMBINED_STOP_FINALIZE_SECONDS = 2.0;

// How one source device is opened.
struct CaptureDeviceSpec {
  int index = 0;
  std::string name;
  int sample_rate = 0;
  int channels = 1;  // 1 or 2
  bool operator==(const CaptureDeviceSpec&) const = default;
};

CaptureDeviceSpec _capture_spec(const audio::DeviceInfo& info);
// Case-folded, white space collapsed and trimmed.
std::string _normalized_name(const std::optional<std::string>& name);
// The one device named `name` (exactly, else by prefix); AudioDeviceUnavailable
// when none or several match.
audio::DeviceInfo _selected_device(const std::vector<audio::DeviceInfo>& devices, const std::string& name,
                                   const std::string& kind);

// (computer, microphone). AudioDeviceUnavailable, or the device layer's error.
std::pair<CaptureDeviceSpec, CaptureDeviceSpec> resolve_combined_capture_devices(
    const std::optional<std::string>& input_device_name = std::nullopt,
    const std::optional<std::string>& output_device_name = std::nullopt);

}  // namespace tirsano::capture
