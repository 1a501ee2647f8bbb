#include "common/net_lookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "common/env.h"
#include "unit/support/output_capture.h"

using namespace tirsano::common;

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
