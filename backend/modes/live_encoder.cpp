#include "modes/live_encoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "common/env.h"
#include "common/output.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "saves/appdata.h"
#include "saves/ffmpeg_location.h"

namespace tirsano::modes {
namespace {

}  // namespace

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
    const std::int64_t bytes_per_second = run.source.sample_rate * run.source.channels * 2;
    common::ChildOptions child;
    child.stdin_mode = common::ChildStream::Pipe;
    child.stdout_mode = common::ChildStream::Null;
    child.stderr_mode = common::ChildStream::Null;
    child.stdin_nonblocking = true;
    child.stdin_pipe_bytes = common::EncoderFeed::pipe_bytes(bytes_per_second);
    std::shared_ptr<common::ChildProcess> process;
    try {
      process = common::ChildProcess::spawn(
          live_encoder_argv(ffmpeg_bin, run.source.sample_rate, run.source.channels, out), child);
    } catch (...) {
      ::unlink(out.c_str());
      throw;
    }
    run.encoder_feed = std::make_shared<common::EncoderFeed>(process, bytes_per_second);
    run.stream_encoder = std::move(process);
    run.stream_encoder_out = out;
    run.use_stream_encode = true;
  } catch (const std::exception& e) {
    // The recording goes to a WAV file and is encoded after the run.
    common::write_stderr_line(std::string("[warn] live audio encoder not started; recording to a WAV file: ") +
                              e.what());
    run.stream_encoder.reset();
    run.encoder_feed.reset();
    run.stream_encoder_out.reset();
    run.use_stream_encode = false;
  }
}

std::optional<std::string> finish_live_encoder(StreamRun& run, const net::StopBound& stop) {
  if (!run.stream_encoder || !run.encoder_feed) return std::nullopt;
  common::ChildProcess& encoder = *run.stream_encoder;
  common::EncoderFeed& feed = *run.encoder_feed;
  const net::StopWait wait = net::StopWait::within(ENCODER_FINISH_TIMEOUT_S, stop.earlier_by(SAVE_STEPS_RESERVE_S));
  const auto out_of_time = [&wait] {
    const char* cut = net::cut_short_text(wait.ended());
    return cut ? std::string("was ") + cut
               : "did not finish within " + std::to_string(static_cast<int>(ENCODER_FINISH_TIMEOUT_S)) + " s";
  };
  std::optional<std::string> fault;
  try {
    feed.check_exit();
    const bool drained = feed.close(wait.io.deadline, stop.cancel.get());
    fault = feed.fault();
    if (!fault && !drained) fault = out_of_time();
    if (!fault) {
      const std::optional<int> status = encoder.wait_or_kill(wait.io.deadline, stop.cancel.get());
      if (!status) {
        fault = out_of_time();
      } else if (*status != 0) {
        fault = common::describe_exit_status(*status);
      } else if (!run.stream_encoder_out || !common::is_nonempty_regular_file(*run.stream_encoder_out)) {
        fault = "wrote nothing";
      }
    }
  } catch (const std::exception& e) {
    fault = std::string("could not be waited for: ") + e.what();
  }
  // After a fault of its feed the encoder is still running.
  if (fault) {
    try {
      (void)encoder.wait_or_kill(net::IoClock::now());
    } catch (...) {
    }
  }
  return fault;
}

void publish_live_file(const StreamRun& run, const std::optional<std::string>& fault, bool stand_in) {
  try {
    if (!run.stream_encoder_out) return;
    const std::string& out = *run.stream_encoder_out;
    // The file is made before the encoder starts: one never written into is
    // not audio at all.
    if ((fault && stand_in) || !common::is_nonempty_regular_file(out)) {
      struct stat st {};
      if (::lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(out.c_str());
      return;
    }
    // All the audio there is, and not known good: said, as it is saved.
    if (fault)
      common::write_stderr_line("[warn] live audio encoder " + *fault +
                                "; with no WAV recording to stand in, its file is kept and may be incomplete");
    common::env_set("TIRSANO_STREAMED_AUDIO_PATH", out);
  } catch (...) {
  }
}

}  // namespace tirsano::modes
