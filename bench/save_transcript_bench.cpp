// Saves a 3-hour session's worth of final tokens (60,000 by default) into a
// temporary APPDATA and reports the save's time and the process's peak
// memory. Usage: save_transcript_bench [tokens] [--wav-minutes N] [--token-chars N]
//   --wav-minutes N  also hand N minutes of 16 kHz mono PCM to the save
//                    (written as WAV), to see the audio step's share.
//   --token-chars N  tokens of N characters each (words and spaces, one
//                    speaker), to see how the save grows with a token's size.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "saves/save_system.h"

using tirsano::common::ordered_json;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Tokens the way the provider sends them: sub-word pieces with their own
// leading spaces, two speakers taking turns, an "<end>" after each turn.
ordered_json make_log(int tokens) {
  static const char* words[] = {" the", " quick", " brown", " fox", " jump", "s", " over", " a", " lazy",
                                " dog", ",", " and", " then", " it", " rest", "ed", "."};
  ordered_json list = ordered_json::array();
  const double step_ms = 3.0 * 3600 * 1000 / tokens;
  int speaker = 1;
  for (int i = 0; i < tokens; ++i) {
    const double start = i * step_ms;
    if (i % 60 == 59) {
      list.push_back({{"text", "<end>"}, {"start_ms", static_cast<long long>(start)},
                      {"end_ms", static_cast<long long>(start)}, {"is_final", true}});
      speaker = 3 - speaker;
      continue;
    }
    list.push_back({{"text", words[i % 17]}, {"start_ms", static_cast<long long>(start)},
                    {"end_ms", static_cast<long long>(start + step_ms * 0.8)}, {"confidence", 0.93},
                    {"is_final", true}, {"speaker", std::to_string(speaker)}, {"language", "en"}});
  }
  return ordered_json::array({{{"tokens", std::move(list)}, {"mta", {{"active", true}}}}});
}

// `tokens` final tokens of `chars` characters each: five-letter words with
// a space before each, one speaker, one second apart.
ordered_json make_long_token_log(int tokens, int chars) {
  std::string text;
  while (static_cast<int>(text.size()) < chars) text += " words";
  text.resize(static_cast<std::size_t>(chars));
  ordered_json list = ordered_json::array();
  for (int i = 0; i < tokens; ++i) {
    list.push_back({{"text", text}, {"start_ms", i * 1000}, {"end_ms", i * 1000 + 900}, {"confidence", 0.93},
                    {"is_final", true}, {"speaker", "1"}, {"language", "en"}});
  }
  return ordered_json::array({{{"tokens", std::move(list)}, {"mta", {{"active", true}}}}});
}

}  // namespace

int main(int argc, char** argv) {
  int tokens = 60000;
  int wav_minutes = 0;
  int token_chars = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wav-minutes" && i + 1 < argc) {
      wav_minutes = std::atoi(argv[++i]);
    } else if (arg == "--token-chars" && i + 1 < argc) {
      token_chars = std::atoi(argv[++i]);
    } else {
      tokens = std::atoi(argv[i]);
    }
  }
  if (tokens <= 0) tokens = 60000;

  char tmpl[] = "/tmp/save_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string appdata = tmpl;
  tirsano::common::env_set("APPDATA", appdata);
  tirsano::common::env_unset("TIRSANO_STREAMED_AUDIO_PATH");

  const long rss_start = peak_rss_kib();
  ordered_json log = token_chars > 0 ? make_long_token_log(tokens, token_chars) : make_log(tokens);
  std::vector<std::string> pcm;
  for (int m = 0; m < wav_minutes; ++m) pcm.emplace_back(16000 * 2 * 60, '\x01');
  const long rss_input = peak_rss_kib();

  tirsano::saves::SaveOptions options;
  options.audio_format = "wav";
  const auto t0 = std::chrono::steady_clock::now();
  tirsano::saves::save_transcription_log(std::move(log), true, tirsano::saves::RecordedPcm{pcm, 16000, 1}, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_peak = peak_rss_kib();

  std::uintmax_t transcript_bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(appdata + "/tirsano/saves"))
    if (e.path().extension() == ".json" && e.path().filename().string().rfind("processed_", 0) == 0)
      transcript_bytes = e.file_size();

  std::printf("tokens=%d token_chars=%d wav_minutes=%d\n", tokens, token_chars, wav_minutes);
  std::printf("save_seconds=%.3f\n", seconds);
  std::printf("transcript_bytes=%ju\n", transcript_bytes);
  std::printf("peak_rss_kib_before_input=%ld\n", rss_start);
  std::printf("peak_rss_kib_with_input=%ld\n", rss_input);
  std::printf("peak_rss_kib_after_save=%ld\n", rss_peak);
  std::printf("save_added_peak_kib=%ld\n", rss_peak - rss_input);
  std::filesystem::remove_all(appdata);
  return 0;
}
