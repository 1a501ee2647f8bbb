#pragma once
// A private PulseAudio server for one test program (or benchmark): a null
// sink "Speakers" fed by a sine, whose monitor is the default source, so
// ALSA's "pulse" device captures the tone. Skipped (ready() false) when the
// server's programs are missing.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/child_process.h"
#include "common/env.h"
#include "unit/support/child_programs.h"
#include "unit/support/temp_dir.h"

namespace tirsano::testing {

class PulseServer {
 public:
  explicit PulseServer(int sine_hz = 440) {
    if (run_program({"sh", "-c", "command -v pulseaudio >/dev/null && command -v pactl >/dev/null"},
                    std::chrono::seconds(10)) != 0)
      return;
    std::string pattern = temp_pattern("tirsano-pulse");
    if (!::mkdtemp(pattern.data())) return;
    dir_ = pattern;
    const std::string socket = (dir_ / "native").string();
    // libpulse inside PortAudio's ALSA plug-in reads the C library's environment.
    for (auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"PULSE_SERVER", "unix:" + socket}, {"PULSE_RUNTIME_PATH", dir_.string()},
             {"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}, {"PULSE_STATE_PATH", dir_.string()}})
      common::env_set_startup(k, v);
    common::ChildOptions options;
    options.stdout_mode = common::ChildStream::Null;
    options.stderr_mode = common::ChildStream::Null;
    server_ = common::ChildProcess::spawn(
        {program_path("pulseaudio"), "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
         "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
         "module-null-sink sink_name=tirsano_spk rate=48000 sink_properties=device.description=Speakers"},
        options);
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(socket) && pactl({"info"})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ready_ = pactl({"load-module", "module-sine", "sink=tirsano_spk", "frequency=" + std::to_string(sine_hz)}) &&
             pactl({"set-default-sink", "tirsano_spk"}) && pactl({"set-default-source", "tirsano_spk.monitor"});
  }
  ~PulseServer() {
    if (server_) server_->stop(std::chrono::seconds(5));
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const { return ready_; }
  int pid() const { return server_ ? server_->pid() : -1; }

  static bool pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, std::chrono::seconds(10)) == 0;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<common::ChildProcess> server_;
  bool ready_ = false;
};

}  // namespace tirsano::testing
