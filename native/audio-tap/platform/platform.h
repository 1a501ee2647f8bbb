#pragma once
// The one seam between the tap helper and the operating system: the audio
// object model (devices, process taps, aggregate devices, IO procedures,
// property reads and listeners), the privacy-permission framework and the
// process-information service. The helper's logic speaks only to this
// interface; `current_platform()` picks the implementation for the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tirsano::audio_tap::platform {

class SerialQueue;
class MainQueue;

using ObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using IOProcID = std::uint64_t;  // 0: none

// Four ASCII characters read as a big-endian unsigned number.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr ObjectID kSystemObject = 1;
constexpr std::uint32_t kScopeGlobal = fourcc("glob");
constexpr std::uint32_t kScopeInput = fourcc("inpt");

constexpr std::uint32_t kDefaultOutputDevice = fourcc("dOut");
constexpr std::uint32_t kObjectName = fourcc("lnam");
constexpr std::uint32_t kDeviceUID = fourcc("uid ");
constexpr std::uint32_t kNominalSampleRate = fourcc("nsrt");
constexpr std::uint32_t kTapFormat = fourcc("tfmt");
constexpr std::uint32_t kStreamConfiguration = fourcc("slay");

constexpr OSStatus kBadDeviceError = OSStatus(fourcc("!dev"));
constexpr OSStatus kUnsupportedOperationError = OSStatus(fourcc("unop"));
constexpr OSStatus kBadObjectError = OSStatus(fourcc("!obj"));
constexpr OSStatus kUnknownPropertyError = OSStatus(fourcc("who?"));
constexpr OSStatus kBadPropertySizeError = OSStatus(fourcc("!siz"));
constexpr OSStatus kNotRunningError = OSStatus(fourcc("stop"));
constexpr OSStatus kUnspecifiedError = OSStatus(fourcc("what"));
constexpr OSStatus kIllegalOperationError = OSStatus(fourcc("nope"));

struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = kScopeGlobal;
  std::uint32_t element = 0;
};

// The 40-byte stream description of a linear PCM stream.
struct StreamDescription {
  double sample_rate = 0;
  std::uint32_t format_id = 0;
  std::uint32_t format_flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(StreamDescription) == 40);

constexpr std::uint32_t kFormatLinearPCM = fourcc("lpcm");
constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kFormatFlagIsBigEndian = 1u << 1;
constexpr std::uint32_t kFormatFlagIsSignedInteger = 1u << 2;
constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

struct AudioBuffer {
  std::uint32_t channels = 0;
  std::uint32_t byte_size = 0;
  void* data = nullptr;
};

// A view of one IO cycle's buffers; it owns nothing.
struct BufferList {
  std::uint32_t count = 0;
  const AudioBuffer* buffers = nullptr;
};

// Layout of the stream-configuration property: the buffer count comes first.
struct BufferListHeader {
  std::uint32_t number_buffers;
};
constexpr std::uint32_t buffer_list_size(std::uint32_t buffers) {
  return 8 + 16 * buffers;
}

struct TapDescription {
  bool stereo_global = true;
  std::vector<ObjectID> excluded_processes;
  std::string uuid;
  std::string name;
  bool is_private = false;
  int mute_behavior = 0;
};

struct SubTap {
  bool drift = false;
  std::string uid;
};

struct AggregateDescription {
  std::string name;
  std::string uid;
  std::string main_subdevice;
  bool is_private = false;
  bool is_stacked = false;
  bool tap_auto_start = false;
  std::vector<std::string> subdevices;
  std::vector<SubTap> taps;
};

using IOBlock = std::function<void(const BufferList& input)>;

class Platform {
 public:
  virtual ~Platform() = default;

  // Property reads, as the audio object model answers them. `size` is the
  // caller's buffer size on entry.
  virtual OSStatus get_property_data(ObjectID object, const PropertyAddress& address, std::uint32_t& size,
                                     void* data) = 0;
  virtual OSStatus get_property_data_size(ObjectID object, const PropertyAddress& address,
                                          std::uint32_t& size) = 0;
  // A string property; none stands for a null string reference.
  virtual OSStatus get_string_property(ObjectID object, const PropertyAddress& address,
                                       std::optional<std::string>& value) = 0;

  virtual OSStatus create_process_tap(const TapDescription& description, ObjectID& tap) = 0;
  virtual OSStatus destroy_process_tap(ObjectID tap) = 0;
  virtual OSStatus create_aggregate_device(const AggregateDescription& description, ObjectID& device) = 0;
  virtual OSStatus destroy_aggregate_device(ObjectID device) = 0;
  // `block` runs one cycle at a time while the device runs: on `queue`, or
  // where the platform's IO thread receives the cycle (the sound server's
  // platform: no hand-off per cycle). It must never wait on a reader.
  virtual OSStatus create_io_proc(ObjectID device, std::shared_ptr<SerialQueue> queue, IOBlock block,
                                  IOProcID& proc) = 0;
  // After it returns, no further block of `proc` is handed to its queue.
  virtual OSStatus device_stop(ObjectID device, IOProcID proc) = 0;
  virtual OSStatus device_start(ObjectID device, IOProcID proc) = 0;
  virtual OSStatus destroy_io_proc(ObjectID device, IOProcID proc) = 0;
  // `listener` runs on `queue` after each change of the property.
  virtual OSStatus add_property_listener(ObjectID object, const PropertyAddress& address, MainQueue& queue,
                                         std::function<void()> listener) = 0;

  // The privacy-permission framework, loaded by path; null when absent.
  virtual void* load_permission_framework(const std::string& path) = 0;
  // None when the preflight function is missing from the framework.
  virtual std::optional<long> permission_preflight(void* framework, const std::string& service) = 0;
  // False when the request function is missing; otherwise `completion` is
  // called exactly once, on another thread.
  virtual bool permission_request(void* framework, const std::string& service,
                                  std::function<void(bool granted)> completion) = 0;

  // Process information.
  virtual bool os_version_at_least(int major, int minor, int patch) = 0;
  virtual void begin_activity(std::uint64_t options, const std::string& reason) = 0;
};

// The platform of this process: the scripted one when the test-only
// environment variable names a scenario file, else the sound server's.
Platform& current_platform();

}  // namespace tirsano::audio_tap::platform
