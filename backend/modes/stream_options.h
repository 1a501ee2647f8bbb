#pragma once
// The command line of the streaming modes. The options both modes share are
// read by the streaming engine; each mode adds its own on top.
#include <optional>
#include <string>
#include <vector>

#include "engine/language_filter.h"

// The parser itself is compiled where the options are added, not in every
// file that reads them: its header is a large part of each such compile.
namespace CLI {
class App;
}

namespace tirsano::modes {

struct StreamOptions {
  bool enable_endpoint_detection = false;
  bool enable_speaker_diarization = false;
  bool save_transcription = false;
  bool record_audio = false;
  std::vector<std::string> language_hints{"en"};
  bool language_hints_strict = false;
  bool enable_language_identification = false;
  bool enable_translation = false;
  bool enable_keepalive = false;
  bool debug_raw_log = false;
  bool disable_mta = false;
  bool generate_ai_save_metadata = false;
  std::string input_source = "computer";  // computer, microphone, combined, file
  std::optional<std::string> file_path;
  std::string audio_save_format = "aac";  // aac, wav
  std::optional<std::string> input_device_name;
  std::optional<std::string> output_device_name;
  std::optional<std::string> context_json;
};

// The transcription mode's own options on top of the shared ones.
struct TranscriptionOptions : StreamOptions {
  bool language_hard_filter = false;

  engine::LanguageFilterArgs language_filter_args() const;
};

// The translation mode's own options on top of the shared ones.
struct TranslationOptions : StreamOptions {
  std::string translation_type = "one_way";  // any text; exactly "two_way" selects the two-way form
  std::string translation_language_a = "en";
  std::string translation_language_b = "es";
  std::string translation_target_language = "es";
  std::vector<std::string> translation_source_languages;  // empty: any
  bool save_translated_only = false;
};

// Add each mode's options to `app`, in their order (19 and 24).
void add_transcription_options(CLI::App& app, TranscriptionOptions& options);
void add_translation_options(CLI::App& app, TranslationOptions& options);

// Parse `argv` (program name first); a bad command line ends the process
// with the usage message and status 2.
TranscriptionOptions parse_transcription_options(const std::vector<std::string>& argv);
TranslationOptions parse_translation_options(const std::vector<std::string>& argv);

}  // namespace tirsano::modes
