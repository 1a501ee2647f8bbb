#include "engine/audio_resend.h"

#include <algorithm>
#include <string_view>

#include "common/output.h"
#include "common/wav_header.h"
#include "engine/file_streamer.h"
#include "engine/playback_block.h"
#include "engine/unsent_audio.h"

namespace tirsano::engine {
std::int64_t AudioResend::bytes() const {
  std::int64_t total = 0;
  for (const ResendChunk& c : chunks_) total += static_cast<std::int64_t>(c.size);
  return total;
}

std::int64_t AudioResend::frames(std::int64_t channels) const {
  return bytes() / common::pcm_bytes_per_frame(std::max<std::int64_t>(1, channels));
}

std::vector<net::UndeliveredMessage> AudioResend::carried_over(std::vector<net::UndeliveredMessage> undelivered) const {
  const std::size_t sent = std::min(sent_.load(), chunks_.size());
  for (std::size_t i = sent; i < chunks_.size(); ++i) undelivered.push_back({chunks_[i].tag, chunks_[i].size});
  return undelivered;
}

std::vector<net::UndeliveredMessage> undelivered_at_end(net::WebSocketConnection& ws, const AudioResend& resend,
                                                        bool stopping, const common::Event* cancel) {
  const std::chrono::duration<double> wait = stopping ? std::chrono::duration<double>(0) : END_KNOWN_WAIT;
  net::UndeliveredAtEnd at_end = ws.take_undelivered(wait, cancel);
  if (!at_end.known && !stopping && !(cancel && cancel->is_set())) {
    common::write_stderr_line("[reconnect] the end of the last connection was not known in time; " +
                              std::to_string(at_end.messages.size()) +
                              " chunks not known to have reached the provider go again");
  }
  return resend.carried_over(std::move(at_end.messages));
}

std::shared_ptr<AudioResend> file_resend(const std::vector<net::UndeliveredMessage>& undelivered,
                                         std::int64_t seek_generation) {
  std::vector<ResendChunk> chunks;
  for (const auto& m : undelivered) {
    if (!read_before_latest_seek(m.tag, seek_generation)) chunks.push_back({m.tag, m.size, nullptr});
  }
  return std::make_shared<AudioResend>(std::move(chunks));
}

std::shared_ptr<AudioResend> capture_resend(const std::vector<net::UndeliveredMessage>& undelivered,
                                            const HeldChunks& held, std::int64_t bytes_per_second, bool recorded,
                                            UnsentAudioTeller* teller) {
  std::vector<ResendChunk> chunks;
  if (undelivered.empty()) return std::make_shared<AudioResend>();
  std::vector<std::int64_t> seqs;
  seqs.reserve(undelivered.size());
  for (const auto& m : undelivered) seqs.push_back(m.tag);
  if (held) chunks = held(seqs);
  // Both lists run in the order sent: what `held` left out is what the
  // store let go since.
  std::int64_t gone = 0;
  std::size_t next = 0;
  for (const auto& m : undelivered) {
    if (next < chunks.size() && chunks[next].tag == m.tag) {
      ++next;
    } else {
      gone += static_cast<std::int64_t>(m.size);
    }
  }
  if (teller) {
    teller->skipped(gone, 0, recorded);
  } else if (const std::string line = unsent_audio_line(gone, bytes_per_second, recorded); !line.empty()) {
    common::write_stderr_line(line);
  }
  return std::make_shared<AudioResend>(std::move(chunks));
}

void tell_resend(const AudioResend& resend, std::int64_t sample_rate, std::int64_t channels) {
  const std::int64_t frames = resend.frames(channels);
  if (frames <= 0 || sample_rate <= 0) return;
  common::write_stderr_line("[reconnect] sending again " + std::to_string(frames * 1000 / sample_rate) +
                            " ms of audio the last connection never delivered");
}

bool send_resend(net::WebSocketConnection& ws, AudioResend& resend, const ResendReader& read,
                 const common::Event& stop_event) {
  const auto& chunks = resend.chunks();
  std::string block;  // the bytes read again for one batch
  std::string bytes;
  // Each message of a batch: its chunk, and where its bytes are (its own,
  // or at an offset of `block`, which may move while it grows).
  struct Piece {
    std::size_t chunk;
    bool read;
    std::size_t at;
    std::size_t size;
  };
  std::vector<Piece> pieces;
  net::PacedBinaryBatch batch;  // no interval: as fast as the connection takes them
  batch.may_send = [&] { return !stop_event.is_set(); };
  batch.on_sent = [&](std::size_t i) { resend.note_sent(pieces[i].chunk + 1); };
  std::size_t next = 0;
  while (next < chunks.size() && !stop_event.is_set()) {
    block.clear();
    pieces.clear();
    std::size_t batch_bytes = 0;
    do {
      const ResendChunk& chunk = chunks[next];
      if (chunk.data) {
        pieces.push_back({next, false, 0, chunk.data->size()});
        batch_bytes += chunk.data->size();
      } else if (read) {
        read(chunk, bytes);
        // A file cut short since holds no more of it.
        if (!bytes.empty()) {
          pieces.push_back({next, true, block.size(), bytes.size()});
          block += bytes;
          batch_bytes += bytes.size();
        }
      }
      ++next;
    } while (next < chunks.size() && batch_bytes < static_cast<std::size_t>(PLAYBACK_READ_MAX_BYTES));
    batch.messages.clear();
    batch.tags.clear();
    for (const Piece& p : pieces) {
      const ResendChunk& chunk = chunks[p.chunk];
      batch.messages.emplace_back(p.read ? std::string_view(block).substr(p.at, p.size) : std::string_view(*chunk.data));
      batch.tags.push_back(chunk.tag);
    }
    if (batch.messages.empty()) {
      resend.note_sent(next);
      continue;
    }
    batch.first_at = std::chrono::steady_clock::now();
    try {
      (void)ws.send_binary_paced(batch);
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

}  // namespace tirsano::engine
