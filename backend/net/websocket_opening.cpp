#include "net/websocket_opening.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/net_lookup.h"
#include "net/openssl_start.h"
#include "net/tls_trust.h"

namespace tirsano::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

std::vector<tcp::endpoint> opening_endpoints(const WebSocketUrl& url, std::chrono::steady_clock::time_point deadline,
                                             const common::Event* cancel) {
  // An address needs no lookup.
  beast::error_code not_literal;
  const auto address = asio::ip::make_address(url.host, not_literal);
  if (!not_literal) return {tcp::endpoint(address, static_cast<unsigned short>(std::stoul(url.port)))};

  std::vector<AddressEntry> answer;
  try {
    answer = resolve_addresses_until(url.host, url.port, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, 0, deadline, cancel);
  } catch (const LookupTimedOut&) {
    throw OpenTimeout();
  } catch (const LookupCancelled&) {
    throw OpenCancelled();
  } catch (const std::exception& e) {
    throw ConnectFailure(e.what());
  }
  auto endpoints = tcp_endpoints(answer);
  if (endpoints.empty()) throw ConnectFailure("No address found for " + url.host);
  return endpoints;
}

std::unique_ptr<asio::ssl::context> make_tls_context() {
  start_openssl();
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  use_environment_trust_store(native);
  return ctx;
}

bool expect_peer_name(SSL* ssl, const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  const bool literal = !ec;
  if (!literal) SSL_set_tlsext_host_name(ssl, host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  return ok == 1;
}

std::string tls_failure_text(SSL* ssl, const beast::error_code& ec) {
  std::string text = "TLS handshake failed: " + ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

std::exception_ptr handshake_failure(const beast::error_code& ec, int status) {
  if (status != 0 && status != 101) return std::make_exception_ptr(InvalidStatus(status));
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return std::make_exception_ptr(WebSocketError("invalid opening handshake: " + ec.message()));
  return std::make_exception_ptr(ConnectFailure("opening handshake failed: " + ec.message()));
}

std::string answered_extensions(const websocket::response_type& response) {
  std::string joined;
  const auto [first, last] = response.equal_range(beast::http::field::sec_websocket_extensions);
  for (auto it = first; it != last; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += std::string(it->value());
  }
  return joined;
}

StreamOpening::StreamOpening(WebSocketStream& ws, asio::io_context& io)
    : ws_(ws), timer_(io), race_(io.get_executor()) {}

void StreamOpening::start(const WebSocketUrl& url, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                          std::chrono::steady_clock::time_point deadline, const WebSocketOpenOptions& options,
                          std::function<void(std::exception_ptr)> done) {
  namespace websocket = boost::beast::websocket;
  url_ = std::make_unique<WebSocketUrl>(url);
  done_ = std::move(done);
  // Nothing is sent with a token that would break out of its header line.
  if (options.bearer_token && !is_sendable_header_value(*options.bearer_token))
    return fail(std::make_exception_ptr(WebSocketError("the bearer token cannot be sent in a request header")));
  timer_.expires_at(deadline);
  timer_.async_wait([this](const error_code& ec) {
    if (ec || finished_) return;
    timed_out_ = true;
    race_.cancel();
    error_code ignored;
    socket().close(ignored);
  });

  websocket::permessage_deflate deflate;
  deflate.client_enable = true;
  ws_.set_option(deflate);
  ws_.read_message_max(WEBSOCKET_MAX_MESSAGE_BYTES);
  ws_.set_option(websocket::stream_base::decorator(
      [this, bearer = options.bearer_token ? "Bearer " + *options.bearer_token : std::string()](
          websocket::request_type& request) {
        offer_ = std::string(request[boost::beast::http::field::sec_websocket_extensions]);
        if (!bearer.empty()) request.set(boost::beast::http::field::authorization, bearer);
      }));

  race_.start(endpoints, [this](const error_code& ec, boost::asio::ip::tcp::socket connected) {
    if (ec)
      return fail(std::make_exception_ptr(
          ConnectFailure("Connect call failed (" + url_->host + ", " + url_->port + "): " + ec.message())));
    socket() = std::move(connected);
    error_code ignored;
    socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    if (transport().secure()) {
      start_tls();
    } else {
      start_handshake();
    }
  });
}

void StreamOpening::cancel() {
  if (finished_ || cancelled_) return;
  cancelled_ = true;
  race_.cancel();
  error_code ignored;
  socket().close(ignored);
}

void StreamOpening::start_tls() {
  auto& tls = transport().tls();
  SSL* ssl = tls.native_handle();
  if (!expect_peer_name(ssl, url_->host))
    return fail(std::make_exception_ptr(ConnectFailure("TLS set-up failed for host " + url_->host)));
  tls.async_handshake(boost::asio::ssl::stream_base::client, [this, ssl](const error_code& ec) {
    if (ec) return fail(std::make_exception_ptr(ConnectFailure(tls_failure_text(ssl, ec))));
    start_handshake();
  });
}

void StreamOpening::start_handshake() {
  ws_.next_layer().watch_answer();
  ws_.async_handshake(response_, url_->host_header(), url_->target, [this](const error_code& ec) {
    // The status as read, also when the answer failed past its head (the
    // stream's own answer then holds a status of its making).
    const int status = ws_.next_layer().answer_status();
    ws_.next_layer().stop_watching();
    if (ec) return fail(handshake_failure(ec, status));
    if (auto fault = deflate_answer_fault(offer_, answered_extensions(response_)))
      return fail(std::make_exception_ptr(ConnectFailure("invalid permessage-deflate answer: " + *fault)));
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    response_ = {};
    done_(nullptr);
  });
}

void StreamOpening::fail(std::exception_ptr error) {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  error_code ignored;
  socket().close(ignored);
  if (cancelled_) {
    error = std::make_exception_ptr(OpenCancelled());
  } else if (timed_out_) {
    error = std::make_exception_ptr(OpenTimeout());
  }
  done_(error);
}

}  // namespace tirsano::net
