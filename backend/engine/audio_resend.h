#pragma once
// Audio that a provider connection's TCP never delivered, which the next
// connection's sender sends first, before anything new: it is in the
// recording and on the audio clock already, so it is neither recorded nor
// counted again. A chunk is named by the tag it was sent with (a capture
// chunk's number, a file chunk's FileChunkTag).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/tcp_delivery.h"

namespace tirsano::engine {

struct ResendChunk {
  std::int64_t tag = 0;
  std::size_t size = 0;
  // The bytes, where the run holds them (capture); none where the sender
  // reads them again (a file).
  std::shared_ptr<const std::string> data;
};

// A file chunk's tag: its first frame, and the seek it was read after, so
// that what was sent before a later seek never goes again.
struct FileChunkTag {
  std::int64_t seek_generation = 0;
  std::int64_t frame = 0;
};
std::int64_t file_chunk_tag(const FileChunkTag& tag);
FileChunkTag read_file_chunk_tag(std::int64_t tag);
// Whether the file chunk of `tag` was read before the latest of
// `seek_generation` seeks was asked for.
bool read_before_latest_seek(std::int64_t tag, std::int64_t seek_generation);

// What a file run's next connection sends first: `undelivered`, less what
// was read before the latest seek (the user skipped it).
std::vector<struct ResendChunk> file_resend_chunks(const std::vector<net::UndeliveredMessage>& undelivered,
                                                   std::int64_t seek_generation);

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

}  // namespace tirsano::engine
