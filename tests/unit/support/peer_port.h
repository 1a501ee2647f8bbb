#pragma once
// Test peers started as child processes print "PORT <n>" once they listen.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/child_process.h"

namespace tirsano::testing {

inline int read_peer_port(const common::ChildProcess& child, const std::string& what) {
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{child.stdout_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(child.stdout_fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    const auto pos = buffer.find("PORT ");
    const auto end = buffer.find('\n', pos == std::string::npos ? 0 : pos);
    if (pos != std::string::npos && end != std::string::npos) return std::stoi(buffer.substr(pos + 5, end - pos - 5));
  }
  throw std::runtime_error(what + " did not start");
}

}  // namespace tirsano::testing
