// A small program that runs pieces of the control plane the way the backend
// process does, for tests that need a real process:
//   engine_control_probe stdin <input_source> [with-prebuffer]
//     runs the standard-input reader on a background thread over the real
//     standard input; once the stop event is set prints what it recorded.
//   engine_control_probe clock
//     runs the audio clock's operations (TIMEKEEPER_DEBUG comes from this
//     process's environment) and prints the last reading.
//   engine_control_probe clock-lines
//     the same, printing each debug line with whether the clock's lock was
//     free as it was written.
#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <string>

#include "common/env.h"
#include "common/json_output.h"
#include "common/output.h"
#include "common/process_end.h"
#include "engine/stdin_watcher.h"
#include "engine/timekeeper_client.h"
#include "fake_prebuffer.h"

using namespace tirsano;

namespace {

int run_stdin(const std::string& source, bool with_prebuffer) {
  auto shutdown_event = std::make_shared<common::Event>();
  auto control = std::make_shared<engine::LiveControlState>(source);
  auto prebuffer = std::make_shared<engine::testing::FakePrebuffer>();
  if (with_prebuffer) control->set_audio_prebuffer(prebuffer);

  engine::start_stdin_stop_watcher(shutdown_event, control);
  const bool stopped = shutdown_event->wait(std::chrono::seconds(20));

  common::ordered_json out;
  out["stopped"] = stopped;
  out["paused"] = control->paused.load();
  auto seek = control->pending_seek();
  out["seek_ms"] = seek ? common::ordered_json(*seek) : common::ordered_json(nullptr);
  out["live_pause_requested"] = control->live_pause_requested.load();
  out["live_resume_requested"] = control->live_resume_requested.load();
  auto token = common::env_get("SUPABASE_ACCESS_TOKEN");
  out["token"] = token ? common::ordered_json(*token) : common::ordered_json(nullptr);
  out["capture_stop_calls"] = prebuffer->stop_calls.load();
  common::print_json_line(out);
  return 0;
}

int run_clock() {
  auto tk = engine::TimekeeperClient::start(16000, 1);
  if (!tk) return 1;
  tk->inc_bytes(32000);
  tk->mark_session();
  tk->set_ms(1000.5);
  common::print_json_line(engine::to_json(tk->mark_session()));
  return 0;
}

// Each debug line, as it is written, with whether the clock could be read
// then from another thread (its lock free): the capture store counts audio
// on the clock under its own lock, and must never wait for standard error.
int run_clock_lines() {
  std::shared_ptr<engine::TimekeeperClient> tk;
  common::ordered_json lines = common::ordered_json::array();
  engine::TimekeeperClient::set_debug_writer_for_tests([&](const std::string& line) {
    // Left behind if the lock is held: it reads once the lock is free.
    auto read = std::make_shared<std::promise<void>>();
    auto done = read->get_future();
    std::thread([tk, read] {
      if (tk) (void)tk->get_ms();
      read->set_value();
    }).detach();
    common::ordered_json entry;
    entry["line"] = line;
    entry["clock_free"] = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    lines.push_back(std::move(entry));
  });
  tk = engine::TimekeeperClient::start(16000, 1);
  if (!tk) return 1;
  tk->mark_session();
  tk->set_ms(1000);
  common::print_json_line(lines);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  common::ignore_sigpipe();
  const std::string mode = argc > 1 ? argv[1] : "";
  int status = 2;
  if (mode == "stdin") {
    status = run_stdin(argc > 2 ? argv[2] : "computer", argc > 3 && std::string(argv[3]) == "with-prebuffer");
  } else if (mode == "clock") {
    status = run_clock();
  } else if (mode == "clock-lines") {
    status = run_clock_lines();
  }
  // The reader thread may still block on input; it must not keep us alive.
  common::exit_process(status);
}
