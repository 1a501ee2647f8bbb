#pragma once
// A PCMPipe writing into an OS pipe, with a writer thread, and a reader that
// collects what arrives.
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/output.h"
#include "pcm_pipe.h"

namespace tirsano::audio_tap::testing {

struct PipeHarness {
  int fds[2] = {-1, -1};
  std::shared_ptr<PCMPipe> pipe;
  std::thread writer;
  bool writer_started = false;

  explicit PipeHarness(std::int64_t max_bytes) {
    common::ignore_sigpipe();
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    pipe = std::make_shared<PCMPipe>(max_bytes, fds[1]);
  }
  void start_writer() {
    writer = std::thread([p = pipe] { p->run_writer(); });
    writer_started = true;
  }
  // Reads until `bytes` arrived or `timeout` passed.
  std::vector<std::uint8_t> read(std::size_t bytes, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t chunk[65536];
    while (out.size() < bytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(fds[0], chunk, std::min(sizeof chunk, bytes - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }
  // Closing the reading end ends the writer at its next write.
  void close_reader_and_join() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
    if (writer_started) {
      pipe->append("\0\0", 2);
      writer.join();
      writer_started = false;
    }
  }
  ~PipeHarness() {
    close_reader_and_join();
    ::close(fds[1]);
  }
};

}  // namespace tirsano::audio_tap::testing
