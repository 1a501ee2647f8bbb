#pragma once
// Each chunk to every sink, under one lock, so that once ended, at one
// point, the sinks were all given the same audio, however late a sender
// appends.
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/pcm_sink.h"

namespace tirsano::common {

class PcmTee final : public PcmSink {
 public:
  // No sinks: what is appended is dropped.
  explicit PcmTee(std::vector<std::shared_ptr<PcmSink>> sinks = {});
  void append(std::string_view pcm) override;
  void wait_for_room(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                     const Event* cancel = nullptr) override;
  // Every chunk from here on is dropped.
  void end();

 private:
  const std::vector<std::shared_ptr<PcmSink>> sinks_;
  std::mutex mutex_;
  bool ended_ = false;
};

}  // namespace tirsano::common
