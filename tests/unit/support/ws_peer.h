#pragma once
// Starts tests/fixtures/ws_peer.py (a python3-websockets server on loopback)
// for one test and reads what it recorded.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

struct WsPeerOptions {
  bool tls = false;
  std::string host = "127.0.0.1";
  std::string tls_names = {};  // subjectAltName list; empty: the peer's default
};

class WsPeer {
 public:
  explicit WsPeer(WsPeerOptions options = {}) : options_(std::move(options)) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TIRSANO_FIXTURES_DIR) + "/ws_peer.py",
                                     "--host", options_.host, "--log", log_path()};
    if (options_.tls) {
      argv.insert(argv.end(), {"--tls-dir", (dir_ / "tls").string()});
      if (!options_.tls_names.empty()) argv.insert(argv.end(), {"--tls-names", options_.tls_names});
    }
    common::ChildOptions child_options;
    child_options.stderr_mode = common::ChildStream::Inherit;
    child_ = common::ChildProcess::spawn(argv, child_options);
    port_ = read_port();
  }

  ~WsPeer() {
    if (child_) child_->stop(std::chrono::seconds(2));
  }

  std::string url(const std::string& path) const {
    const std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    return std::string(options_.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::string ca_file() const { return (dir_ / "tls" / "ca.pem").string(); }
  std::filesystem::path dir() const { return dir_.path(); }

  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      try {
        out.push_back(nlohmann::json::parse(line));
      } catch (...) {
        break;  // a line being written
      }
    }
    return out;
  }

  // The records of the given event, optionally of one connection.
  std::vector<nlohmann::json> events(const std::string& event, int conn = 0) const {
    std::vector<nlohmann::json> out;
    for (auto& r : log())
      if (r.value("event", "") == event && (conn == 0 || r.value("conn", 0) == conn)) out.push_back(r);
    return out;
  }

  // Polls the log until `ready` holds; the log as last read.
  std::vector<nlohmann::json> wait_log(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
                                       double timeout_s) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (true) {
      auto records = log();
      if (ready(records) || std::chrono::steady_clock::now() >= deadline) return records;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The close code the peer saw on connection `conn`, or -1 when it has not closed within the time.
  int wait_close_code(int conn, double timeout_s) const {
    auto records = wait_log(
        [&](const auto& rs) {
          for (auto& r : rs)
            if (r.value("event", "") == "closed" && r.value("conn", 0) == conn) return true;
          return false;
        },
        timeout_s);
    for (auto& r : records)
      if (r.value("event", "") == "closed" && r.value("conn", 0) == conn)
        return r["code"].is_null() ? 0 : r["code"].get<int>();
    return -1;
  }

 private:
  std::string log_path() const { return (dir_ / "peer.log").string(); }

  int read_port() { return read_peer_port(*child_, "the WebSocket peer"); }

  WsPeerOptions options_;
  TempDir dir_{"tirsano-wspeer"};  // outlives the peer writing into it
  std::unique_ptr<common::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace tirsano::testing
