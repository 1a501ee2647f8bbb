#include "cloud/net_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "net/io_limit.h"
#include "cloud/post_url.h"
#include "cloud/socket_io.h"
#include "common/threads.h"

namespace tirsano::cloud {
namespace {

using net::AddressEntry;

// One worker's single report: a connected socket, or the error of its last try.
struct Report {
  Socket sock;
  std::exception_ptr error;
};

// Everything the workers touch. They may outlive the call, so it is shared;
// a socket still queued when the last holder lets go is closed with it.
struct RaceState {
  RaceState(const net::IoLimit& l, std::shared_ptr<net::CancelSignal> c) : cancel(std::move(c)), limit(l) {
    limit.cancel = cancel.get();
  }

  const std::shared_ptr<net::CancelSignal> cancel;  // none when the call cannot be cancelled
  net::IoLimit limit;                               // the whole call's
  common::Event done_event;
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Report> result_queue;

  bool cancelled() const { return cancel && cancel->signalled(); }

  void put(Report report) {
    {
      std::lock_guard lock(mutex);
      result_queue.push_back(std::move(report));
    }
    cond.notify_all();
  }

  // Wakes the caller's wait once the cancel has been signalled.
  void wake() {
    { std::lock_guard lock(mutex); }
    cond.notify_all();
  }

  // A report, or none at `until` or once cancelled.
  std::optional<Report> get(net::IoLimit::Clock::time_point until) {
    std::unique_lock lock(mutex);
    cond.wait_until(lock, until, [this] { return !result_queue.empty() || cancelled(); });
    if (result_queue.empty()) return std::nullopt;
    Report r = std::move(result_queue.front());
    result_queue.pop_front();
    return r;
  }
};

void _drain_pending_sockets(RaceState& state) {
  std::deque<Report> pending;
  {
    std::lock_guard lock(state.mutex);
    pending.swap(state.result_queue);
  }
  for (auto& report : pending) _close_quietly(report.sock);
}

void worker(const std::shared_ptr<RaceState>& state, const std::vector<AddressEntry>& addr_list) {
  std::exception_ptr last_error;
  for (const auto& entry : addr_list) {
    if (state->done_event.is_set()) return;
    try {
      Socket sock = _connect_tcp_once(state->limit, entry);
      if (state->done_event.is_set()) {
        _close_quietly(sock);
        return;
      }
      state->put(Report{std::move(sock), nullptr});
      return;
    } catch (...) {
      last_error = std::current_exception();
    }
  }
  if (!last_error) last_error = std::make_exception_ptr(std::runtime_error("No usable address"));
  state->put(Report{Socket(), last_error});
}

std::shared_ptr<common::BackgroundThread> start_worker(const std::shared_ptr<RaceState>& state,
                                                       std::vector<AddressEntry> list) {
  return common::start_background_thread(
      "happy-eyeballs", [state, list = std::move(list)] { worker(state, list); });
}

// A failure is a socket error of this client, as every other of its own.
std::shared_ptr<net::CancelSignal> make_cancel_signal() {
  try {
    return std::make_shared<net::CancelSignal>();
  } catch (const std::system_error& e) {
    throw SocketError(e.code().value());
  }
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

  auto state = std::make_shared<RaceState>(net::IoLimit::after(timeout), cancel ? make_cancel_signal() : nullptr);
  common::Event::Subscription cancel_subscription;
  if (cancel) {
    cancel_subscription = cancel->subscribe([state] {
      state->cancel->signal();
      state->wake();
    });
    if (cancel->is_set()) state->cancel->signal();
    if (state->cancelled()) throw NetCancelledError();
  }

  const std::string pref = net::_get_net_preference();
  const bool prefer_v6 = pref == "ipv6" || pref == "dual-v6first";
  const bool v4_only = pref == "ipv4";
  const bool v6_only = pref == "ipv6";

  // The lookup spends the call's own time, and a stop cuts it short.
  std::vector<AddressEntry> entries;
  try {
    entries = net::resolve_addresses_until(target.host, std::to_string(target.port), AF_UNSPEC, SOCK_STREAM, 0, 0,
                                              state->limit.deadline, cancel);
  } catch (const net::LookupTimedOut&) {
    throw NetTimeoutError("timed out");
  } catch (const net::LookupCancelled&) {
    throw NetCancelledError();
  }
  std::vector<AddressEntry> v4, v6, others;
  for (const auto& e : entries) {
    if (e.family == AF_INET) {
      if (!v6_only) v4.push_back(e);
    } else if (e.family == AF_INET6) {
      if (!v4_only) v6.push_back(e);
    } else {
      others.push_back(e);
    }
  }
  std::vector<AddressEntry> pref_list, other_list;
  if (!v4.empty() && !v6.empty()) {
    pref_list = prefer_v6 ? v6 : v4;
    other_list = prefer_v6 ? v4 : v6;
  } else if (!v4.empty()) {
    pref_list = v4;
  } else if (!v6.empty()) {
    pref_list = v6;
  } else {
    pref_list = others;
  }

  std::size_t threads = 0;
  std::vector<std::exception_ptr> errors;
  const auto give_up = [&] {
    state->done_event.set();
    _drain_pending_sockets(*state);
  };

  // The winner's exchange; the queue is drained whatever the exchange does.
  auto exchange = [&](Report& report) {
    state->done_event.set();
    try {
      JsonPostResult result = _send_json_on_socket(target.scheme, target.host, target.port, target.path, body,
                                                   headers, state->limit, std::move(report.sock));
      _drain_pending_sockets(*state);
      return result;
    } catch (...) {
      _drain_pending_sockets(*state);
      throw;
    }
  };

  // A report, or none when `until` passed; a cancel ends the race here.
  auto take = [&](net::IoLimit::Clock::time_point until) {
    auto report = state->get(until);
    if (!report && state->cancelled()) {
      give_up();
      throw NetCancelledError();
    }
    return report;
  };

  // One address has nothing to race: it is tried on this thread, within the
  // same limit and with the same error as a worker would report.
  if (pref_list.size() == 1 && other_list.empty()) {
    Report report{_connect_tcp_once(state->limit, pref_list.front()), nullptr};
    return exchange(report);
  }
  if (!pref_list.empty()) {
    start_worker(state, pref_list);
    ++threads;
  }
  if (!other_list.empty()) {
    const auto head_start = net::IoLimit::Clock::now() + std::chrono::duration_cast<net::IoLimit::Clock::duration>(
                                                        std::chrono::duration<double>(net::_HAPPY_EYEBALLS_DELAY_S));
    if (auto report = take(std::min(head_start, state->limit.deadline))) {
      if (!report->error) return exchange(*report);
      errors.push_back(report->error);
    }
    start_worker(state, other_list);
    ++threads;
  }
  if (threads == 0) throw std::runtime_error("No usable address");

  // Every attempt keeps to the call's deadline, so the race ends with it.
  while (net::IoLimit::Clock::now() < state->limit.deadline) {
    auto report = take(state->limit.deadline);
    if (!report) break;
    if (!report->error) return exchange(*report);
    errors.push_back(report->error);
    if (errors.size() >= threads) break;
  }
  give_up();
  if (!errors.empty()) std::rethrow_exception(errors.back());
  throw NetTimeoutError("Happy Eyeballs connect timed out");
}

}  // namespace tirsano::cloud
