#include "modes/stream_loopback_transcription.h"

#include "common/output.h"
#include "engine/live_delta.h"
#include "modes/capture_start.h"
#include "modes/condensed_log.h"
#include "modes/streaming_engine.h"

namespace tirsano::modes {
namespace {

class TranscriptionMode : public StreamMode {
 public:
  explicit TranscriptionMode(const TranscriptionOptions& options)
      : filter_args_(options.language_filter_args()) {}

  TokenTimingPolicy timing_policy(const StreamRun& run) const override {
    const bool recording_in_memory = run.options.record_audio && !(run.recording && run.recording->live_encoder());
    return TokenTimingPolicy::transcription(recording_in_memory,
                                            run.options.record_audio || run.options.enable_endpoint_detection);
  }

  void open_debug_log(StreamRun& run) override {
    modes::open_debug_log(run, "condensed_transcription_", "condensed transcription");
  }

  void show_message(StreamRun& run, const ordered_json& res, const ordered_json& tokens) override {
    ordered_json adj_tokens = run.timing->time_message(tokens);
    adj_tokens = engine::maybe_filter_tokens_to_single_language(std::move(adj_tokens), filter_args_);
    if (run.debug_raw_handle) {
      write_condensed_record(*run.debug_raw_handle, res, adj_tokens, log_clock(*run.timing), run.last_logged_tokens);
    }
    show_live_delta(run, engine::process_transcription_tokens(std::move(adj_tokens), run.finalized_tokens));
  }

  saves::SaveOptions save_options(const StreamRun& run) const override {
    saves::SaveOptions save;
    save.audio_format = run.options.audio_save_format;
    save.generate_ai_metadata = run.options.generate_ai_save_metadata;
    return save;
  }

 private:
  const engine::LanguageFilterArgs filter_args_;
};

}  // namespace

std::unique_ptr<StreamMode> make_transcription_mode(const TranscriptionOptions& options) {
  return std::make_unique<TranscriptionMode>(options);
}

void stream_loopback_transcription_main(const std::vector<std::string>& argv) {
  const TranscriptionOptions options = parse_transcription_options(argv);
  run_streaming_mode(options, *make_transcription_mode(options));
}

}  // namespace tirsano::modes
