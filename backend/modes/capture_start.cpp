#include "modes/capture_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "audio/device_waits.h"
#include "audio/platform_audio.h"
#include "capture/combined_audio_prebuffer.h"
#include "common/descriptor_stream.h"
#include "common/env.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/wav_header.h"
#include "common/text.h"
#include "saves/appdata.h"

namespace tirsano::modes {

bool start_capture_prebuffer(StreamRun& run) {
  if (run.is_file_input()) return true;
  try {
    std::shared_ptr<capture::SessionAudioPrebuffer> prebuffer;
    if (run.is_combined_input()) {
      prebuffer = std::make_shared<capture::CombinedSessionAudioPrebuffer>(run.source.combined_devices->first,
                                                                          run.source.combined_devices->second);
    } else {
      prebuffer = std::make_shared<capture::SessionAudioPrebuffer>(
          *run.source.device_index, static_cast<int>(run.source.sample_rate), static_cast<int>(run.source.channels));
    }
    run.audio_prebuffer = prebuffer;
    run.audio_cursor->reset(prebuffer->start());
    run.control->set_audio_prebuffer(prebuffer);
    return true;
  } catch (const audio::DeviceWaitCancelled& e) {
    // A stop before any audio was captured: no device failure.
    common::write_stderr_line(std::string("[audio] ") + e.what());
    return false;
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[audio] failed to open capture device: ") + e.what());
    common::_emit_error("AudioDeviceError",
                        std::string("Audio device is unavailable. Check your ") + audio::AUDIO_SETTINGS_NAME + ".");
    return false;
  }
}

void start_recording(StreamRun& run) {
  if (!run.options.record_audio) return;
  recording::SessionRecording::Settings settings;
  settings.sample_rate = run.source.sample_rate;
  settings.channels = run.source.channels;
  settings.live_aac = common::to_lower(run.options.audio_save_format) == "aac";
  settings.ai_title = run.options.save_transcription && run.options.generate_ai_save_metadata;
  settings.run_stopped = run.shutdown_event;
  run.recording = recording::SessionRecording::start(settings);
}

void start_audio_clock(StreamRun& run) {
  run.tk.reset();
  if (!run.options.disable_mta && !common::_env_truthy("TIRSANO_DISABLE_MTA")) {
    run.tk = engine::TimekeeperClient::start(run.source.sample_rate, run.source.channels, 2);
  }
  run.audio_meter = run.tk;
  if (!run.audio_meter) {
    try {
      run.audio_meter = engine::TimekeeperClient::start(run.source.sample_rate, run.source.channels, 2);
    } catch (...) {
    }
  }
}

void open_debug_log(StreamRun& run, const std::string& file_prefix, const std::string& log_name) {
  if (!run.options.debug_raw_log) return;
  try {
    const std::string ts = saves::get_formatted_timestamp();
    const std::string log_dir = saves::get_logs_dir();
    std::filesystem::create_directories(log_dir);
    const std::string path = common::join_path(log_dir, file_prefix + ts + ".jsonl");
    // Appended to when a run of the same second made it; a link or a FIFO
    // under the name is stepped around, never written through or waited on.
    common::RegularFileOpen opened =
        common::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    if (opened.in_the_way()) {
      run.debug_raw_handle.reset();
      common::write_stderr_line("[warn] Skipping the " + log_name + " log: " + opened.describe(path));
      return;
    }
    if (!opened) throw std::runtime_error("cannot open " + opened.describe(path));
    run.debug_raw_handle = std::make_unique<common::DescriptorOutputStream>(std::move(opened.fd));
    common::write_stderr_line("[debug] " + log_name + " log: " + path);
  } catch (const std::exception& e) {
    run.debug_raw_handle.reset();
    common::write_stderr_line("[debug] failed to open " + log_name + " log: " + e.what());
  }
}

}  // namespace tirsano::modes
