// Test helper: one step of the saved-session store's file handling in a
// process of its own, as user nobody with --as-nobody (root passes every
// permission check, so a refusal is only seen by another user). Prints one
// JSON line: {"result", "code", "what", "elapsed_s"}, the time being the
// step's alone. result is "ok", "system_error" (code: its errno),
// "saves_list_unavailable", "other_error", or "temp_unreachable" when user
// nobody cannot reach the temporary folder (a TMPDIR private to its owner).
//
// Usage: saves_file_step [--as-nobody] write-json-atomic PATH JSON
//        saves_file_step [--as-nobody] read-saves-list PATH
//        saves_file_step [--as-nobody] lock-saves-list LOCK_PATH WAIT_S
//        saves_file_step [--as-nobody] move-held-file FROM TO held|by-name
// move-held-file makes FROM new with no permission bits (as a file-creation
// mask of 0777 made it), writes to it through the descriptor that made it,
// then moves it durably to TO, synced through that descriptor ("held") or
// by opening FROM again ("by-name").
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "common/json_parse.h"
#include "common/output.h"
#include "common/regular_file.h"
#include "saves/appdata.h"
#include "saves/saves_list_file.h"
#include "saves/whole_file.h"

namespace {

constexpr uid_t kNobody = 65534;

int report(const std::string& result, int code = 0, const std::string& what = "", double elapsed_s = 0) {
  nlohmann::json line = {{"result", result}, {"code", code}, {"what", what}, {"elapsed_s", elapsed_s}};
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  return 0;
}

int usage() {
  std::cerr << "usage: saves_file_step [--as-nobody] write-json-atomic PATH JSON\n"
               "       saves_file_step [--as-nobody] read-saves-list PATH\n"
               "       saves_file_step [--as-nobody] lock-saves-list LOCK_PATH WAIT_S\n"
               "       saves_file_step [--as-nobody] move-held-file FROM TO held|by-name\n";
  return 2;
}

// Supplementary groups first: root's would otherwise stay with the process.
bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
         ::geteuid() == kNobody;
}

int run_timed(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  try {
    step();
  } catch (const tirsano::saves::SavesListUnavailable& e) {
    return report("saves_list_unavailable", 0, e.what(), elapsed());
  } catch (const std::system_error& e) {
    return report("system_error", e.code().value(), e.what(), elapsed());
  } catch (const std::exception& e) {
    return report("other_error", 0, e.what(), elapsed());
  }
  return report("ok", 0, "", elapsed());
}

void move_held_file(const std::string& from, const std::string& to, bool held) {
  const tirsano::common::RegularFileOpen made = tirsano::common::create_new_file(from, 0, O_RDWR);
  if (!made) throw std::system_error(made.error, std::generic_category(), made.describe(from));
  if (!tirsano::common::write_all_fd(made.fd.get(), "RIFF"))
    throw std::system_error(errno, std::generic_category(), "cannot write " + from);
  const tirsano::saves::DurableRename moved = tirsano::saves::rename_durably(from, to, held ? made.fd.get() : -1);
  if (!moved.done()) throw std::system_error(moved.error, std::generic_category(), moved.describe(from, to));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--as-nobody") {
    if (!become_nobody()) {
      const int err = errno;
      std::cerr << "saves_file_step: cannot become user nobody: " << std::strerror(err) << "\n";
      return 1;
    }
    const std::string temp_root = std::filesystem::temp_directory_path().string();
    if (::access(temp_root.c_str(), X_OK) != 0) {
      const int err = errno;
      return report("temp_unreachable", err, temp_root);
    }
    args.erase(args.begin());
  }
  if (args.size() == 3 && args[0] == "write-json-atomic") {
    const auto data = tirsano::common::parse_outside_json(args[2]);
    return run_timed([&] { tirsano::saves::write_json_atomic(args[1], data); });
  }
  if (args.size() == 2 && args[0] == "read-saves-list") {
    return run_timed([&] { (void)tirsano::saves::_read_saves_list(args[1]); });
  }
  if (args.size() == 3 && args[0] == "lock-saves-list") {
    tirsano::saves::set_saves_list_lock_wait_for_tests(std::stod(args[2]));
    return run_timed([&] { tirsano::saves::_saves_list_flock lock(args[1]); });
  }
  if (args.size() == 4 && args[0] == "move-held-file" && (args[3] == "held" || args[3] == "by-name")) {
    return run_timed([&] { move_held_file(args[1], args[2], args[3] == "held"); });
  }
  return usage();
}
