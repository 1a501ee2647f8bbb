#include "engine/audio_resend.h"

#include <algorithm>

namespace tirsano::engine {

std::int64_t AudioResend::bytes() const {
  std::int64_t total = 0;
  for (const ResendChunk& c : chunks_) total += static_cast<std::int64_t>(c.size);
  return total;
}

std::vector<net::UndeliveredMessage> AudioResend::carried_over(std::vector<net::UndeliveredMessage> undelivered) const {
  const std::size_t sent = std::min(sent_.load(), chunks_.size());
  for (std::size_t i = sent; i < chunks_.size(); ++i) undelivered.push_back({chunks_[i].tag, chunks_[i].size});
  return undelivered;
}

}  // namespace tirsano::engine
