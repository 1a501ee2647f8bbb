#pragma once
// Capture devices driven by the test: each stream hands out the blocks the
// test pushes, blocks in read until one is there, and fails when told to or
// once stopped. Plugged into a prebuffer through its backend factory.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_errors.h"
#include "capture/capture_backend.h"

namespace tirsano::testing {

class FakeStream : public audio::AudioInputStream {
 public:
  explicit FakeStream(int channels) : bytes_per_frame_(channels * 2) {}

  // Queues PCM (whole frames); reads take it in read-sized pieces.
  void push(const std::string& pcm) {
    std::lock_guard lock(m_);
    pending_ += pcm;
    cv_.notify_all();
  }
  // The next read that has to wait fails with `text` (a device loss).
  void fail(const std::string& text) {
    std::lock_guard lock(m_);
    fail_text_ = text;
    cv_.notify_all();
  }
  // Reads may return even after stop (a block already in flight).
  void set_ignore_stop(bool v) {
    std::lock_guard lock(m_);
    ignore_stop_ = v;
  }
  void set_available_override(std::optional<long> v) {
    std::lock_guard lock(m_);
    available_override_ = v;
  }

  std::string read(std::size_t num_frames, bool) override {
    std::unique_lock lock(m_);
    const std::size_t need = num_frames * static_cast<std::size_t>(bytes_per_frame_);
    ++readers_inside_;
    cv_.notify_all();
    while (true) {
      if (closed_) {
        --readers_inside_;
        throw audio::AudioOsError("read on a closed stream");  // the fault the prebuffer must avoid
      }
      if (pending_.size() >= need) break;
      if (stopped_ && !ignore_stop_) {
        --readers_inside_;
        throw audio::AudioOsError("Stream is stopped");
      }
      if (fail_text_) {
        --readers_inside_;
        throw audio::AudioOsError(*fail_text_);
      }
      cv_.wait(lock);
    }
    std::string out = pending_.substr(0, need);
    pending_.erase(0, need);
    --readers_inside_;
    ++reads_;
    cv_.notify_all();
    return out;
  }
  // A failed device also fails this query, as a lost device does.
  long get_read_available() override {
    std::lock_guard lock(m_);
    if (fail_text_) throw audio::AudioOsError(*fail_text_);
    if (available_override_) return *available_override_;
    return static_cast<long>(pending_.size() / static_cast<std::size_t>(bytes_per_frame_));
  }
  void start_stream() override {}
  void stop_stream() override {
    std::lock_guard lock(m_);
    stopped_ = true;
    ++stop_calls_;
    cv_.notify_all();
  }
  void close() override {
    std::lock_guard lock(m_);
    if (readers_inside_ > 0) closed_while_reading_ = true;
    closed_ = true;
    stopped_ = true;
    cv_.notify_all();
  }
  bool is_active() override { return !is_stopped(); }
  bool is_stopped() override {
    std::lock_guard lock(m_);
    return stopped_;
  }

  // Waits until a reader is blocked inside read (or the time-out).
  bool wait_reader_inside(double timeout_s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return readers_inside_ > 0; });
  }
  bool closed() {
    std::lock_guard lock(m_);
    return closed_;
  }
  bool closed_while_reading() {
    std::lock_guard lock(m_);
    return closed_while_reading_;
  }
  int stop_calls() {
    std::lock_guard lock(m_);
    return stop_calls_;
  }
  // Releases a reader that ignores the stop with one last block.
  void release_late_block(const std::string& pcm) {
    std::lock_guard lock(m_);
    pending_ += pcm;
    cv_.notify_all();
  }

 private:
  int bytes_per_frame_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string pending_;
  std::optional<std::string> fail_text_;
  std::optional<long> available_override_;
  bool stopped_ = false;
  bool closed_ = false;
  bool ignore_stop_ = false;
  bool closed_while_reading_ = false;
  int readers_inside_ = 0;
  int reads_ = 0;
  int stop_calls_ = 0;
};

// The devices a fake backend knows, shared by every session it makes.
struct FakeDeviceWorld {
  std::mutex m;
  std::map<int, std::string> names;               // index -> current name
  std::vector<std::shared_ptr<FakeStream>> opened;  // in open order
  std::vector<audio::StreamParameters> requests;
  std::optional<std::string> open_error;
  int backends = 0;
  int terminated = 0;

  std::shared_ptr<FakeStream> stream(std::size_t i) {
    std::lock_guard lock(m);
    return i < opened.size() ? opened[i] : nullptr;
  }
  std::size_t open_count() {
    std::lock_guard lock(m);
    return opened.size();
  }
  // Waits for the n-th stream to be opened.
  std::shared_ptr<FakeStream> wait_stream(std::size_t i, double timeout_s = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = stream(i)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
  }
};

class FakeBackend : public capture::CaptureBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeDeviceWorld> world) : world_(std::move(world)) {
    std::lock_guard lock(world_->m);
    ++world_->backends;
  }
  audio::DeviceInfo get_device_info_by_index(int index) override {
    std::lock_guard lock(world_->m);
    auto it = world_->names.find(index);
    if (it == world_->names.end()) throw audio::AudioOsError("Invalid device index " + std::to_string(index));
    audio::DeviceInfo d;
    d.index = index;
    d.name = it->second;
    d.max_input_channels = 2;
    d.default_sample_rate = 48000;
    return d;
  }
  std::shared_ptr<audio::AudioInputStream> open(const audio::StreamParameters& p) override {
    std::lock_guard lock(world_->m);
    if (world_->open_error) throw audio::AudioOsError(*world_->open_error);
    auto s = std::make_shared<FakeStream>(p.channels.value_or(1));
    world_->opened.push_back(s);
    world_->requests.push_back(p);
    return s;
  }
  void terminate() override {
    std::lock_guard lock(world_->m);
    ++world_->terminated;
  }

 private:
  std::shared_ptr<FakeDeviceWorld> world_;
};

inline capture::CaptureBackendFactory fake_factory(std::shared_ptr<FakeDeviceWorld> world) {
  return [world] { return std::unique_ptr<capture::CaptureBackend>(new FakeBackend(world)); };
}

// `frames` frames of `channels` channels whose every sample is `value`.
inline std::string pcm_block(int frames, int channels, std::int16_t value) {
  std::string out(static_cast<std::size_t>(frames * channels * 2), '\0');
  for (int i = 0; i < frames * channels; ++i) {
    out[static_cast<std::size_t>(2 * i)] = static_cast<char>(value & 0xff);
    out[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>((value >> 8) & 0xff);
  }
  return out;
}

}  // namespace tirsano::testing
