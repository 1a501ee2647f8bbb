#include "net/net_lookup.h"

#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <netdb.h>

#include "common/env.h"
#include "common/output.h"
#include "common/text.h"
#include "common/threads.h"

namespace tirsano::net {
namespace {

struct LookupSlot {
  std::mutex mutex;
  LookupFunction fn;
  bool applied = false;
};

LookupSlot& slot() {
  static LookupSlot s;
  return s;
}

std::vector<AddressEntry> reorder(std::vector<AddressEntry> answer, int first, int second) {
  std::vector<AddressEntry> out;
  out.reserve(answer.size());
  for (auto& e : answer)
    if (e.family == first) out.push_back(e);
  for (auto& e : answer)
    if (e.family == second) out.push_back(e);
  for (auto& e : answer)
    if (e.family != first && e.family != second) out.push_back(e);
  return out;
}

}  // namespace

std::vector<AddressEntry> system_getaddrinfo(const std::string& host, const std::string& port, int family,
                                             int type, int proto, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  hints.ai_protocol = proto;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string msg = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    throw LookupError(rc, "[Errno " + std::to_string(rc) + "] " + msg);
  }
  std::vector<AddressEntry> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    AddressEntry e;
    e.family = p->ai_family;
    e.socktype = p->ai_socktype;
    e.protocol = p->ai_protocol;
    if (p->ai_canonname) e.canonname = p->ai_canonname;
    std::memcpy(&e.addr, p->ai_addr, p->ai_addrlen);
    e.addrlen = p->ai_addrlen;
    out.push_back(e);
  }
  ::freeaddrinfo(res);
  return out;
}

LookupFunction get_lookup_function() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.fn) return system_getaddrinfo;
  return s.fn;
}

void set_lookup_function(LookupFunction fn) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.fn = std::move(fn);
}

bool net_pref_applied() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.applied;
}

void set_net_pref_applied(bool value) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.applied = value;
}

std::vector<AddressEntry> resolve_addresses(const std::string& host, const std::string& port, int family,
                                            int type, int proto, int flags) {
  return get_lookup_function()(host, port, family, type, proto, flags);
}

std::vector<AddressEntry> resolve_addresses_until(const std::string& host, const std::string& port, int family,
                                                  int type, int proto, int flags,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const common::Event* cancel) {
  // Shared with the lookup's thread, which may outlive this call.
  struct Answer {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    std::vector<AddressEntry> entries;
    std::exception_ptr error;
  };
  auto answer = std::make_shared<Answer>();
  const auto given_up = [cancel] { return cancel && cancel->is_set(); };
  if (given_up()) throw LookupCancelled();
  common::Event::Subscription woken;
  if (cancel) {
    woken = cancel->subscribe([answer] {
      std::lock_guard lock(answer->mutex);
      answer->cond.notify_all();
    });
  }
  common::start_background_thread("name-lookup", [answer, host, port, family, type, proto, flags] {
    std::vector<AddressEntry> entries;
    std::exception_ptr error;
    try {
      entries = resolve_addresses(host, port, family, type, proto, flags);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(answer->mutex);
    answer->entries = std::move(entries);
    answer->error = error;
    answer->done = true;
    answer->cond.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  if (!answer->cond.wait_until(lock, deadline, [&] { return answer->done || given_up(); })) throw LookupTimedOut();
  if (!answer->done) throw LookupCancelled();
  if (answer->error) std::rethrow_exception(answer->error);
  return std::move(answer->entries);
}

std::string _get_net_preference() {
  if (common::is_truthy_text(common::env_get_or_empty("TIRSANO_FORCE_IPV4"))) return "ipv4";
  std::string pref = common::to_lower(common::trim(common::env_get_or_empty("TIRSANO_NET_PREFERENCE")));
  if (pref == "ipv4" || pref == "ipv6" || pref == "dual" || pref == "dual-v4first" || pref == "dual-v6first")
    return pref;
  return "dual-v4first";
}

LookupFunction make_preference_lookup(const std::string& preference, LookupFunction saved) {
  if (preference == "ipv4" || preference == "ipv6") {
    const int only = preference == "ipv4" ? AF_INET : AF_INET6;
    return [saved, only](const std::string& host, const std::string& port, int, int type, int proto, int flags) {
      return saved(host, port, only, type, proto, flags);
    };
  }
  const bool v6first = preference == "dual-v6first";
  return [saved, v6first](const std::string& host, const std::string& port, int family, int type, int proto,
                          int flags) {
    auto answer = saved(host, port, family, type, proto, flags);
    return v6first ? reorder(std::move(answer), AF_INET6, AF_INET) : reorder(std::move(answer), AF_INET, AF_INET6);
  };
}

std::string network_preference_line(const std::string& preference) {
  if (preference == "ipv4") return "[net] forcing IPv4 (TIRSANO_NET_PREFERENCE=ipv4)";
  if (preference == "ipv6") return "[net] forcing IPv6 (TIRSANO_NET_PREFERENCE=ipv6)";
  if (preference == "dual-v6first") return "[net] dual-stack (IPv6 preferred)";
  return "[net] dual-stack (IPv4 preferred)";
}

void apply_network_preference() {
  const std::string preference = _get_net_preference();
  if (net_pref_applied()) return;
  set_net_pref_applied(true);
  LookupFunction saved = get_lookup_function();
  if (!saved) return;
  set_lookup_function(make_preference_lookup(preference, saved));
  common::write_stderr_line(network_preference_line(preference));
}

void reset_network_preference_for_tests() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.fn = nullptr;
  s.applied = false;
}

}  // namespace tirsano::net
