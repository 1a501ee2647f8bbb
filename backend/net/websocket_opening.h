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
#include <vector>

#include "net/answer_bound_stream.h"
#include "net/connect_race.h"
#include "net/observed_socket.h"
#include "net/request_head.h"
#include "net/websocket_errors.h"
#include "net/websocket_extensions.h"
#include "net/websocket_options.h"
#include "net/websocket_transport.h"
#include "net/websocket_url.h"

namespace tirsano::common {
class Event;
}

namespace tirsano::net {

// A connection's stream, over plain TCP or TLS (websocket_transport.h).
using WebSocketStream = boost::beast::websocket::stream<AnswerBoundStream<WebSocketTransport>>;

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
class StreamOpening {
 public:
  StreamOpening(WebSocketStream& ws, boost::asio::io_context& io);

  void start(const WebSocketUrl& url, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
             std::chrono::steady_clock::time_point deadline, const WebSocketOpenOptions& options,
             std::function<void(std::exception_ptr)> done);
  // Ends an opening under way with OpenCancelled; later, it does nothing.
  void cancel();

 private:
  using error_code = boost::beast::error_code;

  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(ws_); }
  WebSocketTransport& transport() { return ws_.next_layer().next_layer(); }
  void start_tls();
  void start_handshake();
  void fail(std::exception_ptr error);

  WebSocketStream& ws_;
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

}  // namespace tirsano::net
