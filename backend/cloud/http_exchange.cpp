#include "cloud/http_exchange.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

#include "cloud/byte_stream.h"
#include "cloud/net_errors.h"
#include "net/answer_limit.h"

namespace tirsano::cloud {
namespace {

namespace http = boost::beast::http;

// Reads one answer; `pending` holds bytes already received past the last one.
// Returns false when the peer closed before sending a byte of it.
bool read_response(ByteStream& stream, std::string& pending, http::response_parser<http::string_body>& parser) {
  parser.eager(true);
  parser.body_limit(net::MAX_ANSWER_BODY_BYTES);
  bool received = !pending.empty();
  char chunk[16384];
  while (true) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec && ec != http::error::need_more) throw HttpError("Invalid HTTP response: " + ec.message());
      if (parser.is_done()) return true;
      if (!ec && used > 0) continue;
    }
    std::size_t n = stream.read_some(chunk, sizeof(chunk));
    if (n == 0) {
      if (!received) return false;
      boost::system::error_code ec;
      if (!pending.empty()) throw HttpError("Invalid HTTP response: incomplete message");
      parser.put_eof(ec);
      if (ec) throw HttpError("Invalid HTTP response: " + ec.message());
      return true;
    }
    received = true;
    pending.append(chunk, n);
  }
}

}  // namespace

std::string build_post_request(const std::string& path, const HeaderList& headers, const std::string& body) {
  std::string out = "POST " + path + " HTTP/1.1\r\nAccept-Encoding: identity\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

JsonPostResult _send_json_on_socket(const std::string& scheme, const std::string& host, int /*port*/,
                                    const std::string& path, const std::string& body, const HeaderList& headers,
                                    const net::IoLimit& limit, Socket sock) {
  // The stream owns the socket from here on, so every path below closes it.
  std::unique_ptr<ByteStream> stream;
  if (scheme == "https")
    stream = open_tls_stream(std::move(sock), host, limit);
  else
    stream = std::make_unique<PlainStream>(std::move(sock), limit);

  stream->write_all(build_post_request(path, headers, body));

  std::string pending;
  while (true) {
    http::response_parser<http::string_body> parser;
    if (!read_response(*stream, pending, parser))
      throw HttpError("Remote end closed connection without response");
    auto& res = parser.get();
    const int status = static_cast<int>(res.result_int());
    // The parser takes any three digits: "020" would read as 20, which the
    // callers would take for a success.
    if (status < 100 || status > 599) throw HttpError("Invalid HTTP response: bad status code " + std::to_string(status));
    // Interim answers (100 Continue, 102, 103 Early Hints) precede the real
    // one; 101 would be a protocol switch nobody asked for, so it is final.
    if (status >= 100 && status < 200 && status != 101) continue;
    JsonPostResult out;
    out.status = status;
    out.reason = std::string(res.reason());
    out.body = std::move(res.body());
    for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
  }
}

}  // namespace tirsano::cloud
