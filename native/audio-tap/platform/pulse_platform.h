#pragma once
// The platform on this system: what the machine plays, from the PulseAudio
// server. The default output device is the server's default sink (its
// description as the name, its name as the unique id, its rate as the
// nominal rate); a process tap is a stereo float record stream on that
// sink's monitor; a change of the default sink, or the loss of the server,
// is the change notification of the default output device.
#include <map>
#include <memory>
#include <mutex>

#include "platform/audio_converter.h"
#include "platform/platform.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace tirsano::audio_tap::platform {

class PulsePlatform : public Platform {
 public:
  PulsePlatform();
  ~PulsePlatform() override;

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

  struct Server;  // the connection and everything its callbacks touch
  struct Feed;    // what a record stream's callback hands its audio to

 private:
  struct Tap {
    std::string uuid;
    AudioFormat format;
  };
  struct Proc {
    std::shared_ptr<Feed> feed;
    pa_stream* stream = nullptr;
  };
  struct Aggregate {
    std::string monitor_source;
    AudioFormat format;
    std::map<IOProcID, Proc> procs;
  };

  void stop_stream(Proc& proc);

  std::unique_ptr<Server> server_;
  std::mutex mutex_;  // the object tables below
  ObjectID next_object_ = 0x10000;
  IOProcID next_proc_ = 1;
  std::map<ObjectID, Tap> taps_;
  std::map<ObjectID, Aggregate> aggregates_;
};

}  // namespace tirsano::audio_tap::platform
