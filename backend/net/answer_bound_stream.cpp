#include "net/answer_bound_stream.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>

#include "net/answer_limit.h"

namespace tirsano::net {
namespace {

namespace http = boost::beast::http;

// A body that is counted by the parser (its bound) and dropped.
struct DroppedBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

}  // namespace

struct AnswerBodyWatch::State {
  http::response_parser<DroppedBody> parser;
  boost::beast::flat_buffer unparsed;  // a head not whole yet
  bool over = false;
};

AnswerBodyWatch::AnswerBodyWatch() : state_(std::make_unique<State>()) {
  state_->parser.body_limit(MAX_ANSWER_BODY_BYTES);
  state_->parser.eager(true);
}

AnswerBodyWatch::~AnswerBodyWatch() = default;

int AnswerBodyWatch::status() const {
  return state_->parser.is_header_done() ? state_->parser.get().result_int() : 0;
}

boost::beast::error_code AnswerBodyWatch::take(boost::asio::const_buffer bytes) {
  State& s = *state_;
  if (s.over || s.parser.is_done()) return {};
  s.unparsed.commit(boost::asio::buffer_copy(s.unparsed.prepare(bytes.size()), bytes));
  while (s.unparsed.size() > 0 && !s.parser.is_done()) {
    boost::beast::error_code ec;
    const std::size_t used = s.parser.put(s.unparsed.data(), ec);
    s.unparsed.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) {
      s.over = true;
      return ec == http::error::body_limit ? ec : boost::beast::error_code();
    }
    if (used == 0) break;
  }
  return {};
}

}  // namespace tirsano::net
