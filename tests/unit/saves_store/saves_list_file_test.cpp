#include "saves/saves_list_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "common/child_process.h"
#include "saves/appdata.h"
#include "test_support.h"
#include "unit/support/child_programs.h"
#include "unit/support/elapsed.h"

using namespace tirsano::saves;
using namespace saves_test;

namespace {

using tirsano::testing::seconds_since;

// flock(1) holding the lock in another process for `hold_s` seconds; returns
// once the holder says it has the lock.
std::unique_ptr<tirsano::common::ChildProcess> hold_with_flock(const std::string& lock_path, double hold_s) {
  auto child = tirsano::common::ChildProcess::spawn(
      {tirsano::testing::program_path("flock"), "--exclusive", lock_path, "sh", "-c",
       "echo held; sleep " + std::to_string(hold_s)});
  pollfd p{child->stdout_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  char buf[16];
  EXPECT_GT(::read(child->stdout_fd(), buf, sizeof buf), 0);
  return child;
}

class LockWaitScope {
 public:
  explicit LockWaitScope(double s) { set_saves_list_lock_wait_for_tests(s); }
  ~LockWaitScope() { set_saves_list_lock_wait_for_tests(0); }
};

std::string unavailable_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const SavesListUnavailable& e) {
    return e.what();
  }
  return "<no SavesListUnavailable>";
}

}  // namespace

TEST(SavesListLock, CreatesLockFileAndLeavesIt) {
  TempDir tmp;
  const std::string list = tmp / "saves_list.json";
  const mode_t old_mask = ::umask(022);
  { _saves_list_lock lock(list); }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((list + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(SAVES_LIST_LOCK_WAIT_S, 40.0);
  EXPECT_EQ(saves_list_lock_wait_s(), 40.0);
}

TEST(SavesListLock, WaitsForAnotherProcess) {
  TempDir tmp;
  const std::string list = tmp / "saves_list.json";
  auto holder = hold_with_flock(list + ".lock", 1.0);
  auto start = std::chrono::steady_clock::now();
  { _saves_list_lock lock(list); }
  const double waited = seconds_since(start);
  EXPECT_GT(waited, 0.6);
  EXPECT_LT(waited, 6.0);
  holder->wait_for(std::chrono::seconds(5));
}

TEST(SavesListLock, TimesOutWhileAnotherProcessHoldsIt) {
  TempDir tmp;
  const std::string list = tmp / "saves_list.json";
  LockWaitScope wait(0.5);
  auto holder = hold_with_flock(list + ".lock", 2.5);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(unavailable_text([&] { _saves_list_lock lock(list); }), "saves_list.json lock timeout");
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 0.5);
  EXPECT_LT(waited, 4.0);
  EXPECT_TRUE(exists(list + ".lock"));
  ASSERT_TRUE(holder->wait_for(std::chrono::seconds(5)));
  EXPECT_NO_THROW({ _saves_list_lock lock(list); });  // the failed try let its descriptor go
}

TEST(SavesListLock, SecondHolderInThisProcessWaits) {
  TempDir tmp;
  const std::string list = tmp / "saves_list.json";
  LockWaitScope wait(0.3);
  _saves_list_lock first(list);
  EXPECT_EQ(unavailable_text([&] { _saves_list_lock second(list); }), "saves_list.json lock timeout");
}

// After a stop the wait ends by the stop's bound when that comes first, and
// at once on a later stop; a free lock is taken even with no time left.
TEST(SavesListLock, TheStopBoundsTheWait) {
  using tirsano::common::Event;
  using tirsano::net::StopBound;
  const auto in = [](double s) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
  };
  const struct {
    const char* name;
    bool held;
    double lock_wait_s;  // 0: the lock's own 40 s
    double stop_in_s;
    double later_stop_after_s;  // < 0: none
    const char* error;          // none: taken
    double min_s, max_s;
  } cases[] = {
      {"stop's bound first", true, 0, 0.4, -1, "saves_list.json lock: cut short by the stop: no time left before exit",
       0.35, 3},
      {"lock's own wait first", true, 0.3, 30, -1, "saves_list.json lock timeout", 0.25, 3},
      {"later stop", true, 0, 30, 0.3, "saves_list.json lock: cut short by a stop during the save", 0.25, 1.5},
      {"later stop already there", true, 0, 30, 0, "saves_list.json lock: cut short by a stop during the save", 0,
       0.5},
      {"bound already passed", true, 0, -1, -1, "saves_list.json lock: cut short by the stop: no time left before exit",
       0, 0.5},
      {"free lock, bound passed", false, 0, -1, 0, nullptr, 0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string list = tmp / "saves_list.json";
    LockWaitScope wait(c.lock_wait_s);
    std::optional<_saves_list_lock> holder;
    if (c.held) holder.emplace(list);
    auto cancel = std::make_shared<Event>();
    if (c.later_stop_after_s == 0) cancel->set();
    std::thread later;
    if (c.later_stop_after_s > 0)
      later = std::thread([cancel, s = c.later_stop_after_s] {
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
        cancel->set();
      });
    const StopBound stop{in(c.stop_in_s), cancel};
    const auto start = std::chrono::steady_clock::now();
    if (c.error) {
      EXPECT_EQ(unavailable_text([&] { _saves_list_lock lock(list, stop); }), c.error);
    } else {
      EXPECT_NO_THROW({ _saves_list_lock lock(list, stop); });
    }
    const double waited = seconds_since(start);
    EXPECT_GE(waited, c.min_s);
    EXPECT_LT(waited, c.max_s);
    if (later.joinable()) later.join();
  }
}

TEST(SavesListLock, LockFileThatCannotBeOpened) {
  TempDir tmp;
  const std::string text = unavailable_text([&] { _saves_list_lock lock(tmp / "missing/saves_list.json"); });
  EXPECT_EQ(text.rfind("saves_list.json lock: ", 0), 0u) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

// A lock file another user's run made (0644, not this user's to write) is
// opened for reading: the lock is taken all the same, and excludes as it
// does for a writable one.
TEST(SavesListLock, ALockFileThisUserCannotWriteStillLocks) {
  TempDir tmp;
  const std::string lock = tmp / "saves_list.json.lock";
  { _saves_list_flock made(lock); }
  ::chmod(lock.c_str(), 0644);
  auto taken = run_unprivileged({"lock-saves-list", lock, "5"});
  if (!taken) GTEST_SKIP() << "needs root to run a step as user nobody";
  EXPECT_EQ(taken->result, "ok") << taken->what;
  EXPECT_LT(taken->elapsed_s, 1.0);

  auto holder = hold_with_flock(lock, 1.5);
  auto waited = run_unprivileged({"lock-saves-list", lock, "0.3"});
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->result, "saves_list_unavailable");
  EXPECT_EQ(waited->what, "saves_list.json lock timeout");
  EXPECT_GE(waited->elapsed_s, 0.3);
  EXPECT_TRUE(holder->wait_for(std::chrono::seconds(5)));
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(SavesListRead, CasesTable) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string error_prefix;             // empty: success
    std::string expected_dump;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "", "<none>"},
      {"bom", std::string("\xEF\xBB\xBF[]"), "", "[]"},
      {"two boms", std::string("\xEF\xBB\xBF\xEF\xBB\xBF[]"), "saves_list.json is not valid JSON: ", ""},
      {"empty", std::string(""), "saves_list.json is not valid JSON: ", ""},
      {"blank", std::string(" \n\t"), "saves_list.json is not valid JSON: ", ""},
      {"garbage", std::string("[1,"), "saves_list.json is not valid JSON: ", ""},
      {"bad utf8", std::string("[\"\xff\xfe\"]"), "saves_list.json is not valid JSON: ", ""},
      {"object", std::string("{}"), "saves_list.json does not hold a list", ""},
      {"mixed list", std::string("[1, \"a\", {\"k\": null}]"), "", "[1,\"a\",{\"k\":null}]"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp / ("list_" + std::to_string(&c - cases.data()) + ".json");
    if (c.content) write_file(path, *c.content);
    if (c.error_prefix.empty()) {
      auto value = _read_saves_list(path);
      EXPECT_EQ(value ? value->dump() : "<none>", c.expected_dump) << c.name;
    } else {
      const std::string text = unavailable_text([&] { _read_saves_list(path); });
      EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << c.name << ": " << text;
    }
  }
}

TEST(SavesListRead, DirectoryIsAnErrorNotMissing) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "saves_list.json");
  const std::string text = unavailable_text([&] { _read_saves_list(tmp / "saves_list.json"); });
  EXPECT_NE(text.find("Is a directory"), std::string::npos) << text;
}

TEST(SavesListRead, PermissionFailureRetriedForAboutOneAndAHalfSeconds) {
  TempDir tmp;
  const std::string path = tmp / "saves_list.json";
  write_file(path, "[]");
  ::chmod(path.c_str(), 0);
  const std::vector<std::string> step = {"read-saves-list", path};
  auto result = run_unprivileged(step);
  // Root reads whatever the mode says: only another user sees the refusal.
  if (!result && ::geteuid() == 0) GTEST_SKIP() << "user nobody cannot reach the temporary folder";
  const SavesFileStep read = result ? *result : run_saves_file_step(step);
  EXPECT_EQ(read.result, "saves_list_unavailable") << read.what;
  EXPECT_NE(read.what.find("Permission denied"), std::string::npos) << read.what;
  EXPECT_GE(read.elapsed_s, 1.5);
  EXPECT_LT(read.elapsed_s, 6.0);
}

TEST(SavesListWrite, RoundTripKeepsTheShellsData) {
  TempDir tmp;
  const std::string path = tmp / "saves_list.json";
  const std::string original =
      "[\n    {\n        \"zeta\": 9007199254740993,\n        \"name\": \"Caf\\u00e9 \\ud83d\\ude00\",\n"
      "        \"big\": 18446744073709551615,\n        \"neg\": -12,\n        \"ratio\": 0.5,\n"
      "        \"nested\": {\n            \"b\": [],\n            \"a\": {}\n        }\n    },\n    7,\n    \"x/y\"\n]";
  write_file(path, original);
  auto list = _read_saves_list(path);
  ASSERT_TRUE(list);
  _write_saves_list(path, *list);
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(read_file(path + ".bak"), original);
}

// What the desktop shell writes (JSON.stringify, Python's json) and the
// plain reader refuses or rounds: read, and written back byte for byte.
TEST(SavesListWrite, ShellTextReadAndWrittenBackAsItWas) {
  TempDir tmp;
  const struct {
    const char* name;
    std::string element;  // as the file holds it, in the written layout
    std::string written;  // what is written back; empty: the element itself
  } cases[] = {
      {"a name cut inside an emoji", R"("Trip to Rome \ud83d")", ""},
      {"a lone low surrogate", R"("\ude00 after")", ""},
      {"a reversed pair", R"("\ude00\ud83d")", ""},
      {"a valid pair, raw", "\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
      {"a valid pair, escaped", R"("\ud83d\ude00")", ""},
      {"upper-case digits", R"("\uD83D")", R"("\ud83d")"},
      {"backslashes beside a mark", R"("C:\\Users\\\ud83d\\#1")", ""},
      {"a lone surrogate in a key", "{\n        \"\\udc00key\": 1\n    }", ""},
      {"an integer past 64 bits", "18446744073709551616", ""},
      {"a negative integer past 64 bits", "-18446744073709551617", ""},
      {"an integer of 400 digits", std::string(400, '7'), ""},
      {"minus zero", "-0", ""},
      {"a real past the double range", "1e400", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "saves_list.json";
    // Beside an entry the engine changes, so the list really is rewritten.
    auto file = [](const std::string& element) { return "[\n    " + element + ",\n    {}\n]"; };
    write_file(path, file(c.element));
    auto list = _read_saves_list(path);
    ASSERT_TRUE(list);
    (*list)[1]["k"] = 1;
    _write_saves_list(path, *list);
    EXPECT_EQ(read_file(path), "[\n    " + (c.written.empty() ? c.element : c.written) +
                                   ",\n    {\n        \"k\": 1\n    }\n]");
  }
}

TEST(SavesListWrite, EmptyListKeepsTheBackup) {
  TempDir tmp;
  const std::string path = tmp / "saves_list.json";
  write_file(path + ".bak", "[\n    1\n]");
  _write_saves_list(path, ordered_json::array());
  EXPECT_EQ(read_file(path), "[]");
  EXPECT_EQ(read_file(path + ".bak"), "[\n    1\n]");
}

TEST(SavesListWrite, BackupThatCannotBeWrittenIsIgnored) {
  TempDir tmp;
  const std::string path = tmp / "saves_list.json";
  std::filesystem::create_directories(path + ".bak/blocker");
  EXPECT_NO_THROW(_write_saves_list(path, ordered_json::array({1})));
  EXPECT_EQ(read_file(path), "[\n    1\n]");
}

TEST(SavesListWrite, FailedListWriteWritesNoBackup) {
  TempDir tmp;
  const std::string path = tmp / "saves_list.json";
  std::filesystem::create_directories(path + "/blocker");
  EXPECT_THROW(_write_saves_list(path, ordered_json::array({1})), std::system_error);
  EXPECT_FALSE(exists(path + ".bak"));
}

TEST(SavesListBackup, DetectionTable) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> setup;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, false},
      {"bak file", [](const std::string& d) { write_file(d + "/saves_list.json.bak", "[]"); }, true},
      {"bak folder", [](const std::string& d) { std::filesystem::create_directories(d + "/saves_list.json.bak"); },
       true},
      {"dangling bak link",
       [](const std::string& d) {
         std::filesystem::create_symlink(d + "/nowhere", d + "/saves_list.json.bak");
       },
       false},
      {"shell backup file",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/saves_list_backups");
         write_file(d + "/saves_list_backups/saves_list-1.json", "[]");
       },
       true},
      {"shell backup folder",
       [](const std::string& d) { std::filesystem::create_directories(d + "/saves_list_backups/saves_list-x"); },
       true},
      {"wrong case",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/saves_list_backups");
         write_file(d + "/saves_list_backups/Saves_list-1", "[]");
       },
       false},
      {"backups is a file", [](const std::string& d) { write_file(d + "/saves_list_backups", ""); }, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.setup(tmp.path());
    EXPECT_EQ(_saves_list_has_backup(tmp.path()), c.expected) << c.name;
  }
}
