#include "common/encoder_feed.h"

#include <algorithm>
#include <cstdio>

#include "common/output.h"

namespace tirsano::common {
namespace {

constexpr double PIPE_SECONDS = 2.0;
constexpr std::size_t MIN_PIPE_BYTES = 64 * 1024;    // the system's default
constexpr std::size_t MAX_PIPE_BYTES = 1024 * 1024;  // the unprivileged limit

void say(const std::optional<std::string>& line) {
  if (line) write_stderr_line(*line);
}

}  // namespace

EncoderFeed::EncoderFeed(std::shared_ptr<ChildProcess> encoder, std::int64_t bytes_per_second)
    : encoder_(std::move(encoder)), bytes_per_second_(std::max<std::int64_t>(1, bytes_per_second)) {}

std::size_t EncoderFeed::pipe_bytes(std::int64_t bytes_per_second) {
  const double wanted = PIPE_SECONDS * static_cast<double>(std::max<std::int64_t>(0, bytes_per_second));
  if (wanted >= static_cast<double>(MAX_PIPE_BYTES)) return MAX_PIPE_BYTES;
  return std::max(MIN_PIPE_BYTES, static_cast<std::size_t>(wanted));
}

std::optional<std::string> EncoderFeed::fault_locked() const {
  char at[64];
  std::snprintf(at, sizeof at, " at %.1f s of audio",
                static_cast<double>(taken_bytes_) / static_cast<double>(bytes_per_second_));
  switch (end_) {
    case End::none:
    case End::closed:
      return std::nullopt;
    case End::full:
      return std::string("fell behind") + at + ": its input was full";
    case End::gone:
      if (const auto status = encoder_->poll()) return describe_exit_status(*status, true) + at;
      return std::string("stopped reading its input") + at;
  }
  return std::nullopt;
}

std::optional<std::string> EncoderFeed::end_locked(End how) {
  if (end_ != End::none) return std::nullopt;
  end_ = how;
  // Nothing more goes in (after a fault, its file is not used).
  encoder_->close_stdin();
  if (how == End::closed) return std::nullopt;
  return "[warn] live audio encoder " + *fault_locked() + "; it is fed no more audio";
}

void EncoderFeed::append(std::string_view pcm) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    if (end_ != End::none) return;
    switch (encoder_->try_write_stdin(pcm)) {
      case StdinWrite::taken:
        taken_bytes_ += static_cast<std::int64_t>(pcm.size());
        return;
      case StdinWrite::full:
      case StdinWrite::partial:
        line = end_locked(End::full);
        break;
      case StdinWrite::closed:
        line = end_locked(End::gone);
        break;
    }
  }
  say(line);
}

void EncoderFeed::check_exit() {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    if (end_ == End::none && encoder_->poll()) line = end_locked(End::gone);
  }
  say(line);
}

void EncoderFeed::close() {
  std::lock_guard lock(mutex_);
  (void)end_locked(End::closed);
}

std::optional<std::string> EncoderFeed::fault() const {
  std::lock_guard lock(mutex_);
  return fault_locked();
}

}  // namespace tirsano::common
