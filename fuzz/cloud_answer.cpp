// An answer of the cloud service, bytes as the server sends them, read by the
// real HTTP exchange over a socket pair and then by every reader of a cloud
// answer: the session, both heartbeats, the AI summary and the sign-in
// refresh.
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/cloud_session.h"
#include "cloud/heartbeat.h"
#include "cloud/http_exchange.h"
#include "cloud/net_errors.h"
#include "common/py_text.h"
#include "fuzz_support.h"
#include "modes/first_heartbeat.h"
#include "net/request_head.h"
#include "net/websocket_url.h"
#include "saves/ai_metadata.h"

using namespace tirsano;

namespace {

// Larger answers may not fit the socket pair's buffer.
constexpr std::size_t MAX_ANSWER = 150000;

// The exchange's answer to a request whose answer is `bytes`; none when
// reading it failed as it should (a malformed or truncated answer).
std::optional<cloud::JsonPostResult> exchange(std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  // The whole answer waits in the pair before the request is even sent.
  const bool written = common::write_all_fd(fds[1], bytes);
  ::shutdown(fds[1], SHUT_WR);
  cloud::Socket client(fds[0]);
  std::optional<cloud::JsonPostResult> result;
  try {
    if (written) {
      result = cloud::_send_json_on_socket("http", "cloud.example", 80, "/session", "{}",
                                           {{"Content-Type", "application/json"}}, net::IoLimit::after(2.0),
                                           std::move(client));
    }
  } catch (const cloud::NetError&) {
  }
  ::close(fds[1]);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_ANSWER) return 0;
  const auto answer = exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  fuzz::check(answer->status >= 100 && answer->status <= 599, "a status outside 100-599 came back as an answer");

  // Each reader's caller takes any std::exception as a failed answer.
  try {
    const auto session = cloud::read_cloud_session_answer(*answer, size % 2 == 0);
    if (session.session) {
      const std::string key = common::py_str_if_set(common::member_or_null(*session.session, "soniox_key"));
      const std::string url = common::py_str_if_set(common::member_or_null(*session.session, "soniox_ws_url"));
      fuzz::check(net::is_sendable_header_value(key), "a session answer with a key that breaks its header");
      fuzz::check(url.empty() || net::parse_websocket_url(url), "a session answer with a URL the opening refuses");
    }
  } catch (const std::exception&) {
  }
  try {
    std::string token = "hb-1";
    (void)cloud::read_heartbeat_answer(*answer, token, std::make_shared<cloud::CloseState>());
  } catch (const std::exception&) {
  }
  try {
    modes::ProviderConnection conn;
    conn.set_heartbeat_token("hb-1");
    (void)modes::read_first_heartbeat_answer(conn, *answer);
  } catch (const std::exception&) {
  }
  const saves::HttpResponse response{answer->status, answer->body};
  try {
    (void)saves::_read_ai_summary_answer(response);
  } catch (const saves::AiMetadataError&) {
  }
  (void)saves::_read_token_refresh_answer(response, "refresh-1");
  return 0;
}
