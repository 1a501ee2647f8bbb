#include "saves/appdata.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/env.h"
#include "common/paths.h"
#include "saves/whole_file.h"

namespace tirsano::saves {
namespace {

namespace fs = std::filesystem;

std::string home_dir() {
  if (auto home = common::env_get("HOME"); home && !home->empty()) return *home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  throw std::system_error(ENOENT, std::generic_category(), "no home directory for the app-data folder");
}

std::string format_local(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace

std::string get_base_appdata_dir() {
  std::string appdata = common::env_get_or_empty("APPDATA");
  std::string base =
      !appdata.empty()
          ? common::join_path(appdata, "tirsano")
          : common::join_path(common::join_path(common::join_path(home_dir(), "Library"), "Application Support"),
                              "tirsano");
  fs::create_directories(base);  // throws filesystem_error, a std::system_error
  return base;
}

std::string get_appdata_dir() { return get_base_appdata_dir(); }

std::string _ensure_dir(const std::string& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

std::string get_saves_dir() { return _ensure_dir(common::join_path(get_base_appdata_dir(), "saves")); }

std::string get_logs_dir() { return _ensure_dir(common::join_path(get_base_appdata_dir(), "logs")); }

std::string get_formatted_timestamp() { return format_local(std::time(nullptr)); }

std::string session_file_name(const std::string& timestamp, const char* extension) {
  return "processed_transcription_" + timestamp + extension;
}

std::string transcript_file_name(const std::string& timestamp) { return session_file_name(timestamp, ".json"); }

std::string get_unused_session_timestamp(const std::string& saves_dir) {
  const auto taken = [&](const std::string& ts) {
    for (const char* extension : {".json", ".m4a", ".wav"}) {
      struct stat st {};
      if (::lstat(common::join_path(saves_dir, session_file_name(ts, extension)).c_str(), &st) == 0) return true;
    }
    return false;
  };
  std::time_t t = std::time(nullptr);
  while (taken(format_local(t))) ++t;
  return format_local(t);
}

bool write_json_atomic(const std::string& path, const ordered_json& data, const net::StopBound* stop) {
  {
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
  }
  WholeFile file(path, 0666);
  if (stop) file.bound_syncs_by(*stop);
  file.write(common::dumps_saved(data));
  file.place(_REPLACE_RETRY_DELAYS_S);
  return !file.unsynced();
}

}  // namespace tirsano::saves
