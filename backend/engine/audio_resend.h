#pragma once
// Audio that a provider connection's TCP never delivered, which the next
// connection's sender sends first, before anything new: it is in the
// recording and on the audio clock already, so it is neither recorded nor
// counted again. A chunk is named by the tag it was sent with (a capture
// chunk's number, a file chunk's FileChunkTag, engine/file_streamer.h).
//
// The whole of it lives here: what a connection's end leaves undelivered
// (undelivered_at_end), what the next one sends first (file_resend,
// capture_resend), and how it sends it (send_resend).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pcm_chunk.h"
#include "common/threads.h"
#include "net/tcp_delivery.h"
#include "net/websocket_client.h"
#include "engine/unsent_audio.h"

namespace tirsano::engine {

struct ResendChunk {
  std::int64_t tag = 0;
  std::size_t size = 0;
  // The bytes, where the run holds them (capture); none where the sender
  // reads them again (a file).
  std::shared_ptr<const common::PcmChunk> data;
};

// The chunks one connection's sender sends again, and how far it got.
// Shared by the main thread and that sender.
class AudioResend {
 public:
  AudioResend() = default;
  explicit AudioResend(std::vector<ResendChunk> chunks) : chunks_(std::move(chunks)) {}
  AudioResend(const AudioResend&) = delete;
  AudioResend& operator=(const AudioResend&) = delete;

  const std::vector<ResendChunk>& chunks() const { return chunks_; }
  // Bytes of audio these chunks hold: the audio the connection's first
  // answers are about before any new audio.
  std::int64_t bytes() const;
  // Whole frames of 16-bit PCM with `channels` channels these chunks hold.
  std::int64_t frames(std::int64_t channels) const;

  // The sender: the first `count` chunks were handed to the network.
  void note_sent(std::size_t count) { sent_.store(count); }
  std::size_t sent() const { return sent_.load(); }

  // Once the connection is over: what goes again on the next one, in order.
  // `undelivered` is what the connection's TCP never delivered; the chunks
  // of this resend that were never sent at all come after it (they were
  // due before anything else).
  std::vector<net::UndeliveredMessage> carried_over(std::vector<net::UndeliveredMessage> undelivered) const;

 private:
  std::vector<ResendChunk> chunks_;
  std::atomic<std::size_t> sent_{0};
};

// Once a connection is over, what goes first on the next one: what its TCP
// never delivered, then what of `resend` it never sent. Its end is waited
// for up to END_KNOWN_WAIT (none when `stopping`; `cancel` cuts the wait);
// where it is still not known, everything not known to be delivered goes
// again (some of it twice rather than any of it lost), told in one line.
inline constexpr std::chrono::seconds END_KNOWN_WAIT{2};
std::vector<net::UndeliveredMessage> undelivered_at_end(net::WebSocketConnection& ws, const AudioResend& resend,
                                                        bool stopping, const common::Event* cancel);

// What a file run's next connection sends first: `undelivered`, less what
// was read before the latest seek (the user skipped it); the sender reads
// the bytes again from the file.
std::shared_ptr<AudioResend> file_resend(const std::vector<net::UndeliveredMessage>& undelivered,
                                         std::int64_t seek_generation);
// What a live run's next connection sends first: the chunks of
// `undelivered` that the capture store still holds (`held` gives them,
// by number). Those it no longer holds never reach the provider: told in
// seconds, as every such gap is (`recorded`: the run records its audio),
// by `teller` with the rest of the run's loss when there is one.
using HeldChunks = std::function<std::vector<ResendChunk>(const std::vector<std::int64_t>&)>;
std::shared_ptr<AudioResend> capture_resend(const std::vector<net::UndeliveredMessage>& undelivered,
                                            const HeldChunks& held, std::int64_t bytes_per_second, bool recorded,
                                            UnsentAudioTeller* teller = nullptr);
// Tells how much audio a resend sends again, when it sends any.
void tell_resend(const AudioResend& resend, std::int64_t sample_rate, std::int64_t channels);

// Reads a chunk's bytes again into `out` (empty: none left of it).
using ResendReader = std::function<void(const ResendChunk&, std::string& out)>;
// Sends the chunks of `resend` in order, before anything new, as fast as
// the connection takes them: audio from the past, which pacing would only
// make the audio after it wait for. A chunk goes with its own bytes, or
// those `read` gives; notes on `resend` how far it got. False when the
// connection ended first; true when it sent them all or `stop_event` came.
bool send_resend(net::WebSocketConnection& ws, AudioResend& resend, const ResendReader& read,
                 const common::Event& stop_event);

}  // namespace tirsano::engine
