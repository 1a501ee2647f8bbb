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

namespace {

using common::add_choice_option;
using common::add_flag_option;
using common::add_list_option;
using common::add_text_option;

// The shared options come in four runs; each mode puts its own between them.
void add_recognition_options(CLI::App& app, StreamOptions& o) {
  add_flag_option(app, "--enable-endpoint-detection", o.enable_endpoint_detection);
  add_flag_option(app, "--enable-speaker-diarization", o.enable_speaker_diarization);
  add_flag_option(app, "--save-transcription", o.save_transcription);
  add_flag_option(app, "--record-audio", o.record_audio);
  add_list_option(app, "--language-hints", o.language_hints);
  add_flag_option(app, "--language-hints-strict", o.language_hints_strict);
}

void add_identification_options(CLI::App& app, StreamOptions& o) {
  add_flag_option(app, "--enable-language-identification", o.enable_language_identification);
  add_flag_option(app, "--enable-translation", o.enable_translation);
}

void add_run_options(CLI::App& app, StreamOptions& o) {
  add_flag_option(app, "--enable-keepalive", o.enable_keepalive);
  add_flag_option(app, "--debug-raw-log", o.debug_raw_log);
  add_flag_option(app, "--disable-mta", o.disable_mta);
  add_flag_option(app, "--generate-ai-save-metadata", o.generate_ai_save_metadata);
  add_choice_option(app, "--input-source", o.input_source, {"computer", "microphone", "combined", "file"});
  add_text_option(app, "--file-path", o.file_path);
  add_choice_option(app, "--audio-save-format", o.audio_save_format, {"aac", "wav"});
}

void add_device_and_context_options(CLI::App& app, StreamOptions& o) {
  add_text_option(app, "--input-device-name", o.input_device_name);
  add_text_option(app, "--output-device-name", o.output_device_name);
  add_text_option(app, "--context-json", o.context_json);
}

template <typename Options>
Options parse_options(const std::vector<std::string>& argv, void (*add)(CLI::App&, Options&)) {
  Options options;
  CLI::App app;
  add(app, options);
  common::parse_or_exit(app, argv);
  return options;
}

}  // namespace

void add_transcription_options(CLI::App& app, TranscriptionOptions& o) {
  add_recognition_options(app, o);
  add_flag_option(app, "--language-hard-filter", o.language_hard_filter);
  add_identification_options(app, o);
  add_run_options(app, o);
  add_device_and_context_options(app, o);
}

void add_translation_options(CLI::App& app, TranslationOptions& o) {
  add_recognition_options(app, o);
  add_identification_options(app, o);
  add_text_option(app, "--translation-type", o.translation_type);
  add_text_option(app, "--translation-language-a", o.translation_language_a);
  add_text_option(app, "--translation-language-b", o.translation_language_b);
  add_text_option(app, "--translation-target-language", o.translation_target_language);
  add_list_option(app, "--translation-source-languages", o.translation_source_languages);
  add_run_options(app, o);
  add_flag_option(app, "--save-translated-only", o.save_translated_only);
  add_device_and_context_options(app, o);
}

TranscriptionOptions parse_transcription_options(const std::vector<std::string>& argv) {
  return parse_options<TranscriptionOptions>(argv, add_transcription_options);
}

TranslationOptions parse_translation_options(const std::vector<std::string>& argv) {
  return parse_options<TranslationOptions>(argv, add_translation_options);
}

}  // namespace tirsano::modes
