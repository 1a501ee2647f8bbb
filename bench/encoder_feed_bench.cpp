// CPU cost of feeding the live encoder, per second of audio: 48 kHz stereo
// in 20 ms chunks into a child that reads its input as fast as it comes
// (cat into /dev/null; its own CPU is not counted). "steady" paces the
// chunks so the child keeps up, as a live run does; "burst" appends a
// backlog at once, as a capture that comes back after a freeze does;
// "stalled" appends 40 s at once to a child that reads nothing, for the
// memory the queue may take before the feed ends.
//
//   encoder_feed_bench [steady seconds, default 600] [burst seconds, default 5]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "recording/encoder_feed.h"
#include "common/output.h"

namespace {

using namespace std::chrono_literals;
using tirsano::recording::EncoderFeed;

constexpr std::int64_t kBytesPerSecond = 48000 * 2 * 2;
constexpr std::size_t kChunkBytes = 3840;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::shared_ptr<tirsano::common::ChildProcess> reader(const char* script) {
  tirsano::common::ChildOptions options;
  options.stdin_mode = tirsano::common::ChildStream::Pipe;
  options.stdout_mode = tirsano::common::ChildStream::Null;
  options.stderr_mode = tirsano::common::ChildStream::Null;
  options.stdin_nonblocking = true;
  options.stdin_pipe_bytes = EncoderFeed::pipe_bytes(kBytesPerSecond);
  return tirsano::common::ChildProcess::spawn({"/bin/sh", "-c", script}, options);
}

// The same loop appending nowhere: what the pacing itself costs.
double loop_cpu(long chunks, std::chrono::microseconds gap) {
  const double start = cpu_seconds();
  for (long i = 0; i < chunks; ++i)
    if (gap.count()) std::this_thread::sleep_for(gap);
  return cpu_seconds() - start;
}

void run(const char* name, double seconds, std::chrono::microseconds gap,
         const char* script = "exec cat > /dev/null") {
  auto child = reader(script);
  const std::string chunk(kChunkBytes, 'x');
  const long chunks = static_cast<long>(seconds * kBytesPerSecond / kChunkBytes);
  const long rss_before = peak_rss_kib();
  double cpu = 0;
  std::optional<std::string> fault;
  {
    EncoderFeed feed(child, kBytesPerSecond);
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto slowest = std::chrono::steady_clock::duration::zero();
    auto in_append = std::chrono::steady_clock::duration::zero();
    for (long i = 0; i < chunks; ++i) {
      const auto before = std::chrono::steady_clock::now();
      feed.append(chunk);
      const auto took = std::chrono::steady_clock::now() - before;
      in_append += took;
      slowest = std::max(slowest, took);
      if (gap.count()) std::this_thread::sleep_for(gap);
    }
    const auto appended = std::chrono::steady_clock::now() - start;
    fault = feed.fault();
    if (!feed.close(std::chrono::steady_clock::now() + 30s))
      std::printf("%s: not every chunk reached the encoder\n", name);
    cpu = cpu_seconds() - cpu_start;
    std::printf("%s: %.0f s of audio appended in %.3f s; in append %.1f us per second of audio, slowest %.1f us\n",
                name, seconds, std::chrono::duration<double>(appended).count(),
                std::chrono::duration<double, std::micro>(in_append).count() / seconds,
                std::chrono::duration<double, std::micro>(slowest).count());
  }
  cpu -= loop_cpu(chunks, gap);
  // A reader ends at the end of its input; one that reads nothing is ended.
  const std::optional<int> status =
      std::string_view(script).find("cat") != std::string_view::npos ? child->wait_for(30s) : child->stop(2s);
  std::printf("%s: CPU %.1f us per second of audio (pacing taken off); fault: %s; encoder exit %d; "
              "peak RSS +%ld KiB\n",
              name,
              cpu * 1e6 / seconds, fault ? fault->c_str() : "none", status.value_or(-100),
              peak_rss_kib() - rss_before);
}

}  // namespace

int main(int argc, char** argv) {
  tirsano::common::ignore_sigpipe();
  const double steady = argc > 1 ? std::atof(argv[1]) : 600;
  const double burst = argc > 2 ? std::atof(argv[2]) : 5;
  run("steady", steady, 200us);
  run("burst", burst, 0us);
  run("stalled", 40, 0us, "exec sleep 600");
  return 0;
}
