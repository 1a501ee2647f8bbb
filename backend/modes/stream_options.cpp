#include "modes/stream_options.h"

#include "common/cli.h"

namespace tirsano::modes {

engine::LanguageFilterArgs TranscriptionOptions::language_filter_args() const {
  engine::LanguageFilterArgs args;
  args.language_hard_filter = language_hard_filter;
  args.language_hints_strict = language_hints_strict;
  args.language_hints = language_hints;
  return args;
}

void add_transcription_options(CLI::App& app, TranscriptionOptions& o) {
  app.add_flag("--enable-endpoint-detection", o.enable_endpoint_detection);
  app.add_flag("--enable-speaker-diarization", o.enable_speaker_diarization);
  app.add_flag("--save-transcription", o.save_transcription);
  app.add_flag("--record-audio", o.record_audio);
  app.add_option("--language-hints", o.language_hints)->expected(1, -1);
  app.add_flag("--language-hints-strict", o.language_hints_strict);
  app.add_flag("--language-hard-filter", o.language_hard_filter);
  app.add_flag("--enable-language-identification", o.enable_language_identification);
  app.add_flag("--enable-translation", o.enable_translation);
  app.add_flag("--enable-keepalive", o.enable_keepalive);
  app.add_flag("--debug-raw-log", o.debug_raw_log);
  app.add_flag("--disable-mta", o.disable_mta);
  app.add_flag("--generate-ai-save-metadata", o.generate_ai_save_metadata);
  app.add_option("--input-source", o.input_source)
      ->check(CLI::IsMember({"computer", "microphone", "combined", "file"}));
  app.add_option("--file-path", o.file_path);
  app.add_option("--audio-save-format", o.audio_save_format)->check(CLI::IsMember({"aac", "wav"}));
  app.add_option("--input-device-name", o.input_device_name);
  app.add_option("--output-device-name", o.output_device_name);
  app.add_option("--context-json", o.context_json);
}

TranscriptionOptions parse_transcription_options(const std::vector<std::string>& argv) {
  TranscriptionOptions options;
  CLI::App app;
  add_transcription_options(app, options);
  common::parse_or_exit(app, argv);
  return options;
}

}  // namespace tirsano::modes
