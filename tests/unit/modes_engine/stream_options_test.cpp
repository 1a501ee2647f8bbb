#include "modes/stream_options.h"

#include <gtest/gtest.h>

#include "modes/stream_loopback_translation.h"
#include "modes/streaming_engine.h"

namespace tirsano::modes {
namespace {

using common::ordered_json;

std::vector<std::string> argv_of(std::initializer_list<const char*> args) {
  std::vector<std::string> out{"tirsano_backend"};
  for (const char* a : args) out.emplace_back(a);
  return out;
}

TEST(TranscriptionOptions, DefaultsAndValues) {
  const TranscriptionOptions d = parse_transcription_options(argv_of({}));
  EXPECT_EQ(d.language_hints, std::vector<std::string>{"en"});
  EXPECT_EQ(d.input_source, "computer");
  EXPECT_EQ(d.audio_save_format, "aac");
  EXPECT_FALSE(d.file_path);
  EXPECT_FALSE(d.record_audio);

  const TranscriptionOptions o = parse_transcription_options(
      argv_of({"--language-hints", "en", "fr", "--language-hints-strict", "--language-hard-filter",
               "--enable-translation", "--input-source", "file", "--file-path", "/tmp/a.wav",
               "--audio-save-format", "wav", "--record-audio", "--context-json", "{\"text\": \"x\"}"}));
  EXPECT_EQ(o.language_hints, (std::vector<std::string>{"en", "fr"}));
  EXPECT_TRUE(o.language_hints_strict);
  EXPECT_TRUE(o.language_hard_filter);
  EXPECT_TRUE(o.enable_translation);
  EXPECT_EQ(o.input_source, "file");
  EXPECT_EQ(*o.file_path, "/tmp/a.wav");
  EXPECT_EQ(o.audio_save_format, "wav");
  EXPECT_EQ(*o.context_json, "{\"text\": \"x\"}");
  const auto filter = o.language_filter_args();
  EXPECT_TRUE(filter.language_hard_filter);
  EXPECT_EQ(filter.language_hints.size(), 2u);
}

TEST(TranslationOptions, DefaultsAndValues) {
  const TranslationOptions d = parse_translation_options(argv_of({}));
  EXPECT_EQ(d.language_hints, std::vector<std::string>{"en"});
  EXPECT_EQ(d.input_source, "computer");
  EXPECT_FALSE(d.enable_translation);
  EXPECT_EQ(d.translation_type, "one_way");
  EXPECT_EQ(d.translation_language_a, "en");
  EXPECT_EQ(d.translation_language_b, "es");
  EXPECT_EQ(d.translation_target_language, "es");
  EXPECT_TRUE(d.translation_source_languages.empty());
  EXPECT_FALSE(d.save_translated_only);
  EXPECT_FALSE(d.input_device_name);

  const TranslationOptions o = parse_translation_options(
      argv_of({"--enable-translation", "--translation-type", "Two_Way", "--translation-language-a", "de",
               "--translation-language-b", "fr", "--translation-target-language", "it",
               "--translation-source-languages", "en", "ja", "--save-translated-only", "--input-source", "file"}));
  EXPECT_TRUE(o.enable_translation);
  EXPECT_EQ(o.translation_type, "Two_Way");
  EXPECT_EQ(o.translation_language_a, "de");
  EXPECT_EQ(o.translation_language_b, "fr");
  EXPECT_EQ(o.translation_target_language, "it");
  EXPECT_EQ(o.translation_source_languages, (std::vector<std::string>{"en", "ja"}));
  EXPECT_TRUE(o.save_translated_only);
  EXPECT_EQ(o.input_source, "file");
}

// The rules both streaming modes share: the later of two values wins (a list
// is replaced whole), a value beginning with "-" only after "=".
TEST(StreamOptions, RepeatedOptionsAndDashValues) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> hints;
    std::string input_source;
    std::optional<std::string> file_path;
  } cases[] = {
      {argv_of({"--language-hints", "en", "fr", "--language-hints", "de"}), {"de"}, "computer", std::nullopt},
      {argv_of({"--language-hints=-x", "y"}), {"-x", "y"}, "computer", std::nullopt},
      {argv_of({"--input-source", "file", "--input-source", "microphone"}), {"en"}, "microphone", std::nullopt},
      {argv_of({"--file-path", "a.wav", "--file-path=-b.wav"}), {"en"}, "computer", "-b.wav"},
      {argv_of({"--file-path=", "--record-audio", "--record-audio"}), {"en"}, "computer", ""},
      {argv_of({"--language-hints", "en", "--language-hints-strict"}), {"en"}, "computer", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    const TranscriptionOptions t = parse_transcription_options(c.argv);
    const TranslationOptions l = parse_translation_options(c.argv);
    for (const StreamOptions* o : {static_cast<const StreamOptions*>(&t), static_cast<const StreamOptions*>(&l)}) {
      EXPECT_EQ(o->language_hints, c.hints);
      EXPECT_EQ(o->input_source, c.input_source);
      EXPECT_EQ(o->file_path, c.file_path);
    }
  }
  const TranslationOptions l = parse_translation_options(
      argv_of({"--translation-source-languages", "en", "--translation-source-languages", "fr", "de",
               "--translation-type=-odd", "--language-hints-strict", "--language-hints-strict"}));
  EXPECT_EQ(l.translation_source_languages, (std::vector<std::string>{"fr", "de"}));
  EXPECT_EQ(l.translation_type, "-odd");
  EXPECT_TRUE(l.language_hints_strict);
}

TEST(StreamOptionsDeathTest, BadCommandLinesExitWithStatus2) {
  struct Case {
    std::vector<std::string> argv;
    bool transcription_refuses;
    bool translation_refuses;
  } cases[] = {
      {argv_of({"--input-source", "speakers"}), true, true},
      {argv_of({"--input-source", "Computer"}), true, true},
      {argv_of({"--audio-save-format", "mp3"}), true, true},
      {argv_of({"--audio-save-format", "AAC"}), true, true},
      {argv_of({"--language-hints"}), true, true},
      {argv_of({"--language-hints", "--enable-endpoint-detection"}), true, true},
      {argv_of({"--file-path", "--disable-mta"}), true, true},
      {argv_of({"--context-json", "-{}"}), true, true},
      {argv_of({"--no-such-option"}), true, true},
      {argv_of({"stray"}), true, true},
      {argv_of({"--language-hard-filter"}), false, true},
      {argv_of({"--translation-type", "two_way"}), true, false},
      {argv_of({"--translation-type", "-x"}), true, true},
      {argv_of({"--translation-source-languages"}), true, true},
      {argv_of({"--save-translated-only"}), true, false},
      // A flag takes no value, not even one that reads as true or false.
      {argv_of({"--save-transcription=false"}), true, true},
      {argv_of({"--enable-translation=true"}), true, true},
      {argv_of({"--record-audio="}), true, true},
  };
  // Each case runs in a fresh copy of this program (exec, not a bare fork of
  // a process that may have threads by now).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A command line that parses exits 0 here; one refused exits 2 with usage.
  auto outcome = [](auto parse, const std::vector<std::string>& argv) {
    parse(argv);
    std::exit(0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    EXPECT_EXIT(outcome(parse_transcription_options, c.argv),
                ::testing::ExitedWithCode(c.transcription_refuses ? 2 : 0), c.transcription_refuses ? "usage:" : "");
    EXPECT_EXIT(outcome(parse_translation_options, c.argv),
                ::testing::ExitedWithCode(c.translation_refuses ? 2 : 0), c.translation_refuses ? "usage:" : "");
  }
}

class NoExtras : public StreamMode {
 public:
  TokenTimingPolicy timing_policy(const StreamRun&) const override { return {}; }
  void open_debug_log(StreamRun&) override {}
  void show_message(StreamRun&, const ordered_json&, const ordered_json&) override {}
  saves::SaveOptions save_options(const StreamRun&) const override { return {}; }
};

class WithExtras : public NoExtras {
 public:
  void add_start_request_keys(const StreamRun&, ordered_json& request) const override {
    request["translation"] = {{"type", "one_way"}};
  }
};

TEST(StartRequest, KeysInWireOrder) {
  TranscriptionOptions o;
  o.enable_endpoint_detection = true;
  StreamRun run(o);
  run.source.sample_rate = 16000;
  run.source.channels = 1;
  NoExtras plain;
  EXPECT_EQ(common::dumps_line(build_start_request(run, plain, "key\xc3\xa9", ordered_json::object())),
            "{\"api_key\": \"key\\u00e9\", \"audio_format\": \"pcm_s16le\", \"sample_rate\": 16000, "
            "\"num_channels\": 1, \"model\": \"stt-rt-v6\", \"enable_endpoint_detection\": true, "
            "\"enable_speaker_diarization\": false, \"enable_language_identification\": false, "
            "\"language_hints\": [\"en\"]}");

  o.language_hints_strict = true;
  o.language_hints = {"de", "fr"};
  WithExtras extras;
  const ordered_json context = {{"text", "hello"}};
  const ordered_json req = build_start_request(run, extras, "k", context);
  std::vector<std::string> keys;
  for (const auto& [k, v] : req.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "audio_format", "sample_rate", "num_channels", "model",
                                            "enable_endpoint_detection", "enable_speaker_diarization",
                                            "enable_language_identification", "language_hints",
                                            "language_hints_strict", "translation", "context"}));
  EXPECT_EQ(req["language_hints"], ordered_json::array({"de", "fr"}));
  EXPECT_EQ(req["context"], context);
}

TEST(TranslationStartRequest, Table) {
  const std::string head =
      R"({"api_key": "k", "audio_format": "pcm_s16le", "sample_rate": 16000, "num_channels": 1, )"
      R"("model": "stt-rt-v6", "enable_endpoint_detection": false, "enable_speaker_diarization": false, )"
      R"("enable_language_identification": false, "language_hints": ["en"])";
  struct Case {
    std::vector<std::string> argv;
    std::string tail;
  } cases[] = {
      {argv_of({}), "}"},
      {argv_of({"--translation-type", "two_way", "--translation-target-language", "de"}), "}"},
      {argv_of({"--enable-translation"}),
       R"(, "translation": {"type": "one_way", "target_language": "es", "source_languages": ["*"]}})"},
      {argv_of({"--enable-translation", "--translation-type", "two_way"}),
       R"(, "translation": {"type": "two_way", "language_a": "en", "language_b": "es"}})"},
      {argv_of({"--enable-translation", "--translation-type", "two_way", "--translation-language-a", "ja",
                "--translation-language-b", "ko", "--translation-target-language", "de"}),
       R"(, "translation": {"type": "two_way", "language_a": "ja", "language_b": "ko"}})"},
      {argv_of({"--enable-translation", "--translation-type", "Two_Way", "--translation-target-language", "fr",
                "--translation-source-languages", "en", "de"}),
       R"(, "translation": {"type": "Two_Way", "target_language": "fr", "source_languages": ["en", "de"]}})"},
      {argv_of({"--enable-translation", "--translation-type", "two-way"}),
       R"(, "translation": {"type": "two-way", "target_language": "es", "source_languages": ["*"]}})"},
      {argv_of({"--enable-translation", "--language-hints-strict"}),
       R"(, "language_hints_strict": true, "translation": {"type": "one_way", "target_language": "es", )"
       R"("source_languages": ["*"]}, "context": {"text": "Talk"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const TranslationOptions options = parse_translation_options(c.argv);
    StreamRun run(options);
    run.source.sample_rate = 16000;
    run.source.channels = 1;
    const auto mode = make_translation_mode(options);
    const ordered_json context = options.language_hints_strict ? ordered_json::parse(R"({"text": "Talk"})") : ordered_json::object();
    EXPECT_EQ(common::dumps_line(build_start_request(run, *mode, "k", context)), head + c.tail);
  }
}

}  // namespace
}  // namespace tirsano::modes
