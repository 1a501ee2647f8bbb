#pragma once
// What the recording's tests share: a sink that a test can hold or slow like
// a disk, in front of another sink or keeping what it takes, and a capture
// store fed chunk by chunk from a fake device.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/session_audio_prebuffer.h"
#include "common/pcm_sink.h"
#include "unit/support/fake_capture_devices.h"

namespace recording_rig {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fake = tirsano::testing;

constexpr int kRate = 16000;

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What a held or slow disk does to the writer: each append waits `delay`,
// or, held, until released; then it goes to `next` when given. Keeps what
// it took, readable meanwhile. Without `room`, it never has room for more
// (an encoder that takes nothing), yet keeps what it is given.
class HeldSink : public tirsano::common::PcmSink {
 public:
  explicit HeldSink(std::chrono::milliseconds delay = 0ms, bool held = false, bool room = true,
                    std::shared_ptr<tirsano::common::PcmSink> next = nullptr)
      : delay_(delay), room_(room), next_(std::move(next)), held_(held) {}
  bool wait_for_room(std::size_t, Clock::time_point deadline, const tirsano::common::Event* cancel) override {
    if (room_) return true;
    while (Clock::now() < deadline && !(cancel && cancel->is_set())) std::this_thread::sleep_for(5ms);
    return false;
  }
  void append(std::string_view pcm) override {
    {
      std::unique_lock lock(mutex_);
      const int number = ++entered_;
      changed_.notify_all();
      changed_.wait_for(lock, delay_, [&] { return false; });
      // Even a wait of 0 ms lets go of the lock: a hold placed meanwhile is
      // for the writes after this one.
      changed_.wait(lock, [&] { return !held_ || number <= held_after_; });
      taken_.append(pcm);
    }
    if (next_) next_->append(pcm);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    held_after_ = entered_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  std::string taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  const std::chrono::milliseconds delay_;
  const bool room_;
  const std::shared_ptr<tirsano::common::PcmSink> next_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_;
  int entered_ = 0;
  int held_after_ = 0;  // a hold holds the writes that enter after it
  std::string taken_;
};

struct Capture {
  std::shared_ptr<fake::FakeDeviceWorld> world = std::make_shared<fake::FakeDeviceWorld>();
  std::shared_ptr<tirsano::capture::SessionAudioPrebuffer> pb;
  std::shared_ptr<fake::FakeStream> device;
  std::string captured;
  int fed = 0;

  Capture(double seconds, int frames) {
    world->names[0] = "Mic";
    pb = std::make_shared<tirsano::capture::SessionAudioPrebuffer>(0, kRate, 1, seconds, frames,
                                                                   fake::fake_factory(world));
    pb->start();
    device = world->wait_stream(0);
  }
  ~Capture() { pb->stop(); }
  // Chunks whose samples all carry their capture number.
  void feed(int count, int frames) {
    const auto target = pb->capture_tail_cursor() + count;
    for (int i = 0; i < count; ++i, ++fed) {
      const std::string chunk = fake::pcm_block(frames, 1, static_cast<std::int16_t>(fed));
      captured += chunk;
      device->push(chunk);
    }
    ASSERT_TRUE(eventually([&] { return pb->capture_tail_cursor() >= target; }));
  }
};

}  // namespace recording_rig
