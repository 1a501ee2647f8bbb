#pragma once
// An address on loopback that never answers a connection attempt, as a
// dead host does: a listener whose accept queue is full, so the kernel drops
// every new SYN without a reply (no refusal, no reset). Open for the life of
// the object; nothing is ever accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tirsano::testing {

class UnansweredAddress {
 public:
  // `address`: 127.0.0.1 or ::1; `port` 0 for any
  // free one.
  UnansweredAddress(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      size = sizeof *v6;
    } else {
      throw std::runtime_error("bad address " + address);
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    listener_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = size;
    if (listener_ < 0 || ::bind(listener_, addr, size) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, addr, &len) != 0) {
      close_all();
      throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    // Here one queued connection fills a queue of length 0; fill until an
    // attempt goes unanswered, whatever the kernel's count.
    for (int i = 0; i < 16; ++i) {
      if (!attempt_connects(addr, size)) return;
    }
    close_all();
    throw std::runtime_error("the accept queue never filled");
  }
  ~UnansweredAddress() { close_all(); }
  UnansweredAddress(const UnansweredAddress&) = delete;
  UnansweredAddress& operator=(const UnansweredAddress&) = delete;

  int port() const { return port_; }
  // Connections it holds in its queue, never accepted.
  std::size_t queued() const { return fillers_.size() - 1; }

 private:
  // Starts a connection and keeps it; true when it was answered in time.
  bool attempt_connects(const sockaddr* addr, socklen_t size) {
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    fillers_.push_back(fd);
    (void)::connect(fd, addr, size);
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 200) > 0;
  }
  void close_all() {
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace tirsano::testing
