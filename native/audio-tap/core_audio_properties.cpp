#include "core_audio_properties.h"

#include <cstring>
#include <vector>

namespace tirsano::audio_tap {

std::string CoreAudioError::description() const {
  return what + " failed (OSStatus " + std::to_string(status) + ")";
}

void check(OSStatus status, const std::string& what) {
  if (status != 0) throw CoreAudioError{what, status};
}

platform::PropertyAddress property_address(std::uint32_t selector, std::uint32_t scope) {
  return platform::PropertyAddress{selector, scope, 0};
}

std::string read_string_property(platform::Platform& p, ObjectID object, std::uint32_t selector) {
  std::optional<std::string> value;
  check(p.get_string_property(object, property_address(selector), value),
        "Reading property " + std::to_string(selector));
  return value.value_or("");
}

ObjectID default_output_device(platform::Platform& p) {
  auto id = read_property<ObjectID>(p, platform::kSystemObject, platform::kDefaultOutputDevice, 0);
  if (id == 0) throw CoreAudioError{"Finding the default output device", platform::kBadDeviceError};
  return id;
}

std::int64_t input_buffer_count(platform::Platform& p, ObjectID device) {
  auto address = property_address(platform::kStreamConfiguration, platform::kScopeInput);
  std::uint32_t size = 0;
  if (p.get_property_data_size(device, address, size) != 0 || size == 0) return 0;
  std::vector<std::uint64_t> bytes((size + 7) / 8);
  if (p.get_property_data(device, address, size, bytes.data()) != 0) return 0;
  platform::BufferListHeader header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  return header.number_buffers;
}

}  // namespace tirsano::audio_tap
