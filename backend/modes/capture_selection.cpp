#include "modes/capture_selection.h"

#include <stdexcept>
#include <vector>

#include "audio/audio_device_matching.h"
#include "audio/device_waits.h"
#include "audio/platform_audio.h"
#include "capture/combined_devices.h"
#include "common/output.h"
#include "common/wav_reader.h"
#include "engine/stream_setup.h"

namespace tirsano::modes {
namespace {

using audio::DeviceInfo;

std::optional<SelectionFailure> select_file(const StreamOptions& options, CaptureSource& source) {
  try {
    if (!options.file_path) throw std::runtime_error("no input file given (--file-path)");
    auto reader = common::WavReader::open(*options.file_path);
    source.sample_rate = reader->sample_rate();
    source.channels = reader->channels();
    return std::nullopt;
  } catch (const std::exception& e) {
    return SelectionFailure{std::string("Error opening audio file: ") + e.what(), "InvalidAudioFile",
                            INVALID_AUDIO_FILE_MESSAGE};
  }
}

template <typename Fits>
std::vector<DeviceInfo> candidates(audio::AudioBackend& backend, int host_index, Fits fits) {
  std::vector<DeviceInfo> out;
  const int count = backend.get_device_count();
  for (int i = 0; i < count; ++i) {
    try {
      DeviceInfo info = backend.get_device_info_by_index(i);
      if (info.host_api == host_index && fits(info)) out.push_back(std::move(info));
    } catch (const std::exception&) {
    }
  }
  return out;
}

SelectionFailure stopped_while_choosing(const audio::DeviceWaitCancelled& e) {
  return SelectionFailure{std::string("[audio] ") + e.what(), "", "", true};
}

SelectionFailure device_failure(const std::exception& e) {
  return SelectionFailure{std::string("Error finding audio device: ") + e.what(), "AudioDeviceError",
                          std::string("Failed to open audio device: ") + e.what()};
}

void take_microphone(const DeviceInfo& device, CaptureSource& source) {
  source.device_index = device.index;
  const auto rate = static_cast<std::int64_t>(device.default_sample_rate);
  source.sample_rate = rate != 0 ? rate : 16000;
  const int ch = device.max_input_channels != 0 ? device.max_input_channels : 1;
  source.channels = ch <= 1 ? 1 : 2;
}

std::optional<SelectionFailure> select_device(const StreamOptions& options, CaptureSource& source) {
  // Not guarded: a layer that cannot start ends the process. A sound server
  // that does not answer is a device failure, and a stop meanwhile ends the
  // run.
  std::optional<audio::AudioBackend> opened;
  try {
    opened.emplace();
  } catch (const audio::DeviceWaitTimeout& e) {
    return device_failure(e);
  } catch (const audio::DeviceWaitCancelled& e) {
    return stopped_while_choosing(e);
  }
  audio::AudioBackend& backend = *opened;
  try {
    const audio::HostApiInfo host = backend.get_host_api_info_by_type(audio::paWASAPI);
    if (options.input_source == "microphone") {
      bool chosen = false;
      if (source.input_device_name) {
        auto list = candidates(backend, host.index, [](const DeviceInfo& d) {
          return d.max_input_channels > 0 && !d.is_loopback_device;
        });
        if (const DeviceInfo* match = audio::best_device_match(list, *source.input_device_name)) {
          take_microphone(*match, source);
          chosen = true;
        }
        if (!chosen) common::write_stderr_line("[audio] selected microphone not found; using default input");
      }
      if (!chosen) take_microphone(backend.get_device_info_by_index(host.default_input_device), source);
    } else {
      DeviceInfo output = backend.get_device_info_by_index(host.default_output_device);
      if (source.output_device_name) {
        auto list = candidates(backend, host.index, [](const DeviceInfo& d) { return d.max_output_channels > 0; });
        if (const DeviceInfo* match = audio::best_device_match(list, *source.output_device_name)) {
          output = *match;
        } else {
          common::write_stderr_line("[audio] selected output not found; using default output");
        }
      }
      const auto loopbacks = backend.get_loopback_device_infos();
      const DeviceInfo* entry = audio::loopback_for_output(loopbacks, output.name);
      if (!entry) {
        backend.terminate();
        std::string message =
            source.output_device_name
                ? "Output device \"" + *source.output_device_name + "\" is not active or has no loopback in "
                : std::string("Selected output device is not active or has no loopback in ");
        return SelectionFailure{"Default loopback device not found.", "AudioDeviceError",
                                message + audio::PLATFORM_NAME + "."};
      }
      source.device_index = entry->index;
      source.sample_rate = static_cast<std::int64_t>(entry->default_sample_rate);
      const int ch = output.max_input_channels != 0 ? output.max_input_channels : 2;
      source.channels = ch >= 2 ? 2 : 1;
    }
  } catch (const std::exception& e) {
    try {
      backend.terminate();
    } catch (...) {
    }
    if (const auto* stop = dynamic_cast<const audio::DeviceWaitCancelled*>(&e)) return stopped_while_choosing(*stop);
    return device_failure(e);
  }
  backend.terminate();
  return std::nullopt;
}

}  // namespace

std::optional<SelectionFailure> select_capture_source(const StreamOptions& options, CaptureSource& source) {
  source.input_device_name = engine::_normalize_device_name(options.input_device_name);
  source.output_device_name = engine::_normalize_device_name(options.output_device_name);
  source.device_index.reset();
  source.channels = 2;
  source.combined_devices.reset();
  if (options.input_source == "file") return select_file(options, source);
  if (options.input_source == "combined") {
    try {
      auto devices = capture::resolve_combined_capture_devices(source.input_device_name, source.output_device_name);
      source.sample_rate = devices.first.sample_rate;
      source.channels = 2;
      source.combined_devices = std::move(devices);
      return std::nullopt;
    } catch (const audio::DeviceWaitCancelled& e) {
      return stopped_while_choosing(e);
    } catch (const std::exception& e) {
      return SelectionFailure{std::string("Error finding combined audio devices: ") + e.what(), "AudioDeviceError",
                              std::string("Failed to open computer and microphone audio: ") + e.what()};
    }
  }
  return select_device(options, source);
}

void report_selection_failure(const SelectionFailure& failure) {
  common::write_stderr_line(failure.stderr_line);
  if (!failure.stopped) common::_emit_error(failure.code, failure.message);
}

}  // namespace tirsano::modes
