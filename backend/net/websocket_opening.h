#pragma once
// Opening a connection: where to connect (the URL's address, or its host
// name looked up within the opening's time), then TCP to the first of those
// addresses that answers (a connect race), TLS with the peer's
// chain and name checked, and the opening handshake with the
// permessage-deflate offer and its answer checked (an answer other than 101
// read within the one bound of an answer's body). The whole of it is
// bounded by one deadline and given up when the cancel event is set.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "net/answer_bound_stream.h"
#include "net/connect_race.h"
#include "net/observed_socket.h"
#include "net/request_head.h"
#include "net/websocket_errors.h"
#include "net/websocket_extensions.h"
#include "net/websocket_options.h"
#include "net/websocket_url.h"

namespace tirsano::common {
class Event;
}

namespace tirsano::net {

using PlainStream = boost::beast::websocket::stream<AnswerBoundStream<ObservedSocket>>;
using TlsStream = boost::beast::websocket::stream<AnswerBoundStream<boost::asio::ssl::stream<ObservedSocket>>>;

// The URL's address, or the addresses its host name has for TCP, looked up
// through the process's lookup. Throws OpenTimeout at `deadline`,
// OpenCancelled once `cancel` is set, ConnectFailure.
std::vector<boost::asio::ip::tcp::endpoint> opening_endpoints(const WebSocketUrl& url,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             const common::Event* cancel);

std::unique_ptr<boost::asio::ssl::context> make_tls_context();
// Sends the host name (SNI) and sets the name or address the peer's
// certificate must carry; false when that cannot be set.
bool expect_peer_name(SSL* ssl, const std::string& host);
std::string tls_failure_text(SSL* ssl, const boost::beast::error_code& ec);
// What a failed opening handshake means, `status` being the answer's (0
// when no answer's head was read): InvalidStatus for an answer other than
// 101, even one whose body was past the bound or cut short; WebSocketError
// for a 101 the client cannot take; else (the transport failed or ended,
// or what came was no HTTP answer) ConnectFailure.
std::exception_ptr handshake_failure(const boost::beast::error_code& ec, int status);
// Every Sec-WebSocket-Extensions field of the answer, as one list.
std::string answered_extensions(const boost::beast::websocket::response_type& response);

// Runs the opening of `ws` on its reactor; `done` is called once, with the
// failure or none.
template <class Stream>
class StreamOpening {
 public:
  StreamOpening(Stream& ws, boost::asio::io_context& io) : ws_(ws), timer_(io), race_(io.get_executor()) {}

  void start(const WebSocketUrl& url, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
             std::chrono::steady_clock::time_point deadline, const WebSocketOpenOptions& options,
             std::function<void(std::exception_ptr)> done);
  // Ends an opening under way with OpenCancelled; later, it does nothing.
  void cancel();

 private:
  static constexpr bool secure = std::is_same_v<Stream, TlsStream>;
  using error_code = boost::beast::error_code;

  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(ws_); }
  void start_tls();
  void start_handshake();
  void fail(std::exception_ptr error);

  Stream& ws_;
  boost::asio::steady_timer timer_;
  ConnectRace race_;
  std::unique_ptr<WebSocketUrl> url_;
  std::function<void(std::exception_ptr)> done_;
  std::string offer_;
  boost::beast::websocket::response_type response_;
  bool finished_ = false;
  bool timed_out_ = false;
  bool cancelled_ = false;
};

template <class Stream>
void StreamOpening<Stream>::start(const WebSocketUrl& url, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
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
    if constexpr (secure) {
      start_tls();
    } else {
      start_handshake();
    }
  });
}

template <class Stream>
void StreamOpening<Stream>::cancel() {
  if (finished_ || cancelled_) return;
  cancelled_ = true;
  race_.cancel();
  error_code ignored;
  socket().close(ignored);
}

template <class Stream>
void StreamOpening<Stream>::start_tls() {
  if constexpr (secure) {
    SSL* ssl = ws_.next_layer().next_layer().native_handle();
    if (!expect_peer_name(ssl, url_->host))
      return fail(std::make_exception_ptr(ConnectFailure("TLS set-up failed for host " + url_->host)));
    auto& tls = ws_.next_layer().next_layer();
    tls.async_handshake(boost::asio::ssl::stream_base::client, [this, ssl](const error_code& ec) {
      if (ec) return fail(std::make_exception_ptr(ConnectFailure(tls_failure_text(ssl, ec))));
      start_handshake();
    });
  }
}

template <class Stream>
void StreamOpening<Stream>::start_handshake() {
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

template <class Stream>
void StreamOpening<Stream>::fail(std::exception_ptr error) {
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
