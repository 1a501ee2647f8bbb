#pragma once
// Starts tests/fixtures/pcm_sink_peer.py (python3-websockets on 127.0.0.1),
// which keeps every connection's binary payloads byte for byte.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "unit/support/peer_port.h"
#include "unit/support/temp_dir.h"

namespace tirsano::testing {

class PcmSinkPeer {
 public:
  PcmSinkPeer() {
    common::ChildOptions options;
    options.stderr_mode = common::ChildStream::Inherit;
    child_ = common::ChildProcess::spawn(
        {"/usr/bin/python3", std::string(TIRSANO_FIXTURES_DIR) + "/pcm_sink_peer.py", "--dir", dir_.path().string()},
        options);
    port_ = read_port();
  }
  ~PcmSinkPeer() {
    if (child_) child_->stop(std::chrono::seconds(2));
  }

  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

  // The binary payloads connection `conn` (from 1) received, concatenated.
  std::string payload(int conn) const {
    std::ifstream in(dir_ / ("conn" + std::to_string(conn) + ".bin"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<nlohmann::json> events(int conn, const std::string& event = "") const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "events.log");
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json r;
      try {
        r = nlohmann::json::parse(line);
      } catch (...) {
        break;
      }
      if (r.value("conn", 0) == conn && (event.empty() || r.value("event", "") == event)) out.push_back(r);
    }
    return out;
  }

  // Polls until `ready` holds or the time-out passes; the last answer.
  bool wait_for(const std::function<bool()>& ready, double timeout_s = 10) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  int read_port() { return read_peer_port(*child_, "the PCM sink peer"); }

  TempDir dir_{"tirsano-pcmsink"};  // outlives the peer writing into it
  std::unique_ptr<common::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace tirsano::testing
