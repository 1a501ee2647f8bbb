#pragma once
// Loopback peers reachable under test host names: the process-wide lookup is
// replaced for the test so names resolve only through it, and the names
// asked for are recorded.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/net_lookup.h"
#include "loopback_http_server.h"
#include "test_support.h"

namespace saves_test {

class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes `host` resolve to `address` (or `addresses`, in that order)
  // through the process-wide lookup; a later mapping replaces it.
  void map_host(const std::string& host, const std::string& address);
  void map_host_addresses(const std::string& host, const std::vector<std::string>& addresses);
  std::vector<std::string> looked_up() const;
  // A certificate for the test names, trusted through SSL_CERT_FILE.
  const TestCertificate& certificate();

  TempDir tmp_;
  EnvScope env_;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::vector<std::string>>> hosts;
    std::vector<std::string> asked;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  tirsano::net::LookupFunction saved_;
  std::unique_ptr<TestCertificate> cert_;
};

}  // namespace saves_test
