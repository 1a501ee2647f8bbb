#pragma once
// The layer just under a connection's WebSocket stream, above TLS: it sees
// the opening's HTTP answer as the stream reads it, and refuses one whose
// body is past MAX_ANSWER_BODY_BYTES (the stream's own parser would take
// several times that).
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "net/observed_socket.h"

namespace tirsano::net {

// Reads one HTTP answer's bytes, in order, keeping none of its body.
class AnswerBodyWatch {
 public:
  AnswerBodyWatch();
  ~AnswerBodyWatch();
  // http::error::body_limit once the body is past the bound; no error
  // otherwise, and none after the answer's end (what follows a 101 is
  // frames) or a fault the stream's own parser reports.
  boost::beast::error_code take(boost::asio::const_buffer bytes);
  // The answer's status once its head is read, else 0.
  int status() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The completion of a read whose bytes the watch of an answer, while there
// is one, sees first. The handler it wraps keeps its associated executor,
// allocator and cancellation slot (the associator below): a cancellation
// bound to the read reaches the socket, and the completion runs where its
// caller asked.
template <class Buffers, class Handler>
class WatchedRead {
 public:
  WatchedRead(const std::unique_ptr<AnswerBodyWatch>& watch, const Buffers& buffers, Handler handler)
      : watch_(&watch), buffers_(buffers), handler_(std::move(handler)) {}

  void operator()(boost::beast::error_code ec, std::size_t n) {
    if (!ec && *watch_)
      for (const auto piece : boost::beast::buffers_range(boost::beast::buffers_prefix(n, buffers_)))
        if ((ec = (*watch_)->take(piece))) break;
    std::move(handler_)(ec, n);
  }
  const Handler& handler() const noexcept { return handler_; }

 private:
  const std::unique_ptr<AnswerBodyWatch>* watch_;  // the stream's, which outlives its reads
  Buffers buffers_;
  Handler handler_;
};

template <class Next>
class AnswerBoundStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit AnswerBoundStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  // Reads from now on are an answer's, until stop_watching().
  void watch_answer() { watch_ = std::make_unique<AnswerBodyWatch>(); }
  void stop_watching() { watch_.reset(); }
  // The status of the answer watched, once its head was read; else 0.
  int answer_status() const { return watch_ ? watch_->status() : 0; }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          if (!watch_) return next_.async_read_some(buffers, std::move(handler));
          next_.async_read_some(buffers, WatchedRead<Buffers, decltype(handler)>(watch_, buffers, std::move(handler)));
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  std::unique_ptr<AnswerBodyWatch> watch_;
};

// The layer below ends TCP as it does alone.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, AnswerBoundStream<Next>& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tirsano::net

template <template <typename, typename> class Associator, class Buffers, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, tirsano::net::WatchedRead<Buffers, Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;

  static type get(const tirsano::net::WatchedRead<Buffers, Handler>& read) noexcept {
    return Associator<Handler, DefaultCandidate>::get(read.handler());
  }
  static auto get(const tirsano::net::WatchedRead<Buffers, Handler>& read, const DefaultCandidate& candidate) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(read.handler(), candidate)) {
    return Associator<Handler, DefaultCandidate>::get(read.handler(), candidate);
  }
};
