#pragma once
// State the helper sets up once at start and keeps until it ends.
#include <string>
#include <vector>

namespace tirsano::audio_tap {

constexpr int exit_usage = 2;
constexpr int exit_capture_failed = 3;
constexpr int exit_permission_denied = 4;

constexpr const char* tcc_framework_path = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
constexpr const char* tcc_service = "kTCCServiceAudioCapture";

struct ProcessState {
  void* tcc_handle = nullptr;           // null when the framework did not load
  std::vector<std::string> arguments;  // without the program path
};

ProcessState& process_state();

}  // namespace tirsano::audio_tap
