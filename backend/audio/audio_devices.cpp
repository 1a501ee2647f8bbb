#include "audio/audio_devices.h"

#include "audio/platform_audio.h"
#include "common/output.h"
#include "common/text.h"

namespace tirsano::audio {

void _append_device(common::ordered_json& devices, std::set<std::pair<std::string, std::string>>& seen,
                    const std::string& kind, const DeviceInfo& info, const std::string& device_id,
                    bool is_default) {
  std::string id = device_id.empty() ? kind + ":" + std::to_string(info.index) : device_id;
  if (!seen.insert({kind, id}).second) return;
  common::ordered_json entry;
  entry["deviceId"] = id;
  entry["label"] = common::trim(info.name);
  entry["kind"] = kind;
  entry["index"] = info.index;
  entry["isDefault"] = is_default;
  devices.push_back(std::move(entry));
}

common::ordered_json list_audio_devices() {
  auto input_devices = common::ordered_json::array();
  auto output_devices = common::ordered_json::array();
  std::set<std::pair<std::string, std::string>> seen;
  AudioBackend backend;
  const HostApiInfo host = backend.get_host_api_info_by_type(paWASAPI);
  try {
    _append_device(input_devices, seen, "audioinput", backend.get_device_info_by_index(host.default_input_device),
                   "default", true);
  } catch (const std::exception&) {
  }
  try {
    _append_device(output_devices, seen, "audiooutput",
                   backend.get_device_info_by_index(host.default_output_device), "default", true);
  } catch (const std::exception&) {
  }
  const int count = backend.get_device_count();
  for (int i = 0; i < count; ++i) {
    DeviceInfo info;
    try {
      info = backend.get_device_info_by_index(i);
    } catch (const std::exception&) {
      continue;
    }
    if (info.host_api != host.index || info.is_loopback_device) continue;
    if (info.max_input_channels > 0) _append_device(input_devices, seen, "audioinput", info);
    if (info.max_output_channels > 0) _append_device(output_devices, seen, "audiooutput", info);
  }
  backend.terminate();
  common::ordered_json result;
  result["ok"] = true;
  result["inputDevices"] = std::move(input_devices);
  result["outputDevices"] = std::move(output_devices);
  return result;
}

int audio_devices_main() {
  std::string error;
  try {
    if (common::print_json_line(list_audio_devices())) return 0;
    error = "failed to write the device list to standard output";
  } catch (const std::exception& e) {
    error = e.what();
  }
  common::ordered_json line;
  line["ok"] = false;
  line["error"] = error;
  if (!common::print_json_line(line)) throw std::runtime_error("cannot write to standard output");
  return 1;
}

}  // namespace tirsano::audio
