#include "platform/scripted_platform.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/audio_converter.h"
#include "platform/dispatch.h"
#include "platform/object_tables.h"

namespace tirsano::audio_tap::platform {
namespace {

using nlohmann::json;

// The value at `key`, or `fallback` when it is missing or null.
template <class T>
T get_or(const json& object, const char* key, T fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return it->get<T>();
}

const json& member(const json& object, const char* key) {
  static const json empty = json::object();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it == object.end() ? empty : *it;
}

struct ChannelSignal {
  double dc = 0, sine_hz = 0, amp = 0;
  double at(double seconds) const { return dc + amp * std::sin(2 * M_PI * sine_hz * seconds); }
};

void put_sample(std::vector<std::uint8_t>& bytes, std::size_t index, SampleType type, double value) {
  value = std::fmax(-1.0, std::fmin(1.0, value));
  if (type == SampleType::Int16) {
    auto v = static_cast<std::int16_t>(std::lround(value * 32767.0));
    std::memcpy(bytes.data() + index * 2, &v, 2);
  } else {
    auto v = static_cast<float>(value);
    std::memcpy(bytes.data() + index * 4, &v, 4);
  }
}

}  // namespace

ScriptedPlatform::ScriptedPlatform(json scenario) : scenario_(std::move(scenario)) {
  default_device_ = get_or<ObjectID>(scenario_, "default_device", 0);
}

ScriptedPlatform::~ScriptedPlatform() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changes_cond_.notify_all();
  for (auto& t : change_threads_) t.join();
  for (auto& [id, agg] : aggregates_)
    for (auto& [pid, proc] : agg.procs) halt(proc);
}

void ScriptedPlatform::trace(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
  }
  std::string path = get_or<std::string>(scenario_, "trace", "");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string data = line + "\n";
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

std::vector<std::string> ScriptedPlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

OSStatus ScriptedPlatform::scripted_status(const std::string& step) {
  const json& status = member(member(scenario_, "status"), step.c_str());
  int call;
  {
    std::lock_guard lock(mutex_);
    call = step_calls_[step]++;
  }
  if (status.is_number_integer()) return status.get<OSStatus>();
  if (status.is_array() && call < static_cast<int>(status.size())) return status[call].get<OSStatus>();
  return 0;
}

const json* ScriptedPlatform::device(ObjectID id) const {
  const json& devices = member(scenario_, "devices");
  auto it = devices.find(std::to_string(id));
  return it == devices.end() ? nullptr : &*it;
}

OSStatus ScriptedPlatform::get_property_data(ObjectID object, const PropertyAddress& address, std::uint32_t& size,
                                             void* data) {
  if (object == kSystemObject && address.selector == kDefaultOutputDevice) {
    if (OSStatus st = get_or<OSStatus>(scenario_, "default_device_status", 0)) return st;
    if (size < sizeof(ObjectID)) return kBadPropertySizeError;
    ObjectID id;
    {
      std::lock_guard lock(mutex_);
      id = default_device_;
    }
    std::memcpy(data, &id, sizeof id);
    size = sizeof id;
    return 0;
  }
  if (const json* dev = device(object)) {
    if (address.selector == kNominalSampleRate) {
      if (OSStatus st = get_or<OSStatus>(*dev, "rate_status", 0)) return st;
      if (size < sizeof(double)) return kBadPropertySizeError;
      double rate = get_or<double>(*dev, "rate", 48000.0);
      std::memcpy(data, &rate, sizeof rate);
      size = sizeof rate;
      return 0;
    }
  }
  std::lock_guard lock(mutex_);
  if (auto tap = taps_.find(object); tap != taps_.end() && address.selector == kTapFormat) {
    if (OSStatus st = get_or<OSStatus>(member(scenario_, "tap"), "format_status", 0)) return st;
    if (size < sizeof(StreamDescription)) return kBadPropertySizeError;
    std::memcpy(data, &tap->second.format, sizeof(StreamDescription));
    size = sizeof(StreamDescription);
    return 0;
  }
  if (address.selector == kStreamConfiguration && address.scope == kScopeInput) {
    auto buffers = input_buffers_locked(object);
    if (!buffers) return kBadObjectError;
    std::uint32_t needed = buffer_list_size(*buffers);
    if (size < needed) return kBadPropertySizeError;
    std::memset(data, 0, needed);
    BufferListHeader header{*buffers};
    std::memcpy(data, &header, sizeof header);
    size = needed;
    return 0;
  }
  return kUnknownPropertyError;
}

std::optional<std::uint32_t> ScriptedPlatform::input_buffers_locked(ObjectID object) const {
  auto agg = aggregates_.find(object);
  if (agg != aggregates_.end()) {
    const json* dev = device(agg->second.device);
    auto own = dev ? get_or<std::uint32_t>(*dev, "input_buffers", 0) : 0;
    auto tap = taps_.find(agg->second.tap);
    auto tap_format = tap == taps_.end() ? std::nullopt : format_from_description(tap->second.format);
    return own + (tap_format ? tap_format->buffer_count() : 1);
  }
  if (const json* dev = device(object)) return get_or<std::uint32_t>(*dev, "input_buffers", 0);
  return std::nullopt;
}

OSStatus ScriptedPlatform::get_property_data_size(ObjectID object, const PropertyAddress& address,
                                                  std::uint32_t& size) {
  if (address.selector != kStreamConfiguration || address.scope != kScopeInput) return kUnknownPropertyError;
  std::lock_guard lock(mutex_);
  auto buffers = input_buffers_locked(object);
  if (!buffers) return kBadObjectError;
  size = buffer_list_size(*buffers);
  return 0;
}

OSStatus ScriptedPlatform::get_string_property(ObjectID object, const PropertyAddress& address,
                                               std::optional<std::string>& value) {
  const json* dev = device(object);
  if (dev == nullptr) return kBadObjectError;
  const char* key = address.selector == kObjectName ? "name" : address.selector == kDeviceUID ? "uid" : nullptr;
  if (key == nullptr) return kUnknownPropertyError;
  if (OSStatus st = get_or<OSStatus>(*dev, (std::string(key) + "_status").c_str(), 0)) return st;
  auto it = dev->find(key);
  if (it == dev->end() || it->is_null()) {
    value.reset();
  } else {
    value = it->get<std::string>();
  }
  return 0;
}

OSStatus ScriptedPlatform::create_process_tap(const TapDescription& description, ObjectID& tap) {
  if (OSStatus st = scripted_status("create_tap")) {
    trace("create_process_tap failed " + std::to_string(st));
    return st;
  }
  const json& t = member(scenario_, "tap");
  ObjectID current;
  {
    std::lock_guard lock(mutex_);
    current = default_device_;
  }
  const json* dev = device(current);
  AudioFormat format;
  format.type = get_or<std::string>(t, "type", "float32") == "int16" ? SampleType::Int16 : SampleType::Float32;
  format.sample_rate = get_or<double>(t, "rate", dev ? get_or<double>(*dev, "rate", 48000.0) : 48000.0);
  format.channels = get_or<std::uint32_t>(t, "channels", 2);
  format.interleaved = get_or<bool>(t, "interleaved", true);
  StreamDescription d = description_from_format(format);
  if (!get_or<bool>(t, "valid", true)) d.format_id = fourcc("aac ");
  {
    std::lock_guard lock(mutex_);
    tap = next_object_++;
    taps_[tap] = Tap{d, description.uuid};
  }
  trace("create_process_tap " + std::to_string(tap) + " name=" + description.name +
        " private=" + (description.is_private ? "1" : "0") + " mute=" + std::to_string(description.mute_behavior));
  return 0;
}

OSStatus ScriptedPlatform::destroy_process_tap(ObjectID tap) {
  trace("destroy_process_tap " + std::to_string(tap));
  std::lock_guard lock(mutex_);
  return taps_.erase(tap) ? 0 : kBadObjectError;
}

OSStatus ScriptedPlatform::create_aggregate_device(const AggregateDescription& description, ObjectID& device) {
  if (OSStatus st = scripted_status("create_aggregate")) {
    trace("create_aggregate_device failed " + std::to_string(st));
    return st;
  }
  {
    std::lock_guard lock(mutex_);
    ObjectID tap = 0;
    for (auto& [id, t] : taps_)
      if (!description.taps.empty() && t.uuid == description.taps.front().uid) tap = id;
    if (tap == 0) return kBadObjectError;
    device = next_object_++;
    aggregates_[device] = Aggregate{default_device_, tap, {}};
  }
  trace("create_aggregate_device " + std::to_string(device) + " main=" + description.main_subdevice +
        " taps=" + std::to_string(description.taps.size()));
  return 0;
}

OSStatus ScriptedPlatform::destroy_aggregate_device(ObjectID device) {
  trace("destroy_aggregate_device " + std::to_string(device));
  std::lock_guard lock(mutex_);
  auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return kBadObjectError;
  for (auto& [pid, proc] : it->second.procs) halt(proc);
  aggregates_.erase(it);
  return 0;
}

OSStatus ScriptedPlatform::create_io_proc(ObjectID device, std::shared_ptr<SerialQueue> queue, IOBlock block,
                                          IOProcID& proc) {
  if (OSStatus st = scripted_status("create_io_proc")) {
    trace("create_io_proc failed " + std::to_string(st));
    return st;
  }
  {
    std::lock_guard lock(mutex_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return kBadObjectError;
    proc = next_proc_++;
    auto& p = it->second.procs[proc];
    p.queue = std::move(queue);
    p.block = std::move(block);
  }
  trace("create_io_proc " + std::to_string(proc));
  return 0;
}

OSStatus ScriptedPlatform::device_start(ObjectID device, IOProcID proc_id) {
  if (OSStatus st = scripted_status("device_start")) {
    trace("device_start failed " + std::to_string(st));
    return st;
  }
  trace("device_start " + std::to_string(device));
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  Proc* found = find_proc(aggregates_, device, proc_id, status);
  if (found == nullptr) return status;
  Proc& proc = *found;
  if (proc.generator.joinable()) return 0;
  auto it = aggregates_.find(device);

  auto format = format_from_description(taps_[it->second.tap].format);
  if (!format) format = AudioFormat{SampleType::Float32, 48000, 2, true};
  const json* dev = this->device(it->second.device);
  std::uint32_t own = dev ? get_or<std::uint32_t>(*dev, "input_buffers", 0) : 0;
  std::vector<ChannelSignal> signals(format->channels);
  const json& sig = member(member(scenario_, "tap"), "signal");
  for (std::uint32_t c = 0; c < format->channels && sig.is_array() && c < sig.size(); ++c)
    signals[c] = {get_or<double>(sig[c], "dc", 0), get_or<double>(sig[c], "sine_hz", 0), get_or<double>(sig[c], "amp", 0)};
  auto frames = get_or<std::uint32_t>(scenario_, "cycle_frames", 480);
  auto cycle = std::chrono::milliseconds(get_or<int>(scenario_, "cycle_ms", 10));

  proc.stop = std::make_shared<std::atomic<bool>>(false);
  proc.generator = std::thread([format = *format, own, signals, frames, cycle, stop = proc.stop,
                                queue = proc.queue, block = proc.block] {
    std::uint64_t frame_clock = 0;
    auto next = std::chrono::steady_clock::now();
    const std::uint32_t bps = format.bytes_per_sample();
    while (!stop->load()) {
      // The device's own inputs come first, at full scale, then the tap's.
      auto storage = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
      for (std::uint32_t b = 0; b < own; ++b) {
        std::vector<std::uint8_t> bytes(std::size_t(frames) * bps);
        for (std::uint32_t f = 0; f < frames; ++f) put_sample(bytes, f, format.type, 1.0);
        storage->push_back(std::move(bytes));
      }
      std::uint32_t tap_buffers = format.buffer_count();
      std::uint32_t per_buffer = format.interleaved ? format.channels : 1;
      for (std::uint32_t b = 0; b < tap_buffers; ++b) {
        std::vector<std::uint8_t> bytes(std::size_t(frames) * per_buffer * bps);
        for (std::uint32_t f = 0; f < frames; ++f) {
          double t = double(frame_clock + f) / format.sample_rate;
          for (std::uint32_t c = 0; c < per_buffer; ++c) {
            std::uint32_t channel = format.interleaved ? c : b;
            put_sample(bytes, std::size_t(f) * per_buffer + c, format.type, signals[channel].at(t));
          }
        }
        storage->push_back(std::move(bytes));
      }
      frame_clock += frames;
      queue->async([storage, own, per_buffer, block] {
        std::vector<AudioBuffer> list;
        for (std::size_t i = 0; i < storage->size(); ++i)
          list.push_back(AudioBuffer{i < own ? 1u : per_buffer, static_cast<std::uint32_t>((*storage)[i].size()),
                                     (*storage)[i].data()});
        block(BufferList{static_cast<std::uint32_t>(list.size()), list.data()});
      });
      next += cycle;
      std::this_thread::sleep_until(next);
    }
  });
  return 0;
}

void ScriptedPlatform::halt(Proc& proc) {
  if (!proc.generator.joinable()) return;
  proc.stop->store(true);
  proc.generator.join();
}

OSStatus ScriptedPlatform::device_stop(ObjectID device, IOProcID proc_id) {
  trace("device_stop " + std::to_string(device));
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (Proc* proc = find_proc(aggregates_, device, proc_id, status)) halt(*proc);
  return status;
}

OSStatus ScriptedPlatform::destroy_io_proc(ObjectID device, IOProcID proc_id) {
  trace("destroy_io_proc " + std::to_string(proc_id));
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (Proc* proc = find_proc(aggregates_, device, proc_id, status)) {
    halt(*proc);
    aggregates_[device].procs.erase(proc_id);
  }
  return status;
}

OSStatus ScriptedPlatform::add_property_listener(ObjectID object, const PropertyAddress& address,
                                                 MainQueue& queue, std::function<void()> listener) {
  trace("add_property_listener " + std::to_string(address.selector));
  const json& changes = member(scenario_, "device_changes");
  if (!changes.is_array() || changes.empty()) return 0;
  std::lock_guard lock(mutex_);
  change_threads_.emplace_back([this, changes, &queue, listener] {
    auto origin = std::chrono::steady_clock::now();
    for (const auto& change : changes) {
      auto at = origin + std::chrono::milliseconds(get_or<int>(change, "after_ms", 0));
      std::unique_lock lock(mutex_);
      if (changes_cond_.wait_until(lock, at, [&] { return closing_; })) return;
      default_device_ = get_or<ObjectID>(change, "default_device", 0);
      queue.async(listener);
    }
  });
  return 0;
}

void* ScriptedPlatform::load_permission_framework(const std::string& path) {
  const json& p = member(scenario_, "permission");
  // Any non-null value serves as the handle: only its null-ness is read.
  return get_or<bool>(p, "framework", false) ? static_cast<void*>(this) : nullptr;
}

std::optional<long> ScriptedPlatform::permission_preflight(void* framework, const std::string& service) {
  const json& p = member(scenario_, "permission");
  if (framework == nullptr || !p.contains("preflight") || p["preflight"].is_null()) return std::nullopt;
  trace("permission_preflight " + service);
  return p["preflight"].get<long>();
}

bool ScriptedPlatform::permission_request(void* framework, const std::string& service,
                                          std::function<void(bool)> completion) {
  const json& p = member(scenario_, "permission");
  if (framework == nullptr || !p.contains("request") || p["request"].is_null()) return false;
  trace("permission_request " + service);
  bool granted = p["request"].get<bool>();
  std::thread([completion = std::move(completion), granted] { completion(granted); }).detach();
  return true;
}

bool ScriptedPlatform::os_version_at_least(int major, int minor, int patch) {
  std::vector<int> v = get_or<std::vector<int>>(scenario_, "os_version", {14, 2, 0});
  v.resize(3, 0);
  return std::tie(v[0], v[1], v[2]) >= std::tie(major, minor, patch);
}

void ScriptedPlatform::begin_activity(std::uint64_t options, const std::string& reason) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(options));
  trace(std::string("begin_activity ") + hex + " " + reason);
}

}  // namespace tirsano::audio_tap::platform
