#include "audio/audio_tester.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>

#include "audio/audio_device_matching.h"
#include "audio/device_waits.h"
#include "audio/pcm_level.h"
#include "audio/platform_audio.h"
#include "common/cli.h"
#include "common/deadline.h"
#include "common/output.h"
#include "common/signal_watch.h"
#include "common/text.h"
#include "common/threads.h"

namespace tirsano::audio {
namespace {

constexpr std::size_t kFramesPerRead = 1024;
constexpr double kLevelInterval = 0.06;

// After an interrupt the device's stopping calls get this long in all, so
// the mode ends within a second whatever the device library is doing.
constexpr double kStopSeconds = 0.5;

void write_error(const std::string& text) {
  common::ordered_json line;
  line["error"] = text;
  common::write_stderr_line(common::dumps_line(line));
}

struct Selection {
  int device_index = 0;
  int sample_rate = 0;
  int channels = 1;
};

int whole_rate_or(double rate, int fallback) {
  int whole = static_cast<int>(rate);
  return whole != 0 ? whole : fallback;
}

// The first device of the host API that passes `fits` and whose name holds
// `target` (plain, case-sensitive); entries that cannot be read are skipped.
template <typename Fits>
std::optional<DeviceInfo> search_by_name(AudioBackend& backend, const HostApiInfo& host, const std::string& target,
                                         Fits fits) {
  const int count = backend.get_device_count();
  for (int i = 0; i < count; ++i) {
    try {
      DeviceInfo info = backend.get_device_info_by_index(i);
      if (info.host_api == host.index && fits(info) && common::contains(info.name, target)) return info;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

Selection choose_microphone(AudioBackend& backend, const HostApiInfo& host, const std::optional<std::string>& name) {
  std::optional<DeviceInfo> chosen;
  if (name) {
    chosen = search_by_name(backend, host, *name, [](const DeviceInfo& d) {
      return d.max_input_channels > 0 && !d.is_loopback_device;
    });
  }
  if (!chosen) chosen = backend.get_device_info_by_index(host.default_input_device);
  Selection s;
  s.device_index = chosen->index;
  s.sample_rate = whole_rate_or(chosen->default_sample_rate, 16000);
  int channels = chosen->max_input_channels != 0 ? chosen->max_input_channels : 1;
  s.channels = channels <= 1 ? 1 : std::min(2, channels);
  return s;
}

std::optional<Selection> choose_computer(AudioBackend& backend, const HostApiInfo& host,
                                         const std::optional<std::string>& name) {
  DeviceInfo output = backend.get_device_info_by_index(host.default_output_device);
  if (name) {
    if (auto match = search_by_name(backend, host, *name, [](const DeviceInfo& d) { return d.max_output_channels > 0; }))
      output = *match;
  }
  const auto loopbacks = backend.get_loopback_device_infos();
  const DeviceInfo* entry = loopback_for_output(loopbacks, output.name);
  if (!entry) return std::nullopt;
  Selection s;
  s.device_index = entry->index;
  s.sample_rate = static_cast<int>(entry->default_sample_rate);
  int inputs = output.max_input_channels != 0 ? output.max_input_channels : 2;
  s.channels = inputs >= 2 ? 2 : 1;
  return s;
}

// Reads until the input fails or an interrupt arrives; only errors other
// than the OS kind are reported.
void meter_loop(AudioInputStream& stream, const common::Event& interrupted) {
  double peak_level = 0.0;
  double next_level_update = 0.0;
  while (true) {
    try {
      if (interrupted.is_set()) return;
      std::string data = stream.read(kFramesPerRead, false);
      peak_level = std::max(peak_level, level_from_rms(pcm_rms(data)));
      double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      if (now >= next_level_update) {
        common::ordered_json line;
        line["event"] = "level";
        line["value"] = peak_level;
        if (!common::print_json_line(line)) return;
        peak_level = 0.0;
        next_level_update = now + kLevelInterval;
      }
    } catch (const std::exception& e) {
      if (!is_os_error(e)) write_error(e.what());
      return;
    }
  }
}

// An interrupt ends every wait of the mode: a device call's (the mode then
// ends with a fatal line and status 1), and the meter's read. The device's
// stopping calls that follow are done or left within kStopSeconds of it.
std::shared_ptr<common::Event> watch_interrupt() {
  auto interrupted = std::make_shared<common::Event>();
  common::watch_signal(SIGINT, [interrupted] {
    bound_device_stops(common::deadline_after(kStopSeconds));
    interrupted->set();
  });
  set_device_wait_settings({interrupted, nullptr, kStopSeconds});
  return interrupted;
}

}  // namespace

void audio_tester_main(const std::vector<std::string>& argv) {
  CLI::App app{"Level meter of one audio input"};
  std::string input_source = "computer";
  std::optional<std::string> device_name;
  app.add_option("--input-source", input_source,
                 "What to meter: computer (its sound) or microphone (default: computer)")
      ->option_text("SOURCE")
      ->check(CLI::IsMember({"computer", "microphone"}));
  app.add_option("--device-name", device_name, "The device to meter (default: the system's default one)")
      ->option_text("NAME");
  common::parse_or_exit(app, argv);
  std::optional<std::string> target_name;
  if (device_name && !device_name->empty() && *device_name != "default") target_name = device_name;

  const auto interrupted = watch_interrupt();
  std::unique_ptr<AudioBackend> backend;
  try {
    backend = std::make_unique<AudioBackend>();
    HostApiInfo host;
    try {
      host = backend->get_host_api_info_by_type(paWASAPI);
    } catch (const std::exception& e) {
      if (!is_os_error(e) || dynamic_cast<const DeviceWaitTimeout*>(&e)) throw;
      backend->terminate();
      write_error("WASAPI not found");
      return;
    }
    std::optional<Selection> selection;
    if (input_source == "microphone") {
      selection = choose_microphone(*backend, host, target_name);
    } else {
      selection = choose_computer(*backend, host, target_name);
      if (!selection) {
        backend->terminate();
        write_error("Loopback device not found");
        return;
      }
    }
    StreamParameters params;
    params.format = paInt16;
    params.channels = selection->channels;
    params.rate = selection->sample_rate;
    params.input = true;
    params.frames_per_buffer = kFramesPerRead;
    params.input_device_index = selection->device_index;
    std::shared_ptr<AudioInputStream> stream = backend->open(params);
    {
      // A read that waits while nothing plays ends at once; a shell that
      // stopped reading does not hold the meter's last line.
      const auto stop_read = interrupted->subscribe([stream] {
        common::release_stdout();
        stream->request_stop();
      });
      meter_loop(*stream, *interrupted);
    }
    stream->stop_stream();
    stream->close();
    backend->terminate();
  } catch (const std::exception& e) {
    if (backend) {
      try {
        backend->terminate();
      } catch (...) {
      }
    }
    // An interrupt outside the meter ends the process with a fatal line.
    if (dynamic_cast<const DeviceWaitCancelled*>(&e)) throw;
    write_error(e.what());
  }
}

}  // namespace tirsano::audio
