#include "saves/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "placement_play.h"
#include "test_support.h"

using namespace tirsano::saves;
using namespace saves_test;

namespace {

using Events = std::vector<std::string>;

// The events from the first one starting with `prefix` on.
Events events_from(const Events& events, const std::string& prefix) {
  for (auto it = events.begin(); it != events.end(); ++it)
    if (it->rfind(prefix, 0) == 0) return Events(it, events.end());
  return {};
}

std::string kind_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return S_ISREG(st.st_mode) ? "file" : "other";
}

// `text` with `key`, where it appears, replaced by `value`.
std::string with(std::string text, const std::string& key, const std::string& value) {
  if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

// Whatever the file system lacks, the file is saved under a free name and
// never over one that is taken, and the folder is synced once it is there.
// Without either call the name is claimed by an empty file that the
// temporary file is renamed over: no byte is written under the name, and
// the claim is closed first, as a share backed by SMB refuses a rename over
// an open file.
TEST(WholeFilePlace, EveryFileSystemSavesWithoutReplacing) {
  const struct {
    const char* name;
    PlacementPlay::Refusals refusals;
    Events placing;  // the calls that put the file at "free.json"
    bool open_files_busy = false;
  } cases[] = {
      {"rename_no_replace", {}, {"rename_no_replace free.json"}},
      {"hard_link", {EINVAL, 0}, {"rename_no_replace free.json", "link free.json"}},
      {"claim_without_links",
       {EINVAL, EPERM},
       {"rename_no_replace free.json", "link free.json", "rename free.json over 0 bytes"}},
      {"claim_without_either_call",
       {ENOSYS, EOPNOTSUPP},
       {"rename_no_replace free.json", "link free.json", "rename free.json over 0 bytes"}},
      {"claim_on_a_share_refusing_renames_over_open_files",
       {EOPNOTSUPP, EPERM},
       {"rename_no_replace free.json", "link free.json", "rename free.json over 0 bytes"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    UmaskScope mask(022);
    PlacementPlay play(c.refusals);
    if (c.open_files_busy) play.renames_over_open_files_refused();
    write_file(tmp / "taken.json", "earlier session");
    WholeFile file(tmp / "new.json");
    file.write("this session");
    const std::string temp_name = std::filesystem::path(file.temp_path()).filename();

    EXPECT_FALSE(file.place_if_free(tmp / "taken.json"));
    EXPECT_EQ(read_file(tmp / "taken.json"), "earlier session");
    EXPECT_TRUE(events_from(play.events(), "sync folder").empty());  // nothing placed, nothing to sync

    ASSERT_TRUE(file.place_if_free(tmp / "free.json"));
    for (const auto& event : play.events()) {
      if (event.rfind("write ", 0) == 0) {
        EXPECT_EQ(event, "write " + temp_name);
      }
    }
    Events expected = c.placing;
    expected.push_back("sync folder");
    EXPECT_EQ(events_from(play.events(), "rename_no_replace free.json"), expected);
    ASSERT_EQ(play.folder_syncs().size(), 1u);
    EXPECT_EQ(play.folder_syncs()[0], PlacementPlay::folder_state(tmp.path()));
    EXPECT_EQ(read_file(tmp / "free.json"), "this session");
    EXPECT_EQ(list_dir(tmp.path()), (std::vector<std::string>{"free.json", "taken.json"}));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "free.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// Without rename-no-replace and hard links, a write that fails half-way (a
// full disk) or a rename over the claim that fails leaves nothing under the
// name, neither a short file nor an empty claim; the temporary file goes
// with the object. A file another program put in the claim's place is not
// the claim, and stays.
TEST(WholeFilePlace, AFailureLeavesNothingUnderTheName) {
  const struct {
    const char* name;
    std::size_t room;  // for the writes
    int rename_error;
    int error;
    const char* what;        // <target>, <new>
    const char* other = "";  // what another program put at the claim's name, if anything
    int claim_stat_error = 0;
  } cases[] = {
      {"disk full mid-write", 70 * 1024, 0, ENOSPC, "cannot write <new>: No space left on device"},
      {"rename over the claim refused", static_cast<std::size_t>(-1), EIO, EIO,
       "cannot save <target>: Input/output error"},
      {"rename refused after the claim was replaced", static_cast<std::size_t>(-1), EIO, EIO,
       "cannot save <target>: Input/output error", "another program's"},
      {"the claim cannot be stated", static_cast<std::size_t>(-1), 0, EIO, "cannot save <target>: Input/output error",
       "", EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    PlacementPlay play({EINVAL, EPERM});
    const std::string target = tmp / "transcript.json";
    const std::string what = with(with(c.what, "<new>", tmp / "new.json"), "<target>", target);
    play.room_for(c.room);
    play.renames_fail(c.rename_error);
    play.target_replaced_when_a_rename_fails(c.other);
    play.stat_of_open_file_fails("transcript.json", c.claim_stat_error);
    {
      WholeFile file(tmp / "new.json");
      try {
        for (int i = 0; i < 4; ++i) file.write(std::string(50 * 1024, 'x'));
        file.place_if_free(target);
        ADD_FAILURE() << "no error";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), c.error);
        EXPECT_EQ(std::string(e.what()), what);
      }
      if (*c.other) {
        EXPECT_EQ(read_file(target), c.other);
      } else {
        EXPECT_EQ(kind_of(target), "none");
      }
    }
    EXPECT_EQ(list_dir(tmp.path()), *c.other ? std::vector<std::string>{"transcript.json"} : std::vector<std::string>{});
  }
}

// A temporary name that something has (a link to another file, a FIFO) is
// passed over, neither written through nor waited on; when every name tried
// is taken the file is not made, and says so.
TEST(WholeFileTemp, APlantedNameIsPassedOver) {
  TempDir tmp;
  PlacementPlay play;
  const std::string target = tmp / "session.wav";
  const std::string prefix = target + "." + std::to_string(::getpid()) + ".";
  write_file(tmp / "victim", "not the save's");
  std::filesystem::create_symlink(tmp / "victim", prefix + "planted1.tmp");
  ASSERT_EQ(::mkfifo((prefix + "planted2.tmp").c_str(), 0600), 0);
  std::filesystem::create_symlink(tmp / "missing", prefix + "planted3.tmp");

  play.next_names({"planted1", "planted2", "planted3", "free"});
  {
    WholeFile file(target);
    EXPECT_EQ(file.temp_path(), prefix + "free.tmp");
    file.write("audio");
    file.place();
  }
  EXPECT_EQ(read_file(target), "audio");
  EXPECT_EQ(read_file(tmp / "victim"), "not the save's");
  EXPECT_EQ(kind_of(prefix + "planted1.tmp"), "link");
  EXPECT_EQ(kind_of(prefix + "planted2.tmp"), "fifo");
  EXPECT_EQ(kind_of(tmp / "missing"), "none");

  std::deque<std::string> all_taken;
  for (int i = 0; i < WHOLE_FILE_TEMP_NAME_ATTEMPTS; ++i) all_taken.push_back("planted1");
  play.next_names(all_taken);
  const auto before = list_dir(tmp.path());
  try {
    WholeFile file(target);
    ADD_FAILURE() << "made " << file.temp_path();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
    EXPECT_EQ(std::string(e.what()),
              "cannot create " + target + " (every temporary name tried was taken): File exists");
  }
  EXPECT_EQ(list_dir(tmp.path()), before);
  EXPECT_EQ(read_file(tmp / "victim"), "not the save's");
}

// Replacing a file and moving another program's file in both sync the
// file's data first and the folder once the name is there.
TEST(WholeFileSync, ReplacingAndMovingSyncTheFileThenTheFolder) {
  TempDir tmp;
  PlacementPlay play;
  write_file(tmp / "list.json", "[1]");
  {
    WholeFile file(tmp / "list.json");
    file.write("[2]");
    play.clear_events();
    file.place();
  }
  EXPECT_EQ(play.events(), (Events{"sync file", "rename list.json over 3 bytes", "sync folder"}));
  ASSERT_EQ(play.folder_syncs().size(), 1u);
  EXPECT_EQ(play.folder_syncs()[0], PlacementPlay::folder_state(tmp.path()));
  EXPECT_EQ(read_file(tmp / "list.json"), "[2]");

  play.clear_events();
  std::filesystem::create_directories(tmp / "live");
  write_file(tmp / "live/encoded.m4a", "aac");
  EXPECT_TRUE(rename_durably(tmp / "live/encoded.m4a", tmp / "session.m4a").done());
  EXPECT_EQ(play.events(), (Events{"sync file", "rename session.m4a", "sync folder"}));
  ASSERT_EQ(play.folder_syncs().size(), 1u);
  EXPECT_EQ(play.folder_syncs()[0], PlacementPlay::folder_state(tmp.path()));
  EXPECT_EQ(read_file(tmp / "session.m4a"), "aac");
}

// A durable rename that fails says which step, with the system's text, and
// leaves the file where it was. A failed sync is final: the write-back
// error is reported once, and nothing syncs again to read success.
TEST(WholeFileSync, ADurableRenameSaysWhichStepFailed) {
  const struct {
    const char* name;
    bool present;
    int sync_error;
    int rename_error;
    DurableRenameStep step;
    int error;
    bool cross_device;
    Events events;
    const char* what;  // <from>, <to>
  } cases[] = {
      {"missing", false, 0, 0, DurableRenameStep::OpenFile, ENOENT, false, {},
       "cannot open <from>: No such file or directory"},
      {"sync lost a write", true, EIO, 0, DurableRenameStep::SyncFile, EIO, false, {"sync file"},
       "cannot sync <from> to storage: Input/output error"},
      {"another file system", true, 0, EXDEV, DurableRenameStep::Rename, EXDEV, true,
       {"sync file", "rename session.m4a"}, "cannot rename <from> to <to>: Invalid cross-device link"},
      {"refused", true, 0, EACCES, DurableRenameStep::Rename, EACCES, false, {"sync file", "rename session.m4a"},
       "cannot rename <from> to <to>: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    PlacementPlay play;
    const std::string from = tmp / "encoded.m4a";
    const std::string to = tmp / "session.m4a";
    if (c.present) write_file(from, "aac");
    play.next_file_sync_fails(c.sync_error);
    play.renames_fail(c.rename_error);
    const DurableRename result = rename_durably(from, to);
    EXPECT_FALSE(result.done());
    EXPECT_EQ(result.failed, c.step);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.cross_device(), c.cross_device);
    EXPECT_EQ(result.describe(from, to), with(with(c.what, "<from>", from), "<to>", to));
    EXPECT_EQ(play.events(), c.events);
    EXPECT_EQ(kind_of(to), "none");
    if (c.present) {
      EXPECT_EQ(read_file(from), "aac");
    }
  }
}

// A file the mover holds open is synced through that descriptor: one whose
// permission bits let no one open it again (as a mask of 0777 made it) is
// moved all the same, where opening it by name is refused.
TEST(WholeFileSync, AHeldFileIsSyncedThroughItsDescriptorNeverReopened) {
  const struct {
    const char* how;
    const char* result;
    int code;
  } cases[] = {
      {"held", "ok", 0},
      {"by-name", "system_error", EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir tmp;
    const std::string folder = tmp / "saves";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const std::string from = folder + "/streaming_audio.wav";
    const std::string to = folder + "/session.wav";
    const auto moved = run_unprivileged({"move-held-file", from, to, c.how});
    if (!moved) GTEST_SKIP() << "needs root to run the mover as another user";
    EXPECT_EQ(moved->result, c.result) << moved->what;
    EXPECT_EQ(moved->code, c.code);
    EXPECT_EQ(kind_of(c.code == 0 ? to : from), "file");
    EXPECT_EQ(kind_of(c.code == 0 ? from : to), "none");
    if (c.code != 0) {
      EXPECT_EQ(moved->what.rfind("cannot open " + from + ": Permission denied", 0), 0u) << moved->what;
    }
  }
}

// A folder that cannot be synced is said once, the file staying saved; a
// file system that keeps no folder data to sync is no failure.
TEST(WholeFileSync, AFolderThatCannotBeSyncedIsSaid) {
  const struct {
    int error;
    const char* line;  // <path>: the file placed
  } cases[] = {
      {EIO, "[warn] cannot sync the folder of <path> (Input/output error); a power cut may still lose it\n"},
      {EINVAL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir tmp;
    PlacementPlay play;
    play.folder_sync_fails(c.error);
    const std::string path = tmp / "saves_list.json";
    StderrCapture err;
    {
      WholeFile file(path);
      file.write("[]");
      EXPECT_NO_THROW(file.place());
    }
    EXPECT_EQ(err.finish(), with(c.line, "<path>", path));
    EXPECT_EQ(read_file(path), "[]");
  }
}
