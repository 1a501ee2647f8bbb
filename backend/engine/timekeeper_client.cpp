#include "engine/timekeeper_client.h"

#include <exception>
#include <limits>
#include <string>

#include "common/output.h"

namespace tirsano::engine {

std::shared_ptr<TimekeeperClient> TimekeeperClient::start(std::int64_t sample_rate, std::int64_t channels,
                                                          std::optional<std::int64_t> sample_width) {
  try {
    std::shared_ptr<TimekeeperClient> client(new TimekeeperClient());
    client->tk_.hold_debug_lines(&client->held_debug_);
    client->locked([&](Timekeeper& tk) { return tk.init(sample_rate, channels, sample_width); });
    return client;
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("[mta] failed to start timekeeper: ") + e.what());
  } catch (...) {
    common::write_stderr_line("[mta] failed to start timekeeper: unknown error");
  }
  return nullptr;
}

namespace {

std::function<void(const std::string&)>& debug_writer() {
  static std::function<void(const std::string&)> writer;
  return writer;
}

}  // namespace

void TimekeeperClient::set_debug_writer_for_tests(std::function<void(const std::string&)> writer) {
  debug_writer() = std::move(writer);
}

void TimekeeperClient::write_debug_line(const std::string& line) {
  if (const auto& writer = debug_writer()) return writer(line);
  common::write_stderr_line(line);
}

ClockReading TimekeeperClient::inc_bytes(std::int64_t nbytes) {
  return locked([&](Timekeeper& tk) {
    if (nbytes > 0) {
      sent_bytes_ = nbytes > std::numeric_limits<std::int64_t>::max() - sent_bytes_
                        ? std::numeric_limits<std::int64_t>::max()
                        : sent_bytes_ + nbytes;
    }
    return tk.inc_bytes(nbytes);
  });
}

std::int64_t TimekeeperClient::sent_bytes() {
  return locked([this](Timekeeper&) { return sent_bytes_; });
}

ClockReading TimekeeperClient::set_ms(double ms) {
  return locked([&](Timekeeper& tk) { return tk.set_ms(ms); });
}

SessionSegment TimekeeperClient::mark_session() {
  return locked([](Timekeeper& tk) { return tk.mark_session(); });
}

ClockReading TimekeeperClient::get_ms() {
  return locked([](Timekeeper& tk) { return tk.get_ms(); });
}

std::optional<std::int64_t> _timekeeper_audio_ms(const std::shared_ptr<TimekeeperClient>& tk) {
  if (!tk) return std::nullopt;
  try {
    return tk->get_ms().current_ms;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tirsano::engine
