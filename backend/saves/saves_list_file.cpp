#include "saves/saves_list_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/json_parse.h"
#include "common/paths.h"
#include "common/regular_file.h"
#include "saves/appdata.h"
#include "saves/whole_file.h"

namespace tirsano::saves {
namespace {

std::atomic<double> g_lock_wait_s{SAVES_LIST_LOCK_WAIT_S};

constexpr std::array<double, 5> _READ_RETRY_DELAYS_S = {0.05, 0.1, 0.2, 0.4, 0.8};

std::string os_text(int err, const std::string& path) {
  return std::system_error(err, std::generic_category(), path).what();
}

enum class ReadOutcome { Ok, Missing, Permission };

// Reads the whole file; a permission failure is reported, not thrown. A
// FIFO or device is refused unread: opening a FIFO would wait for a writer,
// and a device such as /dev/zero never ends.
ReadOutcome read_file(const std::string& path, std::string& out, int& err) {
  common::RegularFileOpen opened = common::open_regular_file(path, O_RDONLY);
  if (!opened) {
    err = opened.error;
    if (err == ENOENT) return ReadOutcome::Missing;
    if (err == EACCES || err == EPERM) return ReadOutcome::Permission;
    throw SavesListUnavailable(opened.describe(path));
  }
  bool over_limit = false;
  err = common::read_to_end(opened.fd.get(), out, over_limit);
  if (err == EACCES || err == EPERM) return ReadOutcome::Permission;
  if (err != 0) throw SavesListUnavailable(os_text(err, path));
  return ReadOutcome::Ok;
}

// The backup is what the desktop shell restores the list from: one that is
// there but is no regular file makes the list as unusable as a broken one.
void check_backup_kind(const std::string& saves_list_path) {
  const std::string backup = saves_list_path + ".bak";
  struct stat st {};
  if (::stat(backup.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw SavesListUnavailable(backup + ": not a regular file");
}

// The lock file as it is, through a link to a file that exists (the shell
// locks the same file); made new when missing, and then never through a
// link: a dangling one would have the lock made wherever it points. One
// this user may not write (another user's run made it) is opened for
// reading: flock needs no more, and nothing is ever written into it.
common::RegularFileOpen open_lock_file(const std::string& lock_path) {
  constexpr int ATTEMPTS = 3;  // the shell may make or remove it meanwhile
  common::RegularFileOpen opened;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    opened = common::open_regular_file(lock_path, O_RDWR);
    if (!opened && (opened.error == EACCES || opened.error == EPERM || opened.error == EROFS)) {
      common::RegularFileOpen for_reading = common::open_regular_file(lock_path, O_RDONLY);
      if (for_reading) return for_reading;
    }
    if (opened || opened.error != ENOENT) return opened;
    opened = common::create_new_file(lock_path, 0644, O_RDWR);
    if (opened || opened.error != EEXIST) return opened;
  }
  struct stat st {};
  opened.symbolic_link = ::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  return opened;
}

std::string describe_parse_error(const std::exception& e) {
  std::string text = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] ".
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

double saves_list_lock_wait_s() { return g_lock_wait_s.load(); }

void set_saves_list_lock_wait_for_tests(double seconds) {
  g_lock_wait_s.store(seconds > 0 ? seconds : SAVES_LIST_LOCK_WAIT_S);
}

_saves_list_flock::_saves_list_flock(const std::string& lock_path, const net::StopBound& stop) {
  common::RegularFileOpen opened = open_lock_file(lock_path);
  if (!opened) throw SavesListUnavailable("saves_list.json lock: " + opened.describe(lock_path));
  fd_ = opened.fd.release();
  const net::StopWait wait = net::StopWait::within(saves_list_lock_wait_s(), stop);
  const auto fail = [this](const auto& error) {
    ::close(fd_);
    throw error;
  };
  const auto retry = std::chrono::duration_cast<net::IoClock::duration>(
      std::chrono::duration<double>(SAVES_LIST_LOCK_RETRY_S));
  // A free lock is taken even with no time left: trying costs no wait.
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) fail(std::system_error(err, std::generic_category(), lock_path));
    const auto now = net::IoClock::now();
    if (const auto why = wait.end(now)) {
      if (const char* cut = net::cut_short_text(*why))
        fail(SavesListLockCutShort(std::string("saves_list.json lock: ") + cut));
      fail(SavesListUnavailable("saves_list.json lock timeout"));
    }
    const auto pause = std::min(retry, wait.io.deadline - now);
    // A later stop wakes the pause at once.
    if (stop.cancel)
      (void)stop.cancel->wait(pause);
    else
      std::this_thread::sleep_for(pause);
  }
}

_saves_list_flock::~_saves_list_flock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

_saves_list_lock::_saves_list_lock(const std::string& saves_list_path, const net::StopBound& stop)
    : _saves_list_flock(saves_list_path + ".lock", stop) {}

std::optional<ordered_json> _read_saves_list(const std::string& saves_list_path) {
  check_backup_kind(saves_list_path);
  std::string text;
  int last_err = 0;
  bool read_ok = false;
  for (size_t attempt = 0; attempt <= _READ_RETRY_DELAYS_S.size(); ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(_READ_RETRY_DELAYS_S[attempt - 1]));
    }
    int err = 0;
    ReadOutcome outcome = read_file(saves_list_path, text, err);
    if (outcome == ReadOutcome::Missing) return std::nullopt;
    if (outcome == ReadOutcome::Ok) {
      read_ok = true;
      break;
    }
    last_err = err;
  }
  if (!read_ok) throw SavesListUnavailable(os_text(last_err, saves_list_path));

  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // The JSON reader would skip a second byte-order mark; text decoded with
  // one mark removed still holds it, which is not JSON.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    throw SavesListUnavailable("saves_list.json is not valid JSON: unexpected byte-order mark");
  }
  ordered_json value;
  try {
    value = common::parse_outside_json_verbatim(text);
  } catch (const ordered_json::exception& e) {
    throw SavesListUnavailable("saves_list.json is not valid JSON: " + describe_parse_error(e));
  }
  if (!value.is_array()) throw SavesListUnavailable("saves_list.json does not hold a list");
  return value;
}

void _write_saves_list(const std::string& saves_list_path, const ordered_json& saves_list,
                       const net::StopBound* stop) {
  if (!write_json_atomic(saves_list_path, saves_list, stop)) say_unsynced("the saves list", saves_list_path);
  if (saves_list.empty()) return;
  const std::string backup = saves_list_path + ".bak";
  try {
    if (!write_json_atomic(backup, saves_list, stop)) say_unsynced("the saves list's backup", backup);
  } catch (const std::system_error&) {
    // The list itself was just written; the backup catches up next time.
  }
}

bool _saves_list_has_backup(const std::string& saves_dir) {
  struct stat st {};
  if (::stat(common::join_path(saves_dir, "saves_list.json.bak").c_str(), &st) == 0) return true;
  DIR* dir = ::opendir(common::join_path(saves_dir, "saves_list_backups").c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with("saves_list-")) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace tirsano::saves
