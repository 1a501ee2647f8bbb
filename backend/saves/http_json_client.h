#pragma once
// JSON POST over HTTP or HTTPS for saving's cloud calls (AI summary, sign-in
// refresh), on libcurl: peer certificate and host name checked against the CA
// bundle (SSL_CERT_FILE / SSL_CERT_DIR when set), redirects followed (never
// to another origin with a credential), proxy variables honoured, one
// time-out for the whole call. Every host name goes
// through the process-wide address lookup, so the network preference holds
// here too.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/io_limit.h"
#include "net/net_lookup.h"

namespace tirsano::saves {

struct HttpResponse {
  long status = 0;
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A call that got no HTTP answer (lookup, connect, TLS, time-out, transport).
// Its text never holds a header value or the request body.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call that the run's stop ended: its deadline passed or a stop signal
// came.
class HttpCutShort : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

inline constexpr int HTTP_MAX_REDIRECTS = 30;

// Whether the body holds a credential (a token, a key). An "Authorization"
// or "apikey" header is one whatever this says.
enum class BodyCredential { Carried, None };

// POSTs `body` with "Content-Type: application/json" unless `headers` names
// one; `headers` are sent in their order. A request that carries a
// credential follows a redirect only within its origin (scheme, host and
// port): a redirect elsewhere ends it with an HttpTransportError and no
// request goes there. A header value or URL that could not go into the
// request head as it is (a control character, a byte outside printable
// ASCII in a header) fails the call before anything is sent; bytes of the
// path outside the URL grammar are percent-encoded. An answer body past
// net::MAX_ANSWER_BODY_BYTES fails it ("body limit exceeded").
// `timeout_s` bounds the whole call, name lookups included, unless `stop`
// ends it sooner: its deadline when that comes first, its cancel at once.
// With no time left or the cancel already set, nothing is sent: a request
// that cannot finish would only leave the peer a half-read call. Throws
// HttpTransportError (an HttpCutShort for the stop).
HttpResponse post_json(const std::string& url, const HttpHeaders& headers, const std::string& body,
                       double timeout_s, BodyCredential body_credential = BodyCredential::Carried,
                       const net::StopBound& stop = {});

// The CURLOPT_RESOLVE line that gives libcurl every address of `entries`
// for `host`, so that its own race tries them all: "host:port:" and the
// IPv4 and IPv6 addresses in their order, each once, an IPv6 one in
// brackets. Empty when there is none.
std::string pinned_addresses(const std::string& host, const std::string& port,
                             const std::vector<net::AddressEntry>& entries);

}  // namespace tirsano::saves
