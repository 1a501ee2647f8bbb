#pragma once
// The streaming engine both live modes run on: input choice and capture
// start, the loop over cloud sessions and provider connections, the receive
// loop, connection teardown and reconnect decisions, and shutdown with the
// final save. A mode adds only what differs, through StreamMode.
#include <string>

#include "engine/live_delta.h"
#include "modes/capture_selection.h"
#include "modes/stream_run.h"
#include "saves/save_system.h"

namespace tirsano::modes {

class StreamMode {
 public:
  virtual ~StreamMode() = default;

  // Chooses the capture source; the default is the shared rule.
  virtual std::optional<SelectionFailure> select_source(const StreamOptions& options, CaptureSource& source) {
    return select_capture_source(options, source);
  }
  // The token-timing rules of the mode, fixed once capture has started.
  virtual TokenTimingPolicy timing_policy(const StreamRun& run) const = 0;
  // Opens the mode's debug log (with --debug-raw-log).
  virtual void open_debug_log(StreamRun& run) = 0;
  // Keys the mode adds to the provider start request, after the language
  // hints and before the context.
  virtual void add_start_request_keys(const StreamRun&, ordered_json& /*request*/) const {}
  // Every parsed provider message, before its error code is looked at.
  virtual void on_provider_message(StreamRun&, const ordered_json& /*res*/) {}
  // Puts one message's tokens on the session timeline and prints its live
  // caption delta. Throws OutputClosed when the line could not be written.
  virtual void show_message(StreamRun& run, const ordered_json& res, const ordered_json& tokens) = 0;
  // How session saving treats the run.
  virtual saves::SaveOptions save_options(const StreamRun& run) const = 0;
};

// Runs one streaming run from the parsed options to the final save. Failures
// the run handles are reported on standard output and the call returns;
// what it does not handle (a failed write of the session loop's own error
// lines, the unguarded steps of saving) is thrown.
void run_streaming_mode(const StreamOptions& options, StreamMode& mode);

// Keeps the message's live tail for the save and prints its caption line.
// Throws OutputClosed when the line could not be written.
void show_live_delta(StreamRun& run, const engine::LiveDelta& delta);

// The provider start request, keys in wire order.
ordered_json build_start_request(const StreamRun& run, const StreamMode& mode, const std::string& api_key,
                                 const ordered_json& context);

}  // namespace tirsano::modes
