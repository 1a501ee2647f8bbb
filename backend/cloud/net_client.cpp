#include "cloud/net_client.h"

#include <memory>
#include <system_error>
#include <vector>

#include "net/io_limit.h"
#include "cloud/post_url.h"
#include "cloud/socket_io.h"
#include "common/threads.h"

namespace tirsano::cloud {
namespace {

using net::AddressEntry;

// A failure is a socket error of this client, as every other of its own.
std::shared_ptr<net::CancelSignal> make_cancel_signal() {
  try {
    return std::make_shared<net::CancelSignal>();
  } catch (const std::system_error& e) {
    throw SocketError(e.code().value());
  }
}

// The addresses the preference allows, its family's first (each family in
// the lookup's order): the race starts with them and then lets the
// families take turns.
std::vector<AddressEntry> by_preference(const std::vector<AddressEntry>& entries, const std::string& pref) {
  const bool prefer_v6 = pref == "ipv6" || pref == "dual-v6first";
  const bool v4_only = pref == "ipv4";
  const bool v6_only = pref == "ipv6";
  std::vector<AddressEntry> preferred, other;
  for (const auto& e : entries) {
    if (e.family == AF_INET && !v6_only) (prefer_v6 ? other : preferred).push_back(e);
    if (e.family == AF_INET6 && !v4_only) (prefer_v6 ? preferred : other).push_back(e);
  }
  preferred.insert(preferred.end(), other.begin(), other.end());
  return preferred;
}

}  // namespace

JsonPostResult post_json_happy_eyeballs(const std::string& url, const common::ordered_json& payload,
                                        double timeout, const common::Event* cancel) {
  const PostUrl target = parse_post_url(url);
  const std::string body = common::dumps_line(payload);
  const HeaderList headers = {
      {"Host", target.host},
      {"Content-Type", "application/json"},
      {"Content-Length", std::to_string(body.size())},
      {"Accept", "application/json"},
      {"Connection", "close"},
  };

  // The call's own cancel, which a stop sets, for the waits that poll().
  const auto cancel_signal = cancel ? make_cancel_signal() : nullptr;
  const net::IoLimit limit = net::IoLimit::after(timeout, cancel_signal.get());
  common::Event::Subscription cancel_subscription;
  if (cancel) {
    cancel_subscription = cancel->subscribe([cancel_signal] { cancel_signal->signal(); });
    if (cancel->is_set()) throw NetCancelledError();
  }

  const std::string pref = net::_get_net_preference();
  // The lookup spends the call's own time, and a stop cuts it short.
  std::vector<AddressEntry> entries;
  try {
    entries = net::resolve_addresses_until(target.host, std::to_string(target.port), AF_UNSPEC, SOCK_STREAM, 0, 0,
                                           limit.deadline, cancel);
  } catch (const net::LookupTimedOut&) {
    throw NetTimeoutError("timed out");
  } catch (const net::LookupCancelled&) {
    throw NetCancelledError();
  }
  // Every address has its turn within the one deadline; the exchange then
  // runs on the winner alone.
  Socket sock = connect_first(by_preference(entries, pref), limit);
  return _send_json_on_socket(target.scheme, target.host, target.port, target.path, body, headers, limit,
                              std::move(sock));
}

}  // namespace tirsano::cloud
