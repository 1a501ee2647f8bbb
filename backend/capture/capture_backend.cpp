#include "capture/capture_backend.h"

namespace tirsano::capture {
namespace {

class PlatformCaptureBackend : public CaptureBackend {
 public:
  audio::DeviceInfo get_device_info_by_index(int device_index) override {
    return backend_.get_device_info_by_index(device_index);
  }
  std::shared_ptr<audio::AudioInputStream> open(const audio::StreamParameters& parameters) override {
    return backend_.open(parameters);
  }
  void terminate() override { backend_.terminate(); }

 private:
  audio::AudioBackend backend_;
};

}  // namespace

CaptureBackendFactory platform_capture_backend_factory() {
  return [] { return std::unique_ptr<CaptureBackend>(new PlatformCaptureBackend()); };
}

void close_quietly(const std::vector<std::shared_ptr<audio::AudioInputStream>>& streams, CaptureBackend* backend) {
  for (const auto& s : streams) {
    try {
      if (s) s->close();
    } catch (...) {
    }
  }
  if (backend) {
    try {
      backend->terminate();
    } catch (...) {
    }
  }
}

EpochDevices::EpochDevices(std::unique_ptr<CaptureBackend> backend,
                           std::vector<std::shared_ptr<audio::AudioInputStream>> streams, int readers)
    : backend_(std::move(backend)), streams_(std::move(streams)), readers_(readers) {}

EpochDevices::~EpochDevices() {
  // Only reached once no reader and no owner holds the epoch.
  if (!closed_) close_quietly(streams_, backend_.get());
}

void EpochDevices::stop_streams() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++stopping_;
  }
  for (const auto& s : streams_) {
    try {
      if (s) s->request_stop();
    } catch (...) {
    }
  }
  std::lock_guard lock(mutex_);
  --stopping_;
  cond_.notify_all();
}

void EpochDevices::reader_done() {
  bool close_now = false;
  {
    std::lock_guard lock(mutex_);
    if (readers_ > 0) --readers_;
    close_now = readers_ == 0 && owner_released_ && !closed_;
    if (close_now) closed_ = true;
  }
  if (close_now) close_all();
}

void EpochDevices::release() {
  bool close_now = false;
  {
    std::lock_guard lock(mutex_);
    owner_released_ = true;
    close_now = readers_ == 0 && !closed_;
    if (close_now) closed_ = true;
  }
  if (close_now) close_all();
}

void EpochDevices::close_all() {
  {
    // A concurrent stop_stream finishes before the stream goes away.
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return stopping_ == 0; });
  }
  close_quietly(streams_, backend_.get());
}

}  // namespace tirsano::capture
