#pragma once
// The seam between the prebuffers and the platform audio layer: what a
// capture epoch needs of an AudioBackend, so tests can stand in devices whose
// reads they drive. Production code uses the platform layer's AudioBackend.
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <vector>

#include "audio/platform_audio.h"

namespace tirsano::capture {

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual audio::DeviceInfo get_device_info_by_index(int device_index) = 0;
  virtual std::shared_ptr<audio::AudioInputStream> open(const audio::StreamParameters& parameters) = 0;
  virtual void terminate() = 0;
};

// Makes one backend session per capture epoch; may throw the layer's errors.
using CaptureBackendFactory = std::function<std::unique_ptr<CaptureBackend>()>;

// Sessions of the platform audio layer (AudioBackend).
CaptureBackendFactory platform_capture_backend_factory();

// The backend session and open streams of one capture epoch. A stream is
// never closed while a thread may still be inside its read: when the owner
// releases the epoch before its reader threads ended (a read blocked past
// the join time-out), the last reader to leave releases it instead.
class EpochDevices {
 public:
  EpochDevices(std::unique_ptr<CaptureBackend> backend, std::vector<std::shared_ptr<audio::AudioInputStream>> streams,
               int readers);
  ~EpochDevices();
  EpochDevices(const EpochDevices&) = delete;
  EpochDevices& operator=(const EpochDevices&) = delete;

  // Asks every stream to stop so a blocked read returns, without waiting for
  // the device; errors are ignored one by one. Harmless after release.
  void stop_streams();
  // Called once by each reader thread as it ends.
  void reader_done();
  // The owner is done with the epoch: close the streams and terminate the
  // session now, or leave that to the last reader still inside a read.
  void release();

  const std::vector<std::shared_ptr<audio::AudioInputStream>>& streams() const { return streams_; }

 private:
  void close_all();

  std::unique_ptr<CaptureBackend> backend_;
  std::vector<std::shared_ptr<audio::AudioInputStream>> streams_;
  std::mutex mutex_;
  std::condition_variable cond_;
  int readers_;
  int stopping_ = 0;
  bool owner_released_ = false;
  bool closed_ = false;
};

// Closes each stream and terminates the backend, ignoring every error.
void close_quietly(const std::vector<std::shared_ptr<audio::AudioInputStream>>& streams, CaptureBackend* backend);

}  // namespace tirsano::capture
