#pragma once
// A sender's recording kept as the list of chunks it recorded, so tests can
// see every chunk and its boundaries.
#include <string>
#include <string_view>
#include <vector>

#include "common/pcm_sink.h"

namespace tirsano::testing {

struct ChunkList : common::PcmSink, std::vector<std::string> {
  void append(std::string_view pcm) override { emplace_back(pcm); }
};

}  // namespace tirsano::testing
