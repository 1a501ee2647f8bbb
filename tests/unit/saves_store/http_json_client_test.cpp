#include "saves/http_json_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <dlfcn.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/text.h"
#include "common/threads.h"
#include "http_fixture.h"
#include "net/answer_limit.h"
#include "unit/support/blocking_lookup.h"
#include "unit/support/dripping_peer.h"
#include "unit/support/tls_thread.h"
#include "unit/support/unanswered_address.h"

using namespace tirsano::saves;
using namespace saves_test;

namespace {

class HttpJsonClient : public HttpFixture {};

std::string url(const std::string& scheme, const std::string& host, int port, const std::string& path) {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

bool asked_for(const std::vector<std::string>& asked, const std::string& host) {
  return std::find(asked.begin(), asked.end(), host) != asked.end();
}

}  // namespace

TEST_F(HttpJsonClient, HttpsOverEitherLoopbackThroughTheProcessLookup) {
  const auto& cert = certificate();
  for (const std::string address : {"127.0.0.1", "::1"}) {
    LoopbackHttpServer server(address, cert.cert_file, cert.key_file);
    map_host("cloud.test", address);
    server.push({200, R"({"ok": true})"});
    HttpResponse r = post_json(url("https", "cloud.test", server.port(), "/ai/x"), {{"X-One", "1"}},
                               R"({"a": 1})", 5);
    EXPECT_EQ(r.status, 200) << address;
    EXPECT_EQ(r.body, R"({"ok": true})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/ai/x");
    EXPECT_EQ(requests[0].body, R"({"a": 1})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-One"), "1");
    EXPECT_FALSE(requests[0].has_header("Expect"));
    EXPECT_TRUE(asked_for(looked_up(), "cloud.test"));
  }
}

TEST_F(HttpJsonClient, CertificateChecksHold) {
  const auto& cert = certificate();
  LoopbackHttpServer server("127.0.0.1", cert.cert_file, cert.key_file);
  map_host("wrong.test", "127.0.0.1");
  map_host("cloud.test", "127.0.0.1");
  auto error_of = [&](const std::string& host) -> std::string {
    try {
      post_json(url("https", host, server.port(), "/"), {}, "{}", 5);
    } catch (const HttpTransportError& e) {
      return e.what();
    }
    return "<no error>";
  };
  // A name the certificate does not carry.
  EXPECT_NE(error_of("wrong.test").find("wrong.test"), std::string::npos) << error_of("wrong.test");
  // A certificate nobody vouches for: the system store holds no test CA.
  env_.set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  const std::string untrusted = error_of("cloud.test");
  EXPECT_NE(untrusted.find("certificate"), std::string::npos) << untrusted;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpJsonClient, ATrustFileThatIsAFifoIsSkippedNotWaitedOn) {
  const auto& cert = certificate();
  LoopbackHttpServer server("127.0.0.1", cert.cert_file, cert.key_file);
  map_host("cloud.test", "127.0.0.1");
  // The certificate is its own issuer: a folder lookup for it asks for the
  // first file under its subject's hash, here a FIFO.
  FILE* pem = std::fopen(cert.cert_file.c_str(), "r");
  ASSERT_NE(pem, nullptr);
  X509* x509 = PEM_read_X509(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  ASSERT_NE(x509, nullptr);
  char hashed[16];
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(x509));
  X509_free(x509);
  const std::string fifo_dir = tmp_ / "hashed";
  ASSERT_EQ(::mkdir(fifo_dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((fifo_dir + "/" + hashed).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tmp_ / "bundle.pem").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string file, dir;
  };
  for (const Case& c : {Case{"bundle", tmp_ / "bundle.pem", ""},
                        Case{"folder", "/etc/ssl/certs/ca-certificates.crt", fifo_dir}}) {
    env_.set("SSL_CERT_FILE", c.file);
    env_.set("SSL_CERT_DIR", c.dir);
    auto error = std::make_shared<std::string>("<no error>");
    auto request = tirsano::testing::start_tls_thread("https-request", [error, &server] {
      try {
        post_json(url("https", "cloud.test", server.port(), "/"), {}, "{}", 5);
      } catch (const HttpTransportError& e) {
        *error = e.what();
      }
    });
    ASSERT_TRUE(request->join_for(std::chrono::seconds(20))) << c.name << ": the request blocked";
    EXPECT_NE(error->find("certificate"), std::string::npos) << c.name << ": " << *error;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpJsonClient, UnknownHostAndRefusedConnection) {
  try {
    post_json("http://nowhere.test:1/", {}, "{}", 5);
    FAIL() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_NE(std::string(e.what()).find("Could not resolve host: nowhere.test"), std::string::npos) << e.what();
  }
  int port;
  { LoopbackHttpServer closed; port = closed.port(); }
  map_host("cloud.test", "127.0.0.1");
  EXPECT_THROW(post_json(url("http", "cloud.test", port, "/"), {}, "{}", 5), HttpTransportError);
}

// libcurl races the name's addresses itself, given every one of them: an
// address that never answers does not hold the request.
TEST_F(HttpJsonClient, EveryAddressOfTheNameIsTried) {
  LoopbackHttpServer server("127.0.0.1");
  std::optional<tirsano::testing::UnansweredAddress> dead;
  try {
    dead.emplace("::1", server.port());
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "port " << server.port() << " is taken on ::1";
  }
  map_host_addresses("cloud.test", {"::1", "127.0.0.1"});
  server.push({200, "{}"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post_json(url("http", "cloud.test", server.port(), "/ai"), {}, "{}", 10).status, 200);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The second address after libcurl's own head start for the first.
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 5.0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PinnedAddresses, EveryAddressOnceInTheLookupsOrder) {
  // Addresses of the documentation ranges: only written, never connected to.
  const auto entries = [](std::vector<std::pair<std::string, std::string>> addresses) {
    std::vector<tirsano::net::AddressEntry> out;
    for (const auto& [address, port] : addresses) {
      const auto found = tirsano::net::system_getaddrinfo(address, port, AF_UNSPEC, SOCK_STREAM, 0, AI_NUMERICHOST);
      out.insert(out.end(), found.begin(), found.end());
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> thirty;
  std::string thirty_pinned = "cloud.test:443:";
  for (int i = 1; i <= 30; ++i) {
    thirty.emplace_back("192.0.2." + std::to_string(i), "443");
    thirty_pinned += (i > 1 ? "," : "") + thirty.back().first;
  }
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lookup;
    std::string pinned;
  } cases[] = {
      {"thirty of one family", thirty, thirty_pinned},
      {"the families as looked up", {{"2001:db8::1", "443"}, {"192.0.2.1", "443"}, {"2001:db8::2", "443"}},
       "cloud.test:443:[2001:db8::1],192.0.2.1,[2001:db8::2]"},
      {"one address on two ports", {{"192.0.2.7", "443"}, {"192.0.2.7", "8443"}}, "cloud.test:443:192.0.2.7"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pinned_addresses("cloud.test", "443", entries(c.lookup)), c.pinned);
  }
}

TEST_F(HttpJsonClient, TimeOutBoundsTheCall) {
  LoopbackHttpServer server;
  map_host("cloud.test", "127.0.0.1");
  server.push({200, "{}", {}, 5.0});
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(post_json(url("http", "cloud.test", server.port(), "/slow"), {}, "{}", 0.5), HttpTransportError);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.45);
  EXPECT_LT(elapsed, 4.0);  // the answer would come after 5 s
}

TEST_F(HttpJsonClient, ADrippingAnswerCannotOutlastTheTimeOut) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    tirsano::testing::PieceSource pieces;
    milliseconds pause;
  } cases[] = {
      {"header lines without end", tirsano::testing::endless_header_lines(), milliseconds(100)},
      {"answer a byte at a time",
       tirsano::testing::byte_by_byte("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + std::string(400, 'x')),
       milliseconds(20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tirsano::testing::DrippingPeer peer(AF_INET, c.pieces, c.pause);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(post_json(peer.url("http", "/ai/x"), {}, "{}", 1.0), HttpTransportError);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 1.5);
    EXPECT_TRUE(peer.client_left(std::chrono::seconds(1)));
  }
}

TEST_F(HttpJsonClient, RedirectsFollowedWithinTheOrigin) {
  LoopbackHttpServer server;
  map_host("cloud.test", "127.0.0.1");
  const std::string base = url("http", "cloud.test", server.port(), "");
  const HttpHeaders creds = {{"apikey", "k"}, {"Authorization", "Bearer k"}};
  struct Case {
    int status;
    std::string location;
    std::string second_method;
    bool body_kept;
  };
  const std::vector<Case> cases = {
      {307, "/next", "POST", true},
      {308, base + "/next", "POST", true},
      {302, "/next", "GET", false},
      {303, "/next", "GET", false},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.push({c.status, "", {{"Location", c.location}}});
    server.push({200, R"({"done": 1})"});
    HttpResponse r = post_json(base + "/first", creds, R"({"b": 2})", 5);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"done": 1})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), seen + 2);
    const auto& second = requests[seen + 1];
    seen += 2;
    EXPECT_EQ(second.method, c.second_method);
    EXPECT_EQ(second.target, "/next");
    EXPECT_EQ(second.body, c.body_kept ? R"({"b": 2})" : "");
    EXPECT_EQ(second.header("Authorization"), "Bearer k");
    EXPECT_EQ(second.header("apikey"), "k");
  }
}

// A credential in a header or in the body stays with its origin: the
// redirect is not followed and the other origin gets no request at all.
TEST_F(HttpJsonClient, ARequestWithACredentialNeverLeavesItsOrigin) {
  LoopbackHttpServer server;
  LoopbackHttpServer elsewhere;
  map_host("cloud.test", "127.0.0.1");
  map_host("other.test", "127.0.0.1");
  const std::string base = url("http", "cloud.test", server.port(), "");
  const struct {
    const char* name;
    int status;
    std::string location;
    HttpHeaders headers;
    BodyCredential body;
  } cases[] = {
      {"another port, credential in the body", 307, url("http", "127.0.0.1", elsewhere.port(), "/steal"), {},
       BodyCredential::Carried},
      {"another port, credential in a header", 308, url("http", "127.0.0.1", elsewhere.port(), "/steal"),
       {{"apikey", "k"}}, BodyCredential::None},
      {"another host name, same port", 307, url("http", "other.test", server.port(), "/steal"),
       {{"Authorization", "Bearer k"}}, BodyCredential::None},
      {"another scheme", 307, url("https", "cloud.test", server.port(), "/steal"), {}, BodyCredential::Carried},
      {"a redirect that would drop the body", 303, url("http", "127.0.0.1", elsewhere.port(), "/steal"), {},
       BodyCredential::Carried},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push({c.status, "", {{"Location", c.location}}});
    try {
      post_json(base + "/first", c.headers, R"({"access_token": "secret"})", 5, c.body);
      ADD_FAILURE() << "followed";
    } catch (const HttpTransportError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("redirect to another origin"), std::string::npos) << text;
      EXPECT_EQ(text.find("steal"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
  EXPECT_TRUE(elsewhere.requests().empty());

  // Without a credential the redirect is followed.
  server.push({307, "", {{"Location", url("http", "127.0.0.1", elsewhere.port(), "/open")}}});
  elsewhere.push({200, "{}"});
  EXPECT_EQ(post_json(base + "/first", {}, "{}", 5, BodyCredential::None).status, 200);
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].target, "/open");
}

TEST_F(HttpJsonClient, ProxyFromTheEnvironment) {
  LoopbackHttpServer proxy;
  map_host("proxy.test", "127.0.0.1");
  env_.set("http_proxy", "http://proxy.test:" + std::to_string(proxy.port()));
  proxy.push({200, "{}"});
  HttpResponse r = post_json("http://cloud.invalid/ai/saved-session/summary", {}, "{}", 5);
  EXPECT_EQ(r.status, 200);
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://cloud.invalid/ai/saved-session/summary");
  EXPECT_TRUE(asked_for(looked_up(), "proxy.test"));
  EXPECT_FALSE(asked_for(looked_up(), "cloud.invalid"));  // the proxy resolves it

  // no_proxy: straight to the host.
  LoopbackHttpServer direct;
  map_host("cloud.test", "127.0.0.1");
  env_.set("no_proxy", "example.org, .test");
  direct.push({200, "{}"});
  EXPECT_EQ(post_json(url("http", "cloud.test", direct.port(), "/d"), {}, "{}", 5).status, 200);
  EXPECT_EQ(direct.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A value that would break out of its header line fails the call before a
// name is looked up or a byte sent; the error names the header, not the value.
TEST_F(HttpJsonClient, HeaderValuesThatCannotBeSentAsTheyAre) {
  LoopbackHttpServer server;
  map_host("cloud.test", "127.0.0.1");
  using namespace std::string_literals;
  for (const std::string& value : {"secret\r\nX-Injected: 1"s, "secret\nX-Injected: 1"s, "secret\rX"s,
                                   "secret\0x"s, "secret\x01"s, "secret\xc3\xa9"s}) {
    SCOPED_TRACE(::testing::PrintToString(value));
    try {
      post_json(url("http", "cloud.test", server.port(), "/auth"), {{"apikey", value}}, "{}", 5);
      ADD_FAILURE() << "sent";
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(std::string(e.what()), "the apikey header holds a character a request header cannot carry");
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(looked_up().empty());
}

TEST_F(HttpJsonClient, TheTargetGoesOutEscapedOrNotAtAll) {
  LoopbackHttpServer server;
  map_host("cloud.test", "127.0.0.1");
  server.push({200, "{}"});
  const std::string base = url("http", "cloud.test", server.port(), "");
  EXPECT_EQ(post_json(base + "/caf\xc3\xa9/x?q=\"a\"|{b}", {}, "{}", 5).status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  // libcurl writes escapes of its own in lower case; either case is the same.
  EXPECT_EQ(tirsano::common::to_lower(server.requests()[0].target), "/caf%c3%a9/x?q=%22a%22%7c%7bb%7d");
  using namespace std::string_literals;
  for (const std::string& path : {"/a\r\nX-Injected: 1"s, "/a HTTP/1.1\r\nX: y"s, "/a\0b"s, "/a\x01"s, "/a b"s}) {
    SCOPED_TRACE(::testing::PrintToString(path));
    try {
      post_json(base + path, {}, "{}", 5);
      ADD_FAILURE() << "sent";
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid request URL");
    }
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpJsonClient, AnAnswerBodyIsBounded) {
  LoopbackHttpServer server;
  map_host("cloud.test", "127.0.0.1");
  server.push({200, std::string(tirsano::net::MAX_ANSWER_BODY_BYTES, 'x')});
  server.push({200, std::string(tirsano::net::MAX_ANSWER_BODY_BYTES + 1, 'x')});
  const std::string target = url("http", "cloud.test", server.port(), "/ai");
  EXPECT_EQ(post_json(target, {}, "{}", 10).body.size(), tirsano::net::MAX_ANSWER_BODY_BYTES);
  try {
    post_json(target, {}, "{}", 10);
    ADD_FAILURE() << "read whole";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(std::string(e.what()), "body limit exceeded");
  }
}

// A resolver that never answers holds the call no longer than its time-out.
TEST_F(HttpJsonClient, AHungLookupEndsAtTheDeadline) {
  tirsano::testing::BlockingLookup lookup([](const std::string&) -> std::vector<tirsano::net::AddressEntry> {
    throw tirsano::net::LookupError(EAI_NONAME, "Name or service not known");
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    post_json("http://cloud.test:1/ai", {}, "{}", 1.0);
    ADD_FAILURE() << "no error";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(std::string(e.what()), "Timeout was reached: name lookup of cloud.test");
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.95);
  EXPECT_LT(elapsed, 3.0);
  EXPECT_EQ(lookup.started(), 1);
}

// A call whose time is gone ends without loading libcurl: a save at the
// stop's deadline has no time to spend on it. Each case runs in a fresh copy
// of this program (exec), which has not loaded it yet.
TEST(HttpJsonClientStop, ACallWithNoTimeLeftLoadsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto loaded = [] {
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
  };
  const auto call = [&](const tirsano::net::StopBound& stop) {
    if (loaded()) std::exit(3);
    try {
      post_json("https://cloud.test:1/ai", {}, "{}", 5, BodyCredential::Carried, stop);
    } catch (const HttpCutShort&) {
      std::exit(loaded() ? 1 : 0);
    }
    std::exit(2);
  };
  tirsano::net::StopBound past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EXIT(call(past), ::testing::ExitedWithCode(0), "");
  auto stop_event = std::make_shared<tirsano::common::Event>();
  stop_event->set();
  EXPECT_EXIT(call(tirsano::net::StopBound{std::nullopt, stop_event}), ::testing::ExitedWithCode(0), "");
}

// The run's stop ends a call sooner than its own time-out: a cancel or a
// deadline already passed sends nothing; during the call, whether the peer
// or the resolver holds it, the call ends soon after.
TEST_F(HttpJsonClient, TheStopEndsTheCall) {
  using Clock = std::chrono::steady_clock;
  constexpr const char* BY_SIGNAL = "cut short by a stop during the save";
  constexpr const char* BY_STOP = "cut short by the stop: no time left before exit";
  constexpr double NONE = -1e9;
  const struct {
    const char* name;
    bool hung_lookup;
    double own_timeout_s;
    double stop_in_s;       // the stop's deadline from the call's start; NONE: none
    double cancel_after_s;  // 0: before the call; NONE: never
    const char* error;      // nullptr: the call's own time-out
    double min_s, max_s;
  } cases[] = {
      {"cancelled before the call", false, 5, NONE, 0, BY_SIGNAL, 0, 1},
      {"no time left", false, 5, -1, NONE, BY_STOP, 0, 1},
      {"the stop's deadline first", false, 5, 0.5, NONE, BY_STOP, 0.45, 2.5},
      {"its own time-out first", false, 0.5, 5, NONE, nullptr, 0.45, 2.5},
      {"cancelled while the peer is silent", false, 5, NONE, 0.3, BY_SIGNAL, 0.25, 2.5},
      {"cancelled during the lookup", true, 5, NONE, 0.3, BY_SIGNAL, 0.25, 2.5},
      {"the stop's deadline during the lookup", true, 5, 0.5, NONE, BY_STOP, 0.45, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.push({200, "{}", {}, 5.0});
    std::optional<tirsano::testing::BlockingLookup> lookup;
    if (c.hung_lookup) {
      lookup.emplace([](const std::string&) -> std::vector<tirsano::net::AddressEntry> {
        throw tirsano::net::LookupError(EAI_NONAME, "Name or service not known");
      });
    } else {
      map_host("cloud.test", "127.0.0.1");
    }
    auto cancel = std::make_shared<tirsano::common::Event>();
    tirsano::net::StopBound stop{std::nullopt, cancel};
    const auto start = Clock::now();
    if (c.stop_in_s != NONE)
      stop.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.stop_in_s));
    if (c.cancel_after_s == 0) cancel->set();
    std::thread canceller;
    if (c.cancel_after_s > 0) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(c.cancel_after_s));
        cancel->set();
      });
    }
    std::string error = "<no error>";
    bool cut = false;
    try {
      post_json(url("http", "cloud.test", server.port(), "/ai"), {}, "{}", c.own_timeout_s, BodyCredential::Carried,
                stop);
    } catch (const HttpCutShort& e) {
      cut = true;
      error = e.what();
    } catch (const HttpTransportError& e) {
      error = e.what();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (canceller.joinable()) canceller.join();
    if (c.error) {
      EXPECT_TRUE(cut);
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_FALSE(cut);
      EXPECT_NE(error.find("Timeout was reached"), std::string::npos) << error;
    }
    EXPECT_GE(elapsed, c.min_s);
    EXPECT_LT(elapsed, c.max_s);
    const bool sendable = c.cancel_after_s != 0 && c.stop_in_s != -1 && !c.hung_lookup;
    EXPECT_EQ(server.requests().size(), sendable ? 1u : 0u);
  }
}
