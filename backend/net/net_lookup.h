#pragma once
// The process-wide address lookup. Every outgoing connection of the backend
// (cloud POSTs, the provider WebSocket, the HTTPS client of saving) resolves
// host names through `resolve_addresses`, so the network preference, once
// installed, applies to all of them.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace tirsano::common {
class Event;
}

namespace tirsano::net {

struct AddressEntry {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::string canonname;
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
};

// A failed lookup: `code` is the getaddrinfo error (EAI_*).
class LookupError : public std::runtime_error {
 public:
  LookupError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A lookup given up: its deadline passed, or its cancel event was set.
class LookupTimedOut : public std::runtime_error {
 public:
  LookupTimedOut() : std::runtime_error("name lookup timed out") {}
};
class LookupCancelled : public std::runtime_error {
 public:
  LookupCancelled() : std::runtime_error("name lookup cancelled") {}
};

using LookupFunction = std::function<std::vector<AddressEntry>(
    const std::string& host, const std::string& port, int family, int type, int proto, int flags)>;

// The operating system's lookup; throws LookupError.
std::vector<AddressEntry> system_getaddrinfo(const std::string& host, const std::string& port, int family = 0,
                                             int type = 0, int proto = 0, int flags = 0);

// The replaceable entry point and its installed flag.
std::vector<AddressEntry> resolve_addresses(const std::string& host, const std::string& port, int family = 0,
                                            int type = 0, int proto = 0, int flags = 0);

// `resolve_addresses` with a deadline and a cancel (none: not cancellable):
// the system resolver cannot be interrupted, so the lookup runs on a thread
// of its own that is left behind, its answer dropped, when the caller stops
// waiting. Throws what the lookup throws (LookupError), LookupTimedOut or
// LookupCancelled.
std::vector<AddressEntry> resolve_addresses_until(const std::string& host, const std::string& port, int family,
                                                  int type, int proto, int flags,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const common::Event* cancel);

LookupFunction get_lookup_function();
void set_lookup_function(LookupFunction fn);
bool net_pref_applied();
void set_net_pref_applied(bool value);

// The network preference: "ipv4", "ipv6", "dual", "dual-v4first" or
// "dual-v6first", read anew from the environment at every call.
std::string _get_net_preference();

// Installs the preference's lookup wrapper once per process and writes its
// "[net] ..." line on standard error.
void apply_network_preference();

// The wrapper a preference selects, around `saved` (exposed for tests).
LookupFunction make_preference_lookup(const std::string& preference, LookupFunction saved);
std::string network_preference_line(const std::string& preference);

constexpr double _HAPPY_EYEBALLS_DELAY_S = 0.25;

// Test seam: forget the installed wrapper and flag.
void reset_network_preference_for_tests();

}  // namespace tirsano::net
