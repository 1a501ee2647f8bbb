#include "saves/saves_list_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "common/text.h"
#include "saves/saves_list_file.h"
#include "test_support.h"

using namespace tirsano::saves;
using namespace saves_test;

namespace {

const char* TS = "20260301_140509";
const char* JSON_NAME = "processed_transcription_20260301_140509.json";

// A temporary app-data folder with its saves folder.
class SavesListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", tmp_.path());
    saves_ = tmp_ / "tirsano/saves";
    list_ = saves_ + "/saves_list.json";
    std::filesystem::create_directories(saves_);
  }
  void write_list(const ordered_json& list) { write_file(list_, tirsano::common::dumps_saved(list)); }
  ordered_json read_list() { return ordered_json::parse(read_file(list_)); }
  ino_t inode() {
    struct stat st {};
    ::stat(list_.c_str(), &st);
    return st.st_ino;
  }

  TempDir tmp_;
  EnvScope env_;
  std::string saves_;
  std::string list_;
};

ordered_json meta(const ordered_json& title, const ordered_json& summary, const ordered_json& provider = "mistral",
                  const ordered_json& model = "m-1") {
  return {{"title", title}, {"summary", summary}, {"provider", provider}, {"model", model}};
}

}  // namespace

TEST_F(SavesListTest, UpdateCreatesTheListWithOneEntry) {
  EXPECT_TRUE(update_saves_list(TS, JSON_NAME));
  EXPECT_EQ(read_file(list_),
            "[\n    {\n        \"name\": \"Save 20260301_140509\",\n"
            "        \"text_file\": \"processed_transcription_20260301_140509.json\",\n"
            "        \"audio_file\": null,\n        \"hasTranslations\": false\n    }\n]");
  EXPECT_EQ(read_file(list_ + ".bak"), read_file(list_));
}

TEST_F(SavesListTest, MissingListWithABackupIsLeftAlone) {
  for (int variant = 0; variant < 2; ++variant) {
    TempDir other;
    env_.set("APPDATA", other.path());
    const std::string saves = other / "tirsano/saves";
    std::filesystem::create_directories(saves + "/saves_list_backups");
    if (variant == 0) write_file(saves + "/saves_list.json.bak", "[]");
    if (variant == 1) write_file(saves + "/saves_list_backups/saves_list-2026.json", "[]");
    StderrCapture err;
    EXPECT_FALSE(update_saves_list(TS, JSON_NAME, std::string("a.m4a"), true));
    const std::string text = err.finish();
    EXPECT_FALSE(exists(saves + "/saves_list.json"));
    EXPECT_EQ(text.rfind("[warn] Saved session not added to saves_list.json: ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }
}

TEST_F(SavesListTest, UpdateKeepsOtherElementsAndAppends) {
  write_list(ordered_json::parse(R"([3, "text", {"text_file": "other.json", "name": "Mine", "x": 1}])"));
  EXPECT_TRUE(update_saves_list(TS, JSON_NAME, std::string("processed_transcription_20260301_140509.m4a"), true));
  ordered_json list = read_list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], 3);
  EXPECT_EQ(list[1], "text");
  EXPECT_EQ(list[2].dump(), R"({"text_file":"other.json","name":"Mine","x":1})");
  EXPECT_EQ(list[3].dump(),
            R"({"name":"Save 20260301_140509","text_file":"processed_transcription_20260301_140509.json",)"
            R"("audio_file":"processed_transcription_20260301_140509.m4a","hasTranslations":true})");
}

// The shell's text that no plain JSON value holds survives every operation,
// in entries the engine leaves alone and in the one it changes.
TEST_F(SavesListTest, ShellTextSurvivesAddAudioLinkAndAiTitle) {
  const std::string shells = "{\n        \"name\": \"Trip to Rome \\ud83d\",\n        \"bytes\": 18446744073709551616\n    }";
  write_file(list_, "[\n    " + shells + ",\n    {\n        \"name\": \"\\ude00 mine\",\n        \"text_file\": \"" +
                        JSON_NAME + "\",\n        \"n\": -0\n    }\n]");
  EXPECT_TRUE(update_saves_list(TS, JSON_NAME, std::nullopt, true));
  EXPECT_TRUE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.m4a")));
  EXPECT_TRUE(patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, meta("Generated", "S"), nullptr));
  const std::string text = read_file(list_);
  EXPECT_EQ(text.find("[\n    " + shells + ",\n    {\n        \"name\": \"\\ude00 mine\",\n"), 0u) << text;
  EXPECT_NE(text.find("\"n\": -0,\n"), std::string::npos) << text;
  // The user's own name stays, and is what the AI title records.
  EXPECT_NE(text.find("\"ai_title\": \"\\ude00 mine\",\n"), std::string::npos) << text;
  EXPECT_EQ(read_file(list_ + ".bak"), text);
}

TEST_F(SavesListTest, UpdateOfAnExistingEntry) {
  write_list(ordered_json::parse(std::string(R"([{"shell": 1, "text_file": ")") + JSON_NAME +
                                 R"(", "audio_file": "kept.m4a", "hasTranslations": true, "name": "Mine"},)" +
                                 R"( {"text_file": ")" + JSON_NAME + R"(", "hasTranslations": true}])"));
  const ino_t before = inode();
  EXPECT_TRUE(update_saves_list(TS, JSON_NAME, std::nullopt, false));
  EXPECT_NE(inode(), before);  // written even when only the flag changed
  ordered_json list = read_list();
  EXPECT_EQ(list[0].dump(), std::string(R"({"shell":1,"text_file":")") + JSON_NAME +
                                R"(","audio_file":"kept.m4a","hasTranslations":false,"name":"Mine"})");
  EXPECT_EQ(list[1]["hasTranslations"], true);  // only the first match changes
  EXPECT_TRUE(update_saves_list(TS, JSON_NAME, std::string("new.wav"), true));
  EXPECT_EQ(read_list()[0]["audio_file"], "new.wav");
}

TEST_F(SavesListTest, UnreadableListIsNeverReplaced) {
  write_file(list_, "{not json");
  StderrCapture err;
  EXPECT_FALSE(update_saves_list(TS, JSON_NAME));
  EXPECT_FALSE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.m4a")));
  EXPECT_FALSE(patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, meta("T", "S"), nullptr));
  const std::string text = err.finish();
  EXPECT_EQ(read_file(list_), "{not json");
  EXPECT_NE(text.find("[warn] Saved session not added to saves_list.json: saves_list.json is not valid JSON: "),
            std::string::npos);
  EXPECT_NE(text.find("[warn] Audio link not saved to saves_list.json: saves_list.json is not valid JSON: "),
            std::string::npos);
  EXPECT_NE(text.find("[warn] AI title not saved to saves_list.json: saves_list.json is not valid JSON: "),
            std::string::npos);
}

TEST_F(SavesListTest, ListNestedTooDeeplyIsNeverReplaced) {
  const std::string deep = "[{\"text_file\": \"a.json\"}, " + std::string(1001, '[') + std::string(1001, ']') + "]";
  write_file(list_, deep);
  StderrCapture err;
  EXPECT_FALSE(update_saves_list(TS, JSON_NAME));
  EXPECT_FALSE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.m4a")));
  EXPECT_FALSE(patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, meta("T", "S"), nullptr));
  const std::string text = err.finish();
  EXPECT_EQ(read_file(list_), deep);
  for (const char* prefix : {"[warn] Saved session not added to saves_list.json: ",
                             "[warn] Audio link not saved to saves_list.json: ",
                             "[warn] AI title not saved to saves_list.json: "}) {
    EXPECT_NE(text.find(std::string(prefix) + "saves_list.json is not valid JSON: "), std::string::npos) << prefix;
  }
  EXPECT_NE(text.find("nested deeper than 512 levels"), std::string::npos) << text;
}

namespace {

// What a saves-list file is, by lstat (a link is not followed), and what it
// holds when it is a regular file.
std::string file_state(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISLNK(st.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
  if (S_ISREG(st.st_mode)) return "file " + read_file(path);
  return "other";
}

}  // namespace

TEST_F(SavesListTest, FilesThatAreNotRegularAreTreatedLikeABrokenList) {
  const std::string entry = std::string(R"([{"text_file": ")") + JSON_NAME + R"("}])";
  const struct {
    const char* name;
    const char* file;   // the saves-list file made odd
    const char* odd;    // "fifo" or the target of a symbolic link (relative: in the saves folder)
    const char* why;    // the error after the operation's prefix; <dir>: the saves folder
  } cases[] = {
      {"list_fifo", "saves_list.json", "fifo", "<dir>/saves_list.json: not a regular file"},
      {"list_link_to_device", "saves_list.json", "/dev/zero", "<dir>/saves_list.json: not a regular file"},
      {"backup_fifo", "saves_list.json.bak", "fifo", "<dir>/saves_list.json.bak: not a regular file"},
      {"backup_link_to_device", "saves_list.json.bak", "/dev/null", "<dir>/saves_list.json.bak: not a regular file"},
      {"lock_fifo", "saves_list.json.lock", "fifo",
       "saves_list.json lock: <dir>/saves_list.json.lock: not a regular file"},
      {"lock_link_to_device", "saves_list.json.lock", "/dev/zero",
       "saves_list.json lock: <dir>/saves_list.json.lock: not a regular file"},
      // The lock is never made where a dangling link points.
      {"lock_dangling_link", "saves_list.json.lock", "elsewhere.lock",
       "saves_list.json lock: <dir>/saves_list.json.lock: a symbolic link, not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    env_.set("APPDATA", other.path());
    const std::string saves = other / "tirsano/saves";
    std::filesystem::create_directories(saves);
    const std::string odd = saves + "/" + c.file;
    if (std::string(c.odd) == "fifo") {
      ASSERT_EQ(::mkfifo(odd.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(c.odd, odd);
    }
    if (std::string(c.file) != "saves_list.json") write_file(saves + "/saves_list.json", entry);
    const std::string list_before = file_state(saves + "/saves_list.json");
    const std::string odd_before = file_state(odd);

    StderrCapture err;
    EXPECT_FALSE(update_saves_list(TS, JSON_NAME));
    EXPECT_FALSE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.m4a")));
    EXPECT_FALSE(patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, meta("T", "S"), nullptr));
    const std::string why = std::regex_replace(c.why, std::regex("<dir>"), saves);
    EXPECT_EQ(err.finish(), "[warn] Saved session not added to saves_list.json: " + why + "\n" +
                                "[warn] Audio link not saved to saves_list.json: " + why + "\n" +
                                "[warn] AI title not saved to saves_list.json: " + why + "\n");
    EXPECT_EQ(file_state(saves + "/saves_list.json"), list_before);
    EXPECT_EQ(file_state(odd), odd_before);
    EXPECT_FALSE(std::filesystem::exists(saves + "/elsewhere.lock"));
  }
}

TEST_F(SavesListTest, LinksToRegularFilesKeepWorking) {
  // The list is read through its link and then replaced by a file of its
  // own; the lock is taken on the link's target.
  const std::string target = tmp_ / "elsewhere.json";
  write_file(target, "[]");
  std::filesystem::create_symlink(target, list_);
  const std::string lock_target = tmp_ / "elsewhere.lock";
  write_file(lock_target, "");
  std::filesystem::create_symlink(lock_target, list_ + ".lock");
  EXPECT_TRUE(update_saves_list(TS, JSON_NAME));
  EXPECT_EQ(read_list()[0]["text_file"], JSON_NAME);
  EXPECT_TRUE(std::filesystem::is_symlink(list_ + ".lock"));
  EXPECT_EQ(read_file(lock_target), "");
}

TEST_F(SavesListTest, AudioPatchRules) {
  write_list(ordered_json::parse(R"([7, {"name": "Save 20260301_140509", "text_file": "elsewhere.json"},
                                      {"text_file": "processed_transcription_20260301_140509.json"}])"));
  // Found through the default name: the first match wins.
  EXPECT_TRUE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.m4a")));
  ordered_json list = read_list();
  EXPECT_EQ(list[1]["audio_file"], "a.m4a");
  EXPECT_FALSE(list[2].contains("audio_file"));
  // Already linked: nothing written.
  const ino_t before = inode();
  StderrCapture err;
  EXPECT_FALSE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.m4a")));
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(inode(), before);
  // Unusable names: no lock, no file access.
  std::filesystem::remove(list_ + ".lock");
  EXPECT_FALSE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::nullopt));
  EXPECT_FALSE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("")));
  EXPECT_FALSE(exists(list_ + ".lock"));
}

TEST_F(SavesListTest, PatchesNeverCreateAListAndSayWhyNothingWasSaved) {
  StderrCapture err;
  EXPECT_FALSE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.m4a")));
  EXPECT_FALSE(patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, meta("T", "S"), nullptr));
  EXPECT_FALSE(exists(list_));
  write_list(ordered_json::parse(R"([{"text_file": "other.json", "name": "Other"}])"));
  EXPECT_FALSE(patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.m4a")));
  EXPECT_FALSE(patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, meta("T", "S"), nullptr));
  const std::string text = err.finish();
  EXPECT_EQ(text,
            "[warn] Audio link not saved to saves_list.json: saves_list.json is missing\n"
            "[warn] AI title not saved to saves_list.json: saves_list.json is missing\n"
            "[warn] Audio link not saved to saves_list.json: no entry for processed_transcription_20260301_140509.json\n"
            "[warn] AI title not saved to saves_list.json: no entry for processed_transcription_20260301_140509.json\n");
}

TEST_F(SavesListTest, LockTimeoutDuringAudioPatch) {
  write_list(ordered_json::parse(std::string(R"([{"text_file": ")") + JSON_NAME + R"("}])"));
  set_saves_list_lock_wait_for_tests(0.2);
  StderrCapture err;
  bool result;
  {
    _saves_list_lock held(list_);
    result = patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.m4a"));
  }
  set_saves_list_lock_wait_for_tests(0);
  EXPECT_FALSE(result);
  EXPECT_EQ(err.finish(), "[warn] Audio link not saved to saves_list.json: saves_list.json lock timeout\n");
  EXPECT_FALSE(read_list()[0].contains("audio_file"));
}

// A lock wait cut by the stop says which file of the session stays unlisted.
TEST_F(SavesListTest, ALockWaitCutByTheStopNamesTheFileKept) {
  const std::string cut = "saves_list.json lock: cut short by the stop: no time left before exit; ";
  const std::string transcript = saves_ + "/" + JSON_NAME;
  const tirsano::net::StopBound stop{std::chrono::steady_clock::now(), nullptr};
  const struct {
    const char* name;
    std::function<bool()> call;
    std::string line;
  } cases[] = {
      {"entry", [&] { return update_saves_list(TS, JSON_NAME, std::nullopt, false, stop); },
       "[warn] Saved session not added to saves_list.json: " + cut + transcript + " stays on disk\n"},
      {"audio link", [&] { return patch_save_audio_in_saves_list(TS, JSON_NAME, std::string("a.wav"), stop); },
       "[warn] Audio link not saved to saves_list.json: " + cut + saves_ + "/a.wav stays on disk\n"},
      {"AI title", [&] { return patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, meta("T", "S"), nullptr, stop); },
       "[warn] AI title not saved to saves_list.json: " + cut + transcript + " stays on disk\n"},
  };
  write_list(ordered_json::parse(std::string(R"([{"text_file": ")") + JSON_NAME + R"("}])"));
  const std::string before = read_file(list_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture err;
    bool result;
    {
      _saves_list_lock held(list_);
      result = c.call();
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(err.finish(), c.line);
    EXPECT_EQ(read_file(list_), before);
  }
}

TEST_F(SavesListTest, AiPatchNamesAndFields) {
  write_list(ordered_json::parse(std::string(R"([{"name": "My talk", "text_file": ")") + JSON_NAME +
                                 R"(", "ai_source_hash": "old"},)" +
                                 R"( {"name": "Save 20260301_140509", "text_file": "x.json", "shell": [1]}])"));
  EXPECT_TRUE(patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, meta("  A   title ", "The  summary"), nullptr));
  ordered_json list = read_list();
  EXPECT_EQ(list[0]["name"], "My talk");
  EXPECT_EQ(list[0]["ai_title"], "My talk");
  EXPECT_EQ(list[0]["ai_summary"], "The summary");
  EXPECT_EQ(list[0]["ai_provider"], "mistral");
  EXPECT_EQ(list[0]["ai_model"], "m-1");
  EXPECT_EQ(list[0]["ai_source_hash"], "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  const std::string generated = list[0]["ai_generated_at"];
  EXPECT_TRUE(std::regex_match(generated, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << generated;
  EXPECT_EQ(list[0].dump().find("\"name\":\"My talk\",\"text_file\""), 1u);  // keys keep their places

  // Default name: replaced by the title; absent model gives "".
  ordered_json m = {{"title", "Generated"}, {"summary", "S"}, {"provider", "  "}};
  EXPECT_TRUE(patch_save_ai_metadata_in_saves_list(TS, "nothing-matches.json", m, ordered_json::array()));
  list = read_list();
  EXPECT_EQ(list[1]["name"], "Generated");
  EXPECT_EQ(list[1]["ai_title"], "Generated");
  EXPECT_EQ(list[1]["ai_model"], "");
  EXPECT_EQ(list[1]["ai_provider"], "mistral");
  EXPECT_EQ(list[1]["shell"], ordered_json::array({1}));
}

TEST_F(SavesListTest, AiPatchLengthLimits) {
  write_list(ordered_json::parse(std::string(R"([{"text_file": ")") + JSON_NAME + R"(", "name": null}])"));
  const std::string title = std::string(79, 'a') + " " + std::string(20, 'b');  // 80th character is a space
  const std::string provider = std::string(39, 'p') + " " + "qqqqq";            // 45 characters
  std::string summary;
  for (int i = 0; i < 400; ++i) summary += "\u00e9";
  std::string model(130, 'm');
  EXPECT_TRUE(patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, meta(title, summary, provider, model), nullptr));
  ordered_json entry = read_list()[0];
  EXPECT_EQ(entry["name"], std::string(79, 'a'));
  EXPECT_EQ(entry["ai_title"], std::string(79, 'a'));
  EXPECT_EQ(tirsano::common::codepoint_length(entry["ai_summary"].get<std::string>()), 360u);
  EXPECT_EQ(entry["ai_provider"], std::string(39, 'p') + " ");
  EXPECT_EQ(entry["ai_model"], std::string(120, 'm'));
}

TEST_F(SavesListTest, AiPatchRefusesUnusableMetadataWithoutTouchingFiles) {
  const std::vector<ordered_json> bad = {ordered_json::array({"T", "S"}), "text", meta("", "S"), meta("T", "  "),
                                         meta(nullptr, "S")};
  for (const auto& m : bad) EXPECT_FALSE(patch_save_ai_metadata_in_saves_list(TS, JSON_NAME, m, nullptr)) << m;
  EXPECT_FALSE(exists(list_ + ".lock"));
}

TEST(AiSourceHash, DigestOfCompactSortedChunks) {
  const std::string empty = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
  EXPECT_EQ(_ai_source_hash(nullptr), empty);
  EXPECT_EQ(_ai_source_hash(ordered_json::array()), empty);
  // Keys sorted, no white space, CJK and accents as raw UTF-8, Python's
  // float forms.
  ordered_json chunks = ordered_json::parse(R"([
    {"speaker": 1, "language": "ja", "start_ms": 0, "end_ms": 1200, "text": "今日は晴れ", "word_times": "0:0 2:250"},
    {"speaker": null, "language": "fr", "start_ms": 1500, "end_ms": 2000.5, "text": "Café \"quoted\"\n\u0001",
     "extra": 1e-05}])");
  EXPECT_EQ(_ai_source_hash(chunks), "2dc2524a767168c09f9e671bb64c86ce926257d34ed7179759eff23584135a97");
}
