#include "permission.h"

#include <algorithm>
#include <memory>
#include <semaphore>

#include "process_state.h"
#include "tap_output.h"

namespace tirsano::audio_tap {

std::string raw_value(AudioCapturePermission permission) {
  switch (permission) {
    case AudioCapturePermission::authorized: return "authorized";
    case AudioCapturePermission::denied: return "denied";
    case AudioCapturePermission::unknown: return "unknown";
  }
  return "unknown";
}

AudioCapturePermission audio_capture_permission(platform::Platform& p) {
  auto answer = p.permission_preflight(process_state().tcc_handle, tcc_service);
  if (!answer) return AudioCapturePermission::unknown;
  if (*answer == 0) return AudioCapturePermission::authorized;
  if (*answer == 1) return AudioCapturePermission::denied;
  return AudioCapturePermission::unknown;
}

bool request_audio_capture_permission(platform::Platform& p) {
  struct Answer {
    std::binary_semaphore done{0};
    bool granted = false;
  };
  // Shared, so a completion that comes late never writes into a dead frame.
  auto answer = std::make_shared<Answer>();
  bool called = p.permission_request(process_state().tcc_handle, tcc_service, [answer](bool granted) {
    answer->granted = granted;
    answer->done.release();
  });
  if (!called) return false;
  answer->done.acquire();
  return answer->granted;
}

int run_permission(platform::Platform& p, const std::vector<std::string>& arguments) {
  AudioCapturePermission permission = audio_capture_permission(p);
  if (permission != AudioCapturePermission::authorized &&
      std::find(arguments.begin(), arguments.end(), "--request") != arguments.end()) {
    permission = request_audio_capture_permission(p) ? AudioCapturePermission::authorized
                                                     : AudioCapturePermission::denied;
  }
  common::ordered_json out;
  out["ok"] = true;
  out["permission"] = raw_value(permission);
  print_json(out);
  return 0;
}

}  // namespace tirsano::audio_tap
