#include "loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#include "common/output.h"
#include "common/text.h"
#include "unit/support/child_programs.h"

namespace saves_test {
namespace {

std::string reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  ssize_t read(char* buf, size_t n) { return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0); }
  bool write_all(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                      : ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  int i = header_index(name);
  return i < 0 ? "" : headers[static_cast<size_t>(i)].second;
}

bool RecordedRequest::has_header(const std::string& name) const { return header_index(name) >= 0; }

int RecordedRequest::header_index(const std::string& name) const {
  const std::string lower = tirsano::common::to_lower(name);
  for (size_t i = 0; i < headers.size(); ++i) {
    if (tirsano::common::to_lower(headers[i].first) == lower) return static_cast<int>(i);
  }
  return -1;
}

LoopbackHttpServer::LoopbackHttpServer(const std::string& bind_address, const std::string& cert_file,
                                       const std::string& key_file) {
  // OpenSSL writes with write(2): a client that hung up must not end the test.
  tirsano::common::ignore_sigpipe();
  const bool v6 = bind_address.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, bind_address.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, bind_address.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed on " + bind_address);
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (!cert_file.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS set-up failed");
    }
    ssl_ctx_ = ctx;
  }
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void LoopbackHttpServer::push(CannedResponse response) {
  std::lock_guard lock(mutex_);
  responses_.push_back(std::move(response));
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

CannedResponse LoopbackHttpServer::next_response() {
  std::lock_guard lock(mutex_);
  if (responses_.empty()) return CannedResponse{404, "{\"detail\": \"no canned response\"}", {}, 0};
  CannedResponse r = std::move(responses_.front());
  responses_.pop_front();
  return r;
}

void LoopbackHttpServer::serve() {
  while (!stop_.is_set()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::handle(int fd) {
  Conn conn{fd};
  if (ssl_ctx_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {  // e.g. the client refused our certificate
      SSL_free(conn.ssl);
      ERR_clear_error();
      return;
    }
  }
  std::string data;
  char buf[8192];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = conn.read(buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (head_end != std::string::npos) {
    RecordedRequest req;
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        req.headers.emplace_back(line.substr(0, colon), tirsano::common::trim(line.substr(colon + 1)));
      }
      pos = end + 2;
    }
    size_t length = req.has_header("Content-Length") ? std::stoul(req.header("Content-Length")) : 0;
    while (rest.size() < length) {
      ssize_t n = conn.read(buf, sizeof buf);
      if (n <= 0) break;
      rest.append(buf, static_cast<size_t>(n));
    }
    req.body = rest;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    CannedResponse r = next_response();
    if (r.delay_s > 0 && stop_.wait(std::chrono::duration<double>(r.delay_s))) {
      // Test over: drop the connection unanswered.
    } else {
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_for(r.status) + "\r\n";
      bool has_type = false;
      for (const auto& [k, v] : r.headers) {
        out += k + ": " + v + "\r\n";
        if (tirsano::common::to_lower(k) == "content-type") has_type = true;
      }
      if (!has_type) out += "Content-Type: application/json\r\n";
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
      conn.write_all(out);
    }
  }
  if (conn.ssl) {
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
}

TestCertificate make_test_certificate(const std::string& dir, const std::vector<std::string>& dns_names) {
  TestCertificate cert{dir + "/cert.pem", dir + "/key.pem"};
  std::string san;
  for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  const std::vector<std::string> cmd = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                        "/CN=" + dns_names.front(), "-addext", "subjectAltName=" + san,
                                        "-keyout", cert.key_file, "-out", cert.cert_file};
  if (tirsano::testing::run_program(cmd, std::chrono::seconds(30)) != 0)
    throw std::runtime_error("openssl could not make a test certificate");
  return cert;
}

}  // namespace saves_test
