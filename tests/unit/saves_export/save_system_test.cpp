#include "saves/save_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "common/wav_header.h"
#include "export_fixture.h"
#include "unit/saves_store/loopback_http_server.h"
#include "unit/saves_store/placement_play.h"

using namespace saves_export_test;
using tirsano::common::ordered_json;
using tirsano::saves::RecordedPcm;
using tirsano::saves::save_transcription_log;
using tirsano::saves::SaveOptions;

namespace {

ordered_json tok(const std::string& text, ordered_json speaker, ordered_json start_ms, ordered_json end_ms,
                 const std::string& language = "en") {
  return {{"text", text}, {"start_ms", start_ms}, {"end_ms", end_ms}, {"is_final", true},
          {"speaker", speaker}, {"language", language}};
}

ordered_json session_log(std::vector<ordered_json> tokens, bool clock_active = false) {
  return ordered_json::array({{{"tokens", tokens}, {"mta", {{"active", clock_active}, {"bias_ms", 0}}}}});
}

// 48 kHz stereo: `silent_ms` of silence, then `loud_ms` of a loud tone.
std::string voiced_pcm(int silent_ms, int loud_ms) {
  return std::string(static_cast<std::size_t>(silent_ms) * 48 * 4, '\0') + tone(48000, 2, loud_ms * 48, 12000);
}

struct SaveResult {
  std::string err;
  std::string timestamp;
  std::string json_path;
};

class SaveSystem : public StoreFixture {
 protected:
  SaveResult save(const ordered_json& log, bool endpoint, const RecordedPcm& pcm, const SaveOptions& options) {
    const auto before = transcripts();
    saves_test::StderrCapture capture;
    save_transcription_log(log, endpoint, pcm, options);
    SaveResult r;
    r.err = capture.finish();
    for (const auto& name : transcripts())
      if (!before.count(name)) r.timestamp = name.substr(24, 15);
    r.json_path = saved("processed_transcription_" + r.timestamp + ".json");
    return r;
  }

  std::set<std::string> transcripts() const {
    std::set<std::string> out;
    for (const auto& name : saves_test::list_dir(saves_dir_))
      if (std::regex_match(name, std::regex(R"(processed_transcription_\d{8}_\d{6}\.json)"))) out.insert(name);
    return out;
  }

  static std::vector<std::string> timing_metrics(const std::string& err, std::vector<long>* values = nullptr) {
    std::vector<std::string> names;
    for (const auto& line : lines_starting(err, "[timing] ")) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, std::regex(R"(\[timing\] (\w+)_ms=(\d+))"))) << line;
      names.push_back(m[1]);
      if (values) values->push_back(std::stol(m[2]));
    }
    return names;
  }

  const std::vector<std::string> timing_order_ = {"save_transcript_json", "save_audio", "save_ai_metadata",
                                                  "save_transcription_log"};
};

// A small file system of the test's own at `dir` (a tmpfs, which needs root),
// filled up to the room asked for.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills every free page, then frees `kib` KiB again.
  void leave_free(std::size_t kib) {
    const int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, page.data(), page.size())) > 0;) size += n;
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(::ftruncate(fd, std::max<off_t>(0, size - static_cast<off_t>(kib * 1024))), 0);
    ::close(fd);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace

// Whatever the save cannot write for want of room is not there at all: no
// short file, no temporary one, the saves list as it was; one line says
// what was not saved and why.
TEST_F(SaveSystem, AFullDiskLeavesNoPartOfAFile) {
  const struct {
    const char* name;
    std::size_t free_kib;
    std::size_t list_kib;  // the shell's list already there
    bool recording;
    const char* not_saved;  // the file named in the one line
  } cases[] = {
      {"no room for the transcript", 0, 1, false, "processed_transcription_"},
      {"no room for the recording", 16, 1, true, ".wav"},
      {"no room for the new saves list", 12, 40, false, "saves_list.json"},
  };
  const ordered_json log = session_log({tok("Hello there", 1, 0, 900)});
  const std::vector<std::string> two_seconds = {tone(16000, 1, 32000)};
  SaveOptions wav;
  wav.audio_format = "wav";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string appdata = tmp_ / ("disk" + std::to_string(&c - cases));
    SmallDisk disk(appdata);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root (CAP_SYS_ADMIN)";
    env_.set("APPDATA", appdata);
    saves_dir_ = tirsano::saves::get_saves_dir();
    const std::string list_text = "[\n    {\n        \"name\": \"Earlier\",\n        \"notes\": \"" +
                                  std::string(c.list_kib * 1024, 'n') + "\"\n    }\n]";
    saves_test::write_file(saved("saves_list.json"), list_text);
    disk.leave_free(c.free_kib);

    const RecordedPcm pcm = c.recording ? RecordedPcm{two_seconds, 16000, 1} : RecordedPcm{};
    std::string line;
    if (std::string(c.not_saved) == "processed_transcription_") {
      saves_test::StderrCapture capture;
      try {
        save_transcription_log(log, true, pcm, wav);
        ADD_FAILURE() << "saved";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
        line = e.what();
      }
      EXPECT_EQ(capture.finish(), "");
      EXPECT_TRUE(transcripts().empty());
    } else {
      const auto r = save(log, true, pcm, wav);
      const auto warnings = lines_starting(r.err, "[warn] ");
      ASSERT_EQ(warnings.size(), 1u) << r.err;
      line = warnings[0];
      EXPECT_NE(saves_test::read_file(r.json_path).find("Hello there"), std::string::npos);
    }
    EXPECT_NE(line.find("cannot write " + saves_dir_ + "/"), std::string::npos) << line;
    EXPECT_NE(line.find(c.not_saved), std::string::npos) << line;
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    for (const auto& name : saves_test::list_dir(saves_dir_)) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      EXPECT_EQ(name.find(".wav"), std::string::npos) << name;
    }
    if (c.recording) {
      EXPECT_EQ(saves_list().at(1).at("audio_file"), nullptr);
    } else {
      EXPECT_EQ(saves_test::read_file(saved("saves_list.json")), list_text);
    }
  }
}

TEST_F(SaveSystem, TranscriptAudioEntryAndTimingEndToEnd) {
  // Voice from 1000 ms (onset 1020); the first word at 3000: every time moves
  // 1900 ms earlier, word marks included.
  const std::vector<std::string> pcm = {voiced_pcm(1000, 500), tone(48000, 2, 4800), ""};
  const ordered_json log = session_log({tok("Hello", 1, 3000, 3300), tok(" w\u00f6rld", 1, 3400, 3900),
                                        tok("<end>", 1, 3900, 3900), tok("\U0001F600", 2, 4000.5, 4200.25),
                                        tok(" ok", 2, 4300, 4400)});
  SaveOptions options;
  options.audio_format = "wav";
  const auto r = save(log, true, RecordedPcm{pcm, 48000, 2}, options);

  EXPECT_EQ(saves_test::read_file(r.json_path),
            "[\n"
            "    {\n"
            "        \"speaker\": 1,\n"
            "        \"language\": \"en\",\n"
            "        \"start_ms\": 1100,\n"
            "        \"end_ms\": 2000,\n"
            "        \"text\": \"Hello w\\u00f6rld\",\n"
            "        \"word_times\": \"0:1100 6:1500\"\n"
            "    },\n"
            "    {\n"
            "        \"speaker\": 2,\n"
            "        \"language\": \"en\",\n"
            "        \"start_ms\": 2100,\n"
            "        \"end_ms\": 2500,\n"
            "        \"text\": \"\\ud83d\\ude00 ok\",\n"
            "        \"word_times\": \"0:2100 3:2400\"\n"
            "    }\n"
            "]");

  const std::string wav_path = saved("processed_transcription_" + r.timestamp + ".wav");
  const auto wav = read_wav(wav_path);
  EXPECT_EQ(wav.data, pcm[0] + pcm[1]);
  EXPECT_EQ(wav.sample_rate, 48000);
  EXPECT_EQ(wav.channels, 2);

  EXPECT_EQ(saves_list(), ordered_json::array({{{"name", "Save " + r.timestamp},
                                                {"text_file", "processed_transcription_" + r.timestamp + ".json"},
                                                {"audio_file", "processed_transcription_" + r.timestamp + ".wav"},
                                                {"hasTranslations", false}}}));

  std::vector<long> values;
  const auto metrics = timing_metrics(r.err, &values);
  ASSERT_EQ(metrics, timing_order_);
  EXPECT_GE(values[3], values[0] + values[1] + values[2] - 2);  // each value is truncated
  std::vector<std::string> untagged;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[timing]", 0) != 0) untagged.push_back(line);
  EXPECT_EQ(untagged, (std::vector<std::string>{"Processed transcription saved to " + r.json_path,
                                                "Audio saved to " + wav_path}));
}

TEST_F(SaveSystem, AacThroughTheRealFfmpegAndNoShiftWhileTheClockRan) {
  const std::vector<std::string> pcm = {voiced_pcm(1000, 1000)};
  const auto r = save(session_log({tok("Hi", 1, 3000, 3200)}, true), false, RecordedPcm{pcm, 48000, 2}, {});
  EXPECT_EQ(ordered_json::parse(saves_test::read_file(r.json_path)),
            ordered_json::parse(R"([{"speaker": 1, "language": "en", "start_ms": 3000, "end_ms": 3200,
                                     "text": "Hi", "word_times": "0:3000"}])"));
  const std::string m4a = saved("processed_transcription_" + r.timestamp + ".m4a");
  const auto info = probe(m4a);
  EXPECT_EQ(info.codec, "aac");
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(saves_list().at(0).at("audio_file"), "processed_transcription_" + r.timestamp + ".m4a");
  EXPECT_EQ(lines_starting(r.err, "Audio saved to "), std::vector<std::string>{"Audio saved to " + m4a});
  EXPECT_TRUE(saves_test::list_dir(tmp_dir()).empty());
}

TEST_F(SaveSystem, LiveFileMovedInWithoutPcm) {
  const std::string live = saves_dir_ + "/streaming_audio_20261213_090000_4242.m4a";
  saves_test::write_file(live, "live aac bytes");
  env_.set("TIRSANO_STREAMED_AUDIO_PATH", live);
  const auto r = save(session_log({tok("Hi", 1, 0, 200)}), false, RecordedPcm{}, {});
  const std::string dest = saved("processed_transcription_" + r.timestamp + ".m4a");
  EXPECT_EQ(saves_test::read_file(dest), "live aac bytes");
  EXPECT_FALSE(saves_test::exists(live));
  EXPECT_FALSE(tirsano::common::env_get("TIRSANO_STREAMED_AUDIO_PATH"));
  EXPECT_EQ(saves_list().at(0).at("audio_file"), "processed_transcription_" + r.timestamp + ".m4a");
}

// A file system without rename-no-replace or hard links (FUSE, network
// mounts) still saves the whole session, and every name the save leaves
// (transcript, audio, the list and its backup) was synced in its folder
// before the save returned.
TEST_F(SaveSystem, WithoutLinksTheSessionIsSavedAndDurable) {
  saves_test::PlacementPlay play({EINVAL, EPERM});
  const std::string live = saves_dir_ + "/streaming_audio_20261213_090000_4242.m4a";
  saves_test::write_file(live, "live aac bytes");
  env_.set("TIRSANO_STREAMED_AUDIO_PATH", live);
  const auto r = save(session_log({tok("Hi", 1, 0, 200)}), false, RecordedPcm{}, {});

  EXPECT_NE(saves_test::read_file(r.json_path).find("\"text\": \"Hi\""), std::string::npos);
  const std::string transcript = "processed_transcription_" + r.timestamp + ".json";
  const std::string m4a = "processed_transcription_" + r.timestamp + ".m4a";
  EXPECT_EQ(saves_test::read_file(saved(m4a)), "live aac bytes");
  EXPECT_EQ(saves_list(), ordered_json::array({{{"name", "Save " + r.timestamp},
                                                {"text_file", transcript},
                                                {"audio_file", m4a},
                                                {"hasTranslations", false}}}));
  EXPECT_EQ(saves_test::list_dir(saves_dir_),
            (std::vector<std::string>{transcript, m4a, "saves_list.json", "saves_list.json.bak",
                                      "saves_list.json.lock"}));
  EXPECT_TRUE(lines_starting(r.err, "[warn]").empty()) << r.err;
  // The transcript went in renamed over an empty claim on its name, and no
  // byte was written under the name of a file the save keeps.
  const auto& events = play.events();
  const auto linked = std::find(events.begin(), events.end(), "link " + transcript);
  ASSERT_NE(linked, events.end());
  EXPECT_EQ(*std::next(linked), "rename " + transcript + " over 0 bytes");
  for (const auto& event : events) {
    if (event.rfind("write ", 0) == 0) {
      // The file's own name: TMPDIR's path may hold ".tmp" too.
      EXPECT_NE(std::filesystem::path(event.substr(6)).filename().string().find(".tmp"), std::string::npos) << event;
    }
  }
  ASSERT_FALSE(play.folder_syncs().empty());
  EXPECT_EQ(play.folder_syncs().back(), saves_test::PlacementPlay::folder_state(saves_dir_));
}

// A saves folder on a file system that stops answering holds no stop: each
// file's sync (transcript, recording, saves list) and its folder's are left
// behind at the stop's bound, the files placed and listed all the same, and
// each (the list's backup too) says its last writes may not have reached the
// disk. Past the deadline they share the half second after it.
TEST_F(SaveSystem, ASavesFolderWhoseSyncsHangHoldsNoStop) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // from now
    std::chrono::milliseconds most;
  };
  using ms = std::chrono::milliseconds;
  const Case cases[] = {
      {"the deadline ahead", ms(1500), ms(1500 + 500 + 600)},
      {"the deadline passed", ms(-150), ms(350 + 600)},
  };
  const std::vector<std::string> two_seconds = {tone(16000, 1, 32000)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saves_test::PlacementPlay play;
    play.every_sync_hangs();
    // A save that waits for the disk fails here rather than never returning.
    tirsano::common::Event saved_event;
    std::thread release([&] {
      if (!saved_event.wait(std::chrono::seconds(10))) saves_test::PlacementPlay::release_hung_syncs();
    });
    SaveOptions options;
    options.audio_format = "wav";
    options.stop.deadline = tirsano::net::IoClock::now() + c.deadline;
    const auto started = std::chrono::steady_clock::now();
    SaveResult r;
    try {
      r = save(session_log({tok("Hello there", 1, 0, 900)}), true, RecordedPcm{two_seconds, 16000, 1}, options);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    saved_event.set();
    release.join();
    saves_test::PlacementPlay::release_hung_syncs();
    EXPECT_LT(took, c.most) << r.err;

    const std::string wav = "processed_transcription_" + r.timestamp + ".wav";
    EXPECT_NE(saves_test::read_file(r.json_path).find("Hello there"), std::string::npos);
    EXPECT_EQ(saves_test::read_file(saved(wav)).size(), tirsano::common::WAV_HEADER_BYTES + 64000);
    EXPECT_EQ(saves_list().back().at("audio_file"), wav);
    const std::string unsynced = ", but its sync did not finish in time: its last writes may not have reached the disk";
    const auto warnings = lines_starting(r.err, "[warn] ");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "[warn] the transcript is saved as " + r.json_path + unsynced), 1) << r.err;
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "[warn] the audio recording is saved as " + saved(wav) + unsynced), 1) << r.err;
    // The list is written twice: the entry, then its audio.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "[warn] the saves list is saved as " + saved("saves_list.json") + unsynced), 2) << r.err;
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "[warn] the saves list's backup is saved as " + saved("saves_list.json.bak") + unsynced), 2)
        << r.err;
    EXPECT_EQ(warnings.size(), 6u) << r.err;
    for (const auto& name : saves_test::list_dir(saves_dir_)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    for (const auto& name : saves_test::list_dir(saves_dir_)) std::filesystem::remove(saved(name));
  }
}

TEST_F(SaveSystem, EmptyLogStillMakesAFileAndAnEntry) {
  const auto r = save(ordered_json::array(), true, RecordedPcm{}, {});
  EXPECT_EQ(saves_test::read_file(r.json_path), "[]");
  EXPECT_EQ(saves_list().at(0).at("text_file"), "processed_transcription_" + r.timestamp + ".json");
  EXPECT_TRUE(saves_list().at(0).at("audio_file").is_null());
  EXPECT_EQ(timing_metrics(r.err), timing_order_);
}

TEST_F(SaveSystem, TranslationFlagsMarkTheEntry) {
  ordered_json hola = tok("Hola", 1, 100, 300, "es");
  hola["translation_status"] = "translation";
  const ordered_json log = session_log({tok("Hello", 1, 0, 400), hola});
  const ordered_json spoken_only = session_log({tok("Hello", 1, 0, 400)});
  const std::string needs_translation =
      "[warn] Translated-only save needs translation enabled; saving the spoken transcript instead";
  const std::string nothing_translated = "[warn] No translated text to save; saving the spoken transcript instead";
  struct Case {
    ordered_json log;
    bool translation_session;
    bool translated_only;
    bool has_translations;
    ordered_json texts;
    std::string warning;
  };
  // A translated-only save never comes out empty while speech was kept: it
  // falls back to the spoken transcript and says why.
  const std::vector<Case> cases = {{log, false, false, false, {"Hello", "Hola"}, ""},
                                   {log, true, false, true, {"Hello", "Hola"}, ""},
                                   {log, true, true, true, {"Hola"}, ""},
                                   {log, false, true, false, {"Hello", "Hola"}, needs_translation},
                                   {spoken_only, false, true, false, {"Hello"}, needs_translation},
                                   {spoken_only, true, true, true, {"Hello"}, nothing_translated},
                                   {session_log({}), true, true, true, ordered_json::array(), ""}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SaveOptions options;
    options.is_translation_session = cases[i].translation_session;
    options.save_translated_only = cases[i].translated_only;
    const auto r = save(cases[i].log, true, RecordedPcm{}, options);
    ordered_json texts = ordered_json::array();
    for (const auto& c : ordered_json::parse(saves_test::read_file(r.json_path))) texts.push_back(c["text"]);
    EXPECT_EQ(texts, cases[i].texts) << i;
    EXPECT_EQ(saves_list().at(i).at("hasTranslations"), cases[i].has_translations) << i;
    const std::string expected_warnings = cases[i].warning.empty() ? "" : cases[i].warning + "\n";
    std::string warnings;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("[warn]", 0) == 0) warnings += line + "\n";
    EXPECT_EQ(warnings, expected_warnings) << i;
  }
}

TEST_F(SaveSystem, SavesInTheSameSecondNeverOverwrite) {
  const auto first = save(session_log({tok("one", 1, 0, 100)}), true, RecordedPcm{}, {});
  const auto second = save(session_log({tok("two", 1, 0, 100)}), true, RecordedPcm{}, {});
  ASSERT_NE(first.timestamp, second.timestamp);
  EXPECT_NE(saves_test::read_file(first.json_path).find("one"), std::string::npos);
  EXPECT_NE(saves_test::read_file(second.json_path).find("two"), std::string::npos);
  EXPECT_EQ(saves_list().size(), 2u);
}

TEST_F(SaveSystem, FailuresBeforeTheTranscriptReachTheCaller) {
  // A log of the wrong shape.
  {
    saves_test::StderrCapture capture;
    EXPECT_THROW(save_transcription_log(ordered_json::array({"not a message"}), true), std::invalid_argument);
    EXPECT_EQ(capture.finish(), "");
  }
  // An app-data folder that cannot be made: a file stands in its way.
  saves_test::write_file(tmp_ / "blocker", "x");
  env_.set("APPDATA", tmp_ / "blocker");
  const std::string live = tmp_ / "live.m4a";
  saves_test::write_file(live, "aac");
  env_.set("TIRSANO_STREAMED_AUDIO_PATH", live);
  saves_test::StderrCapture capture;
  EXPECT_THROW(save_transcription_log(session_log({tok("x", 1, 0, 1)}), true), std::exception);
  const std::string err = capture.finish();
  EXPECT_TRUE(lines_starting(err, "[timing]").empty()) << err;
  EXPECT_TRUE(lines_starting(err, "Processed transcription").empty()) << err;
  EXPECT_TRUE(saves_test::exists(live));
  EXPECT_EQ(tirsano::common::env_get("TIRSANO_STREAMED_AUDIO_PATH"), live);
}

TEST_F(SaveSystem, AiTitleAndSummaryStep) {
  saves_test::LoopbackHttpServer cloud("127.0.0.1");
  env_.set("TIRSANO_BACKEND_CLOUD_URL", "http://127.0.0.1:" + std::to_string(cloud.port()));
  env_.set("SUPABASE_ACCESS_TOKEN", "access-1");
  const ordered_json log = session_log({tok("Hello there", 1, 0, 900)});
  SaveOptions options;
  options.generate_ai_metadata = true;

  cloud.push({500, R"({"detail": "boom"})"});
  auto r = save(log, true, RecordedPcm{}, options);
  auto warn = lines_starting(r.err, "[warn] Skipping AI saved-session metadata: ");
  EXPECT_EQ(warn, std::vector<std::string>{"[warn] Skipping AI saved-session metadata: AI summary endpoint failed (500)"});
  EXPECT_TRUE(lines_starting(r.err, "[ai]").empty());
  EXPECT_EQ(timing_metrics(r.err), timing_order_);
  // The warning comes before the last two timing lines.
  EXPECT_LT(r.err.find("[warn] Skipping AI"), r.err.find("[timing] save_ai_metadata_ms="));

  cloud.push({200, R"({"title": " Greeting ", "summary": "Someone says hello.", "provider": "p", "model": "m"})"});
  r = save(log, true, RecordedPcm{}, options);
  EXPECT_EQ(lines_starting(r.err, "[ai] "), std::vector<std::string>{"[ai] Saved-session title and summary generated"});
  const auto entry = saves_list().at(1);
  EXPECT_EQ(entry.at("name"), "Greeting");
  EXPECT_EQ(entry.at("ai_summary"), "Someone says hello.");
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/ai/saved-session/summary");
  // The chunks sent are the ones written to the file.
  const auto sent = ordered_json::parse(requests[1].body);
  EXPECT_EQ(sent.at("chunks").at(0).at("text"), "Hello there");

  // Sent on to another origin: the step says so and the entry gets no metadata.
  saves_test::LoopbackHttpServer elsewhere("127.0.0.1");
  cloud.push({307, "", {{"Location", "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/summary"}}});
  r = save(log, true, RecordedPcm{}, options);
  EXPECT_EQ(lines_starting(r.err, "[warn] Skipping AI saved-session metadata: "),
            std::vector<std::string>{"[warn] Skipping AI saved-session metadata: redirect to another origin "
                                     "(http://127.0.0.1:" + std::to_string(elsewhere.port()) +
                                     ") not followed: the request carries a credential"});
  EXPECT_TRUE(lines_starting(r.err, "[ai]").empty());
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(saves_list().at(2).at("name"), "Save " + r.timestamp);
  EXPECT_FALSE(saves_list().at(2).contains("ai_title"));

  // Without the flag no request is made and no AI line is written.
  options.generate_ai_metadata = false;
  r = save(log, true, RecordedPcm{}, options);
  EXPECT_EQ(cloud.requests().size(), 3u);
  EXPECT_TRUE(lines_starting(r.err, "[ai]").empty());
  EXPECT_TRUE(lines_starting(r.err, "[warn]").empty());
  EXPECT_EQ(timing_metrics(r.err), timing_order_);
}
