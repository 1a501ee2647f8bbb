#pragma once
// A platform that plays a scenario, for what the sound server cannot show:
// failing steps of a tap start, unreadable properties, devices with input
// streams of their own, non-interleaved tap formats, changes of the default
// output device and every answer of the permission framework. Each call can
// be traced to a file, one line per call. Scenario keys (all optional):
//   "trace": path of the trace file
//   "os_version": [major, minor, patch]                 default [14, 2, 0]
//   "permission": {"framework": bool, "preflight": int or null (missing),
//                  "request": bool or null (missing)}   default: no framework
//   "default_device": id (0: none), "default_device_status": status
//   "devices": {"<id>": {"name": text or null, "uid": text, "rate": Hz,
//               "name_status", "uid_status", "rate_status": status,
//               "input_buffers": buffers of the device's own inputs}}
//   "tap": {"rate": Hz (default: the device's), "channels", "interleaved",
//           "type": "float32"|"int16", "valid": bool, "format_status": status,
//           "signal": [{"dc": x, "sine_hz": f, "amp": a}, ... one per channel]}
//   "status": {"create_tap"|"create_aggregate"|"create_io_proc"|"device_start":
//              status, or a list of statuses, one per call}
//   "cycle_frames": frames per IO cycle (default 480), "cycle_ms": (default 10)
//   "device_changes": [{"after_ms": ms after the listener, "default_device": id}]
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/platform.h"

namespace tirsano::audio_tap::platform {

class ScriptedPlatform : public Platform {
 public:
  explicit ScriptedPlatform(nlohmann::json scenario);
  ~ScriptedPlatform() override;

  OSStatus get_property_data(ObjectID object, const PropertyAddress& address, std::uint32_t& size,
                             void* data) override;
  OSStatus get_property_data_size(ObjectID object, const PropertyAddress& address, std::uint32_t& size) override;
  OSStatus get_string_property(ObjectID object, const PropertyAddress& address,
                               std::optional<std::string>& value) override;
  OSStatus create_process_tap(const TapDescription& description, ObjectID& tap) override;
  OSStatus destroy_process_tap(ObjectID tap) override;
  OSStatus create_aggregate_device(const AggregateDescription& description, ObjectID& device) override;
  OSStatus destroy_aggregate_device(ObjectID device) override;
  OSStatus create_io_proc(ObjectID device, std::shared_ptr<SerialQueue> queue, IOBlock block,
                          IOProcID& proc) override;
  OSStatus device_start(ObjectID device, IOProcID proc) override;
  OSStatus device_stop(ObjectID device, IOProcID proc) override;
  OSStatus destroy_io_proc(ObjectID device, IOProcID proc) override;
  OSStatus add_property_listener(ObjectID object, const PropertyAddress& address, MainQueue& queue,
                                 std::function<void()> listener) override;

  void* load_permission_framework(const std::string& path) override;
  std::optional<long> permission_preflight(void* framework, const std::string& service) override;
  bool permission_request(void* framework, const std::string& service,
                          std::function<void(bool)> completion) override;
  bool os_version_at_least(int major, int minor, int patch) override;
  void begin_activity(std::uint64_t options, const std::string& reason) override;

  // The calls made so far, as written to the trace.
  std::vector<std::string> calls() const;

 private:
  struct Proc {
    std::shared_ptr<SerialQueue> queue;
    IOBlock block;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread generator;
  };
  struct Aggregate {
    ObjectID device = 0;
    ObjectID tap = 0;
    std::map<IOProcID, Proc> procs;
  };
  struct Tap {
    StreamDescription format;
    std::string uuid;
  };

  void trace(const std::string& line);
  OSStatus scripted_status(const std::string& step);
  const nlohmann::json* device(ObjectID id) const;
  std::optional<std::uint32_t> input_buffers_locked(ObjectID object) const;
  void halt(Proc& proc);

  nlohmann::json scenario_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, int> step_calls_;
  ObjectID default_device_ = 0;
  ObjectID next_object_ = 0x10000;
  IOProcID next_proc_ = 1;
  std::map<ObjectID, Tap> taps_;
  std::map<ObjectID, Aggregate> aggregates_;
  std::condition_variable changes_cond_;
  bool closing_ = false;
  std::vector<std::thread> change_threads_;
};

}  // namespace tirsano::audio_tap::platform
