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
  add_flag_option(app, "--enable-endpoint-detection", o.enable_endpoint_detection,
                  "Have the provider mark where each utterance ends");
  add_flag_option(app, "--enable-speaker-diarization", o.enable_speaker_diarization,
                  "Have the provider tell the speakers apart");
  add_flag_option(app, "--save-transcription", o.save_transcription,
                  "Save the session (transcript, audio, saves-list entry) when the run ends");
  add_flag_option(app, "--record-audio", o.record_audio, "Record the session's audio, to be saved with it");
  add_list_option(app, "--language-hints", o.language_hints, "CODE",
                  "Languages to expect, as language codes (default: en)");
  add_flag_option(app, "--language-hints-strict", o.language_hints_strict,
                  "Hold the provider to the hinted languages");
}

void add_identification_options(CLI::App& app, StreamOptions& o, const std::string& translation_help) {
  add_flag_option(app, "--enable-language-identification", o.enable_language_identification,
                  "Have the provider tell each token's language");
  add_flag_option(app, "--enable-translation", o.enable_translation, translation_help);
}

void add_run_options(CLI::App& app, StreamOptions& o) {
  add_flag_option(app, "--enable-keepalive", o.enable_keepalive,
                  "Send the provider a keep-alive every few seconds, also while no audio flows");
  add_flag_option(app, "--debug-raw-log", o.debug_raw_log,
                  "Log the provider's messages to the logs folder, and timing lines to standard error");
  add_flag_option(app, "--disable-mta", o.disable_mta,
                  "Run without the audio clock that times the captions (as TIRSANO_DISABLE_MTA does)");
  add_flag_option(app, "--generate-ai-save-metadata", o.generate_ai_save_metadata,
                  "Ask the cloud service for a title and summary of the saved session");
  add_choice_option(app, "--input-source", o.input_source, {"computer", "microphone", "combined", "file"}, "SOURCE",
                    "What to caption: computer (its sound), microphone, combined (both mixed) or file "
                    "(default: computer)");
  add_text_option(app, "--file-path", o.file_path, "PATH", "The WAV file to caption, with --input-source file");
  add_choice_option(app, "--audio-save-format", o.audio_save_format, {"aac", "wav"}, "FORMAT",
                    "Format of the saved audio: aac or wav (default: aac)");
}

void add_device_and_context_options(CLI::App& app, StreamOptions& o) {
  add_text_option(app, "--input-device-name", o.input_device_name, "NAME",
                  "The microphone to capture (default: the system's default input)");
  add_text_option(app, "--output-device-name", o.output_device_name, "NAME",
                  "The output device whose sound is captured (default: the system's default output)");
  add_text_option(app, "--context-json", o.context_json, "JSON",
                  "Context for the provider (JSON), sent with every connection");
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
  add_flag_option(app, "--language-hard-filter", o.language_hard_filter,
                  "With --language-hints-strict and a single hint: drop tokens in any other language");
  add_identification_options(app, o, "Accepted; no effect in this mode (see the translate mode)");
  add_run_options(app, o);
  add_device_and_context_options(app, o);
}

void add_translation_options(CLI::App& app, TranslationOptions& o) {
  add_recognition_options(app, o);
  add_identification_options(app, o,
                             "Translate; without it the run only transcribes and the --translation-* options "
                             "have no effect");
  add_text_option(app, "--translation-type", o.translation_type, "TYPE",
                  "one_way (into the target language) or two_way (between languages a and b); "
                  "default: one_way");
  add_text_option(app, "--translation-language-a", o.translation_language_a, "CODE",
                  "One language of a two-way translation (default: en)");
  add_text_option(app, "--translation-language-b", o.translation_language_b, "CODE",
                  "The other language of a two-way translation (default: es)");
  add_text_option(app, "--translation-target-language", o.translation_target_language, "CODE",
                  "The language a one-way translation is into (default: es)");
  add_list_option(app, "--translation-source-languages", o.translation_source_languages, "CODE",
                  "The languages a one-way translation is from (default: any)");
  add_run_options(app, o);
  add_flag_option(app, "--save-translated-only", o.save_translated_only,
                  "Save the translation in place of the spoken text");
  add_device_and_context_options(app, o);
}

TranscriptionOptions parse_transcription_options(const std::vector<std::string>& argv) {
  return parse_options<TranscriptionOptions>(argv, add_transcription_options);
}

TranslationOptions parse_translation_options(const std::vector<std::string>& argv) {
  return parse_options<TranslationOptions>(argv, add_translation_options);
}

}  // namespace tirsano::modes
