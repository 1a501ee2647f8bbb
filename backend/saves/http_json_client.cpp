#include "saves/http_json_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "common/env.h"
#include "common/text.h"
#include "net/answer_limit.h"
#include "net/net_lookup.h"
#include "net/request_head.h"
#include "net/tls_trust.h"
#include "saves/curl_library.h"

namespace tirsano::saves {
namespace {

using Clock = std::chrono::steady_clock;

// Throws why the call may not go on: the stop cut it short, or its own
// time-out ran out, worded `own_text`.
[[noreturn]] void throw_wait_end(net::WaitEnd why, const std::string& own_text) {
  if (const char* cut = net::cut_short_text(why)) throw HttpCutShort(cut);
  throw HttpTransportError(own_text);
}

// Throws when the call must not go on to its next step.
void check(const net::StopWait& limit) {
  if (const auto why = limit.end()) throw_wait_end(*why, "Timeout was reached");
}

// The loaded libcurl; a library that cannot be loaded fails the request.
const CurlLibrary& curl() {
  try {
    return curl_library();
  } catch (const common::LibraryUnavailable& e) {
    throw HttpTransportError(e.what());
  }
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl().curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* h) const { curl().curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl().curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl().curl_slist_append(list.get(), line.c_str());
  if (!next) throw HttpTransportError("out of memory building the request");
  (void)list.release();
  list.reset(next);
}

struct Target {
  std::string url;     // as it is sent: the path's bytes outside the URL grammar escaped
  std::string scheme;  // lower case
  std::string host;    // an IPv6 literal keeps its brackets
  std::string port;    // explicit or the scheme's default
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl().curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return "";
  std::string s(out);
  curl().curl_free(out);
  return s;
}

std::string default_port(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "1080";  // socks
}

// The part of `u` made fit for the request line; false when it cannot be.
bool make_sendable(CURLU* u, CURLUPart part) {
  const std::string written = url_part(u, part);
  const auto sendable = net::sendable_request_target(written);
  if (!sendable) return false;
  return *sendable == written || curl().curl_url_set(u, part, sendable->c_str(), 0) == CURLUE_OK;
}

// Parses without putting the URL into any error text: it may carry
// credentials. A byte anywhere that would split a request line (a NUL
// would also cut the URL short on its way into libcurl) makes it invalid.
Target parse_target(const std::string& url, const char* what) {
  const auto invalid = [what] { return HttpTransportError(std::string("invalid ") + what + " URL"); };
  if (!net::sendable_request_target(url)) throw invalid();
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl().curl_url());
  if (!u || curl().curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      !make_sendable(u.get(), CURLUPART_PATH) || !make_sendable(u.get(), CURLUPART_QUERY)) {
    throw invalid();
  }
  Target t;
  t.url = url_part(u.get(), CURLUPART_URL);
  t.scheme = common::to_lower(url_part(u.get(), CURLUPART_SCHEME));
  t.host = url_part(u.get(), CURLUPART_HOST);
  t.port = url_part(u.get(), CURLUPART_PORT);
  if (t.port.empty()) t.port = default_port(t.scheme);
  if (t.host.empty()) throw HttpTransportError(std::string("invalid ") + what + " URL");
  return t;
}

bool is_ip_literal(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

// "host:port:addr,addr" for CURLOPT_RESOLVE, from the process-wide lookup,
// which a hung resolver cannot hold past the call's deadline.
std::string pinned_resolve_entry(const std::string& host, const std::string& port, const net::StopWait& limit) {
  std::vector<net::AddressEntry> entries;
  try {
    entries = net::resolve_addresses_until(host, port, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, 0, limit.io.deadline,
                                           limit.stop.cancel.get());
  } catch (const net::LookupTimedOut&) {
    throw_wait_end(limit.timed_out(), "Timeout was reached: name lookup of " + host);
  } catch (const net::LookupCancelled&) {
    throw_wait_end(net::WaitEnd::later_stop, "");
  } catch (const std::exception& e) {
    throw HttpTransportError("Could not resolve host: " + host + " (" + e.what() + ")");
  }
  std::string line = pinned_addresses(host, port, entries);
  if (line.empty()) throw HttpTransportError("Could not resolve host: " + host);
  return line;
}

std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string v = common::trim(common::env_get_or_empty(name));
    if (!v.empty()) return v;
  }
  return "";
}

std::string unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// no_proxy: "*", or names matched exactly or as a domain suffix.
bool bypasses_proxy(const std::string& host) {
  const std::string list = first_env({"no_proxy", "NO_PROXY"});
  const std::string h = common::to_lower(unbracket(host));
  std::string item;
  auto matches = [&](std::string entry) {
    entry = common::to_lower(common::trim(entry));
    if (entry.empty()) return false;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    entry = unbracket(entry);
    return h == entry || (h.size() > entry.size() && h.ends_with("." + entry));
  };
  for (char c : list + ",") {
    if (c == ',') {
      if (matches(item)) return true;
      item.clear();
    } else {
      item += c;
    }
  }
  return false;
}

struct ProxyChoice {
  std::string url;  // empty: no proxy
  Target target;
};

ProxyChoice choose_proxy(const Target& target) {
  if (bypasses_proxy(target.host)) return {};
  std::string value = target.scheme == "https" ? first_env({"https_proxy", "HTTPS_PROXY"})
                                               : first_env({"http_proxy", "HTTP_PROXY"});
  if (value.empty()) value = first_env({"all_proxy", "ALL_PROXY"});
  if (value.empty()) return {};
  if (value.find("://") == std::string::npos) value = "http://" + value;
  ProxyChoice choice;
  choice.url = value;
  choice.target = parse_target(value, "proxy");
  return choice;
}

bool proxy_resolves_target(const std::string& proxy_scheme) {
  return proxy_scheme == "http" || proxy_scheme == "https" || proxy_scheme == "socks4a" ||
         proxy_scheme == "socks5h";
}

struct BodySink {
  std::string& body;
  bool over_limit = false;
  bool out_of_memory = false;
};

// No exception may cross libcurl's C frames: a store that cannot be given
// (a lock, memory) ends the transfer, and the flag tells the caller why.
CURLcode use_process_trust_store(CURL*, void* ssl_ctx, void* failed) noexcept {
  try {
    net::use_environment_trust_store(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
  } catch (...) {
    *static_cast<bool*>(failed) = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
}

// Taking less than given ends the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > net::MAX_ANSWER_BODY_BYTES - sink->body.size()) {
    sink->over_limit = true;
    return 0;
  }
  try {
    sink->body.append(data, n);
  } catch (...) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && common::to_lower(a.host) == common::to_lower(b.host) && a.port == b.port;
}

bool is_credential_header(const std::string& name) {
  const std::string n = common::to_lower(name);
  return n == "authorization" || n == "apikey";
}

struct Hop {
  std::string url;
  bool post = true;
  const std::string* body = nullptr;
  HttpHeaders headers;
};

struct HopResult {
  HttpResponse response;
  std::string redirect_url;
};

long milliseconds_left(const net::StopWait& limit) {
  check(limit);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit.io.deadline - Clock::now()).count();
  return std::max(1L, static_cast<long>(left));
}

// Runs one transfer where a stop can wake its wait: libcurl's own loop
// would notice a cancel only about once a second.
CURLcode run_transfer(const CurlLibrary& lib, CURL* c, const net::StopBound& stop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(lib.curl_multi_init());
  if (!multi || lib.curl_multi_add_handle(multi.get(), c) != CURLM_OK)
    throw HttpTransportError("could not start an HTTP request");
  struct Detach {
    const CurlLibrary& lib;
    CURLM* multi;
    CURL* c;
    ~Detach() { lib.curl_multi_remove_handle(multi, c); }
  } detach{lib, multi.get(), c};
  // Ended before the handles are: ending it waits for a wake under way.
  common::Event::Subscription wake;
  if (stop.cancel) wake = stop.cancel->subscribe([&lib, m = multi.get()] { lib.curl_multi_wakeup(m); });
  for (;;) {
    if (stop.cancelled()) throw_wait_end(net::WaitEnd::later_stop, "");
    int running = 0;
    if (lib.curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    if (lib.curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  int queued = 0;
  while (CURLMsg* msg = lib.curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) return msg->data.result;
  }
  throw HttpTransportError("the HTTP transfer failed");
}

HopResult perform_hop(const Hop& hop, const Target& target, const net::StopWait& limit) {
  check(limit);
  const CurlLibrary& lib = curl();
  std::unique_ptr<CURL, CurlDeleter> h(lib.curl_easy_init());
  if (!h) throw HttpTransportError("could not start an HTTP request");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  HopResult result;

  ProxyChoice proxy = choose_proxy(target);
  Slist resolve;
  if ((proxy.url.empty() || !proxy_resolves_target(proxy.target.scheme)) && !is_ip_literal(target.host)) {
    slist_append(resolve, pinned_resolve_entry(target.host, target.port, limit));
  }
  if (!proxy.url.empty() && !is_ip_literal(proxy.target.host)) {
    slist_append(resolve, pinned_resolve_entry(proxy.target.host, proxy.target.port, limit));
  }

  Slist headers;
  bool has_content_type = false;
  for (const auto& [name, value] : hop.headers) {
    if (common::to_lower(name) == "content-type") has_content_type = true;
    slist_append(headers, name + ": " + value);
  }
  if (hop.post && !has_content_type) slist_append(headers, "Content-Type: application/json");
  slist_append(headers, "Expect:");  // no 100-continue round trip

  lib.curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
  lib.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  BodySink sink{result.response.body};
  lib.curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // What is left once the names are known.
  lib.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, milliseconds_left(limit));
  lib.curl_easy_setopt(c, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS,
                   static_cast<long>(net::_HAPPY_EYEBALLS_DELAY_S * 1000));
  lib.curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (hop.post) {
    lib.curl_easy_setopt(c, CURLOPT_POST, 1L);
    lib.curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
    lib.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
  } else {
    lib.curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  lib.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) lib.curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());

  // The same trust store the rest of the process uses, given to each TLS
  // context libcurl makes (the proxy's too); libcurl itself opens no trust
  // file by name.
  for (CURLoption path_option : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
    lib.curl_easy_setopt(c, path_option, static_cast<const char*>(nullptr));
  bool trust_store_failed = false;
  lib.curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_process_trust_store);
  lib.curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &trust_store_failed);

  // Decided here from the environment layer; libcurl must not read the C
  // environment on its own.
  lib.curl_easy_setopt(c, CURLOPT_PROXY, proxy.url.c_str());
  lib.curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (!proxy.url.empty()) lib.curl_easy_setopt(c, CURLOPT_PROXYPORT, std::stol(proxy.target.port));

  CURLcode code = run_transfer(lib, c, limit.stop);
  if (sink.over_limit) throw HttpTransportError("body limit exceeded");
  if (sink.out_of_memory) throw HttpTransportError("out of memory reading the answer");
  if (trust_store_failed) throw HttpTransportError("the TLS trust store could not be set up");
  if (code == CURLE_OPERATION_TIMEDOUT && limit.timed_out() == net::WaitEnd::stop_bound)
    throw_wait_end(net::WaitEnd::stop_bound, "");
  if (code != CURLE_OK) {
    std::string text = lib.curl_easy_strerror(code);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    throw HttpTransportError(text);
  }
  lib.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.response.status);
  const long s = result.response.status;
  if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
    char* location = nullptr;
    if (lib.curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      result.redirect_url = location;
    }
  }
  return result;
}

}  // namespace

std::string pinned_addresses(const std::string& host, const std::string& port,
                             const std::vector<net::AddressEntry>& entries) {
  std::vector<std::string> addrs;
  for (const auto& entry : entries) {
    char buf[INET6_ADDRSTRLEN] = {};
    std::string text;
    if (entry.addr.ss_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(&entry.addr);
      if (::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf)) text = buf;
    } else if (entry.addr.ss_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(&entry.addr);
      if (::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf)) text = std::string("[") + buf + "]";
    }
    if (!text.empty() && std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.push_back(text);
  }
  if (addrs.empty()) return "";
  std::string line = host + ":" + port + ":";
  for (size_t i = 0; i < addrs.size(); ++i) line += (i ? "," : "") + addrs[i];
  return line;
}

HttpResponse post_json(const std::string& url, const HttpHeaders& headers, const std::string& body,
                       double timeout_s, BodyCredential body_credential, const net::StopBound& stop) {
  // What ends the call: its own time-out or the stop's, the earlier, and the
  // stop's cancel.
  const net::StopWait limit = net::StopWait::within(timeout_s, stop, Clock::now());
  // A call whose time is gone ends before libcurl is loaded (even the URL
  // is read with it): loading it costs a save already at the stop's
  // deadline tenths of a second on a busy machine.
  check(limit);
  // Checked before anything is looked up or sent. The text names the
  // header, never its value: it may be a credential.
  for (const auto& [name, value] : headers)
    if (!net::is_sendable_header_value(value))
      throw HttpTransportError("the " + name + " header holds a character a request header cannot carry");
  const bool carries_credential =
      body_credential == BodyCredential::Carried ||
      std::any_of(headers.begin(), headers.end(), [](const auto& h) { return is_credential_header(h.first); });
  const Target origin = parse_target(url, "request");
  Hop hop{url, true, &body, headers};
  for (int redirects = 0;; ++redirects) {
    const Target target = parse_target(hop.url, "request");
    if (target.scheme != "http" && target.scheme != "https") throw HttpTransportError("unsupported URL scheme");
    HopResult result = perform_hop(hop, target, limit);
    if (result.redirect_url.empty()) return result.response;
    if (redirects >= HTTP_MAX_REDIRECTS) {
      throw HttpTransportError("Exceeded " + std::to_string(HTTP_MAX_REDIRECTS) + " redirects");
    }
    const long s = result.response.status;
    Hop next{result.redirect_url, hop.post, hop.body, hop.headers};
    if (s == 303 || ((s == 301 || s == 302) && hop.post)) {
      next.post = false;
      std::erase_if(next.headers, [](const auto& h) { return common::to_lower(h.first) == "content-type"; });
    }
    // A credential is for its own origin only: even a redirect that would
    // drop the body or the header is refused, so nothing of the request
    // reaches a peer it was not meant for.
    const Target redirect = parse_target(next.url, "redirect");
    if (carries_credential && !same_origin(origin, redirect)) {
      throw HttpTransportError("redirect to another origin (" + redirect.scheme + "://" + redirect.host + ":" +
                               redirect.port + ") not followed: the request carries a credential");
    }
    hop = std::move(next);
  }
}

}  // namespace tirsano::saves
