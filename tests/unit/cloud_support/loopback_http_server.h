#pragma once
// Loopback peers for the cloud client's tests: an HTTP(S) server whose
// answers the test scripts, a listener whose backlog is full (connects to it
// hang), a closed port, a test CA, and an injected lookup.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/net_lookup.h"
#include "unit/support/temp_dir.h"

namespace tirsano::testing {

inline int bind_loopback(int family, int backlog, std::uint16_t port = 0) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on loopback failed");
  }
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

inline net::AddressEntry loopback_entry(int family, std::uint16_t port) {
  net::AddressEntry e;
  e.family = family;
  e.socktype = SOCK_STREAM;
  e.protocol = IPPROTO_TCP;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.addrlen = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    e.addrlen = sizeof(sockaddr_in6);
  }
  return e;
}

// Replaces the process-wide lookup: `host` answers `entries` (filtered by the
// requested family, as the resolver does); other names go to the system.
inline void inject_lookup(const std::string& host, std::vector<net::AddressEntry> entries) {
  net::set_lookup_function([host, entries](const std::string& h, const std::string& port, int family, int type,
                                               int proto, int flags) {
    // Other names fail without a query: a test never asks a real resolver.
    if (h != host) return net::system_getaddrinfo(h, port, family, type, proto, flags | AI_NUMERICHOST);
    std::vector<net::AddressEntry> out;
    for (const auto& e : entries)
      if (family == AF_UNSPEC || family == e.family) out.push_back(e);
    return out;
  });
}

// A port on which nothing listens: connects are refused at once.
inline std::uint16_t closed_port(int family) {
  int fd = bind_loopback(family, 1);
  std::uint16_t port = local_port(fd);
  ::close(fd);
  return port;
}

// A listener that never accepts and whose queue is full: a new connect's SYN
// is dropped, so the connect hangs.
class HangingListener {
 public:
  explicit HangingListener(int family) {
    fd_ = bind_loopback(family, 0);
    port_ = local_port(fd_);
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      auto e = loopback_entry(family, port_);
      ::connect(c, reinterpret_cast<sockaddr*>(&e.addr), e.addrlen);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
    throw std::runtime_error("could not fill the listen queue");
  }
  // Accepts what waits in the queue, so the hanging connect goes through at
  // its next SYN retransmission.
  void release() {
    for (int c : fillers_) ::close(c);
    fillers_.clear();
    while (has_pending(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      accepted_.push_back(c);
    }
    ::listen(fd_, 64);
  }
  // A connection that arrived after release(), or -1 after `wait_ms`.
  int accept_late(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }
  ~HangingListener() {
    for (int c : accepted_) ::close(c);
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
  std::vector<int> accepted_;

  static bool has_pending(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// Whether a connection waits in `listen_fd`'s queue.
inline bool has_pending_connection(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// ---- test CA -----------------------------------------------------------

struct TestPki {
  std::unique_ptr<TempDir> dir;  // holds ca_file
  std::string ca_file;           // PEM of the CA, for SSL_CERT_FILE
  EVP_PKEY* server_key = nullptr;
  X509* server_cert = nullptr;  // CN localhost; SAN localhost, 127.0.0.1, ::1
};

inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial,
                       const char* san) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add(NID_subject_key_identifier, "hash");
  if (san) add(NID_subject_alt_name, san);
  if (issuer) add(NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// Made once per process; its folder goes when the process ends.
inline const TestPki& test_pki() {
  static TestPki pki = [] {
    TestPki p;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "Loopback Test CA", nullptr, ca_key, true, 1, nullptr);
    p.server_key = EVP_EC_gen("P-256");
    p.server_cert = make_cert(p.server_key, "localhost", ca, ca_key, false, 2,
                              "DNS:localhost,IP:127.0.0.1,IP:::1");
    p.dir = std::make_unique<TempDir>("cloud-pki");
    p.ca_file = (*p.dir / "ca.pem").string();
    FILE* f = std::fopen(p.ca_file.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return p;
  }();
  return pki;
}

// ---- scripted HTTP(S) server ---------------------------------------------

// One connection's view: the raw request bytes in, the raw answer out.
// An empty answer closes the connection without a byte.
using Responder = std::function<std::string(const std::string& request)>;

class LoopbackHttpServer {
 public:
  LoopbackHttpServer(int family, Responder responder, bool tls = false)
      : responder_(std::move(responder)), tls_(tls) {
    fd_ = bind_loopback(family, 16);
    port_ = local_port(fd_);
    if (tls_) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, test_pki().server_cert);
      SSL_CTX_use_PrivateKey(ctx_, test_pki().server_key);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  int listen_fd() const { return fd_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The body of each request, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      auto pos = r.find("\r\n\r\n");
      out.push_back(pos == std::string::npos ? "" : r.substr(pos + 4));
    }
    return out;
  }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
    }
    auto rd = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::recv(c, b, n, 0)); };
    std::string req;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      int n = rd(buf, sizeof(buf));
      if (n <= 0) break;
      req.append(buf, n);
      auto end = req.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(req.substr(cl + 16));
        need = end + 4 + length;
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    std::string answer = responder_(req);
    if (!answer.empty()) {
      if (ssl)
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      else
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  Responder responder_;
  bool tls_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A whole answer with a Content-Length.
inline std::string http_answer(int status, const std::string& reason, const std::string& body,
                               const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace tirsano::testing
