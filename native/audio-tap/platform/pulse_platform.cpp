#include "platform/pulse_platform.h"

#include <chrono>
#include <cstring>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <vector>

#include "platform/dispatch.h"
#include "platform/object_tables.h"
#include "platform/permission_framework.h"

namespace tirsano::audio_tap::platform {
namespace {

constexpr ObjectID kSinkIdBase = 0x100;
constexpr pa_usec_t kServerDeadlineUs = 5 * PA_USEC_PER_SEC;
// The engine's chunk: the server is asked for fragments of it.
constexpr std::uint32_t kFragmentFrames = 1024;

struct SinkInfo {
  bool found = false;
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> description;
  std::string monitor;
  std::uint32_t rate = 0;
};

struct ServerInfo {
  bool answered = false;
  std::string default_sink;
  std::uint32_t default_rate = 0;
};

}  // namespace

// Everything here is used with the main loop's lock held; the callbacks run
// on the main loop's thread, which holds it.
struct PulsePlatform::Server {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool context_was_ready = false;
  bool subscribed = false;
  std::string last_default_sink;
  std::vector<std::pair<MainQueue*, std::function<void()>>> listeners;

  Server() {
    loop = pa_threaded_mainloop_new();
    if (loop != nullptr && pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
  }
  ~Server() {
    if (loop == nullptr) return;
    pa_threaded_mainloop_lock(loop);
    drop_context();
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  void lock() { pa_threaded_mainloop_lock(loop); }
  void unlock() { pa_threaded_mainloop_unlock(loop); }

  void drop_context() {
    if (context == nullptr) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
    subscribed = false;
    context_was_ready = false;
  }

  void notify_listeners() {
    for (auto& [queue, listener] : listeners) queue->async(listener);
  }

  static void on_context_state(pa_context* c, void* userdata) {
    auto* self = static_cast<Server*>(userdata);
    pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) self->context_was_ready = true;
    if (!PA_CONTEXT_IS_GOOD(state) && self->context_was_ready) {
      // The server went away under a running capture: the output device the
      // capture followed is gone, which the listeners handle as a change.
      self->context_was_ready = false;
      self->notify_listeners();
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* flag = static_cast<std::pair<Server*, bool>*>(userdata);
    flag->second = true;
    pa_threaded_mainloop_signal(flag->first->loop, 0);
  }

  // Waits until `done` holds or the deadline passes; true when done.
  template <class Done>
  bool wait_until(Done done) {
    std::pair<Server*, bool> expired{this, false};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, kServerDeadlineUs);
    pa_time_event* timer = api->time_new(api, &tv, on_deadline, &expired);
    while (!done() && !expired.second) pa_threaded_mainloop_wait(loop);
    api->time_free(timer);
    return done();
  }

  bool ensure_connected() {
    if (loop == nullptr) return false;
    if (context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    drop_context();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "tirsano-audio-tap");
    if (context == nullptr) return false;
    pa_context_set_state_callback(context, on_context_state, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context();
      return false;
    }
    bool ready = wait_until([&] {
      pa_context_state_t s = pa_context_get_state(context);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(context) != PA_CONTEXT_READY) {
      drop_context();
      return false;
    }
    if (!listeners.empty()) subscribe();
    return true;
  }

  bool finish(pa_operation* op) {
    if (op == nullptr) return false;
    bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* out = static_cast<std::pair<Server*, ServerInfo>*>(userdata);
    if (info != nullptr) {
      out->second.answered = true;
      out->second.default_sink = info->default_sink_name ? info->default_sink_name : "";
      out->second.default_rate = info->sample_spec.rate;
    }
    pa_threaded_mainloop_signal(out->first->loop, 0);
  }

  std::optional<ServerInfo> server_info() {
    if (!ensure_connected()) return std::nullopt;
    std::pair<Server*, ServerInfo> out{this, {}};
    if (!finish(pa_context_get_server_info(context, on_server_info, &out)) || !out.second.answered)
      return std::nullopt;
    return out.second;
  }

  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* out = static_cast<std::pair<Server*, SinkInfo>*>(userdata);
    if (eol == 0 && info != nullptr) {
      out->second.found = true;
      out->second.index = info->index;
      out->second.name = info->name ? info->name : "";
      if (info->description) out->second.description = info->description;
      out->second.monitor = info->monitor_source_name ? info->monitor_source_name : "";
      out->second.rate = info->sample_spec.rate;
    }
    pa_threaded_mainloop_signal(out->first->loop, 0);
  }

  // None: the server could not be asked; `found` false: no such sink.
  std::optional<SinkInfo> sink_by_name(const std::string& name) {
    if (!ensure_connected()) return std::nullopt;
    std::pair<Server*, SinkInfo> out{this, {}};
    if (!finish(pa_context_get_sink_info_by_name(context, name.c_str(), on_sink_info, &out))) return std::nullopt;
    return out.second;
  }
  std::optional<SinkInfo> sink_by_index(std::uint32_t index) {
    if (!ensure_connected()) return std::nullopt;
    std::pair<Server*, SinkInfo> out{this, {}};
    if (!finish(pa_context_get_sink_info_by_index(context, index, on_sink_info, &out))) return std::nullopt;
    return out.second;
  }

  // The device id of the default sink: 0 when there is none.
  std::optional<ObjectID> default_device() {
    auto server = server_info();
    if (!server) return std::nullopt;
    if (server->default_sink.empty()) return ObjectID{0};
    auto sink = sink_by_name(server->default_sink);
    if (!sink) return std::nullopt;
    return sink->found ? ObjectID(sink->index + kSinkIdBase) : ObjectID{0};
  }

  static void on_default_checked(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<Server*>(userdata);
    if (info == nullptr) return;
    std::string now = info->default_sink_name ? info->default_sink_name : "";
    if (now != self->last_default_sink) {
      self->last_default_sink = now;
      self->notify_listeners();
    }
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, uint32_t, void* userdata) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    pa_operation* op = pa_context_get_server_info(c, on_default_checked, userdata);
    if (op) pa_operation_unref(op);
  }

  static void on_success(pa_context*, int, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<Server*>(userdata)->loop, 0);
  }

  void subscribe() {
    if (subscribed) return;
    pa_context_set_subscribe_callback(context, on_event, this);
    finish(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, on_success, this));
    subscribed = true;
  }
};

// Hands the record stream's audio to the IO block a chunk at a time. Used
// with the main loop's lock held: by the stream's read callback, on the
// loop's thread, and by device_start before the stream exists.
struct PulsePlatform::Feed {
  IOBlock block;
  std::uint32_t channels = 0;
  std::size_t cycle_bytes = 0;        // one chunk of the stream's frames
  std::vector<std::uint8_t> pending;  // a chunk the server split, put together
  std::vector<std::uint8_t> silence;  // grows to the longest hole, then reused

  void run_block(const void* data, std::size_t bytes) {
    AudioBuffer buffer{channels, static_cast<std::uint32_t>(bytes), const_cast<void*>(data)};
    block(BufferList{1, &buffer});
  }

  // A piece of at least a chunk with nothing waiting goes to the block as
  // it is; smaller ones wait until a chunk is together, so each cycle (and
  // the pipe's writer it wakes) comes once per chunk however the server
  // splits its fragments.
  void take(const void* data, std::size_t bytes) {
    if (pending.empty() && bytes >= cycle_bytes) {
      run_block(data, bytes);
      return;
    }
    auto* p = static_cast<const std::uint8_t*>(data);
    pending.insert(pending.end(), p, p + bytes);
    if (pending.size() < cycle_bytes) return;
    run_block(pending.data(), pending.size());
    pending.clear();
  }
};

namespace {

void on_stream_state(pa_stream*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

PulsePlatform::PulsePlatform() : server_(std::make_unique<Server>()) {}

PulsePlatform::~PulsePlatform() {
  std::lock_guard lock(mutex_);
  for (auto& [id, agg] : aggregates_)
    for (auto& [pid, proc] : agg.procs) stop_stream(proc);
}

OSStatus PulsePlatform::get_property_data(ObjectID object, const PropertyAddress& address, std::uint32_t& size,
                                          void* data) {
  if (object == kSystemObject && address.selector == kDefaultOutputDevice) {
    if (size < sizeof(ObjectID)) return kBadPropertySizeError;
    server_->lock();
    auto id = server_->default_device();
    server_->unlock();
    if (!id) return kNotRunningError;
    std::memcpy(data, &*id, sizeof(ObjectID));
    size = sizeof(ObjectID);
    return 0;
  }
  if (object >= kSinkIdBase && object < 0x10000 && address.selector == kNominalSampleRate) {
    if (size < sizeof(double)) return kBadPropertySizeError;
    server_->lock();
    auto sink = server_->sink_by_index(object - kSinkIdBase);
    server_->unlock();
    if (!sink) return kNotRunningError;
    if (!sink->found) return kBadObjectError;
    double rate = sink->rate;
    std::memcpy(data, &rate, sizeof rate);
    size = sizeof rate;
    return 0;
  }
  std::lock_guard lock(mutex_);
  if (auto tap = taps_.find(object); tap != taps_.end() && address.selector == kTapFormat) {
    if (size < sizeof(StreamDescription)) return kBadPropertySizeError;
    StreamDescription d = description_from_format(tap->second.format);
    std::memcpy(data, &d, sizeof d);
    size = sizeof d;
    return 0;
  }
  if (address.selector == kStreamConfiguration && address.scope == kScopeInput) {
    // A sink has no input streams of its own; an aggregate device delivers
    // the tap's one interleaved buffer.
    bool is_sink = object >= kSinkIdBase && object < 0x10000;
    bool is_aggregate = aggregates_.count(object) != 0;
    if (!is_sink && !is_aggregate) return kBadObjectError;
    std::uint32_t buffers = is_aggregate ? 1 : 0;
    if (size < buffer_list_size(buffers)) return kBadPropertySizeError;
    std::memset(data, 0, buffer_list_size(buffers));
    BufferListHeader header{buffers};
    std::memcpy(data, &header, sizeof header);
    size = buffer_list_size(buffers);
    return 0;
  }
  return kUnknownPropertyError;
}

OSStatus PulsePlatform::get_property_data_size(ObjectID object, const PropertyAddress& address,
                                               std::uint32_t& size) {
  if (address.selector == kStreamConfiguration && address.scope == kScopeInput) {
    std::lock_guard lock(mutex_);
    if (aggregates_.count(object)) {
      size = buffer_list_size(1);
      return 0;
    }
    if (object >= kSinkIdBase && object < 0x10000) {
      size = buffer_list_size(0);
      return 0;
    }
    return kBadObjectError;
  }
  return kUnknownPropertyError;
}

OSStatus PulsePlatform::get_string_property(ObjectID object, const PropertyAddress& address,
                                            std::optional<std::string>& value) {
  if (object < kSinkIdBase || object >= 0x10000) return kBadObjectError;
  if (address.selector != kObjectName && address.selector != kDeviceUID) return kUnknownPropertyError;
  server_->lock();
  auto sink = server_->sink_by_index(object - kSinkIdBase);
  server_->unlock();
  if (!sink) return kNotRunningError;
  if (!sink->found) return kBadObjectError;
  if (address.selector == kObjectName) {
    value = sink->description;
  } else {
    value = sink->name;
  }
  return 0;
}

OSStatus PulsePlatform::create_process_tap(const TapDescription& description, ObjectID& tap) {
  server_->lock();
  auto server = server_->server_info();
  std::optional<SinkInfo> sink;
  if (server && !server->default_sink.empty()) sink = server_->sink_by_name(server->default_sink);
  server_->unlock();
  if (!server) return kNotRunningError;
  AudioFormat format;
  format.type = SampleType::Float32;
  format.sample_rate = (sink && sink->found) ? sink->rate : server->default_rate;
  format.channels = description.stereo_global ? 2 : 1;
  format.interleaved = true;
  std::lock_guard lock(mutex_);
  tap = next_object_++;
  taps_[tap] = Tap{description.uuid, format};
  return 0;
}

OSStatus PulsePlatform::destroy_process_tap(ObjectID tap) {
  std::lock_guard lock(mutex_);
  return taps_.erase(tap) ? 0 : kBadObjectError;
}

OSStatus PulsePlatform::create_aggregate_device(const AggregateDescription& description, ObjectID& device) {
  std::optional<AudioFormat> format;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, tap] : taps_)
      if (!description.taps.empty() && tap.uuid == description.taps.front().uid) format = tap.format;
  }
  if (!format) return kBadObjectError;
  server_->lock();
  auto sink = server_->sink_by_name(description.main_subdevice);
  server_->unlock();
  if (!sink) return kNotRunningError;
  if (!sink->found) return kBadDeviceError;
  std::lock_guard lock(mutex_);
  device = next_object_++;
  aggregates_[device] = Aggregate{sink->monitor, *format, {}};
  return 0;
}

OSStatus PulsePlatform::destroy_aggregate_device(ObjectID device) {
  std::lock_guard lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kBadObjectError;
  for (auto& [pid, proc] : it->second.procs) stop_stream(proc);
  aggregates_.erase(it);
  return 0;
}

OSStatus PulsePlatform::create_io_proc(ObjectID device, std::shared_ptr<SerialQueue> queue, IOBlock block,
                                       IOProcID& proc) {
  std::lock_guard lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kBadObjectError;
  // The cycles run where they arrive, on the main loop's thread, so a
  // fragment is converted out of the server's memory block without a copy
  // or a hand-off; the queue is not used.
  (void)queue;
  auto feed = std::make_shared<Feed>();
  feed->block = std::move(block);
  feed->channels = it->second.format.channels;
  feed->cycle_bytes = std::size_t(kFragmentFrames) * it->second.format.bytes_per_frame();
  feed->pending.reserve(2 * feed->cycle_bytes);
  proc = next_proc_++;
  it->second.procs[proc] = Proc{feed, nullptr};
  return 0;
}

namespace {

void on_stream_read(pa_stream* s, size_t, void* userdata) {
  auto& feed = **static_cast<std::shared_ptr<PulsePlatform::Feed>*>(userdata);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    if (data == nullptr) {
      // A hole in the record stream reads as silence, so time runs on.
      if (feed.silence.size() < bytes) feed.silence.resize(bytes, 0);
      data = feed.silence.data();
    }
    feed.take(data, bytes);
    pa_stream_drop(s);
  }
}

}  // namespace

OSStatus PulsePlatform::device_start(ObjectID device, IOProcID proc_id) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  Proc* proc = find_proc(aggregates_, device, proc_id, status);
  if (proc == nullptr) return status;
  if (proc->stream != nullptr) return 0;
  const Aggregate& aggregate = aggregates_[device];
  const AudioFormat& format = aggregate.format;
  Server& server = *server_;
  server.lock();
  if (!server.ensure_connected()) {
    server.unlock();
    return kNotRunningError;
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format.sample_rate),
                      static_cast<std::uint8_t>(format.channels)};
  pa_channel_map map;
  pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* stream = pa_stream_new(server.context, "Tirsano computer audio", &spec, &map);
  if (stream == nullptr) {
    server.unlock();
    return kUnspecifiedError;
  }
  // The callback's user data lives in the Proc, which outlives the stream.
  auto* feed_slot = &proc->feed;
  pa_stream_set_state_callback(stream, on_stream_state, server.loop);
  pa_stream_set_read_callback(stream, on_stream_read, feed_slot);
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);
  attr.fragsize = static_cast<std::uint32_t>(proc->feed->cycle_bytes);
  proc->feed->pending.clear();  // what a stopped stream left of a chunk
  // The monitor's latency follows the fragment: without it the source keeps
  // whatever latency the sink's players asked for, up to seconds (it would
  // save about a fifth of the helper's CPU on a null sink).
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  bool ok = pa_stream_connect_record(stream, aggregate.monitor_source.c_str(), &attr, flags) == 0 &&
            server.wait_until([&] {
              pa_stream_state_t st = pa_stream_get_state(stream);
              return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
            }) &&
            pa_stream_get_state(stream) == PA_STREAM_READY;
  if (!ok) {
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    server.unlock();
    return kUnspecifiedError;
  }
  proc->stream = stream;
  server.unlock();
  return 0;
}

void PulsePlatform::stop_stream(Proc& proc) {
  if (proc.stream == nullptr) return;
  server_->lock();
  // Under the main loop's lock no read callback runs; after it none will.
  pa_stream_set_read_callback(proc.stream, nullptr, nullptr);
  pa_stream_set_state_callback(proc.stream, nullptr, nullptr);
  pa_stream_disconnect(proc.stream);
  pa_stream_unref(proc.stream);
  proc.stream = nullptr;
  server_->unlock();
}

OSStatus PulsePlatform::device_stop(ObjectID device, IOProcID proc_id) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (Proc* proc = find_proc(aggregates_, device, proc_id, status)) stop_stream(*proc);
  return status;
}

OSStatus PulsePlatform::destroy_io_proc(ObjectID device, IOProcID proc_id) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (Proc* proc = find_proc(aggregates_, device, proc_id, status)) {
    stop_stream(*proc);
    aggregates_[device].procs.erase(proc_id);
  }
  return status;
}

OSStatus PulsePlatform::add_property_listener(ObjectID object, const PropertyAddress& address, MainQueue& queue,
                                              std::function<void()> listener) {
  if (object != kSystemObject || address.selector != kDefaultOutputDevice) return kUnknownPropertyError;
  Server& server = *server_;
  server.lock();
  if (server.listeners.empty()) {
    auto info = server.server_info();
    if (info) server.last_default_sink = info->default_sink;
  }
  server.listeners.emplace_back(&queue, std::move(listener));
  bool connected = server.ensure_connected();
  if (connected) server.subscribe();
  server.unlock();
  return connected ? 0 : kNotRunningError;
}

void* PulsePlatform::load_permission_framework(const std::string& path) { return load_framework_by_path(path); }

std::optional<long> PulsePlatform::permission_preflight(void* framework, const std::string& service) {
  return framework_preflight(framework, service);
}

bool PulsePlatform::permission_request(void* framework, const std::string& service,
                                       std::function<void(bool)> completion) {
  return framework_request(framework, service, std::move(completion));
}

// Recording the server's monitor works on every release of this system.
bool PulsePlatform::os_version_at_least(int, int, int) { return true; }

// Nothing here lets a process ask to stay out of idle sleep or throttling.
void PulsePlatform::begin_activity(std::uint64_t, const std::string&) {}

}  // namespace tirsano::audio_tap::platform
