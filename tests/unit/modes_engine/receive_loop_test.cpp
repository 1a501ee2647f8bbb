// The receive loop against a real WebSocket peer that plays a script.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "engine/stream_setup.h"
#include "modes/stream_engine_parts.h"
#include "unit/support/output_capture.h"
#include "unit/support/temp_dir.h"

namespace tirsano::modes {
namespace {

using common::ordered_json;

class ScriptPeer {
 public:
  explicit ScriptPeer(const ordered_json& steps) {
    const std::string text = steps.dump();
    (void)!::write(script_.fd(), text.data(), text.size());
    const auto here = std::filesystem::path(__FILE__).parent_path();
    common::ChildOptions options;
    options.stderr_mode = common::ChildStream::Inherit;
    child_ = common::ChildProcess::spawn(
        {"/usr/bin/python3", (here / "provider_script_peer.py").string(), "--script", script_.path()}, options);
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && buffer.find('\n') == std::string::npos) {
      pollfd pfd{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char chunk[64];
      const ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    port_ = std::stoi(buffer.substr(buffer.find("PORT ") + 5));
  }
  ~ScriptPeer() { child_->stop(std::chrono::seconds(2)); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/transcribe-websocket"; }

 private:
  testing::TempFile script_{"tirsano-script"};
  std::unique_ptr<common::ChildProcess> child_;
  int port_ = 0;
};

// Records what the loop hands on, so the loop itself is what is tested.
class RecordingMode : public StreamMode {
 public:
  TokenTimingPolicy timing_policy(const StreamRun&) const override { return {}; }
  void open_debug_log(StreamRun&) override {}
  void on_provider_message(StreamRun&, const ordered_json& res) override { parsed.push_back(res); }
  void show_message(StreamRun&, const ordered_json& res, const ordered_json& tokens) override {
    shown.push_back(tokens);
    (void)res;
  }
  saves::SaveOptions save_options(const StreamRun&) const override { return {}; }
  std::vector<ordered_json> parsed;
  std::vector<ordered_json> shown;
};

ordered_json send(const std::string& text) { return {{"send", text}}; }

struct Loop {
  explicit Loop(const ordered_json& steps) : peer(steps), run(options) {
    options.input_source = "file";
    conn.ws = net::WebSocketConnection::connect(peer.url());
    conn.ws->send_text("{}");
  }
  ScriptPeer peer;
  StreamOptions options;
  StreamRun run;
  ProviderConnection conn;
  RecordingMode mode;
};

TEST(ReceiveLoop, MalformedMessagesAreSkippedAndFinishedTokensShown) {
  // Nesting too deep to copy safely is refused like text that is not JSON.
  const std::string deep = "{\"tokens\": " + std::string(65000, '[') + std::string(65000, ']') + "}";
  Loop loop(ordered_json::array({send(R"({"tokens": [{"text": "a", "is_final": true}, 5]})"), send("not json"),
                                 send(deep), send("[1, 2]"), send(R"({"error_code": 0, "tokens": []})"),
                                 send(R"({"finished": true, "tokens": [{"text": "b", "is_final": true}]})")}));
  loop.run.provider_reconnect_state.attempts = 3;
  testing::StderrCapture err;
  receive_loop(loop.run, loop.mode, loop.conn);  // returns at the finished mark
  ASSERT_EQ(loop.mode.shown.size(), 3u);
  EXPECT_EQ(loop.mode.shown[0], ordered_json::parse(R"([{"text": "a", "is_final": true}, 5])"));
  EXPECT_EQ(loop.mode.shown[1], ordered_json::array());
  EXPECT_EQ(loop.mode.shown[2], ordered_json::parse(R"([{"text": "b", "is_final": true}])"));
  // Every parsed message is counted and handed to the mode's log, one that
  // is not an object included.
  EXPECT_EQ(loop.run.provider_messages, 4);
  ASSERT_EQ(loop.mode.parsed.size(), 4u);
  EXPECT_EQ(loop.mode.parsed[1], ordered_json::array({1, 2}));
  EXPECT_EQ(loop.run.provider_reconnect_state.attempts, 0);
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[provider] skipping a message that is not JSON: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("[provider] skipping a message that is not JSON: ", 0), 0u);
  EXPECT_NE(lines[1].find("nested deeper than 512 levels"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "[provider] skipping a message that is not a JSON object");
}

TEST(ReceiveLoop, ProviderErrorCodes) {
  const struct {
    const char* message;
    bool fatal;
    const char* error_text;
    const char* stderr_line;
  } cases[] = {
      {R"({"error_code": "401", "error_message": "bad key"})", true, "Provider error 401: bad key",
       "Error: 401 - bad key"},
      {R"({"error_code": " 402 ", "error_message": "no credit"})", true, "Provider error 402: no credit",
       "Error:  402  - no credit"},
      {R"({"error_code": 403})", false, "Provider error 403: Provider error", "Error: 403 - Provider error"},
      {R"({"error_code": "E1", "error_message": ""})", false, "Provider error E1: Provider error",
       "Error: E1 - Provider error"},
      // The error wins over the finished mark, and its tokens are not shown.
      {R"({"error_code": 503, "error_message": "busy", "finished": true, "tokens": [{"text": "x", "is_final": true}]})",
       false, "Provider error 503: busy", "Error: 503 - busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Loop loop(ordered_json::array({send(c.message)}));
    loop.run.provider_reconnect_state.attempts = 2;
    testing::StdoutCapture out;
    testing::StderrCapture err;
    std::string what;
    bool fatal = false;
    try {
      receive_loop(loop.run, loop.mode, loop.conn);
    } catch (const engine::ProviderFatalError& e) {
      fatal = true;
      what = e.what();
    } catch (const engine::ProviderRetryableError& e) {
      what = e.what();
    }
    EXPECT_EQ(fatal, c.fatal);
    EXPECT_EQ(what, c.error_text);
    EXPECT_EQ(err.lines(), std::vector<std::string>{c.stderr_line});
    EXPECT_EQ(out.lines().size(), c.fatal ? 1u : 0u);
    EXPECT_TRUE(loop.mode.shown.empty());
    // Counted and logged, but an error does not reset the reconnect budget.
    EXPECT_EQ(loop.run.provider_messages, 1);
    EXPECT_EQ(loop.mode.parsed.size(), 1u);
    EXPECT_EQ(loop.run.provider_reconnect_state.attempts, 2);
  }
}

TEST(ReceiveLoop, AFinishedMarkKeepsTheReconnectBudget) {
  Loop loop(ordered_json::array({send(R"({"finished": true})")}));
  loop.run.provider_reconnect_state.attempts = 2;
  receive_loop(loop.run, loop.mode, loop.conn);
  EXPECT_EQ(loop.run.provider_messages, 1);
  EXPECT_TRUE(loop.mode.shown.empty());
  EXPECT_EQ(loop.run.provider_reconnect_state.attempts, 2);
}

TEST(ReceiveLoop, ACloseWhoseReasonSaysTimedOutEndsTheLoop) {
  Loop loop(ordered_json::array({ordered_json{{"close", {1011, "keepalive ping timed out"}}}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(receive_loop(loop.run, loop.mode, loop.conn), net::ConnectionClosedError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReceiveLoop, AStopWakesTheReceiveOfASilentProviderAtOnce) {
  Loop loop(ordered_json::array({ordered_json{{"sleep", 30}}}));
  std::atomic<std::int64_t> set_at{0};
  std::thread stopper([&] {
    // Into the first 1 s receive, well before its time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_at = std::chrono::steady_clock::now().time_since_epoch().count();
    loop.run.shutdown_event->set();
  });
  receive_loop(loop.run, loop.mode, loop.conn);
  const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::duration(ended - set_at.load()), std::chrono::milliseconds(400));
  EXPECT_FALSE(loop.conn.ws->is_closed());
}

}  // namespace
}  // namespace tirsano::modes
