#pragma once
// Each chunk to every sink, under one lock, so that once ended the sinks
// were all given the same audio. Ending it never waits for an append under
// way (a write held by the disk): that one chunk still reaches every sink.
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/pcm_sink.h"

namespace tirsano::recording {

class PcmTee final : public common::PcmSink {
 public:
  // No sinks: what is appended is dropped.
  explicit PcmTee(std::vector<std::shared_ptr<common::PcmSink>> sinks = {});
  void append(std::string_view pcm) override;
  bool wait_for_room(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                     const common::Event* cancel = nullptr) override;
  // Every chunk from here on is dropped.
  void end();

 private:
  const std::vector<std::shared_ptr<common::PcmSink>> sinks_;
  std::mutex mutex_;
  std::atomic<bool> ended_{false};
};

}  // namespace tirsano::recording
