#include "http_fixture.h"

#include <netdb.h>

namespace saves_test {

void HttpFixture::SetUp() {
  saved_ = tirsano::net::get_lookup_function();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env_.unset(name);
  }
  auto shared = shared_;
  tirsano::net::set_lookup_function([shared](const std::string& host, const std::string& port, int family,
                                                int type, int proto, int flags) -> std::vector<tirsano::net::AddressEntry> {
    std::vector<std::string> addresses;
    {
      std::lock_guard lock(shared->mutex);
      shared->asked.push_back(host);
      for (const auto& [name, addrs] : shared->hosts)
        if (name == host) addresses = addrs;
    }
    if (addresses.empty()) throw tirsano::net::LookupError(EAI_NONAME, "Name or service not known");
    std::vector<tirsano::net::AddressEntry> answer;
    for (const auto& address : addresses) {
      const auto entries =
          tirsano::net::system_getaddrinfo(address, port, family, type, proto, flags | AI_NUMERICHOST);
      answer.insert(answer.end(), entries.begin(), entries.end());
    }
    return answer;
  });
}

void HttpFixture::TearDown() { tirsano::net::set_lookup_function(saved_); }

void HttpFixture::map_host(const std::string& host, const std::string& address) {
  map_host_addresses(host, {address});
}

void HttpFixture::map_host_addresses(const std::string& host, const std::vector<std::string>& addresses) {
  std::lock_guard lock(shared_->mutex);
  shared_->hosts.emplace_back(host, addresses);
}

std::vector<std::string> HttpFixture::looked_up() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->asked;
}

const TestCertificate& HttpFixture::certificate() {
  if (!cert_) {
    cert_ = std::make_unique<TestCertificate>(
        make_test_certificate(tmp_.path(), {"cloud.test", "supabase.test", "other.test"}));
    env_.set("SSL_CERT_FILE", cert_->cert_file);
  }
  return *cert_;
}

}  // namespace saves_test
