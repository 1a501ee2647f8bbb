#pragma once
// The live part of capture_bench: real capture through a private PulseAudio
// server, sent to a WebSocket sink, measured per thread in the steady state.
#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio/platform_audio.h"
#include "capture/combined_audio_prebuffer.h"
#include "capture/session_audio_prebuffer.h"
#include "common/env.h"
#include "recording/recording_file.h"
#include "unit/support/pulse_server.h"
#include "unit/support/ws_peer.h"

// Last: PortAudio's sample formats are macros.
#include "audio/portaudio_library.h"

namespace live_bench {

using namespace tirsano;
using Clock = std::chrono::steady_clock;

struct ThreadCounters {
  std::string name;
  double cpu_s = 0;      // on-CPU time, from schedstat
  long switches = 0;     // voluntary context switches
  long syscalls = -1;    // -1: not counted
};

inline std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Voluntary context switches: the thread went to sleep and was woken again
// (preemption under load is not counted).
inline long status_switches(const std::string& dir) {
  std::ifstream in(dir + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + line.find(':') + 1);
  return 0;
}

inline long syscall_tracepoint_id() {
  const std::string id = read_first_line("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
  return id.empty() ? -1 : std::atol(id.c_str());
}

// Counters of every thread of this process from start() to stop(); threads
// that start later are not in the window (the steady state starts none).
class SteadyWindow {
 public:
  void start() {
    const long tracepoint = syscall_tracepoint_id();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      const std::string dir = entry.path().string();
      Task task;
      task.tid = std::atoi(entry.path().filename().c_str());
      if (task.tid == ::getpid()) continue;  // the benchmark's own waiting
      task.before = sample(dir);
      if (tracepoint >= 0) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<unsigned long long>(tracepoint);
        attr.exclude_hv = 1;
        task.fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, task.tid, -1, -1, 0));
      }
      tasks_.push_back(task);
    }
  }

  std::vector<ThreadCounters> stop() {
    std::vector<ThreadCounters> out;
    for (auto& task : tasks_) {
      const std::string dir = "/proc/self/task/" + std::to_string(task.tid);
      if (!std::filesystem::exists(dir)) continue;
      ThreadCounters after = sample(dir);
      after.cpu_s -= task.before.cpu_s;
      after.switches -= task.before.switches;
      if (task.fd >= 0) {
        long long count = 0;
        if (::read(task.fd, &count, sizeof count) == sizeof count) after.syscalls = static_cast<long>(count);
        ::close(task.fd);
      }
      out.push_back(after);
    }
    tasks_.clear();
    return out;
  }

 private:
  struct Task {
    int tid = 0;
    int fd = -1;
    ThreadCounters before;
  };
  static ThreadCounters sample(const std::string& dir) {
    ThreadCounters c;
    c.name = read_first_line(dir + "/comm");
    c.cpu_s = std::atof(read_first_line(dir + "/schedstat").c_str()) / 1e9;
    c.switches = status_switches(dir);
    return c;
  }
  std::vector<Task> tasks_;
};

// Prints one phase: totals per second of audio, then the busy threads.
inline void report(const char* phase, double audio_s, std::vector<ThreadCounters> threads) {
  double cpu = 0;
  long switches = 0, syscalls = 0;
  bool counted = true;
  std::map<std::string, ThreadCounters> by_name;
  for (const auto& t : threads) {
    cpu += t.cpu_s;
    switches += t.switches;
    if (t.syscalls < 0) counted = false;
    syscalls += std::max(0L, t.syscalls);
    auto& merged = by_name[t.name];
    merged.name = t.name;
    merged.cpu_s += t.cpu_s;
    merged.switches += t.switches;
    merged.syscalls = std::max(0L, merged.syscalls) + std::max(0L, t.syscalls);
  }
  auto per = [&](double v) { return v / std::max(1e-9, audio_s); };
  std::printf("%-22s %6.1f s audio  CPU %.5f s/s  wake-ups %6.1f /s  syscalls %s /s\n", phase, audio_s, per(cpu),
              per(double(switches)), counted ? std::to_string(int(per(double(syscalls)) + 0.5)).c_str() : "-");
  for (const auto& [name, t] : by_name) {
    if (t.cpu_s < 1e-4 && t.switches == 0) continue;
    std::printf("    %-18s CPU %.5f  wake-ups %6.1f  syscalls %s\n", name.c_str(), per(t.cpu_s),
                per(double(t.switches)), counted ? std::to_string(int(per(double(t.syscalls)) + 0.5)).c_str() : "-");
  }
}

// Runs until `audio_s` of audio has been sent after a 1 s warm-up; `sent`
// gives the audio sent so far in seconds.
inline void measure(const char* phase, double audio_s, const std::function<double()>& sent) {
  const auto warm_until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < warm_until || sent() <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SteadyWindow window;
  const double from = sent();
  window.start();
  const auto deadline = Clock::now() + std::chrono::duration<double>(audio_s * 3 + 10);
  while (sent() - from < audio_s && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double got = sent() - from;
  report(phase, got, window.stop());
}

// The floor: one thread, blocking PortAudio reads of 1024 frames at 16 kHz
// mono, each written as one binary message with Beast, uncompressed.
inline void floor_phase(int device, const testing::WsPeer& peer, double audio_s) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  const auto& pa = audio::portaudio_library();
  pa.Pa_Initialize();
  std::atomic<long> chunks{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "floor");
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(peer.port())});
    ws.handshake("127.0.0.1", "/sink");
    ws.binary(true);
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = 1;
    in.sampleFormat = paInt16;
    in.suggestedLatency = pa.Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    PaStream* stream = nullptr;
    if (pa.Pa_OpenStream(&stream, &in, nullptr, 16000, 1024, paClipOff, nullptr, nullptr) != paNoError) return;
    pa.Pa_StartStream(stream);
    std::vector<char> buffer(2048);
    while (!stop) {
      pa.Pa_ReadStream(stream, buffer.data(), 1024);
      ws.write(asio::buffer(buffer));
      ++chunks;
    }
    pa.Pa_CloseStream(stream);
    boost::beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  });
  measure("floor (mic)", audio_s, [&] { return double(chunks.load()) * 1024 / 16000; });
  stop = true;
  worker.join();
  pa.Pa_Terminate();
}

// The engine's sender of one prebuffer to the sink while it is measured;
// with `record`, the run's audio is recorded into a WAV file as well.
inline void engine_phase(const char* phase, const std::shared_ptr<capture::SessionAudioPrebuffer>& pb,
                         const testing::WsPeer& peer, double audio_s, double chunk_s, bool record = false) {
  engine::AudioCursor cursor(pb->start());
  const std::int64_t first = cursor.next_seq();
  auto ws = net::WebSocketConnection::connect(peer.url("/sink"));
  auto stop = std::make_shared<common::Event>();
  std::shared_ptr<recording::RecordingFile> recording;
  if (record)
    recording = recording::RecordingFile::create(
        (std::filesystem::temp_directory_path() / ("capture_bench_" + std::to_string(::getpid()) + ".wav")).string(),
        pb->sample_rate, pb->channels);
  pb->attach_recording(recording, nullptr);
  auto sender = common::start_background_thread("audio-sender", [&] { pb->stream_to_ws(ws, cursor, stop); });
  measure(phase, audio_s, [&] { return double(cursor.next_seq() - first) * chunk_s; });
  stop->set();
  sender->join_for(std::chrono::seconds(5));
  ws->close();
  pb->stop();
  if (recording) ::unlink(recording->path().c_str());
}

// `phases`: any of "floor", "mic", "combined"; empty for all.
inline int live_capture(double audio_s, const std::string& phases) {
  auto wanted = [&](const char* phase) { return phases.empty() || phases.find(phase) != std::string::npos; };
  testing::PulseServer pulse;
  if (!pulse.ready()) {
    std::fprintf(stderr, "no private PulseAudio server (pulseaudio and pactl needed)\n");
    return 1;
  }
  testing::WsPeer peer;
  int device = -1;
  {
    audio::AudioBackend backend;
    for (int i = 0; i < backend.get_device_count() && device < 0; ++i)
      if (backend.get_device_info_by_index(i).name == "pulse") device = i;
  }
  if (device < 0) {
    std::fprintf(stderr, "PortAudio has no ALSA pulse device\n");
    return 1;
  }
  std::printf("per second of audio, steady state; load %s\n", read_first_line("/proc/loadavg").c_str());
  if (wanted("floor")) floor_phase(device, peer, audio_s);
  if (wanted("mic"))
    engine_phase("engine mic 16k mono", std::make_shared<capture::SessionAudioPrebuffer>(device, 16000, 1), peer,
               audio_s, 1024.0 / 16000);
  if (wanted("recorded"))
    engine_phase("engine mic 16k mono, recorded", std::make_shared<capture::SessionAudioPrebuffer>(device, 16000, 1),
                 peer, audio_s, 1024.0 / 16000, /*record=*/true);

  if (!wanted("combined")) return 0;
  const std::filesystem::path tap = TIRSANO_AUDIO_TAP_BIN;
  if (!std::filesystem::exists(tap)) {
    std::printf("combined: skipped, %s is not built\n", tap.c_str());
    return 0;
  }
  common::env_set("TIRSANO_AUDIO_TAP_PATH", tap.string());
  auto [computer, microphone] = capture::resolve_combined_capture_devices("pulse", std::nullopt);
  microphone.sample_rate = 16000;
  engine_phase("engine combined", std::make_shared<capture::CombinedSessionAudioPrebuffer>(computer, microphone),
               peer, audio_s, 0.02);
  return 0;
}

}  // namespace live_bench

using live_bench::live_capture;
