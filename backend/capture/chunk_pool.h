#pragma once
// The capture store's chunk buffers, reused: a chunk the store lets go comes
// back here and takes the next block captured once nobody else holds it (a
// sender or a resend may still be sending it). A store that runs full
// allocates nothing more: every chunk reuses one let go. The buffers come
// from an arena sized by the store's bound.
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "common/pcm_chunk.h"

namespace tirsano::capture {

class ChunkPool {
 public:
  // Buffers of `chunk_bytes`; at most `keep` of them wait here for reuse.
  ChunkPool(std::size_t chunk_bytes, std::size_t keep);

  // A buffer of chunk_bytes that nobody else holds.
  std::shared_ptr<common::PcmChunk> take();
  // A chunk the store let go. Its bytes are written again only once every
  // other holder let it go too.
  void give_back(std::shared_ptr<const common::PcmChunk> chunk);

 private:
  const std::size_t chunk_bytes_;
  const std::size_t keep_;
  const std::shared_ptr<common::ChunkArena> arena_;
  std::deque<std::shared_ptr<const common::PcmChunk>> free_;
};

}  // namespace tirsano::capture
