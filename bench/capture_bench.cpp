// Capture buffers, run by hand:
//   capture_bench [sim [seconds]] | [live [seconds [floor,mic,recorded,combined]]]
// sim: CPU per second of audio of the combined path's steps driven without
// threads (source conversion, pairing, interleave, store, recording copy),
// and the memory of a full store (default 600 s of audio).
// live: real capture through a private PulseAudio server, each captured chunk
// sent to a WebSocket sink on loopback (default 20 s a phase): the floor of
// the job (one thread, blocking PortAudio reads, one Beast write a chunk),
// the engine's microphone capture (16 kHz mono), the same recorded into a
// WAV file ("recorded") and its combined capture
// (the audio tap helper and the microphone). For each: CPU, wake-ups
// (context switches) and syscalls per second of audio, per thread, in the
// steady state. Syscalls are counted with perf's raw_syscalls tracepoint
// (needs tracefs at /sys/kernel/tracing); "-" where it is missing.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "capture/combined_audio_prebuffer.h"
#include "capture/pcm_conversion.h"
#include "capture_live.h"

using namespace tirsano::capture;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

std::string tone(int frames, int channels, int rate, double freq, long& phase) {
  std::string out(static_cast<std::size_t>(frames * channels * 2), '\0');
  auto* s = reinterpret_cast<std::int16_t*>(out.data());
  for (int f = 0; f < frames; ++f, ++phase)
    for (int c = 0; c < channels; ++c)
      s[f * channels + c] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * freq * double(phase) / rate));
  return out;
}

// The mixer's steps, driven without threads so the measurement is repeatable.
struct Pipeline : CombinedSessionAudioPrebuffer {
  using CombinedSessionAudioPrebuffer::CombinedSessionAudioPrebuffer;
  void push(int source, double at, std::string pcm) {
    _source_queues[static_cast<std::size_t>(source)].push_back(SourceChunk{at, std::move(pcm)});
  }
  // Mixes what can be mixed at `now`, making each new chunk's recording copy
  // as the sender would; returns the number of chunks stored.
  std::size_t mix_all(double now, const std::string& silence, std::size_t& recorded_bytes) {
    std::size_t n = 0;
    while (auto pair = _next_mix_pair(now, silence)) {
      _append_combined_frame(std::move(*pair));
      // The writer's copy of the chunk just stored.
      _recording_frame_into(*_frames.back().data, recording_);
      recorded_bytes += recording_.size();
      ++n;
    }
    return n;
  }
  void append_raw(std::string data) { _append_locked(std::make_shared<const tirsano::common::PcmChunk>(data)); }

 private:
  tirsano::common::PcmChunk recording_;  // the recording's copy, reused as the writer's is
};

void simulated_path(int seconds) {
  const CaptureDeviceSpec computer{10, "Speakers [Loopback]", 48000, 2};
  const CaptureDeviceSpec microphone{5, "USB Mic", 16000, 1};

  // 1. CPU per second of combined audio.
  auto pb = std::make_shared<Pipeline>(computer, microphone, 60);
  const std::string silence(static_cast<std::size_t>(pb->frames_per_buffer) * 2, '\0');
  const std::size_t chunk = silence.size();
  RateState computer_state, mic_state;
  std::string computer_pending, mic_pending;
  long phase_c = 0, phase_m = 0;
  std::size_t stored = 0, recorded_bytes = 0;
  const double cpu0 = cpu_seconds();
  for (int step = 0; step < seconds * 50; ++step) {  // one 20 ms read of each device
    const double t = step * 0.02;
    auto c = normalize_pcm_to_mono(tone(960, 2, 48000, 440, phase_c), 2, 48000, 48000, computer_state);
    computer_state = c.second;
    computer_pending += c.first;
    auto m = normalize_pcm_to_mono(tone(320, 1, 16000, 1000, phase_m), 1, 16000, 48000, mic_state);
    mic_state = m.second;
    mic_pending += m.first;
    // Time-stamped as the source threads do: the newest sample ends at t.
    for (auto [source, pending] : {std::pair{COMPUTER_SOURCE, &computer_pending}, {MICROPHONE_SOURCE, &mic_pending}}) {
      while (pending->size() >= chunk) {
        std::string pcm = pending->substr(0, chunk);
        pending->erase(0, chunk);
        pb->push(source, t - double(pending->size()) / (2.0 * 48000), std::move(pcm));
      }
    }
    stored += pb->mix_all(t, silence, recorded_bytes);
  }
  const double cpu = cpu_seconds() - cpu0;
  std::printf("combined path: %d s of audio, %zu chunks stored, %.4f CPU s per s of audio (%.2f%% of one core)\n",
              seconds, stored, cpu / seconds, 100.0 * cpu / seconds);
  std::printf("  (recording copies: %zu bytes)\n", recorded_bytes);

  // 2. Memory of full stores: the bound holds however long the sender lags.
  const long rss0 = status_kib("VmRSS");
  SessionAudioPrebuffer single(0, 48000, 2, 60);
  auto single_full = std::make_shared<Pipeline>(computer, microphone, 60);
  const std::string block(1024 * 2 * 2, '\x01');
  for (int i = 0; i < 3 * 2812; ++i) single_full->append_raw(std::string(3840, '\x01'));
  const long rss_combined = status_kib("VmRSS");
  std::printf("full combined store (48 kHz stereo, 60 s): %lld chunks kept of %d appended, %lld dropped, RSS +%ld KiB\n",
              static_cast<long long>(single_full->stored_chunks().size()), 3 * 2812,
              static_cast<long long>(single_full->dropped()), rss_combined - rss0);
  std::printf("single-device bound at 48 kHz stereo, 1024 frames: %lld chunks of %zu bytes = %.1f MiB of PCM\n",
              static_cast<long long>(single.max_chunks()), block.size(),
              double(single.max_chunks()) * double(block.size()) / (1024.0 * 1024.0));
  std::printf("peak RSS of this run: %ld KiB\n", status_kib("VmHWM"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "sim";
  if (mode == "live") return live_capture(argc > 2 ? std::atof(argv[2]) : 20.0, argc > 3 ? argv[3] : "");
  simulated_path(argc > 2 ? std::atoi(argv[2]) : 600);
  return 0;
}
