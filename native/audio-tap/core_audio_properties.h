#pragma once
// Reads of audio object properties, and the helper's one error type.
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace tirsano::audio_tap {

using platform::ObjectID;
using platform::OSStatus;

// Thrown by value; its description is what the helper reports.
struct CoreAudioError {
  std::string what;  // the step that failed, in words
  OSStatus status = 0;
  std::string description() const;
};

void check(OSStatus status, const std::string& what);
platform::PropertyAddress property_address(std::uint32_t selector, std::uint32_t scope = platform::kScopeGlobal);

// A fixed-size plain value of the global scope (ids, doubles, stream descriptions).
template <class T>
T read_property(platform::Platform& p, ObjectID object, std::uint32_t selector, T initial) {
  auto address = property_address(selector);
  std::uint32_t size = sizeof(T);
  T value = initial;
  check(p.get_property_data(object, address, size, &value), "Reading property " + std::to_string(selector));
  return value;
}

// A null string reads as "".
std::string read_string_property(platform::Platform& p, ObjectID object, std::uint32_t selector);
// Throws when the read fails or there is no default output device.
ObjectID default_output_device(platform::Platform& p);
// Input-scope buffers per IO cycle; 0 on any failure.
std::int64_t input_buffer_count(platform::Platform& p, ObjectID device);

}  // namespace tirsano::audio_tap
