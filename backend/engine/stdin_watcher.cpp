#include "engine/stdin_watcher.h"

#include <algorithm>
#include <cerrno>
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
    if (control.is_combined_input()) {
      if (auto prebuffer = control.audio_prebuffer()) prebuffer->request_capture_stop();
    }
    shutdown_event.set();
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

void stdin_stop_watcher(common::Event& shutdown_event, LiveControlState& control, int fd) {
  try {
    std::string pending;
    char buf[4096];
    bool at_end = false;
    while (!at_end) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "reading standard input");
      }
      // Only the new bytes can hold a line feed.
      std::size_t scan_from = pending.size();
      if (n == 0) {
        // A last line without a line feed still counts.
        at_end = true;
        if (pending.empty()) break;
        pending.push_back('\n');
      } else {
        pending.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', std::max(start, scan_from))) != std::string::npos;
           start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (_apply_stdin_line(line, shutdown_event, control) == StdinLineResult::stop) {
          shutdown_event.set();
          return;
        }
      }
      pending.erase(0, start);
    }
    shutdown_event.set();
  } catch (...) {
    common::write_stderr_line("[shutdown] stdin watcher error; stopping");
    shutdown_event.set();
  }
}

std::shared_ptr<common::BackgroundThread> start_stdin_stop_watcher(std::shared_ptr<common::Event> shutdown_event,
                                                                   std::shared_ptr<LiveControlState> control,
                                                                   int fd) {
  return common::start_background_thread("stdin_stop_watcher", [shutdown_event, control, fd] {
    stdin_stop_watcher(*shutdown_event, *control, fd);
  });
}

}  // namespace tirsano::engine
