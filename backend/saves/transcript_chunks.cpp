#include "saves/transcript_chunks.h"

#include <algorithm>

#include "common/json_numbers.h"
#include "common/py_text.h"
#include "common/text.h"
#include "saves/session_log.h"
#include "saves/transcript_text.h"
#include "saves/translated_only_chunks.h"

namespace tirsano::saves {
namespace {

class ChunkWalk {
 public:
  explicit ChunkWalk(bool endpoint_detection_enabled) : endpoint_detection_enabled_(endpoint_detection_enabled) {}

  void take(const ordered_json& token) {
    if (!token.is_object() || !common::py_truthy(common::member_or_null(token, "is_final"))) return;
    const ordered_json& text = common::member_or_null(token, "text");
    if (endpoint_detection_enabled_ && text.is_string() && text.get_ref<const std::string&>() == END_MARKER_TEXT) {
      finalize_current();
      return;
    }
    const ordered_json& speaker = common::member_or_null(token, "speaker");
    const ordered_json& language = common::member_or_null(token, "language");
    const ordered_json& start_ms = common::member_or_null(token, "start_ms");
    const ordered_json& end_ms = common::member_or_null(token, "end_ms");

    if (current_ && (current_->speaker != speaker || current_->language != language)) finalize_current();
    if (!current_) current_ = TranscriptChunk{speaker, language, start_ms, end_ms, "", {}, std::nullopt};

    if (text.is_string()) pieces_.push_back({text.get_ref<const std::string&>(), start_ms});
    if (common::is_json_number(end_ms)) current_->end_ms = end_ms;
  }

  std::vector<TranscriptChunk> finish() {
    finalize_current();
    return std::move(chunks_);
  }

 private:
  void finalize_current() {
    if (current_ && !(all_pieces_valid() && finalize_from_marks())) finalize_from_text();
    current_.reset();
    pieces_.clear();
  }

  bool all_pieces_valid() const {
    return std::all_of(pieces_.begin(), pieces_.end(),
                       [](const TranscriptPiece& piece) { return common::is_valid_utf8(piece.text); });
  }

  // Pieces that are whole UTF-8 each decode, joined, as their joined text
  // does: the marks' text is then the normalised text itself, made in one
  // pass without a joined copy. False, with nothing done, when marking fails.
  bool finalize_from_marks() {
    try {
      auto [text, marks] = _build_word_marks(pieces_);
      if (!text.empty()) {
        current_->text = std::move(text);
        current_->word_marks = std::move(marks);
        chunks_.push_back(std::move(*current_));
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // A sequence split between two pieces, or bytes that are not UTF-8: the
  // joined text decides, and marks that disagree with it would point into
  // the wrong words, so the chunk then goes without them.
  void finalize_from_text() {
    std::size_t bytes = 0;
    for (const auto& piece : pieces_) bytes += piece.text.size();
    current_->text.reserve(bytes);
    for (const auto& piece : pieces_) current_->text += piece.text;
    if (common::is_all_space(current_->text)) return;
    std::string normalized = _normalize_whitespace(std::string_view(current_->text));
    current_->word_marks.clear();
    try {
      auto [marked_text, marks] = _build_word_marks(pieces_);
      if (!marks.empty() && marked_text == normalized) current_->word_marks = std::move(marks);
    } catch (const std::exception&) {
    }
    current_->text = std::move(normalized);
    chunks_.push_back(std::move(*current_));
  }

  bool endpoint_detection_enabled_;
  std::vector<TranscriptChunk> chunks_;
  std::optional<TranscriptChunk> current_;
  std::vector<TranscriptPiece> pieces_;
};

}  // namespace

std::vector<TranscriptChunk> build_transcript_chunks(const ordered_json& log, bool endpoint_detection_enabled,
                                                     bool save_translated_only) {
  if (save_translated_only) return _build_translated_only_chunks(log, endpoint_detection_enabled);
  ChunkWalk walk(endpoint_detection_enabled);
  for_each_log_token(log, false, [&](const ordered_json& token) { walk.take(token); });
  return walk.finish();
}

std::string format_word_times(const std::vector<WordMark>& marks) {
  std::string out;
  for (const auto& mark : marks) {
    if (!out.empty()) out += ' ';
    out += std::to_string(mark.offset);
    out += ':';
    out += std::to_string(mark.ms);
  }
  return out;
}

void apply_word_times(std::vector<TranscriptChunk>& chunks) {
  for (auto& chunk : chunks) {
    if (!chunk.word_marks.empty()) chunk.word_times = format_word_times(chunk.word_marks);
    chunk.word_marks.clear();
  }
}

ordered_json transcript_chunk_to_json(TranscriptChunk chunk) {
  ordered_json out = ordered_json::object();
  out["speaker"] = std::move(chunk.speaker);
  out["language"] = std::move(chunk.language);
  out["start_ms"] = std::move(chunk.start_ms);
  out["end_ms"] = std::move(chunk.end_ms);
  out["text"] = std::move(chunk.text);
  if (chunk.word_times) out["word_times"] = std::move(*chunk.word_times);
  return out;
}

ordered_json transcript_chunks_to_json(std::vector<TranscriptChunk> chunks) {
  ordered_json out = ordered_json::array();
  out.get_ref<ordered_json::array_t&>().reserve(chunks.size());
  for (auto& chunk : chunks) out.push_back(transcript_chunk_to_json(std::move(chunk)));
  return out;
}

}  // namespace tirsano::saves
