#include "info.h"

#include "core_audio_properties.h"
#include "permission.h"
#include "tap_output.h"

namespace tirsano::audio_tap {

int run_info(platform::Platform& p) {
  common::ordered_json out;
  out["ok"] = true;
  out["tapSupported"] = p.os_version_at_least(14, 2, 0);
  out["permission"] = raw_value(audio_capture_permission(p));
  ObjectID device = 0;
  try {
    device = read_property<ObjectID>(p, platform::kSystemObject, platform::kDefaultOutputDevice, 0);
  } catch (const CoreAudioError&) {
    device = 0;
  }
  if (device != 0) {
    try {
      out["outputDevice"] = read_string_property(p, device, platform::kObjectName);
    } catch (const CoreAudioError&) {
      out["outputDevice"] = "";
    }
    try {
      out["outputDeviceUID"] = read_string_property(p, device, platform::kDeviceUID);
    } catch (const CoreAudioError&) {
      out["outputDeviceUID"] = "";
    }
    try {
      out["sampleRate"] = read_property<double>(p, device, platform::kNominalSampleRate, 0.0);
    } catch (const CoreAudioError&) {
      out["sampleRate"] = 0;
    }
  }
  print_json(out);
  return 0;
}

}  // namespace tirsano::audio_tap
