#include "recording/live_encoder.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "common/env.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "common/wav_header.h"
#include "saves/appdata.h"
#include "saves/ffmpeg_location.h"

namespace tirsano::recording {

std::vector<std::string> live_encoder_argv(const std::string& ffmpeg_bin, std::int64_t sample_rate,
                                           std::int64_t channels, const std::string& out_path) {
  const std::string rate = std::to_string(sample_rate);
  return {ffmpeg_bin, "-y",         "-f",     "s16le",   "-ar",     rate,      "-ac",      std::to_string(channels),
          "-i",       "pipe:0",     "-vn",    "-c:a",    "aac",     "-profile:a", "aac_low", "-b:a",
          std::to_string(LIVE_ENCODER_KBIT_S) + "k", "-movflags", "+faststart", "-ar", rate, "-ac", "2", "-threads",
          "auto",     "-f",         "ipod",   out_path};
}

std::int64_t live_file_bytes_per_second(std::int64_t sample_rate) {
  return LIVE_ENCODER_KBIT_S * 1000 / 8 + 8 * sample_rate / 1024;
}

std::shared_ptr<LiveEncoder> LiveEncoder::start(std::int64_t sample_rate, std::int64_t channels) {
  try {
    const std::string ffmpeg_bin = saves::resolve_ffmpeg_path();
    const std::string saves_dir = saves::get_saves_dir();
    std::string out = common::join_path(saves_dir, "streaming_audio_" + saves::get_formatted_timestamp() + "_" +
                                                      std::to_string(::getpid()) + ".m4a");
    // The file is made here first, new (another name when an earlier run's
    // file has this one), and held open: FFmpeg writes it through a name of
    // the open file, never through the folder, so a folder renamed or
    // removed mid-run costs neither its writes nor its last pass, which
    // opens the file again to put the index first. The save judges and
    // takes the file through the same descriptor.
    common::RegularFileOpen created = common::create_new_file_at_free_name(out, 0644, O_RDONLY);
    if (!created) throw std::system_error(created.error, std::generic_category(), "cannot create " + out);
    auto file = std::make_shared<const common::FileDescriptor>(std::move(created.fd));
    const std::string target = common::name_through_descriptor(file->get());
    if (target.empty()) {
      ::unlink(out.c_str());
      throw std::runtime_error("no name reaches the open file " + out + " (is /proc mounted?)");
    }
    const std::int64_t bytes_per_second = common::pcm_bytes_per_second(sample_rate, channels);
    common::ChildOptions child;
    child.stdin_mode = common::ChildStream::Pipe;
    child.stdout_mode = common::ChildStream::Null;
    child.stderr_mode = common::ChildStream::Null;
    child.stdin_nonblocking = true;
    child.stdin_pipe_bytes = EncoderFeed::pipe_bytes(bytes_per_second);
    std::shared_ptr<common::ChildProcess> process;
    try {
      process = common::ChildProcess::spawn(live_encoder_argv(ffmpeg_bin, sample_rate, channels, target), child);
    } catch (...) {
      ::unlink(out.c_str());
      throw;
    }
    auto encoder = std::make_shared<LiveEncoder>();
    encoder->feed = std::make_shared<EncoderFeed>(process, bytes_per_second);
    encoder->process = std::move(process);
    encoder->out = std::move(out);
    encoder->file = std::move(file);
    return encoder;
  } catch (const std::exception& e) {
    // The recording goes to a WAV file and is encoded after the run.
    common::write_stderr_line(std::string("[warn] live audio encoder not started; recording to a WAV file: ") +
                              e.what());
    return nullptr;
  }
}

bool live_file_is_kept(const LiveEncoderEnd& encoder, const std::optional<WavBeside>& wav) {
  if (!encoder.fault) return true;
  const bool wav_holds_audio = wav && wav->seconds > 0;
  if (!wav_holds_audio) return true;  // all the audio there is
  if (wav->whole) return false;
  // Neither is whole: both hold the run from its start, so the longer holds
  // all the shorter does. A file that did not finish may not play at all.
  return encoder.finished && encoder.taken_s > wav->seconds;
}

LiveEncoderEnd finish_live_encoder(const LiveEncoder& live, const net::StopBound& stop,
                                   const std::optional<WavBeside>& wav) {
  LiveEncoderEnd end;
  if (!live.process || !live.feed) return end;
  common::ChildProcess& encoder = *live.process;
  EncoderFeed& feed = *live.feed;
  const net::StopWait wait = net::StopWait::within(ENCODER_FINISH_TIMEOUT_S, stop.earlier_by(SAVE_STEPS_RESERVE_S));
  const auto out_of_time = [&wait] {
    const char* cut = net::cut_short_text(wait.ended());
    return cut ? std::string("was ") + cut
               : "did not finish within " + std::to_string(static_cast<int>(ENCODER_FINISH_TIMEOUT_S)) + " s";
  };
  try {
    feed.check_exit();
    const bool drained = feed.close(wait.io.deadline, stop.cancel.get());
    end.fault = feed.fault();
    end.taken_s = feed.taken_seconds();
    if (!drained && !end.fault) {
      end.fault = out_of_time();
    } else if (!end.fault || live_file_is_kept({end.fault, true, end.taken_s}, wav)) {
      std::optional<std::string> unfinished;
      const std::optional<int> status = encoder.wait_or_kill(wait.io.deadline, stop.cancel.get());
      if (!status) {
        unfinished = out_of_time();
      } else if (*status != 0) {
        unfinished = common::describe_exit_status(*status);
      }
      end.finished = !unfinished;
      if (!end.fault) end.fault = unfinished;
    }
  } catch (const std::exception& e) {
    end.fault = std::string("could not be waited for: ") + e.what();
    end.finished = false;
  }
  // An encoder not waited for (its file is not kept) is still running.
  if (end.fault && !end.finished) {
    try {
      (void)encoder.wait_or_kill(net::IoClock::now());
    } catch (...) {
    }
  }
  return end;
}

bool live_file_is_saved(const LiveEncoderEnd& end, const std::optional<WavBeside>& wav) {
  // The file is made before the encoder starts: one whose encoder took no
  // audio holds none.
  return live_file_is_kept(end, wav) && end.taken_s > 0;
}

void publish_live_file(const LiveEncoder& live, const LiveEncoderEnd& encoder, const std::optional<WavBeside>& wav) {
  try {
    const std::string& out = live.out;
    if (!live_file_is_saved(encoder, wav)) return;
    // Kept, and not known whole: said, as it is saved.
    if (encoder.fault) {
      std::string line = "[warn] live audio encoder " + *encoder.fault;
      if (wav && wav->seconds > 0) {
        char held[96];
        std::snprintf(held, sizeof held, "; its file is kept, as the WAV recording beside it holds only the first "
                      "%.1f s of the run", wav->seconds);
        line += held;
      } else {
        line += "; with no WAV recording to stand in, its file is kept and may be incomplete";
      }
      common::write_stderr_line(line);
    }
    common::env_set("TIRSANO_STREAMED_AUDIO_PATH", out);
  } catch (...) {
  }
}

}  // namespace tirsano::recording
