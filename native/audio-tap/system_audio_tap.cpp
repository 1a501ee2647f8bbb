#include "system_audio_tap.h"

#include "platform/uuid.h"
#include "tap_output.h"

namespace tirsano::audio_tap {

namespace pf = platform;

namespace {
constexpr const char* kTapName = "Tirsano computer audio";
constexpr std::uint32_t kSmallBufferCount = 8;
}  // namespace

SystemAudioTap::SystemAudioTap(pf::Platform& p, double sample_rate, std::uint32_t channels,
                               std::shared_ptr<PCMPipe> pipe)
    : platform_(p),
      output_format_{pf::SampleType::Int16, sample_rate, channels, true},
      pipe_(std::move(pipe)),
      io_queue_(std::make_shared<pf::SerialQueue>("app.tirsano.audio-tap.io")) {}

void SystemAudioTap::start() {
  ObjectID device = default_output_device(platform_);
  std::string uid = read_string_property(platform_, device, pf::kDeviceUID);
  std::string name;
  try {
    name = read_string_property(platform_, device, pf::kObjectName);
  } catch (const CoreAudioError&) {
    name = uid;
  }

  pf::TapDescription tap;
  tap.stereo_global = true;
  tap.uuid = pf::new_uuid_string();
  tap.name = kTapName;
  tap.is_private = true;
  tap.mute_behavior = 0;
  ObjectID tap_id = 0;
  check(platform_.create_process_tap(tap, tap_id), "Creating the audio tap");
  tap_id_ = tap_id;

  auto description = read_property<pf::StreamDescription>(platform_, tap_id_, pf::kTapFormat, {});
  auto format = pf::format_from_description(description);
  std::unique_ptr<pf::AudioConverter> converter;
  if (format) converter = pf::AudioConverter::create(*format, output_format_);
  if (!format || !converter) throw CoreAudioError{"Reading the tap format", pf::kUnsupportedOperationError};
  converter->set_downmix(output_format_.channels < format->channels);
  input_format_ = format;
  converter_ = std::move(converter);
  tap_buffer_count_ = format->interleaved ? 1 : format->channels;

  pf::AggregateDescription aggregate;
  aggregate.name = kTapName;
  aggregate.uid = pf::new_uuid_string();
  aggregate.main_subdevice = uid;
  aggregate.is_private = true;
  aggregate.is_stacked = false;
  aggregate.tap_auto_start = true;
  aggregate.subdevices = {uid};
  aggregate.taps = {pf::SubTap{true, tap.uuid}};
  ObjectID aggregate_id = 0;
  check(platform_.create_aggregate_device(aggregate, aggregate_id), "Creating the capture device");
  aggregate_id_ = aggregate_id;

  std::weak_ptr<SystemAudioTap> weak = weak_from_this();
  pf::IOProcID proc = 0;
  check(platform_.create_io_proc(aggregate_id_, io_queue_,
                                 [weak](const pf::BufferList& input) {
                                   if (auto self = weak.lock()) self->handle(input);
                                 },
                                 proc),
        "Creating the capture callback");
  io_proc_id_ = proc;

  check(platform_.device_start(aggregate_id_, *io_proc_id_), "Starting capture");

  std::int64_t extra = input_buffer_count(platform_, aggregate_id_) - tap_buffer_count_;
  std::string line = "capturing output=\"" + name + "\" tap=" +
                     std::to_string(static_cast<std::int64_t>(format->sample_rate)) + "Hz/" +
                     std::to_string(format->channels) + "ch out=" +
                     std::to_string(static_cast<std::int64_t>(output_format_.sample_rate)) + "Hz/" +
                     std::to_string(output_format_.channels) + "ch";
  if (extra >= 1) line += " skipping " + std::to_string(extra) + " input buffer(s) of the output device";
  log(line);
}

void SystemAudioTap::stop() {
  if (aggregate_id_ != 0) {
    if (io_proc_id_) {
      platform_.device_stop(aggregate_id_, *io_proc_id_);
      platform_.destroy_io_proc(aggregate_id_, *io_proc_id_);
    }
    platform_.destroy_aggregate_device(aggregate_id_);
  }
  if (tap_id_ != 0) platform_.destroy_process_tap(tap_id_);
  // The device is stopped: once the cycles already queued have run, nothing
  // on the IO side reads the converter or the formats any more (a platform
  // that runs them on its own IO thread has none left once device_stop returns).
  io_queue_->drain();
  tap_id_ = 0;
  aggregate_id_ = 0;
  io_proc_id_.reset();
  converter_.reset();
  input_format_.reset();
}

void SystemAudioTap::handle(const pf::BufferList& input) {
  const auto n = static_cast<std::uint32_t>(tap_buffer_count_);
  if (input.count == n) {
    convert(input);
  } else if (input.count > n) {
    // The output device's own inputs come first; the tap's buffers are last.
    pf::AudioBuffer small[kSmallBufferCount];
    std::vector<pf::AudioBuffer> large;
    pf::AudioBuffer* buffers = small;
    if (n > kSmallBufferCount) {
      large.resize(n);
      buffers = large.data();
    }
    for (std::uint32_t i = 0; i < n; ++i) buffers[i] = input.buffers[input.count - n + i];
    convert(pf::BufferList{n, buffers});
  }
}

void SystemAudioTap::convert(const pf::BufferList& input) {
  if (!converter_ || !input_format_) return;
  auto wrapped = pf::wrap_buffer_list(*input_format_, input);
  if (!wrapped || wrapped->frame_length == 0) return;
  std::string error;
  if (!converter_->convert(*wrapped, output_, error)) {
    log("conversion failed: " + (error.empty() ? std::string("unknown") : error));
    return;
  }
  std::size_t bytes = output_.size() * sizeof(std::int16_t);
  if (bytes >= 1) pipe_->append(output_.data(), bytes);
}

}  // namespace tirsano::audio_tap
