#pragma once
// What both streaming modes share when they load: constants, the provider
// failure kinds, the device-name rule and the one-time set-up.
#include <optional>
#include <stdexcept>
#include <string>

namespace tirsano::engine {

// The provider's real-time endpoint when the cloud session names none.
inline constexpr const char* default_websocket_url = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr const char* LIVE_WIRE_SCHEMA = "v2";
inline constexpr const char* PROVIDER_UNAVAILABLE_MESSAGE =
    "Captioning is temporarily unavailable due to a service issue on our side. Please try again later or "
    "contact support.";
inline constexpr const char* PROVIDER_RECONNECT_EXHAUSTED_MESSAGE =
    "The transcription service connection could not be restored. Captioning has stopped. Please restart "
    "captioning.";
inline constexpr double LIVE_PAUSE_DRAIN_TIMEOUT_S = 8.0;
inline constexpr double LIVE_PAUSE_FINALIZE_TIMEOUT_S = 15.0;

// Provider error codes 401 and 402: the run ends.
class ProviderFatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Any other provider error code: reconnect within the budget.
class ProviderRetryableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// None for a missing, blank or default-device name; else the trimmed name.
std::optional<std::string> _normalize_device_name(const std::optional<std::string>& value);

// Loads the modes' components (the audio clock reads TIMEKEEPER_DEBUG from
// the process environment now), then the .env file, then sets aside a TZ
// that would block (see set_aside_blocking_time_zone), then the network
// preference. Once per process, before any thread; failures propagate.
void streaming_module_setup();

}  // namespace tirsano::engine
