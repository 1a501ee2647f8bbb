#pragma once
// A real HTTP/1.1 (or HTTPS) peer on a loopback address, run by the test: it
// records every request and answers with canned responses in order.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/threads.h"

namespace saves_test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Value of the first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // Position of the header in the request, or -1.
  int header_index(const std::string& name) const;
};

struct CannedResponse {
  CannedResponse(int status_ = 200, std::string body_ = "", std::vector<std::pair<std::string, std::string>> headers_ = {},
                 double delay_s_ = 0)
      : status(status_), body(std::move(body_)), headers(std::move(headers_)), delay_s(delay_s_) {}
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double delay_s = 0;  // wait before answering
};

class LoopbackHttpServer {
 public:
  // `bind_address` "127.0.0.1" or "::1"; TLS when both PEM paths are given.
  explicit LoopbackHttpServer(const std::string& bind_address = "127.0.0.1", const std::string& cert_file = "",
                              const std::string& key_file = "");
  ~LoopbackHttpServer();

  int port() const { return port_; }
  void push(CannedResponse response);
  std::vector<RecordedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);
  CannedResponse next_response();

  int listen_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;
  tirsano::common::Event stop_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<CannedResponse> responses_;
  std::vector<RecordedRequest> requests_;
};

// A self-signed certificate for the given DNS names in `dir`
// (cert.pem, key.pem), made with the openssl program.
struct TestCertificate {
  std::string cert_file;
  std::string key_file;
};
TestCertificate make_test_certificate(const std::string& dir, const std::vector<std::string>& dns_names);

}  // namespace saves_test
