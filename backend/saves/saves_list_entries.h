#pragma once
// A saved session's entry in the saves list: added after the transcript is
// written, then linked to its audio file and given its AI title and summary.
// Each call is one read-change-write of the whole list under the list lock;
// keys and elements the desktop shell stored survive untouched. Storage
// failures become one "[warn] ..." line and a false result.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_output.h"
#include "net/io_limit.h"

namespace tirsano::saves {

using ordered_json = common::ordered_json;

inline constexpr std::size_t AI_TITLE_MAX_CHARS = 80;
inline constexpr std::size_t AI_SUMMARY_MAX_CHARS = 360;
inline constexpr std::size_t AI_PROVIDER_MAX_CHARS = 40;
inline constexpr std::size_t AI_MODEL_MAX_CHARS = 120;
// The most the AI title's patch adds to an entry as the list is written:
// its title (as the name too), summary, provider and model at their most
// code points, each written as up to 12 bytes (two escapes), and the keys,
// the time and the source hash.
inline constexpr std::uint64_t AI_PATCH_MAX_BYTES =
    12 * (2 * AI_TITLE_MAX_CHARS + AI_SUMMARY_MAX_CHARS + AI_PROVIDER_MAX_CHARS + AI_MODEL_MAX_CHARS) + 1024;

// True when the list was written. `stop` bounds the wait for the list's
// lock (see _saves_list_flock); when it cuts the wait, the warning line
// names the file that stays on disk unlisted.
bool update_saves_list(const std::string& timestamp, const std::string& json_filename,
                       const std::optional<std::string>& audio_filename = std::nullopt,
                       bool has_translations = false, const net::StopBound& stop = {});
bool patch_save_audio_in_saves_list(const std::string& timestamp, const std::string& json_filename,
                                    const std::optional<std::string>& audio_filename,
                                    const net::StopBound& stop = {});
// `metadata`: {title, summary, provider, model}; `chunks`: the transcript
// chunks (null for none).
bool patch_save_ai_metadata_in_saves_list(const std::string& timestamp, const std::string& json_filename,
                                          const ordered_json& metadata, const ordered_json& chunks,
                                          const net::StopBound& stop = {});

// SHA-256 (lower-case hex) of the chunks in compact sorted JSON; null or an
// empty list digest as "[]". None when they cannot be serialised.
std::optional<std::string> _ai_source_hash(const ordered_json& chunks);

}  // namespace tirsano::saves
