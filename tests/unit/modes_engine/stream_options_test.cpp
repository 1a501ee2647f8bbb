#include "modes/stream_options.h"

#include <gtest/gtest.h>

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

TEST(TranscriptionOptionsDeathTest, BadCommandLinesExitWithStatus2) {
  const std::vector<std::vector<std::string>> bad = {
      argv_of({"--input-source", "speakers"}),
      argv_of({"--audio-save-format", "mp3"}),
      argv_of({"--language-hints"}),
      argv_of({"--no-such-option"}),
  };
  for (const auto& argv : bad) {
    SCOPED_TRACE(argv[1]);
    EXPECT_EXIT(parse_transcription_options(argv), ::testing::ExitedWithCode(2), "usage:");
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

}  // namespace
}  // namespace tirsano::modes
