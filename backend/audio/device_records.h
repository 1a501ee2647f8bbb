#pragma once
// Device and host-API records of the platform audio layer.
#include <optional>
#include <string>

namespace tirsano::audio {

struct DeviceInfo {
  int index = 0;
  int struct_version = 0;
  std::string name;
  int host_api = 0;
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_low_input_latency = 0.0;
  double default_low_output_latency = 0.0;
  double default_high_input_latency = 0.0;
  double default_high_output_latency = 0.0;
  double default_sample_rate = 0.0;
  bool is_loopback_device = false;
};

struct HostApiInfo {
  int index = 0;
  int struct_version = 0;
  int type = 0;
  std::string name;
  int device_count = 0;
  int default_input_device = -1;  // -1: none
  int default_output_device = -1;
};

// Named parameters of a stream request; absent values take the layer's default.
struct StreamParameters {
  std::optional<double> rate;
  std::optional<int> channels;
  std::optional<unsigned long> format;
  bool input = false;
  bool output = false;
  std::optional<int> input_device_index;
  std::optional<int> output_device_index;
  std::optional<unsigned long> frames_per_buffer;
};

}  // namespace tirsano::audio
