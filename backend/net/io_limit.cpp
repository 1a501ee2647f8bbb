#include "net/io_limit.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include "common/deadline.h"

namespace tirsano::net {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

CancelSignal::~CancelSignal() { ::close(fd_); }

void CancelSignal::signal() noexcept {
  // The flag first: a poll() woken by the descriptor then finds it set.
  if (signalled_.exchange(true)) return;
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

StopBound StopBound::earlier_by(double seconds) const {
  StopBound sooner = *this;
  if (sooner.deadline) *sooner.deadline -= common::saturating_duration(seconds);
  return sooner;
}

IoLimit IoLimit::after(double seconds, const CancelSignal* cancel) {
  IoLimit limit;
  limit.deadline = common::deadline_after(seconds);
  limit.cancel = cancel;
  return limit;
}

IoLimit IoLimit::within(double timeout_s, const StopBound& stop, Clock::time_point now) {
  const double seconds = timeout_s > 0 ? timeout_s : 0.001;  // NaN too
  IoLimit limit;
  limit.deadline = common::deadline_after(seconds, now);
  if (stop.deadline && *stop.deadline < limit.deadline) {
    limit.deadline = *stop.deadline;
    limit.set_by_stop = true;
  }
  return limit;
}

int IoLimit::poll_ms() const {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

const char* cut_short_text(WaitEnd why) {
  switch (why) {
    case WaitEnd::later_stop:
      return "cut short by a stop during the save";
    case WaitEnd::stop_bound:
      return "cut short by the stop: no time left before exit";
    case WaitEnd::own_timeout:
      break;
  }
  return nullptr;
}

StopWait StopWait::within(double timeout_s, const StopBound& stop, IoClock::time_point now) {
  return StopWait{IoLimit::within(timeout_s, stop, now), stop};
}

std::optional<WaitEnd> StopWait::end(IoClock::time_point now) const {
  if (stop.cancelled()) return WaitEnd::later_stop;
  if (now >= io.deadline) return timed_out();
  return std::nullopt;
}

WaitEnd StopWait::ended(IoClock::time_point now) const { return end(now).value_or(timed_out()); }

}  // namespace tirsano::net
