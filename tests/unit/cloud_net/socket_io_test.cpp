#include "cloud/socket_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "cloud/net_errors.h"
#include "unit/cloud_support/loopback_http_server.h"
#include "unit/support/open_descriptors.h"

namespace tirsano::cloud {
namespace {

using namespace tirsano::testing;

// A cancel whose descriptor the connect's reactor refuses to watch (an epoll
// instance at the end of a chain five deep: one more level is a loop to the
// kernel) fails the connect, and the copy of the descriptor made for the
// watch is closed with it.
TEST(ConnectFirst, ACancelThatCannotBeWatchedLeavesNothingOpen) {
  std::vector<int> chain;
  for (int i = 0; i < 5; ++i) {
    const int e = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(e, 0);
    if (!chain.empty()) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ASSERT_EQ(::epoll_ctl(e, EPOLL_CTL_ADD, chain.back(), &ev), 0);
    }
    chain.push_back(e);
  }
  net::CancelSignal cancel;
  // The cancel's number now names the chain's top.
  ASSERT_EQ(::dup3(chain.back(), cancel.fd(), O_CLOEXEC), cancel.fd());
  const int listener = bind_loopback(AF_INET, 4);
  net::IoLimit limit;
  limit.deadline = net::IoClock::now() + std::chrono::seconds(5);
  limit.cancel = &cancel;
  const int before = open_descriptors();
  EXPECT_THROW(connect_first({loopback_entry(AF_INET, local_port(listener))}, limit), SocketError);
  EXPECT_EQ(open_descriptors(), before);
  ::close(listener);
  for (int e : chain) ::close(e);
}

}  // namespace
}  // namespace tirsano::cloud
