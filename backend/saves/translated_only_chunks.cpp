#include "saves/translated_only_chunks.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/json_numbers.h"
#include "common/py_text.h"
#include "common/text.h"
#include "saves/session_log.h"
#include "saves/transcript_text.h"

namespace tirsano::saves {
namespace {

// An end event when `is_end`; otherwise a stretch of speech with the
// translation attached to it so far.
struct Event {
  bool is_end = false;
  ordered_json speaker;
  ordered_json language;
  ordered_json start_ms;
  ordered_json end_ms;
  std::string translation_text;
  ordered_json translation_language;
};

struct PendingTranslation {
  ordered_json speaker;
  std::string text;
  ordered_json language;
  ordered_json start_ms;
  ordered_json end_ms;
};

std::string speaker_key(const ordered_json& speaker) {
  return speaker.is_null() ? std::string(NO_SPEAKER_KEY) : common::py_str(speaker);
}

// Speaker keys in the order their entries were made; a key taken and made
// again goes to the end.
class PendingTranslations {
 public:
  void append(const ordered_json& speaker, const std::string& text, const ordered_json& language,
              const ordered_json& start_ms, const ordered_json& end_ms) {
    const std::string key = speaker_key(speaker);
    PendingTranslation* entry = find(key);
    if (!entry) {
      entries_.emplace_back(key, PendingTranslation{speaker, "", language, nullptr, nullptr});
      entry = &entries_.back().second;
    }
    entry->text += text;
    if (entry->language.is_null() && !language.is_null()) entry->language = language;
    if (entry->start_ms.is_null() && common::is_json_number(start_ms)) entry->start_ms = start_ms;
    if (common::is_json_number(end_ms)) entry->end_ms = end_ms;
  }

  std::optional<PendingTranslation> take(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        PendingTranslation out = std::move(it->second);
        entries_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

  std::vector<std::pair<std::string, PendingTranslation>>& entries() { return entries_; }

 private:
  PendingTranslation* find(const std::string& key) {
    for (auto& [k, v] : entries_)
      if (k == key) return &v;
    return nullptr;
  }
  // Few speakers: a list beats a map here.
  std::vector<std::pair<std::string, PendingTranslation>> entries_;
};

const ordered_json& anchor(const ordered_json& first, const ordered_json& second) {
  static const ordered_json null_value;
  if (common::is_json_number(first)) return first;
  if (common::is_json_number(second)) return second;
  return null_value;
}

std::vector<Event> tokens_to_events(const ordered_json& log, bool endpoint_detection_enabled) {
  std::vector<Event> events;
  std::unordered_map<std::string, std::size_t> last_by_speaker;  // key -> index in `events`
  PendingTranslations pending;

  for_each_log_token(log, true, [&](const ordered_json& token) {
    if (!token.is_object() || !common::py_truthy(common::member_or_null(token, "is_final"))) return;
    const ordered_json& text_value = common::member_or_null(token, "text");
    if (!text_value.is_string()) return;
    const std::string& text = text_value.get_ref<const std::string&>();
    if (endpoint_detection_enabled && text == END_MARKER_TEXT) {
      events.push_back(Event{true, {}, {}, {}, {}, "", {}});
      return;
    }
    const ordered_json& speaker = common::member_or_null(token, "speaker");
    const ordered_json& language = common::member_or_null(token, "language");
    const ordered_json& start_ms = common::member_or_null(token, "start_ms");
    const ordered_json& end_ms = common::member_or_null(token, "end_ms");
    const ordered_json& anchor_start = anchor(start_ms, end_ms);
    const ordered_json& anchor_end = anchor(end_ms, start_ms);
    const std::string key = speaker_key(speaker);
    const ordered_json& status = common::member_or_null(token, "translation_status");

    if (status.is_string() && status.get_ref<const std::string&>() == TRANSLATION_STATUS_TRANSLATION) {
      auto it = last_by_speaker.find(key);
      if (it == last_by_speaker.end() && key != NO_SPEAKER_KEY) it = last_by_speaker.find(NO_SPEAKER_KEY);
      if (it == last_by_speaker.end()) {
        pending.append(speaker, text, language, anchor_start, anchor_end);
        return;
      }
      Event& segment = events[it->second];
      segment.translation_text += text;
      if (!language.is_null()) segment.translation_language = language;
      if (segment.start_ms.is_null() && !anchor_start.is_null()) segment.start_ms = anchor_start;
      if (!anchor_end.is_null()) segment.end_ms = anchor_end;
      return;
    }

    Event segment{false, speaker, language, anchor_start, anchor_end, "", nullptr};
    auto taken = pending.take(key);
    if (!taken && key != NO_SPEAKER_KEY) taken = pending.take(NO_SPEAKER_KEY);
    if (taken) {
      segment.translation_text = std::move(taken->text);
      segment.translation_language = taken->language;
      if (segment.start_ms.is_null() && common::is_json_number(taken->start_ms)) segment.start_ms = taken->start_ms;
      if (common::is_json_number(taken->end_ms)) segment.end_ms = taken->end_ms;
    }
    events.push_back(std::move(segment));
    last_by_speaker[key] = events.size() - 1;
  });

  // Translations that no speech took become segments of their own, last.
  for (auto& [key, entry] : pending.entries()) {
    std::string normalized = _normalize_whitespace(std::string_view(entry.text));
    if (normalized.empty()) continue;
    events.push_back(Event{false, entry.speaker, entry.language, entry.start_ms, entry.end_ms,
                           std::move(normalized), entry.language});
  }
  return events;
}

}  // namespace

std::vector<TranscriptChunk> _build_translated_only_chunks(const ordered_json& log, bool endpoint_detection_enabled) {
  std::vector<TranscriptChunk> chunks;
  std::optional<TranscriptChunk> current;
  auto finalize_current = [&] {
    if (current && !common::trim(current->text).empty()) {
      current->text = _normalize_whitespace(std::string_view(current->text));
      chunks.push_back(std::move(*current));
    }
    current.reset();
  };

  for (auto& event : tokens_to_events(log, endpoint_detection_enabled)) {
    if (event.is_end) {
      finalize_current();
      continue;
    }
    const bool has_translation_language =
        common::py_truthy(event.translation_language);
    const ordered_json& output_language = has_translation_language ? event.translation_language : event.language;
    if (!current || current->speaker != event.speaker) {
      finalize_current();
      current = TranscriptChunk{event.speaker, output_language, event.start_ms, event.end_ms, "", {}, std::nullopt};
    } else {
      if (current->start_ms.is_null() && common::is_json_number(event.start_ms)) current->start_ms = event.start_ms;
      if (common::is_json_number(event.end_ms)) current->end_ms = event.end_ms;
    }
    if (!event.translation_text.empty()) {
      current->text += event.translation_text;
      if (!output_language.is_null()) current->language = output_language;
    }
  }
  finalize_current();
  return chunks;
}

}  // namespace tirsano::saves
