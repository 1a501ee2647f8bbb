#pragma once
// The phases of the streaming engine, in their own files, for the engine
// and its tests.
#include <exception>
#include <memory>
#include <string_view>

#include "modes/streaming_engine.h"

namespace tirsano::modes {

enum class PassOutcome { next_pass, end_run };

// The live pause gate at the head of a pass: parks the run while a pause is
// requested. True when the pass goes on, false when it ends here.
bool live_pause_gate(StreamRun& run);

// Starts the recording's writer: live input, the capture store's; file
// input, one fed by the streamer's hand-off queue.
void start_recording_writer(StreamRun& run);

// The session loop over cloud sessions and provider connections.
void session_loop(StreamRun& run, StreamMode& mode);

// The receive loop of one connection, on the main thread. Returns when it
// ends on its own; throws what ends the connection otherwise.
void receive_loop(StreamRun& run, StreamMode& mode, ProviderConnection& conn);

enum class MessageOutcome { go_on, finished };
// One provider message of the receive loop: text that is not a JSON object
// is logged and skipped; an error code throws the provider error it means;
// otherwise the mode shows its tokens. `finished` when the message carries
// the finished mark, which ends the connection.
MessageOutcome handle_provider_message(StreamRun& run, StreamMode& mode, std::string_view text);
// Stops the connection's heartbeat threads and its audio sender.
void teardown_connection(StreamRun& run, ProviderConnection& conn);

// The decision after an error ended a connection.
PassOutcome decide_after_error(StreamRun& run, const ProviderConnection& conn, std::exception_ptr error);

// Releases capture, clock, debug log and encoder, publishes the live file,
// and saves with --save-transcription.
void shutdown_and_save(StreamRun& run, StreamMode& mode);

// The session log handed to saving.
ordered_json build_save_log(const StreamRun& run);

}  // namespace tirsano::modes
