// CPU cost of the file-input streamer per second of audio: streams a WAV
// file in real time to a loopback WebSocket peer (a separate process, not
// counted) with recording and the audio clock on, as a file run does.
//
//   file_streamer_bench [seconds of audio, default 20] [rate, default 16000] [channels, default 1]
#include <linux/perf_event.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/output.h"
#include "engine/file_streamer.h"

#include "unit/support/chunk_list.h"
#include "unit/support/temp_dir.h"
#include "unit/support/wav_fixtures.h"
#include "unit/support/ws_peer.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Instructions retired by this process and the threads it starts; -1 where
// performance counters are not available.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.inherit = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd_ >= 0) ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  long long read_count() const {
    long long value = -1;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != sizeof value) return -1;
    return value;
  }

 private:
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tirsano;
  const double audio_s = argc > 1 ? std::atof(argv[1]) : 20.0;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 16000;
  const int channels = argc > 3 ? std::atoi(argv[3]) : 1;
  const auto frames = static_cast<std::int64_t>(audio_s * rate);

  const testing::TempDir dir("tirsano-bench");
  const std::string wav = dir / "input.wav";
  testing::write_pattern_wav(wav, rate, channels, frames);

  testing::WsPeer peer;
  auto ws = net::WebSocketConnection::connect(peer.url("/sink"));
  auto control = std::make_shared<engine::LiveControlState>("file");
  auto tk = engine::TimekeeperClient::start(rate, channels);
  auto stop = std::make_shared<common::Event>();
  testing::ChunkList recorded;
  // The progress lines are part of the cost; keep them off the terminal.
  FILE* sink = std::fopen("/dev/null", "w");
  common::set_stdout_fd_for_tests(fileno(sink));

  InstructionCounter instructions;
  const double cpu_before = cpu_seconds();
  const long long instr_before = instructions.read_count();
  const auto wall_before = std::chrono::steady_clock::now();
  auto thread = common::start_background_thread("stream", [&] {
    engine::stream_audio(ws, std::nullopt, rate, channels, &recorded, false, stop, wav, control, tk);
  });
  // Coarse polling keeps this thread's own wake-ups out of the measurement.
  while (!control->paused.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = cpu_seconds() - cpu_before;
  const long long instr_after = instructions.read_count();
  stop->set();
  thread->join_for(std::chrono::seconds(2));
  ws->close();
  common::set_stdout_fd_for_tests(-1);
  std::fclose(sink);

  const double played_s = static_cast<double>(frames) / rate;
  std::printf("file_streamer audio_s=%.2f rate=%d channels=%d chunks=%zu\n", played_s, rate, channels,
              recorded.size());
  std::printf("file_streamer wall_over_audio=%.4f\n", wall / played_s);
  std::printf("file_streamer cpu_ms_per_audio_s=%.3f\n", cpu * 1000.0 / played_s);
  if (instr_before >= 0 && instr_after >= 0)
    std::printf("file_streamer instructions_per_audio_s=%lld\n",
                static_cast<long long>((instr_after - instr_before) / played_s));
  else
    std::printf("file_streamer instructions_per_audio_s=unavailable\n");
  return 0;
}
