#include "modes/stream_loopback_translation.h"

#include "modes/capture_start.h"
#include "modes/raw_translation_log.h"

namespace tirsano::modes {
namespace {

class TranslationMode : public StreamMode {
 public:
  explicit TranslationMode(const TranslationOptions& options) : options_(options) {}

  TokenTimingPolicy timing_policy(const StreamRun& run) const override {
    return TokenTimingPolicy::translation(run.options.record_audio);
  }

  void open_debug_log(StreamRun& run) override {
    modes::open_debug_log(run, "raw_translation_", "raw translation");
  }

  void add_start_request_keys(const StreamRun&, ordered_json& request) const override {
    if (options_.enable_translation) request["translation"] = translation_config(options_);
  }

  void on_provider_message(StreamRun& run, const ordered_json& res) override { log_translation_message(run, res); }

  void show_message(StreamRun& run, const ordered_json& res, const ordered_json& tokens) override {
    show_translation_message(run, res, tokens);
  }

  saves::SaveOptions save_options(const StreamRun& run) const override {
    saves::SaveOptions save;
    save.audio_format = run.options.audio_save_format;
    save.save_translated_only = options_.save_translated_only;
    save.generate_ai_metadata = run.options.generate_ai_save_metadata;
    save.is_translation_session = options_.enable_translation;
    return save;
  }

 private:
  const TranslationOptions& options_;
};

}  // namespace

std::unique_ptr<StreamMode> make_translation_mode(const TranslationOptions& options) {
  return std::make_unique<TranslationMode>(options);
}

ordered_json translation_config(const TranslationOptions& o) {
  ordered_json config = ordered_json::object();
  config["type"] = o.translation_type;
  if (o.translation_type == "two_way") {
    config["language_a"] = o.translation_language_a;
    config["language_b"] = o.translation_language_b;
  } else {
    config["target_language"] = o.translation_target_language;
    config["source_languages"] =
        o.translation_source_languages.empty() ? std::vector<std::string>{"*"} : o.translation_source_languages;
  }
  return config;
}

void log_translation_message(StreamRun& run, const ordered_json& res) {
  if (run.debug_raw_handle) write_server_record(*run.debug_raw_handle, res);
}

void show_translation_message(StreamRun& run, const ordered_json& res, const ordered_json& tokens) {
  const ordered_json adj_tokens = run.timing->time_message(tokens);
  if (run.debug_raw_handle) {
    write_rebased_record(*run.debug_raw_handle, res, adj_tokens, log_clock(*run.timing), run.last_logged_tokens);
  }
  show_live_delta(run, engine::process_translation_tokens(adj_tokens, run.finalized_tokens));
}

void stream_loopback_translation_main(const std::vector<std::string>& argv) {
  const TranslationOptions options = parse_translation_options(argv);
  run_streaming_mode(options, *make_translation_mode(options));
}

}  // namespace tirsano::modes
