// The server's Sec-WebSocket-Extensions answer to the client's offer: the
// first line is the offer (empty: the client's own), the rest the answer.
#include <algorithm>
#include <cctype>

#include "net/websocket_extensions.h"
#include "fuzz_support.h"

using namespace tirsano;

namespace {

constexpr std::string_view CLIENT_OFFER = "permessage-deflate; server_max_window_bits=15; client_max_window_bits=15";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  std::string_view offer = newline == std::string_view::npos ? std::string_view() : text.substr(0, newline);
  const std::string_view answer = newline == std::string_view::npos ? text : text.substr(newline + 1);
  if (offer.empty()) offer = CLIENT_OFFER;
  if (!net::deflate_answer_fault(offer, answer)) {
    // Accepted: nothing at all, or the one extension that was offered.
    const std::string low = lower(answer);
    const auto start = low.find_first_not_of(" \t");
    fuzz::check(start == std::string::npos || low.compare(start, 18, "permessage-deflate") == 0,
                "an answer naming another extension was accepted");
    fuzz::check(std::count(low.begin(), low.end(), ',') == 0, "more than one extension accepted");
  }
  return 0;
}
