#include "audio/mac_audio_backend.h"

namespace tirsano::audio {

AudioBackend::AudioBackend() : session_(open_audio_session()) {}

AudioBackend::~AudioBackend() {
  try {
    terminate();
  } catch (...) {
  }
}

void AudioBackend::terminate() {
  if (terminated_) return;
  terminated_ = true;
  session_->terminate();
}

HostApiInfo AudioBackend::get_host_api_info_by_type(int host_api_type) {
  return session_->host_api_info_by_type(host_api_type == paWASAPI ? paCoreAudio : host_api_type);
}

int AudioBackend::_hardware_device_count() { return session_->device_count(); }

const std::vector<DeviceInfo>& AudioBackend::_loopback_devices() {
  if (_loopbacks) return *_loopbacks;
  const int first_index = _hardware_device_count();
  std::vector<DeviceInfo> list;
  for (int i = 0; i < first_index; ++i) {
    DeviceInfo output = session_->device_info(i);
    if (output.max_output_channels <= 0) continue;
    DeviceInfo entry = output;
    entry.index = first_index + static_cast<int>(list.size());
    entry.name = output.name + LOOPBACK_SUFFIX;
    entry.max_input_channels = 2;
    entry.max_output_channels = 0;
    entry.is_loopback_device = true;
    list.push_back(std::move(entry));
  }
  _loopbacks = std::move(list);
  return *_loopbacks;
}

int AudioBackend::get_device_count() {
  int hardware = _hardware_device_count();
  return hardware + static_cast<int>(_loopback_devices().size());
}

DeviceInfo AudioBackend::get_device_info_by_index(int device_index) {
  const int hardware_count = _hardware_device_count();
  if (device_index >= 0 && device_index < hardware_count) {
    DeviceInfo info = session_->device_info(device_index);
    info.is_loopback_device = false;
    return info;
  }
  const auto& loopbacks = _loopback_devices();
  long k = static_cast<long>(device_index) - hardware_count;
  if (k >= 0 && k < static_cast<long>(loopbacks.size())) return loopbacks[static_cast<std::size_t>(k)];
  throw AudioOsError("Invalid device index " + std::to_string(device_index));
}

std::vector<DeviceInfo> AudioBackend::get_loopback_device_infos() { return _loopback_devices(); }

std::shared_ptr<AudioInputStream> AudioBackend::open(const StreamParameters& p) {
  const bool loopback = p.input && p.input_device_index && *p.input_device_index >= _hardware_device_count();
  if (!loopback) return session_->open(p);
  if (p.format.value_or(paInt16) != paInt16)
    throw AudioValueError("Computer audio capture supports 16-bit PCM only");
  (void)get_device_info_by_index(*p.input_device_index);
  if (!p.rate) throw AudioValueError("rate is required");
  if (!p.channels) throw AudioValueError("channels is required");
  return std::make_shared<TapStream>(*p.rate, *p.channels, static_cast<int>(p.frames_per_buffer.value_or(1024)));
}

}  // namespace tirsano::audio
