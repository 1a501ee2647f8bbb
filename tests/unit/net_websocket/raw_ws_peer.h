#pragma once
// A provider that speaks raw bytes: a loopback server that answers the
// opening handshake itself, then writes exactly the frames a test gives
// (fragmented, masked, oversized, malformed) and records, frame by frame,
// what the client sends back. Over TLS too, with the test CA's certificate.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.h"
#include "net/tcp_delivery.h"

#include "unit/cloud_support/loopback_http_server.h"

namespace tirsano::testing {

enum Opcode : std::uint8_t { CONTINUATION = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };

struct FrameBits {
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, as 0..7
  bool masked = false;   // servers must never mask
};

// One frame's bytes; `length` overrides the payload length in the header.
inline std::string ws_frame(std::uint8_t opcode, const std::string& payload, FrameBits bits = {},
                            std::optional<std::uint64_t> length = std::nullopt) {
  std::string out;
  out.push_back(static_cast<char>((bits.fin ? 0x80 : 0) | (bits.rsv << 4) | opcode));
  const std::uint64_t n = length.value_or(payload.size());
  const char mask_bit = bits.masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(mask_bit | 126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (bits.masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(bits.masked ? payload[i] ^ key[i % 4] : payload[i]);
  return out;
}

// A close frame's payload: the code in network order, then the reason.
inline std::string close_payload(int code, const std::string& reason = "") {
  return std::string{static_cast<char>((code >> 8) & 0xff), static_cast<char>(code & 0xff)} + reason;
}

struct ClientFrame {
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked
  // The code of a close frame; 1005 when it carries none.
  int close_code() const {
    if (payload.size() < 2) return 1005;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
};

struct RawPeerOptions {
  // Accept permessage-deflate when the client offers it.
  bool accept_deflate = false;
  // Answer with this Sec-WebSocket-Extensions value, whatever was offered.
  std::string extensions_answer;
  // What the peer does once the client's close frame came.
  enum class OnClose {
    answer,            // answer it and end TCP
    answer_keep_open,  // answer it and keep TCP open until the client ends it
    stay_silent,       // answer nothing and keep TCP open until the client ends it
    answer_past_end,   // answer it and keep TCP open past the client's end of
                       // writing, until the client drops TCP
    end_tcp,      // end TCP without a close frame
    reset,        // reset TCP
  };
  OnClose on_close = OnClose::answer;
  // Frames the peer writes once the client's close frame came, before
  // doing what `on_close` says.
  std::vector<std::string> after_close;
  // How long after the opening the script is written.
  std::chrono::milliseconds script_delay{0};
  // Write the script only once the test sets this (within the peer's time).
  std::shared_ptr<tirsano::common::Event> script_when;
  // Read what the client sends; otherwise never read after the opening, so
  // the client's writes fill the socket buffers.
  bool read_client = true;
  // Read what the client sends only this long after the script was
  // written: until then the client's writes fill the socket buffers.
  std::chrono::milliseconds read_after{0};
  // Read what the client sends only once the test sets this (within the
  // peer's time): the order of a test's steps, not a time, says when.
  std::shared_ptr<tirsano::common::Event> read_when;
  // A send buffer this small (bytes; 0: the system's), so that a large
  // script is still being written while the client reads its start.
  int send_buffer = 0;
  // TLS with a certificate of test_pki() for 127.0.0.1 (the client trusts
  // its CA through SSL_CERT_FILE). The peer's keeping TCP open covers its
  // TLS layer too: it sends no close_notify, and the client's close_notify
  // is not the end of TCP.
  bool tls = false;
  // Answer the opening with these bytes instead of a 101, then keep TCP
  // open until the client ends it (end it at once with OnClose::end_tcp).
  std::optional<std::string> refusal;
};

inline RawPeerOptions accepting_deflate() {
  RawPeerOptions o;
  o.accept_deflate = true;
  return o;
}
inline RawPeerOptions silent_after_close() {
  RawPeerOptions o;
  o.on_close = RawPeerOptions::OnClose::stay_silent;
  return o;
}
inline RawPeerOptions not_reading() {
  RawPeerOptions o;
  o.read_client = false;
  return o;
}

class RawWsPeer {
 public:
  // `script`: the bytes written after the opening handshake.
  explicit RawWsPeer(std::vector<std::string> script, RawPeerOptions options = {})
      : script_(std::move(script)), options_(std::move(options)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!options_.read_client || options_.read_after.count() > 0 || options_.read_when) {
      const int small = 16 * 1024;  // inherited by the accepted socket
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (options_.send_buffer > 0)
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &options_.send_buffer, sizeof options_.send_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("raw peer: cannot listen");
    port_ = ntohs(addr.sin_port);
    if (options_.tls) {
      // A write to a client that is gone fails instead of ending the tests.
      ::signal(SIGPIPE, SIG_IGN);
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(tls_, test_pki().server_cert);
      SSL_CTX_use_PrivateKey(tls_, test_pki().server_key);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RawWsPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    if (tls_) SSL_CTX_free(tls_);
  }

  std::string url() const {
    return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/transcribe-websocket";
  }

  // What the client sent, once it closed its side or 10 s passed.
  std::vector<ClientFrame> client_frames() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool client_offered_deflate() {
    client_frames();
    return offered_deflate_;
  }
  // The code of the client's close frame; none when it sent no close.
  std::optional<int> client_close_code() {
    for (const auto& f : client_frames())
      if (f.opcode == CLOSE) return f.close_code();
    return std::nullopt;
  }
  // Seconds from the end of the script to the client's end of TCP; none
  // when the client kept it open until the peer gave up.
  std::optional<double> seconds_to_client_tcp_end() {
    client_frames();
    return tcp_end_after_;
  }
  // Whether the client ended TCP with a reset rather than a FIN (seen only
  // while the peer keeps TCP open for it).
  bool client_reset_tcp() {
    client_frames();
    return client_reset_;
  }
  // Bytes of the script written so far.
  std::size_t script_bytes_sent() const { return script_sent_.load(); }
  // Bytes of the script the client has read off its socket: what its TCP
  // acknowledged less what it holds unread. None while not connected.
  std::optional<std::size_t> script_bytes_read_by_client() const {
    const int fd = connection_fd_.load();
    const int client_port = client_port_.load();
    const auto state = fd >= 0 ? net::read_tcp_state(fd) : std::nullopt;
    if (!state) return std::nullopt;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      unsigned local_port = 0, remote_port = 0, tcp_state = 0, unread = 0;
      const char* row = line.c_str();
      if (std::sscanf(row, " %*u: %*x:%x %*x:%x %x %*x:%x", &local_port, &remote_port, &tcp_state, &unread) != 4)
        continue;
      if (tcp_state != 1 || local_port != unsigned(client_port) || remote_port != unsigned(port_)) continue;
      const std::size_t read = state->bytes_acked - std::min<std::uint64_t>(state->bytes_acked, answer_bytes_);
      return read - std::min<std::size_t>(read, unread);
    }
    return std::nullopt;
  }
  std::size_t script_bytes() const {
    std::size_t n = 0;
    for (const auto& bytes : script_) n += bytes.size();
    return n;
  }

 private:
  using Clock = std::chrono::steady_clock;

  static std::string accept_key(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &n, EVP_sha1(), nullptr);
    unsigned char out[64];
    const int len = EVP_EncodeBlock(out, digest, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  }

  static std::string header(const std::string& request, const std::string& name) {
    auto at = request.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    const auto end = request.find("\r\n", at);
    std::string value = request.substr(at, end - at);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }

  // Reads what is there within the deadline; false at the end of the stream
  // (over TLS, the client's close_notify too).
  bool read_more(int fd, std::string& into, Clock::time_point deadline) {
    const bool buffered = ssl_ && SSL_pending(ssl_) > 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (!buffered && ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == ECONNRESET) client_reset_ = true;
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // The client's end of TCP within the deadline (what may still come over
  // TLS after its close_notify is not read as TLS).
  bool wait_tcp_end(int fd, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == ECONNRESET) client_reset_ = true;
      if (n <= 0) return true;
    }
  }

  ssize_t send_bytes(int fd, const char* data, std::size_t size) {
    if (ssl_) return SSL_write(ssl_, data, static_cast<int>(size));
    return ::send(fd, data, size, MSG_NOSIGNAL);
  }

  // Takes whole frames off the front of `bytes`; true once a close arrived.
  bool take_frames(std::string& bytes) {
    for (;;) {
      if (bytes.size() < 2) return false;
      const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
      std::uint64_t n = b(1) & 0x7f;
      std::size_t at = 2;
      if (n == 126 || n == 127) {
        const std::size_t width = n == 126 ? 2 : 8;
        if (bytes.size() < at + width) return false;
        n = 0;
        for (std::size_t i = 0; i < width; ++i) n = (n << 8) | b(at + i);
        at += width;
      }
      const bool masked = b(1) & 0x80;
      if (bytes.size() < at + (masked ? 4 : 0) + n) return false;
      const std::string key = masked ? bytes.substr(at, 4) : std::string(4, '\0');
      at += masked ? 4 : 0;
      ClientFrame frame;
      frame.opcode = b(0) & 0x0f;
      // Unmasked in place: a drain of megabytes must not cost the peer more
      // than the client's deadline on a busy machine.
      frame.payload.assign(bytes, at, n);
      for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i & 3];
      bytes.erase(0, at + n);
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      if (frame.opcode == CLOSE) return true;
    }
  }

  void serve() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    sockaddr_in client{};
    socklen_t client_len = sizeof client;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&client), &client_len, SOCK_CLOEXEC);
    if (fd < 0) return;
    client_port_ = ntohs(client.sin_port);
    const timeval send_limit{5, 0};  // a client that stops reading must not hang the peer
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (tls_) {
      // A TLS record read past poll's word blocks no longer than this.
      const timeval receive_limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
      ssl_ = SSL_new(tls_);
      SSL_set_fd(ssl_, fd);
      if (SSL_accept(ssl_) != 1) {
        end_connection(fd);
        return;
      }
    }
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && read_more(fd, request, deadline)) {
    }
    const bool offered = header(request, "Sec-WebSocket-Extensions").find("permessage-deflate") != std::string::npos;
    {
      std::lock_guard lock(mutex_);
      offered_deflate_ = offered;
    }
    if (options_.refusal) {
      const std::string& bytes = *options_.refusal;
      for (std::size_t off = 0; off < bytes.size();) {
        const ssize_t n = send_bytes(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      const auto answered = Clock::now();
      if (options_.on_close != RawPeerOptions::OnClose::end_tcp && wait_tcp_end(fd, deadline))
        note_tcp_end(answered);
      end_connection(fd);
      return;
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + accept_key(header(request, "Sec-WebSocket-Key")) + "\r\n";
    if (!options_.extensions_answer.empty())
      answer += "Sec-WebSocket-Extensions: " + options_.extensions_answer + "\r\n";
    else if (options_.accept_deflate && offered)
      answer += "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n";
    answer += "\r\n";
    // A client that already gave up makes the rest of the script fail to send.
    answer_bytes_ = answer.size();
    connection_fd_ = fd;
    bool sending = send_bytes(fd, answer.data(), answer.size()) > 0;
    if (options_.script_delay.count() > 0) std::this_thread::sleep_for(options_.script_delay);
    if (options_.script_when) (void)options_.script_when->wait(std::chrono::duration<double>(deadline - Clock::now()));
    for (const auto& bytes : script_) {
      for (std::size_t off = 0; sending && off < bytes.size();) {
        const ssize_t n = send_bytes(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) sending = false;
        off += n > 0 ? static_cast<std::size_t>(n) : 0;
        script_sent_ += n > 0 ? static_cast<std::size_t>(n) : 0;
      }
    }
    const auto script_end = Clock::now();
    if (!options_.read_client) {
      // Unread bytes do not hide the client's end of TCP from this poll.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - script_end).count();
      pollfd hup{fd, POLLRDHUP, 0};
      if (left > 0 && ::poll(&hup, 1, static_cast<int>(left)) > 0) note_tcp_end(script_end);
      end_connection(fd);
      return;
    }
    if (options_.read_after.count() > 0) std::this_thread::sleep_for(options_.read_after);
    if (options_.read_when) {
      const std::chrono::duration<double> left = deadline - Clock::now();
      (void)options_.read_when->wait(left);
    }
    if (options_.read_after.count() > 0 || options_.read_when) {
      // Reading now, in large reads: a drain of what the small buffer held
      // back costs a few wake-ups, not hundreds, on a busy machine.
      const int large = 4 * 1024 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
    }
    std::string pending = request.substr(request.find("\r\n\r\n") + 4);
    bool closed = false;
    while (!(closed = take_frames(pending)) && read_more(fd, pending, deadline)) {
    }
    using OnClose = RawPeerOptions::OnClose;
    if (closed) {
      for (const auto& bytes : options_.after_close) (void)send_bytes(fd, bytes.data(), bytes.size());
    }
    if (closed && (options_.on_close == OnClose::answer || options_.on_close == OnClose::answer_keep_open)) {
      // Answer a close as a server does; a client that failed is gone already.
      const std::string echo = ws_frame(CLOSE, frames_.back().payload.substr(0, 2));
      (void)send_bytes(fd, echo.data(), echo.size());
    }
    if (closed && (options_.on_close == OnClose::stay_silent || options_.on_close == OnClose::answer_keep_open)) {
      // Whatever else comes is dropped until the client ends TCP.
      std::string rest;
      while (read_more(fd, rest, deadline)) rest.clear();
      if ((!ssl_ || wait_tcp_end(fd, deadline)) && Clock::now() < deadline) note_tcp_end(script_end);
    } else if (closed && options_.on_close == OnClose::answer_past_end) {
      std::string rest;
      while (read_more(fd, rest, deadline)) rest.clear();
      // Only the client's reset, which poll reports as an error, ends it now.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, 0, 0};
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) {
        note_tcp_end(script_end);
        if (p.revents & POLLERR) client_reset_ = true;
      }
    } else if (closed && options_.on_close == OnClose::reset) {
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    end_connection(fd);
  }

  // Closes TCP; over TLS without a close_notify, which none of the
  // behaviours here sends.
  void end_connection(int fd) {
    connection_fd_ = -1;
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    ::close(fd);
  }

  void note_tcp_end(Clock::time_point since) {
    std::lock_guard lock(mutex_);
    tcp_end_after_ = std::chrono::duration<double>(Clock::now() - since).count();
  }

  std::vector<std::string> script_;
  RawPeerOptions options_;
  std::atomic<std::size_t> script_sent_{0};
  std::optional<double> tcp_end_after_;
  bool client_reset_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> client_port_{0};
  std::atomic<int> connection_fd_{-1};
  std::atomic<std::size_t> answer_bytes_{0};
  SSL_CTX* tls_ = nullptr;
  SSL* ssl_ = nullptr;  // the connection's, over TLS
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ClientFrame> frames_;
  bool offered_deflate_ = false;
};

}  // namespace tirsano::testing
