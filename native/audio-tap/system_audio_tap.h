#pragma once
// Records everything the computer plays: a process tap mixed down to stereo,
// wrapped in a private aggregate device on the default output device, whose
// IO cycles are converted to 16-bit interleaved PCM and appended to the pipe.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core_audio_properties.h"
#include "pcm_pipe.h"
#include "platform/audio_converter.h"
#include "platform/dispatch.h"

namespace tirsano::audio_tap {

class SystemAudioTap : public std::enable_shared_from_this<SystemAudioTap> {
 public:
  // Values are validated by the caller (8000..192000 Hz, 1 or 2 channels).
  SystemAudioTap(platform::Platform& p, double sample_rate, std::uint32_t channels, std::shared_ptr<PCMPipe> pipe);

  // Main thread. Throws CoreAudioError and leaves what it built for `stop`.
  void start();
  // Main thread; safe in any state and more than once.
  void stop();

  // The IO side (the IO queue or the platform's IO thread): one cycle.
  void handle(const platform::BufferList& input);
  void convert(const platform::BufferList& input);

  const platform::AudioFormat& output_format() const { return output_format_; }
  std::int64_t tap_buffer_count() const { return tap_buffer_count_; }
  bool downmix() const { return converter_ && converter_->downmix(); }

 private:
  platform::Platform& platform_;
  platform::AudioFormat output_format_;
  std::shared_ptr<PCMPipe> pipe_;
  std::shared_ptr<platform::SerialQueue> io_queue_;
  ObjectID tap_id_ = 0;
  ObjectID aggregate_id_ = 0;
  std::optional<platform::IOProcID> io_proc_id_;
  std::unique_ptr<platform::AudioConverter> converter_;
  std::optional<platform::AudioFormat> input_format_;
  std::int64_t tap_buffer_count_ = 1;
  std::vector<std::int16_t> output_;  // reused by every cycle
};

}  // namespace tirsano::audio_tap
