#pragma once
// A loopback HTTP peer that answers as a hostile server does: it reads the
// request, then sends its answer a piece at a time with a pause between, or
// never answers, for as long as the client stays. One connection at a time;
// everything ends with the peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/threads.h"

namespace tirsano::testing {

// Piece number `index` of the answer, or none when the answer has no more
// (the connection is then held open until the client leaves).
using PieceSource = std::function<std::optional<std::string>(std::size_t index)>;

// `answer`, one byte a piece.
inline PieceSource byte_by_byte(std::string answer) {
  return [answer = std::move(answer)](std::size_t i) -> std::optional<std::string> {
    if (i >= answer.size()) return std::nullopt;
    return answer.substr(i, 1);
  };
}

// A status line, then one header line a piece, without end.
inline PieceSource endless_header_lines() {
  return [](std::size_t i) -> std::optional<std::string> {
    if (i == 0) return std::string("HTTP/1.1 200 OK\r\n");
    return "X-Pad-" + std::to_string(i) + ": x\r\n";
  };
}

// No answer at all.
inline PieceSource silence() {
  return [](std::size_t) -> std::optional<std::string> { return std::nullopt; };
}

class DrippingPeer {
 public:
  DrippingPeer(int family, PieceSource pieces, std::chrono::milliseconds pause)
      : family_(family), pieces_(std::move(pieces)), pause_(pause) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 8) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("dripping peer: bind/listen on loopback failed");
    }
    len = sizeof(ss);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DrippingPeer() {
    stop_.set();
    thread_.join();
    ::close(fd_);
  }
  DrippingPeer(const DrippingPeer&) = delete;
  DrippingPeer& operator=(const DrippingPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& scheme = "http", const std::string& path = "/") const {
    const std::string host = family_ == AF_INET ? "127.0.0.1" : "[::1]";
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_.load(); }
  // Whether the client closed the connection it last opened, within `wait`.
  bool client_left(std::chrono::duration<double> wait) const { return left_.wait(wait); }

 private:
  // Waits up to `ms` for the client's bytes; false once it has left (or the
  // test is over).
  bool still_there(int c, int ms, std::string* got = nullptr) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return !stop_.is_set();
    char buf[4096];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (got) got->append(buf, static_cast<std::size_t>(n));
    return !stop_.is_set();
  }

  void serve() {
    while (!stop_.is_set()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      left_.clear();
      ++accepted_;
      if (handle(c)) left_.set();
      ::close(c);
    }
  }

  // True when the client left before the test was over.
  bool handle(int c) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!still_there(c, 20, &request)) return !stop_.is_set();
    }
    for (std::size_t i = 0;; ++i) {
      const auto piece = pieces_(i);
      if (!piece) break;
      if (::send(c, piece->data(), piece->size(), MSG_NOSIGNAL) < 0) return true;
      const auto until = std::chrono::steady_clock::now() + pause_;
      while (std::chrono::steady_clock::now() < until) {
        if (!still_there(c, 10)) return !stop_.is_set();
      }
    }
    while (still_there(c, 20)) {
    }
    return !stop_.is_set();
  }

  const int family_;
  PieceSource pieces_;
  const std::chrono::milliseconds pause_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  common::Event stop_;
  common::Event left_;
  std::thread thread_;
};

}  // namespace tirsano::testing
