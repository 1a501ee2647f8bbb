#include "modes/stream_run.h"

namespace tirsano::modes {

std::string ProviderConnection::heartbeat_token() const {
  std::lock_guard lock(mutex_);
  return heartbeat_token_;
}

void ProviderConnection::set_heartbeat_token(std::string token) {
  std::lock_guard lock(mutex_);
  heartbeat_token_ = std::move(token);
}

std::shared_ptr<common::BackgroundThread> ProviderConnection::hb_thread() const {
  std::lock_guard lock(mutex_);
  return hb_thread_;
}

void ProviderConnection::set_hb_thread(std::shared_ptr<common::BackgroundThread> thread) {
  std::lock_guard lock(mutex_);
  hb_thread_ = std::move(thread);
}

void ProviderConnection::close_ws() const {
  try {
    if (ws) ws->close(net::CLOSE_NORMAL);
  } catch (...) {
  }
}

StopInstant::StopInstant(const common::Event& stop)
    : subscription_(stop.subscribe([at = at_] {
        Clock::rep none = 0;
        at->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
      })) {}

std::optional<StopInstant::Clock::time_point> StopInstant::get() const {
  const Clock::rep at = at_->load();
  if (at == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

StreamRun::StreamRun(const StreamOptions& opts)
    : options(opts), control(std::make_shared<engine::LiveControlState>(opts.input_source)) {}

std::optional<std::int64_t> StreamRun::recorded_bytes() const {
  if (!audio_meter) return std::nullopt;
  try {
    return audio_meter->sent_bytes();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tirsano::modes
