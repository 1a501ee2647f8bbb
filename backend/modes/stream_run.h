#pragma once
// The state of one streaming run, shared by the phases of the streaming
// engine, and the per-connection context that a connection's threads hold.
//
// Run state is owned by the main thread. What other threads touch lives in
// objects they hold by shared_ptr (the control state, the stop event, the
// cursor, the clock, the encoder), so a thread that outlives its connection
// or the run never reaches freed memory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "capture/combined_devices.h"
#include "capture/session_audio_prebuffer.h"
#include "cloud/close_state.h"
#include "common/child_process.h"
#include "common/json_output.h"
#include "common/regular_file.h"
#include "common/threads.h"
#include "net/websocket_client.h"
#include "engine/audio_resend.h"
#include "engine/audio_skips.h"
#include "engine/final_token_history.h"
#include "engine/live_control.h"
#include "engine/provider_reconnect.h"
#include "engine/timekeeper_client.h"
#include "engine/unsent_audio.h"
#include "recording/session_recording.h"
#include "modes/stream_options.h"
#include "modes/token_timing.h"

namespace tirsano::modes {

using common::ordered_json;

// The capture source chosen before capture starts.
struct CaptureSource {
  std::optional<int> device_index;  // microphone or computer input
  std::int64_t sample_rate = 0;
  std::int64_t channels = 2;
  std::optional<std::string> input_device_name;   // normalised
  std::optional<std::string> output_device_name;  // normalised
  // Combined input: (computer's sound, microphone).
  std::optional<std::pair<capture::CaptureDeviceSpec, capture::CaptureDeviceSpec>> combined_devices;
};

// One provider connection: everything its threads (first heartbeat,
// heartbeat, audio sender, keep-alive) share with the main thread. A thread
// that is still running after its connection ended keeps this object alive
// and touches nothing of the next connection.
struct ProviderConnection {
  std::string backend_url;
  std::shared_ptr<net::WebSocketConnection> ws;
  const std::shared_ptr<cloud::CloseState> close_state = std::make_shared<cloud::CloseState>();
  const std::shared_ptr<common::Event> hb_stop_event = std::make_shared<common::Event>();
  const std::shared_ptr<common::Event> stop_audio_event = std::make_shared<common::Event>();
  std::shared_ptr<common::BackgroundThread> hb_launcher_thread;
  std::shared_ptr<common::BackgroundThread> stream_thread;
  // What its sender sends first: audio an earlier connection never
  // delivered. None until the sender is about to start.
  std::shared_ptr<engine::AudioResend> resend;
  // Where its audio jumps over recorded audio that was never sent.
  const std::shared_ptr<engine::AudioSkips> skips = std::make_shared<engine::AudioSkips>();

  std::string heartbeat_token() const;
  void set_heartbeat_token(std::string token);
  std::shared_ptr<common::BackgroundThread> hb_thread() const;
  void set_hb_thread(std::shared_ptr<common::BackgroundThread> thread);
  // Closes the socket normally (errors ignored); harmless before it opened.
  void close_ws() const;

 private:
  mutable std::mutex mutex_;
  std::string heartbeat_token_;
  std::shared_ptr<common::BackgroundThread> hb_thread_;
};

// The moment a stop event was first set, noted on the setting thread.
class StopInstant {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StopInstant(const common::Event& stop);
  std::optional<Clock::time_point> get() const;

 private:
  // Ticks of the clock, 0 until the stop (the clock counts from boot);
  // shared with the callback, which runs on the setting thread.
  const std::shared_ptr<std::atomic<Clock::rep>> at_ = std::make_shared<std::atomic<Clock::rep>>(0);
  common::Event::Subscription subscription_;
};

struct StreamRun {
  explicit StreamRun(const StreamOptions& options);

  const StreamOptions& options;
  const std::shared_ptr<common::Event> shutdown_event = std::make_shared<common::Event>();
  // From the stop on, the run has a bounded time to exit.
  const StopInstant stopped_at{*shutdown_event};
  // Set by a stop that comes once the run is stopping: a second stop, which
  // ends the run at once.
  const std::shared_ptr<common::Event> further_stop = std::make_shared<common::Event>();
  // Set by a further stop, or by the first stop of a run that ended on its
  // own once its save is under way: the save's waits (requests to peers,
  // the saves list's lock) end at once.
  const std::shared_ptr<common::Event> later_stop = std::make_shared<common::Event>();
  const common::Event::Subscription further_stop_is_later =
      further_stop->subscribe([later = later_stop] { later->set(); });
  std::shared_ptr<engine::LiveControlState> control;

  CaptureSource source;

  // Capture, recording, clock and debug log.
  std::shared_ptr<capture::SessionAudioPrebuffer> audio_prebuffer;
  const std::shared_ptr<engine::AudioCursor> audio_cursor = std::make_shared<engine::AudioCursor>(0);
  // The run's recording, with --record-audio: its WAV file, the live
  // encoder beside it, where it stopped, and what its writer writes into.
  std::shared_ptr<recording::SessionRecording> recording;
  // The audio clock, none when disabled or failed to start.
  std::shared_ptr<engine::TimekeeperClient> tk;
  // What the senders count sent audio on: the clock, or without it a private
  // one; its count of bytes sent is the recorded length the fallback timing
  // reads (a live encoder or a seek leaves it true).
  std::shared_ptr<engine::TimekeeperClient> audio_meter;
  std::unique_ptr<std::ostream> debug_raw_handle;
  ordered_json last_logged_tokens = ordered_json::array();
  std::int64_t session_duration_s = 17880;

  // Settings and session state.
  std::optional<std::string> backend_url;
  std::optional<std::string> access_token;
  std::optional<std::string> client_session_id;
  std::optional<std::string> app_version;
  ordered_json base_soniox_context = ordered_json::object();
  engine::ProviderReconnectState provider_reconnect_state;
  std::optional<std::string> reconnect_token;
  std::optional<ordered_json> pending_reconnect_info;
  std::optional<double> connected_at;
  std::optional<std::int64_t> audio_ms_at_connect;
  std::int64_t provider_messages = 0;
  std::int64_t provider_session_count = 0;
  // Audio the last provider connection's TCP never delivered (capture
  // chunks by number, file chunks by first frame): the next connection's
  // sender sends it first.
  std::vector<net::UndeliveredMessage> undelivered_audio;
  // What the current connection's provider answered: how far into its audio
  // (its own time, ms), and whether it said it had finished.
  double provider_answered_ms = 0;
  bool provider_finished = false;
  // How the last connection that carried audio ended.
  std::optional<engine::StreamEnd> last_stream_end;

  // Tokens.
  engine::FinalTokenHistory finalized_tokens;
  ordered_json latest_non_final_tokens = ordered_json::array();
  std::unique_ptr<TokenTiming> timing;

  bool is_file_input() const { return options.input_source == "file"; }
  bool is_combined_input() const { return options.input_source == "combined"; }
  // Bytes of audio sent so far, read while a sender may run.
  std::optional<std::int64_t> recorded_bytes() const;
  // Whether the audio sent (and, live, captured) goes into a recording.
  bool records_audio() const { return options.record_audio && recording && recording->records(); }
};

// Thrown when a line of the mode's own output could not be written: the
// connection ends as on a broken socket.
class OutputClosed : public std::runtime_error {
 public:
  OutputClosed() : std::runtime_error("standard output is closed") {}
};

}  // namespace tirsano::modes
