#include "net/net_lookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/env.h"
#include "common/threads.h"
#include "unit/support/blocking_lookup.h"
#include "unit/support/output_capture.h"
#include "unit/support/elapsed.h"

using namespace tirsano::common;
using namespace tirsano::net;

namespace {

AddressEntry entry(int family, const char* label) {
  AddressEntry e;
  e.family = family;
  e.canonname = label;
  return e;
}

std::string labels(const std::vector<AddressEntry>& v) {
  std::string s;
  for (const auto& e : v) s += e.canonname;
  return s;
}

void set_prefs(const char* force, const char* pref) {
  force ? env_set("TIRSANO_FORCE_IPV4", force) : env_unset("TIRSANO_FORCE_IPV4");
  pref ? env_set("TIRSANO_NET_PREFERENCE", pref) : env_unset("TIRSANO_NET_PREFERENCE");
}

}  // namespace

TEST(NetPreference, ReadFromTheEnvironment) {
  struct Case {
    const char* force;
    const char* pref;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "dual-v4first"},   {nullptr, " IPv6 ", "ipv6"},
      {nullptr, "DUAL-V6FIRST", "dual-v6first"}, {nullptr, "dual", "dual"},
      {nullptr, "dual_v6first", "dual-v4first"}, {nullptr, "6", "dual-v4first"},
      {nullptr, "both", "dual-v4first"},     {" YES ", "ipv6", "ipv4"},
      {"0", "ipv6", "ipv6"},                 {"off", "ipv6", "ipv6"},
      {"y", "ipv6", "ipv6"},                 {"", "dual-v6first", "dual-v6first"},
  };
  for (const auto& c : cases) {
    set_prefs(c.force, c.pref);
    EXPECT_EQ(_get_net_preference(), c.expected) << (c.pref ? c.pref : "<unset>");
  }
  set_prefs(nullptr, nullptr);
}

TEST(NetPreference, WrappersOrderOrRestrictFamilies) {
  int asked_family = -1;
  LookupFunction fake = [&](const std::string&, const std::string&, int family, int, int, int) {
    asked_family = family;
    return std::vector<AddressEntry>{entry(AF_INET6, "a"), entry(AF_INET, "b"), entry(AF_UNIX, "x"),
                                     entry(AF_INET6, "c"), entry(AF_INET, "d")};
  };
  struct Case {
    const char* pref;
    int caller_family;
    int expected_family;
    const char* order;
  } cases[] = {
      {"dual-v4first", AF_UNSPEC, AF_UNSPEC, "bdacx"},
      {"dual", AF_UNSPEC, AF_UNSPEC, "bdacx"},
      {"dual-v6first", AF_UNSPEC, AF_UNSPEC, "acbdx"},
      {"dual-v4first", AF_INET6, AF_INET6, "bdacx"},  // the caller's family is passed on
      {"ipv4", AF_INET6, AF_INET, "abxcd"},           // answers pass unchanged
      {"ipv6", AF_INET, AF_INET6, "abxcd"},
  };
  for (const auto& c : cases) {
    auto wrapped = make_preference_lookup(c.pref, fake);
    EXPECT_EQ(labels(wrapped("h", "80", c.caller_family, SOCK_STREAM, 0, 0)), c.order) << c.pref;
    EXPECT_EQ(asked_family, c.expected_family) << c.pref;
  }
}

TEST(NetPreference, LookupErrorsPassThrough) {
  LookupFunction failing = [](const std::string&, const std::string&, int, int, int, int)
      -> std::vector<AddressEntry> { throw LookupError(EAI_NONAME, "no such name"); };
  for (const char* pref : {"dual", "dual-v6first", "ipv4", "ipv6"}) {
    auto wrapped = make_preference_lookup(pref, failing);
    try {
      wrapped("nowhere.invalid", "80", 0, 0, 0, 0);
      ADD_FAILURE() << pref;
    } catch (const LookupError& e) {
      EXPECT_EQ(e.code(), EAI_NONAME);
    }
  }
}

TEST(NetPreference, LinesForEachSetting) {
  EXPECT_EQ(network_preference_line("dual-v4first"), "[net] dual-stack (IPv4 preferred)");
  EXPECT_EQ(network_preference_line("dual"), "[net] dual-stack (IPv4 preferred)");
  EXPECT_EQ(network_preference_line("dual-v6first"), "[net] dual-stack (IPv6 preferred)");
  EXPECT_EQ(network_preference_line("ipv4"), "[net] forcing IPv4 (TIRSANO_NET_PREFERENCE=ipv4)");
  EXPECT_EQ(network_preference_line("ipv6"), "[net] forcing IPv6 (TIRSANO_NET_PREFERENCE=ipv6)");
}

TEST(NetPreference, InstalledOncePerProcess) {
  reset_network_preference_for_tests();
  set_prefs(nullptr, "ipv4");
  {
    tirsano::testing::StderrCapture first;
    apply_network_preference();
    EXPECT_EQ(first.lines(), std::vector<std::string>{"[net] forcing IPv4 (TIRSANO_NET_PREFERENCE=ipv4)"});
  }
  EXPECT_TRUE(net_pref_applied());

  set_prefs(nullptr, "ipv6");
  {
    tirsano::testing::StderrCapture second;
    apply_network_preference();
    EXPECT_TRUE(second.lines().empty());
  }
  // The ipv4 wrapper stays: a literal IPv6 address cannot resolve under it.
  EXPECT_THROW(resolve_addresses("::1", "80", AF_UNSPEC, SOCK_STREAM), LookupError);
  auto v4 = resolve_addresses("127.0.0.1", "80", AF_INET6, SOCK_STREAM);
  ASSERT_FALSE(v4.empty());
  EXPECT_EQ(v4.front().family, AF_INET);
  reset_network_preference_for_tests();
  set_prefs(nullptr, nullptr);
}

namespace {

using Clock = std::chrono::steady_clock;
using tirsano::testing::BlockingLookup;

using tirsano::testing::seconds_since;

}  // namespace

// The lookup with a deadline and a cancel goes through the process's lookup
// and gives up on it at the deadline or at the cancel, whichever comes first.
TEST(LookupUntil, EndsAtTheAnswerTheDeadlineOrTheCancel) {
  enum class Ends { answer, error, deadline, cancel_during, cancel_before };
  const struct {
    const char* name;
    Ends ends;
    const char* host;
  } cases[] = {
      {"answered", Ends::answer, "provider.test"},
      {"failed", Ends::error, "fails.test"},
      {"deadline first", Ends::deadline, "provider.test"},
      {"cancelled while waiting", Ends::cancel_during, "provider.test"},
      {"cancelled before", Ends::cancel_before, "provider.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingLookup lookup([](const std::string& host) {
      if (host == "fails.test") throw LookupError(EAI_NONAME, "no such name");
      return std::vector<AddressEntry>{entry(AF_INET, host.c_str())};
    });
    Event cancel;
    if (c.ends == Ends::cancel_before) cancel.set();
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.ends == Ends::answer || c.ends == Ends::error) lookup.release();
      if (c.ends == Ends::cancel_during) cancel.set();
    });
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(c.ends == Ends::deadline ? 400 : 10000);
    try {
      const auto answer = resolve_addresses_until(c.host, "443", AF_UNSPEC, SOCK_STREAM, 0, 0, deadline, &cancel);
      EXPECT_EQ(c.ends, Ends::answer);
      EXPECT_EQ(labels(answer), c.host);
    } catch (const LookupError& e) {
      EXPECT_EQ(c.ends, Ends::error);
      EXPECT_EQ(e.code(), EAI_NONAME);
    } catch (const LookupTimedOut&) {
      EXPECT_EQ(c.ends, Ends::deadline);
      EXPECT_GE(seconds_since(start), 0.39);
    } catch (const LookupCancelled&) {
      EXPECT_TRUE(c.ends == Ends::cancel_during || c.ends == Ends::cancel_before);
    }
    // Whatever ends it, it ends within moments of that (with room for a
    // loaded machine), never at the far deadline.
    EXPECT_LT(seconds_since(start), c.ends == Ends::cancel_before ? 0.1 : 2.0);
    EXPECT_EQ(lookup.started(), c.ends == Ends::cancel_before ? 0 : 1);
    other.join();
  }
}
