#include "cloud/io_limit.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "cloud/net_errors.h"
#include "common/deadline.h"

namespace tirsano::cloud {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw SocketError(errno);
}

CancelSignal::~CancelSignal() { ::close(fd_); }

void CancelSignal::signal() noexcept {
  // The flag first: a poll() woken by the descriptor then finds it set.
  if (signalled_.exchange(true)) return;
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

IoLimit IoLimit::after(double seconds, const CancelSignal* cancel) {
  IoLimit limit;
  limit.deadline = common::deadline_after(seconds);
  limit.cancel = cancel;
  return limit;
}

void IoLimit::check() const {
  if (cancel && cancel->signalled()) throw NetCancelledError();
  if (Clock::now() >= deadline) throw NetTimeoutError("timed out");
}

int IoLimit::poll_ms() const {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace tirsano::cloud
