#include "engine/stdin_watcher.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <string>

#include "common/env.h"
#include "common/output.h"
#include "common/text.h"
#include "engine/int_text.h"

namespace tirsano::engine {
namespace {

constexpr std::string_view kStopToken = "__STOP__";

// Runs one command handler; a failure inside it is dropped and the reader
// goes on (keys already written keep their values).
template <typename Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

std::optional<std::int64_t> _parse_seek_value(std::string_view text) {
  // Positions are clamped to the file's length later, so a huge number plays
  // like the largest one.
  return parse_whole_number(text, IntOverflow::saturate);
}

StdinLineResult _apply_stdin_line(std::string_view raw_line, common::Event& shutdown_event,
                                  LiveControlState& control) {
  // Bad bytes from the shell are replaced rather than ending the run.
  const std::string line = common::trim(common::utf8_sanitize(raw_line));

  if (common::starts_with(line, "AUTH ")) {
    std::string token = common::trim(std::string_view(line).substr(5));
    if (!token.empty()) common::env_set("SUPABASE_ACCESS_TOKEN", token);
    return StdinLineResult::keep_reading;
  }
  if (common::contains(line, kStopToken)) {
    common::write_stderr_line("[shutdown] stop requested via stdin");
    request_run_stop(shutdown_event, control);
    return StdinLineResult::stop;
  }
  if (line == "PAUSE") {
    guarded([&] { control.paused.store(true); });
  } else if (line == "RESUME") {
    guarded([&] { control.paused.store(false); });
  } else if (line == "LIVE_PAUSE") {
    guarded([&] {
      if (control.is_file_input()) return;
      control.live_pause_requested.store(true);
      control.live_resume_requested.store(false);
      if (auto prebuffer = control.audio_prebuffer()) prebuffer->request_capture_stop();
    });
  } else if (line == "LIVE_RESUME") {
    guarded([&] {
      if (control.is_file_input()) return;
      control.live_resume_requested.store(true);
    });
  } else if (common::starts_with(line, "SEEK ")) {
    guarded([&] {
      if (auto ms = _parse_seek_value(std::string_view(line).substr(5))) control.request_seek(*ms);
    });
  }
  return StdinLineResult::keep_reading;
}

void stdin_stop_watcher(common::Event& shutdown_event, LiveControlState& control, int fd, common::Event* later_stop) {
  try {
    bool stopped = false;
    // The line being gathered never holds more than MAX_STDIN_LINE_BYTES: a
    // longer one is dropped as it arrives, up to its line feed.
    std::string line;
    bool skipping = false;
    // A byte-order mark a writer puts before its first line is no part of
    // that line's command; later lines are taken as they are.
    bool first_line = true;
    bool stopped_again = false;
    const auto apply = [&] {
      const std::string_view text = first_line ? common::skip_utf8_bom(line) : std::string_view(line);
      first_line = false;
      const bool stop_line = common::contains(text, kStopToken);
      // Once a signal stopped the run, a stop from here is a further one.
      const bool stopping = stopped || (later_stop && stop_line && shutdown_event.is_set());
      if (!stopping) return _apply_stdin_line(text, shutdown_event, control);
      if (!stop_line) return StdinLineResult::keep_reading;
      common::write_stderr_line("[shutdown] stop requested again via stdin: the save's waits end now");
      later_stop->set();
      stopped_again = true;
      return StdinLineResult::stop;
    };
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "reading standard input");
      }
      if (n == 0) {
        // A last line without a line feed still counts.
        if (!skipping && !line.empty()) apply();
        break;
      }
      const char* p = buf;
      const char* const end = buf + n;
      while (p < end) {
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* piece_end = nl ? nl : end;
        if (!skipping) {
          if (line.size() + static_cast<std::size_t>(piece_end - p) > MAX_STDIN_LINE_BYTES) {
            common::write_stderr_line("[warn] standard-input line over 64 KiB skipped");
            skipping = true;
            std::string().swap(line);
          } else {
            line.append(p, piece_end);
          }
        }
        if (!nl) break;
        if (!skipping && apply() == StdinLineResult::stop) {
          if (stopped_again || !later_stop) return;
          stopped = true;
        }
        skipping = false;
        first_line = false;
        line.clear();
        p = nl + 1;
      }
    }
    // The shell closing the pipe after a stop (its own or a signal) is no
    // further stop: the save would take it for one and cut its waits.
    if (!shutdown_event.is_set()) shutdown_event.set();
  } catch (...) {
    common::write_stderr_line("[shutdown] stdin watcher error; stopping");
    shutdown_event.set();
  }
}

std::shared_ptr<common::BackgroundThread> start_stdin_stop_watcher(std::shared_ptr<common::Event> shutdown_event,
                                                                   std::shared_ptr<LiveControlState> control,
                                                                   std::shared_ptr<common::Event> later_stop,
                                                                   int fd) {
  return common::start_background_thread("stdin_stop_watcher", [shutdown_event, control, later_stop, fd] {
    stdin_stop_watcher(*shutdown_event, *control, fd, later_stop.get());
  });
}

}  // namespace tirsano::engine
