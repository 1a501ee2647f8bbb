#include "capture/combined_devices.h"

#include "capture/session_audio_prebuffer.h"
#include <cmath>

#include "common/text.h"

namespace tirsano::capture {
namespace {

constexpr const char* kLoopbackSuffixFolded = " [loopback]";

bool named(const std::optional<std::string>& name) { return name && !name->empty(); }

}  // namespace

CaptureDeviceSpec _capture_spec(const audio::DeviceInfo& info) {
  const int available = info.max_input_channels == 0 ? 1 : info.max_input_channels;
  CaptureDeviceSpec spec;
  spec.index = info.index;
  spec.name = info.name;
  const double rate = std::trunc(info.default_sample_rate);
  spec.sample_rate = (rate >= 1 && rate < 1e7) ? static_cast<int>(rate) : 48000;
  spec.channels = available <= 1 ? 1 : 2;
  return spec;
}

std::string _normalized_name(const std::optional<std::string>& name) {
  if (!name || name->empty()) return std::string();
  return common::collapse_ws(common::case_fold(*name));
}

audio::DeviceInfo _selected_device(const std::vector<audio::DeviceInfo>& devices, const std::string& name,
                                   const std::string& kind) {
  const std::string target = _normalized_name(name);
  std::vector<const audio::DeviceInfo*> candidates;
  for (const auto& d : devices)
    if (_normalized_name(d.name) == target) candidates.push_back(&d);
  if (candidates.empty()) {
    for (const auto& d : devices)
      if (common::starts_with(_normalized_name(d.name), target)) candidates.push_back(&d);
  }
  if (candidates.size() == 1) return *candidates.front();
  const std::string reason = candidates.empty() ? "is unavailable" : "is ambiguous";
  throw AudioDeviceUnavailable("Selected " + kind + " \"" + name + "\" " + reason +
                               ". Select the device again in Settings.");
}

std::pair<CaptureDeviceSpec, CaptureDeviceSpec> resolve_combined_capture_devices(
    const std::optional<std::string>& input_device_name, const std::optional<std::string>& output_device_name) {
  audio::AudioBackend pa;  // terminated on every way out
  const audio::HostApiInfo host = pa.get_host_api_info_by_type(audio::paWASAPI);
  std::vector<audio::DeviceInfo> devices;
  const int count = pa.get_device_count();
  for (int i = 0; i < count; ++i) {
    audio::DeviceInfo d = pa.get_device_info_by_index(i);
    if (d.host_api != host.index || d.is_loopback_device) continue;
    devices.push_back(std::move(d));
  }
  auto with = [&](bool input) {
    std::vector<audio::DeviceInfo> out;
    for (const auto& d : devices)
      if ((input ? d.max_input_channels : d.max_output_channels) > 0) out.push_back(d);
    return out;
  };

  const audio::DeviceInfo microphone = named(input_device_name)
                                           ? _selected_device(with(true), *input_device_name, "microphone")
                                           : pa.get_device_info_by_index(host.default_input_device);
  const audio::DeviceInfo output = named(output_device_name)
                                       ? _selected_device(with(false), *output_device_name, "output")
                                       : pa.get_device_info_by_index(host.default_output_device);

  const std::string output_key = _normalized_name(output.name);
  std::optional<audio::DeviceInfo> loopback;
  for (const auto& entry : pa.get_loopback_device_infos()) {
    std::string key = _normalized_name(entry.name);
    if (common::ends_with(key, kLoopbackSuffixFolded)) key.resize(key.size() - std::string(kLoopbackSuffixFolded).size());
    if (key == output_key) {
      loopback = entry;
      break;
    }
  }
  if (!loopback) {
    const std::string label = named(output_device_name) ? *output_device_name
                              : !output.name.empty()     ? output.name
                                                         : std::string("Selected output");
    throw AudioDeviceUnavailable("Output device \"" + label + "\" is not active or has no loopback in " +
                                 audio::PLATFORM_NAME + ".");
  }
  CaptureDeviceSpec computer = _capture_spec(*loopback);
  CaptureDeviceSpec mic = _capture_spec(microphone);
  pa.terminate();
  return {computer, mic};
}

}  // namespace tirsano::capture
