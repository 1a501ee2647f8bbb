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
  // `address`: an IPv4 loopback address; `port` 0 for any free one.
  UnansweredAddress(const std::string& address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close_all();
      throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    port_ = ntohs(addr.sin_port);
    // Here one queued connection fills a queue of length 0; fill until an
    // attempt goes unanswered, whatever the kernel's count.
    for (int i = 0; i < 16; ++i) {
      if (!attempt_connects(addr)) return;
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
  bool attempt_connects(const sockaddr_in& addr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    fillers_.push_back(fd);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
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
