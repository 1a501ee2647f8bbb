#include "saves/saves_list_entries.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <system_error>

#include "common/output.h"
#include "common/paths.h"
#include "common/py_text.h"
#include "common/text.h"
#include "net/openssl_start.h"
#include "saves/appdata.h"
#include "saves/saves_list_file.h"
#include "saves/transcript_text.h"

namespace tirsano::saves {
namespace {

constexpr const char* UPDATE_WARN = "[warn] Saved session not added to saves_list.json: ";
constexpr const char* AUDIO_WARN = "[warn] Audio link not saved to saves_list.json: ";
constexpr const char* AI_WARN = "[warn] AI title not saved to saves_list.json: ";

std::string default_name(const std::string& timestamp) { return "Save " + timestamp; }

// Runs `body` under the list lock; storage failures become the warning line
// and false. A lock wait cut by the stop names `kept`, the session's file
// that stays where it is, unlisted.
bool guarded(const char* warn_prefix, const std::string& list_path, const net::StopBound& stop,
             const std::string& kept, const std::function<bool()>& body) {
  try {
    _saves_list_lock lock(list_path, stop);
    return body();
  } catch (const SavesListLockCutShort& e) {
    common::write_stderr_line(std::string(warn_prefix) + e.what() + "; " + kept + " stays on disk");
  } catch (const SavesListUnavailable& e) {
    common::write_stderr_line(std::string(warn_prefix) + e.what());
  } catch (const std::system_error& e) {
    common::write_stderr_line(std::string(warn_prefix) + e.what());
  }
  return false;
}

bool text_equals(const ordered_json& entry, const char* key, const std::string& expected) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// First object naming the transcript file, or still bearing the default name.
ordered_json* find_patch_target(ordered_json& list, const std::string& timestamp, const std::string& json_filename) {
  const std::string name = default_name(timestamp);
  for (auto& element : list) {
    if (!element.is_object()) continue;
    if (text_equals(element, "text_file", json_filename) || text_equals(element, "name", name)) return &element;
  }
  return nullptr;
}

std::string utc_now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  net::start_openssl();
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::optional<std::string> _ai_source_hash(const ordered_json& chunks) {
  try {
    return sha256_hex(common::dumps_compact_sorted(common::py_truthy(chunks) ? chunks : ordered_json::array()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool update_saves_list(const std::string& timestamp, const std::string& json_filename,
                       const std::optional<std::string>& audio_filename, bool has_translations,
                       const net::StopBound& stop) {
  const std::string saves_dir = get_saves_dir();
  const std::string list_path = common::join_path(saves_dir, SAVES_LIST_FILE_NAME);
  return guarded(UPDATE_WARN, list_path, stop, common::join_path(saves_dir, json_filename), [&] {
    auto read = _read_saves_list(list_path);
    ordered_json list = ordered_json::array();
    if (read) {
      list = std::move(*read);
    } else if (_saves_list_has_backup(saves_dir)) {
      // Starting an empty list here would hide the user's sessions; the
      // desktop shell restores the list from its backup.
      common::write_stderr_line(std::string(UPDATE_WARN) +
                                "saves_list.json is missing while a backup exists; left for the app to restore");
      return false;
    }
    ordered_json* found = nullptr;
    for (auto& element : list) {
      if (element.is_object() && text_equals(element, "text_file", json_filename)) {
        found = &element;
        break;
      }
    }
    if (!found) {
      ordered_json entry = ordered_json::object();
      entry["name"] = default_name(timestamp);
      entry["text_file"] = json_filename;
      entry["audio_file"] = audio_filename ? ordered_json(*audio_filename) : ordered_json(nullptr);
      entry["hasTranslations"] = has_translations;
      list.push_back(std::move(entry));
    } else {
      (*found)["hasTranslations"] = has_translations;
      if (audio_filename && !audio_filename->empty()) (*found)["audio_file"] = *audio_filename;
    }
    _write_saves_list(list_path, list, &stop);
    return true;
  });
}

bool patch_save_audio_in_saves_list(const std::string& timestamp, const std::string& json_filename,
                                    const std::optional<std::string>& audio_filename, const net::StopBound& stop) {
  if (!audio_filename || audio_filename->empty()) return false;
  const std::string saves_dir = get_saves_dir();
  const std::string list_path = common::join_path(saves_dir, SAVES_LIST_FILE_NAME);
  return guarded(AUDIO_WARN, list_path, stop, common::join_path(saves_dir, *audio_filename), [&] {
    auto list = _read_saves_list(list_path);
    if (!list) {
      common::write_stderr_line(std::string(AUDIO_WARN) + "saves_list.json is missing");
      return false;
    }
    ordered_json* entry = find_patch_target(*list, timestamp, json_filename);
    if (!entry) {
      common::write_stderr_line(std::string(AUDIO_WARN) + "no entry for " + json_filename);
      return false;
    }
    const ordered_json& current = common::member_or_null(*entry, "audio_file");
    if (current.is_string() && current.get_ref<const std::string&>() == *audio_filename) return false;
    (*entry)["audio_file"] = *audio_filename;
    _write_saves_list(list_path, *list, &stop);
    return true;
  });
}

bool patch_save_ai_metadata_in_saves_list(const std::string& timestamp, const std::string& json_filename,
                                          const ordered_json& metadata, const ordered_json& chunks,
                                          const net::StopBound& stop) {
  if (!metadata.is_object()) return false;
  const std::string title =
      common::trim(common::codepoint_prefix(_normalize_whitespace(common::member_or_null(metadata, "title")), AI_TITLE_MAX_CHARS));
  const std::string summary = common::trim(
      common::codepoint_prefix(_normalize_whitespace(common::member_or_null(metadata, "summary")), AI_SUMMARY_MAX_CHARS));
  if (title.empty() || summary.empty()) return false;

  const std::string saves_dir = get_saves_dir();
  const std::string list_path = common::join_path(saves_dir, SAVES_LIST_FILE_NAME);
  const std::optional<std::string> source_hash = _ai_source_hash(chunks);

  return guarded(AI_WARN, list_path, stop, common::join_path(saves_dir, json_filename), [&] {
    auto list = _read_saves_list(list_path);
    if (!list) {
      common::write_stderr_line(std::string(AI_WARN) + "saves_list.json is missing");
      return false;
    }
    const std::string generated_at = utc_now_iso();
    ordered_json* entry = find_patch_target(*list, timestamp, json_filename);
    if (!entry) {
      common::write_stderr_line(std::string(AI_WARN) + "no entry for " + json_filename);
      return false;
    }
    const ordered_json& name = common::member_or_null(*entry, "name");
    if (name.is_null() || (name.is_string() && (name.get_ref<const std::string&>().empty() ||
                                                name.get_ref<const std::string&>() == default_name(timestamp)))) {
      (*entry)["name"] = title;
    }
    (*entry)["ai_title"] = (*entry)["name"];
    (*entry)["ai_summary"] = summary;
    std::string provider =
        common::codepoint_prefix(_normalize_whitespace(common::member_or_null(metadata, "provider")), AI_PROVIDER_MAX_CHARS);
    (*entry)["ai_provider"] = provider.empty() ? std::string("mistral") : provider;
    (*entry)["ai_model"] =
        common::codepoint_prefix(_normalize_whitespace(common::member_or_null(metadata, "model")), AI_MODEL_MAX_CHARS);
    (*entry)["ai_generated_at"] = generated_at;
    if (source_hash) (*entry)["ai_source_hash"] = *source_hash;
    _write_saves_list(list_path, *list, &stop);
    return true;
  });
}

}  // namespace tirsano::saves
