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
TEST(WholeFilePlace, EveryFileSystemSavesWithoutReplacing) {
  const struct {
    const char* name;
    PlacementPlay::Refusals refusals;
    Events placing;  // the calls that put the file at "free.json"
  } cases[] = {
      {"rename_no_replace", {}, {"rename_no_replace free.json"}},
      {"hard_link", {EINVAL, 0}, {"rename_no_replace free.json", "link free.json"}},
      {"copy_without_links", {EINVAL, EPERM}, {"rename_no_replace free.json", "link free.json", "write", "sync file"}},
      {"copy_without_either_call",
       {ENOSYS, EOPNOTSUPP},
       {"rename_no_replace free.json", "link free.json", "write", "sync file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    UmaskScope mask(022);
    PlacementPlay play(c.refusals);
    write_file(tmp / "taken.json", "earlier session");
    WholeFile file(tmp / "new.json");
    file.write("this session");

    EXPECT_FALSE(file.place_if_free(tmp / "taken.json"));
    EXPECT_EQ(read_file(tmp / "taken.json"), "earlier session");
    EXPECT_TRUE(events_from(play.events(), "sync folder").empty());  // nothing placed, nothing to sync

    play.clear_events();
    ASSERT_TRUE(file.place_if_free(tmp / "free.json"));
    Events expected = c.placing;
    expected.push_back("sync folder");
    EXPECT_EQ(events_from(play.events(), "rename_no_replace"), expected);
    ASSERT_EQ(play.folder_syncs().size(), 1u);
    EXPECT_EQ(play.folder_syncs()[0], PlacementPlay::folder_state(tmp.path()));
    EXPECT_EQ(read_file(tmp / "free.json"), "this session");
    EXPECT_EQ(list_dir(tmp.path()), (std::vector<std::string>{"free.json", "taken.json"}));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "free.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// A copy that fails half-way (a full disk) leaves nothing under the name;
// the temporary file goes with the object.
TEST(WholeFilePlace, AFailedCopyLeavesNoPartOfTheTarget) {
  TempDir tmp;
  PlacementPlay play({EINVAL, EPERM});
  const std::string target = tmp / "transcript.json";
  {
    WholeFile file(tmp / "new.json");
    file.write(std::string(200 * 1024, 'x'));
    play.room_for(70 * 1024);
    try {
      file.place_if_free(target);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOSPC);
      EXPECT_EQ(std::string(e.what()), "cannot save " + target + ": No space left on device");
    }
    EXPECT_GE(std::count(play.events().begin(), play.events().end(), "write"), 2);
    EXPECT_EQ(kind_of(target), "none");
  }
  EXPECT_TRUE(list_dir(tmp.path()).empty());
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
    file.place();
  }
  EXPECT_EQ(play.events(), (Events{"sync file", "sync folder"}));
  ASSERT_EQ(play.folder_syncs().size(), 1u);
  EXPECT_EQ(play.folder_syncs()[0], PlacementPlay::folder_state(tmp.path()));
  EXPECT_EQ(read_file(tmp / "list.json"), "[2]");

  play.clear_events();
  std::filesystem::create_directories(tmp / "live");
  write_file(tmp / "live/encoded.m4a", "aac");
  EXPECT_EQ(rename_durably(tmp / "live/encoded.m4a", tmp / "session.m4a"), 0);
  EXPECT_EQ(play.events(), (Events{"sync file", "sync folder"}));
  ASSERT_EQ(play.folder_syncs().size(), 1u);
  EXPECT_EQ(play.folder_syncs()[0], PlacementPlay::folder_state(tmp.path()));
  EXPECT_EQ(read_file(tmp / "session.m4a"), "aac");

  play.clear_events();
  EXPECT_EQ(rename_durably(tmp / "live/missing.m4a", tmp / "other.m4a"), ENOENT);
  EXPECT_TRUE(play.events().empty());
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
    std::string expected = c.line;
    if (const auto at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(err.finish(), expected);
    EXPECT_EQ(read_file(path), "[]");
  }
}
