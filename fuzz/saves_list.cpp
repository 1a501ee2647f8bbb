// The saves list shared with the desktop shell, as found on disk: read, an
// entry added or refreshed, its audio linked and its AI title stored. The
// first byte chooses whether the list is missing, whether a backup exists
// and the flags of the new entry.
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/env.h"
#include "common/json_parse.h"
#include "fuzz_support.h"
#include "saves/appdata.h"
#include "saves/saves_list_entries.h"
#include "saves/saves_list_file.h"

using namespace tirsano;
using common::ordered_json;

namespace {

constexpr const char* TIMESTAMP = "20260101_120000";
constexpr const char* TRANSCRIPT = "processed_transcription_20260101_120000.json";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_stdout();
  common::env_set("APPDATA", fuzz::private_dir());
  saves::set_saves_list_lock_wait_for_tests(0.05);
  std::filesystem::create_directories(saves::get_saves_dir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::filesystem::path dir = saves::get_saves_dir();
  const std::filesystem::path list = dir / "saves_list.json";
  const std::filesystem::path backup = dir / "saves_list.json.bak";
  std::filesystem::remove(backup);
  if (flags & 1) {
    std::filesystem::remove(list);
  } else {
    std::ofstream(list, std::ios::binary | std::ios::trunc) << in.rest();
  }
  if (flags & 2) std::ofstream(backup) << "[]";

  try {
    if (const auto read = saves::_read_saves_list(list.string())) fuzz::check(read->is_array(), "a list that is no list");
  } catch (const saves::SavesListUnavailable&) {
  }
  const std::optional<std::string> audio = (flags & 4) ? std::optional<std::string>("a.m4a") : std::nullopt;
  const bool written = saves::update_saves_list(TIMESTAMP, TRANSCRIPT, audio, flags & 8);
  (void)saves::patch_save_audio_in_saves_list(TIMESTAMP, TRANSCRIPT, std::string("b.m4a"));
  static const ordered_json metadata = ordered_json::parse(R"({"title": "A title", "summary": "A summary."})");
  static const ordered_json chunks = ordered_json::parse(R"([{"text": "Hello there.", "start_ms": 0}])");
  (void)saves::patch_save_ai_metadata_in_saves_list(TIMESTAMP, TRANSCRIPT, metadata, chunks);
  if (written) {
    // What the engine wrote reads back, and writing that again changes
    // nothing: the shell's text survives any number of saves.
    const std::string text = read_file(list);
    std::optional<ordered_json> after;
    try {
      after = common::parse_outside_json_verbatim(text);
    } catch (const ordered_json::exception&) {
    }
    fuzz::check(after && after->is_array(), "the written list does not read back as a list");
    fuzz::check(common::dumps_saved(*after) == text, "the written list changes when written again");
  }
  return 0;
}
