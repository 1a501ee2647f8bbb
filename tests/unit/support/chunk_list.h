#pragma once
// A sender's recording kept as the list of chunks it recorded, so tests can
// see every chunk and its boundaries.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "common/pcm_sink.h"

namespace tirsano::testing {

struct ChunkList : common::PcmSink, std::vector<std::string> {
  void append(std::string_view pcm) override {
    emplace_back(pcm);
    appended.fetch_add(1);
  }
  // Readable while another thread appends (the list itself is not).
  std::atomic<std::size_t> appended{0};
};

}  // namespace tirsano::testing
