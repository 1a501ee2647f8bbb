#include "modes/capture_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "audio/platform_audio.h"
#include "capture/combined_audio_prebuffer.h"
#include "common/descriptor_stream.h"
#include "common/env.h"
#include "common/output.h"
#include "common/text.h"
#include "saves/appdata.h"
#include "saves/ffmpeg_location.h"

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
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[audio] failed to open capture device: ") + e.what());
    common::_emit_error("AudioDeviceError",
                        std::string("Audio device is unavailable. Check your ") + audio::AUDIO_SETTINGS_NAME + ".");
    return false;
  }
}

std::vector<std::string> live_encoder_argv(const std::string& ffmpeg_bin, std::int64_t sample_rate,
                                           std::int64_t channels, const std::string& out_path) {
  const std::string rate = std::to_string(sample_rate);
  return {ffmpeg_bin, "-y",         "-f",     "s16le",   "-ar",     rate,      "-ac",      std::to_string(channels),
          "-i",       "pipe:0",     "-vn",    "-c:a",    "aac",     "-profile:a", "aac_low", "-b:a",
          "320k",     "-movflags",  "+faststart", "-ar", rate,      "-ac",      "2",       "-threads",
          "auto",     out_path};
}

void start_live_encoder(StreamRun& run) {
  if (!run.options.record_audio || common::to_lower(run.options.audio_save_format) != "aac") return;
  try {
    const std::string ffmpeg_bin = saves::resolve_ffmpeg_path();
    const std::string saves_dir = saves::get_saves_dir();
    const std::string out = saves::join_path(saves_dir, "streaming_audio_" + saves::get_formatted_timestamp() + "_" +
                                                            std::to_string(::getpid()) + ".m4a");
    // FFmpeg opens its output by name and follows a link there: the file is
    // made here first, new, so what it writes into is this run's own file.
    common::RegularFileOpen created = common::create_new_file(out, 0644);
    if (!created) throw std::system_error(created.error, std::generic_category(), "cannot create " + out);
    created.fd = common::FileDescriptor();
    common::ChildOptions child;
    child.stdin_mode = common::ChildStream::Pipe;
    child.stdout_mode = common::ChildStream::Null;
    child.stderr_mode = common::ChildStream::Null;
    std::unique_ptr<common::ChildProcess> process;
    try {
      process = common::ChildProcess::spawn(
          live_encoder_argv(ffmpeg_bin, run.source.sample_rate, run.source.channels, out), child);
    } catch (...) {
      ::unlink(out.c_str());
      throw;
    }
    run.stream_encoder = std::move(process);
    run.stream_encoder_out = out;
    run.use_stream_encode = true;
  } catch (const std::exception& e) {
    // The recording goes to a WAV file and is encoded after the run.
    common::write_stderr_line(std::string("[warn] live audio encoder not started; recording to a WAV file: ") +
                              e.what());
    run.stream_encoder.reset();
    run.stream_encoder_out.reset();
    run.use_stream_encode = false;
  }
}

void start_recording_file(StreamRun& run) {
  if (!run.options.record_audio || run.use_stream_encode) return;
  try {
    const std::string path = saves::join_path(saves::get_saves_dir(), "streaming_audio_" +
                                                                          saves::get_formatted_timestamp() + "_" +
                                                                          std::to_string(::getpid()) + ".wav");
    run.recording = common::RecordingFile::create(path, run.source.sample_rate, run.source.channels);
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[warn] audio is not recorded: ") + e.what());
  }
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
    const std::string path = saves::join_path(log_dir, file_prefix + ts + ".jsonl");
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
