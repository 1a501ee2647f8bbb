#include "engine/audio_resend.h"

#include <algorithm>

namespace tirsano::engine {

namespace {

// Frames below 2^40 (a WAV file holds fewer than 2^32); the seek count
// above them, wrapping after 2^23 seeks.
constexpr int kFrameBits = 40;
constexpr std::int64_t kFrameMask = (std::int64_t{1} << kFrameBits) - 1;
constexpr std::int64_t kSeekMask = (std::int64_t{1} << (63 - kFrameBits)) - 1;

}  // namespace

std::int64_t file_chunk_tag(const FileChunkTag& tag) {
  return ((tag.seek_generation & kSeekMask) << kFrameBits) | (tag.frame & kFrameMask);
}

FileChunkTag read_file_chunk_tag(std::int64_t tag) { return {tag >> kFrameBits, tag & kFrameMask}; }

bool read_before_latest_seek(std::int64_t tag, std::int64_t seek_generation) {
  return read_file_chunk_tag(tag).seek_generation != (seek_generation & kSeekMask);
}

std::vector<ResendChunk> file_resend_chunks(const std::vector<net::UndeliveredMessage>& undelivered,
                                            std::int64_t seek_generation) {
  std::vector<ResendChunk> chunks;
  for (const auto& m : undelivered) {
    if (!read_before_latest_seek(m.tag, seek_generation)) chunks.push_back({m.tag, m.size, nullptr});
  }
  return chunks;
}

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
