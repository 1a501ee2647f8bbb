#include "modes/token_timing.h"

#include <algorithm>
#include <stdexcept>

#include "common/json_numbers.h"
#include "common/output.h"
#include "common/py_text.h"
#include "common/saturating.h"
#include "common/wav_header.h"
#include "engine/end_token.h"
#include "engine/speaker_numbering.h"
#include "engine/timekeeper.h"

namespace tirsano::modes {

using common::as_double;
using common::is_json_number;
using common::num_add;
using common::num_less;
using common::num_max;
using common::num_sub;
using common::py_str;
using common::saturating_add;
using common::saturating_sub;
using common::trunc_int;
using engine::is_end_token;

namespace {

std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v > hi) v = hi;
  if (v < lo) v = lo;
  return v;
}

// frames x 1000 / max(1, rate), in whole numbers: exact for any frame count.
std::int64_t ms_of_frames(std::int64_t frames, std::int64_t rate) {
  return static_cast<std::int64_t>(static_cast<__int128>(frames) * 1000 / std::max<std::int64_t>(1, rate));
}

}  // namespace

TokenTimingPolicy TokenTimingPolicy::transcription(bool recording_in_memory,
                                                   bool record_audio_or_endpoint_detection) {
  TokenTimingPolicy p;
  p.measure_recording = recording_in_memory;
  p.unmeasured_correction_reads_zero = true;
  p.initial_correction_per_connection = true;
  p.floor_offset_after_initial_correction = true;
  if (!record_audio_or_endpoint_detection) p.global_bias_cap = SOFT_CAP;
  p.translation_lines = false;
  p.first_token_line = true;
  return p;
}

TokenTimingPolicy TokenTimingPolicy::translation(bool record_audio) {
  TokenTimingPolicy p;
  p.measure_recording = record_audio;
  p.unmeasured_correction_reads_zero = false;
  p.initial_correction_per_connection = false;
  p.floor_offset_after_initial_correction = false;
  p.translation_lines = true;
  p.first_token_line = false;
  return p;
}

std::optional<ordered_json> smallest_start(const ordered_json& tokens) {
  std::optional<ordered_json> best;
  if (!tokens.is_array()) return best;
  for (const auto& t : tokens) {
    if (!t.is_object() || is_end_token(t)) continue;
    auto it = t.find("start_ms");
    if (it == t.end() || !is_json_number(*it)) continue;
    if (!best || num_less(*it, *best)) best = *it;
  }
  return best;
}

TokenTiming::TokenTiming(TokenTimingSettings settings) : settings_(std::move(settings)) {
  if (!settings_.debug_sink) settings_.debug_sink = [](const std::string& l) { common::write_stderr_line(l); };
}

void TokenTiming::debug_line(const std::string& line) const {
  if (!settings_.debug) return;
  try {
    settings_.debug_sink(line);
  } catch (...) {
  }
}

std::optional<std::int64_t> TokenTiming::recorded_audio_ms() const {
  try {
    if (!settings_.recorded_bytes) return 0;
    auto bytes = settings_.recorded_bytes();
    if (!bytes || settings_.channels <= 0 || settings_.sample_rate <= 0) return std::nullopt;
    double frames = static_cast<double>(*bytes) / static_cast<double>(2 * settings_.channels);
    return static_cast<std::int64_t>(frames / static_cast<double>(settings_.sample_rate) * 1000.0);
  } catch (...) {
    return std::nullopt;
  }
}

ordered_json TokenTiming::audio_sent(const ordered_json& unmeasured) const {
  if (!settings_.policy.measure_recording) return unmeasured;
  auto ms = recorded_audio_ms();
  return ms ? ordered_json(*ms) : last_global_end_ms_;
}

void TokenTiming::start_connection(std::int64_t resent_frames, std::shared_ptr<const engine::AudioSkips> skips,
                                   std::int64_t undelivered_frames) {
  speaker_number_offset_ = highest_speaker_number_;
  // Read from the last connection's skips and start, before they give way
  // to this one's.
  note_received_end(undelivered_frames);
  skips_ = std::move(skips);
  connection_start_frames_.reset();
  if (settings_.tk) {
    mark_on_clock(resent_frames);
  } else {
    set_fallback_offset(resent_frames);
  }
  if (settings_.policy.initial_correction_per_connection) initial_corr_applied_ = false;
}

void TokenTiming::note_received_end(std::int64_t undelivered_frames) {
  if (!skips_ || !connection_start_frames_) return;
  // What the last connection sent last and never delivered lies before
  // where its audio ended.
  if (const auto end = skips_->timeline_end(*connection_start_frames_))
    received_end_frames_ =
        std::max<std::int64_t>(0, saturating_sub(*end, std::max<std::int64_t>(0, undelivered_frames)));
}

void TokenTiming::mark_on_clock(std::int64_t resent_frames) {
  try {
    engine::SessionSegment mark = settings_.tk->mark_session();
    session_base_ms_ = mark.base_ms;
    session_base_frames_ = mark.frames_at_start;
    // The resent audio goes first, so the provider's times start that much
    // earlier than the mark.
    if (resent_frames > 0) {
      session_base_frames_ = std::max<std::int64_t>(0, mark.frames_at_start - resent_frames);
      session_base_ms_ = ms_of_frames(*session_base_frames_, settings_.sample_rate);
    }
    engine::SessionSegment segment;
    segment.session_id =
        mark.session_id != 0 ? mark.session_id : static_cast<std::int64_t>(session_segments_.size()) + 1;
    segment.base_ms = session_base_ms_;
    segment.frames_at_start = *session_base_frames_;
    session_segments_.push_back(segment);
    connection_start_frames_ = session_base_frames_;
    debug_line("[sync_mta] session_base_ms=" + std::to_string(session_base_ms_) +
               " frames_at_start=" + std::to_string(*session_base_frames_));
  } catch (...) {
    // The connection's tokens then follow the last token of the run.
    session_base_ms_ = trunc_int(last_global_end_ms_);
    session_base_frames_.reset();
  }
}

void TokenTiming::set_fallback_offset(std::int64_t resent_frames) {
  // Without the clock, this connection's audio starts after the audio
  // counted so far, less what goes again.
  if (settings_.recorded_bytes && settings_.channels > 0) {
    try {
      if (const auto bytes = settings_.recorded_bytes())
        connection_start_frames_ =
            std::max<std::int64_t>(0, *bytes / common::pcm_bytes_per_frame(settings_.channels) - resent_frames);
    } catch (...) {
    }
  }
  if (as_double(last_global_end_ms_) == 0.0) {
    session_offset_ms_ = 0;
    return;
  }
  ordered_json audio = audio_sent(last_global_end_ms_);
  if (resent_frames > 0 && settings_.policy.measure_recording && is_json_number(audio))
    audio = num_sub(audio, ordered_json(ms_of_frames(resent_frames, settings_.sample_rate)));
  // Audio recorded between the end of what the provider got and where this
  // connection's audio starts never reached it: the step toward the audio
  // is taken on what it got, and that length comes on top, or every caption
  // after an outage would sit that much early.
  std::int64_t unsent_ms = 0;
  if (settings_.policy.measure_recording && received_end_frames_ && connection_start_frames_ &&
      is_json_number(audio)) {
    const std::int64_t unsent_frames =
        std::max<std::int64_t>(0, saturating_sub(*connection_start_frames_, *received_end_frames_));
    unsent_ms = ms_of_frames(unsent_frames, settings_.sample_rate);
    audio = num_sub(audio, ordered_json(unsent_ms));
  }
  ordered_json delta = num_sub(audio, last_global_end_ms_);
  if (num_less(ordered_json(MAX_POS), delta)) delta = MAX_POS;
  if (num_less(delta, ordered_json(-MAX_NEG))) delta = -MAX_NEG;
  session_offset_ms_ = num_add(num_add(last_global_end_ms_, delta), ordered_json(unsent_ms));
  debug_line("[sync] reconnect offset last_end=" + py_str(last_global_end_ms_) + " audio_ms=" + py_str(audio) +
             " delta=" + py_str(delta) + " -> session_offset_ms=" + py_str(session_offset_ms_) +
             (unsent_ms > 0 ? " unsent_ms=" + std::to_string(unsent_ms) : std::string()));
}

void TokenTiming::estimate_decoder_bias(const ordered_json& tokens) {
  if (decoder_bias_ms_) return;
  try {
    auto first = smallest_start(tokens);
    if (!first) return;
    std::int64_t cur = 0;
    try {
      cur = settings_.tk->get_ms().current_ms;
    } catch (...) {
      cur = 0;
    }
    if (cur < 300) return;
    // Saturating: a provider start near the ends of the range clamps below.
    const std::int64_t start_on_clock = saturating_add(session_base_ms_, trunc_int(*first));
    std::int64_t est = saturating_add(saturating_sub(start_on_clock, cur), HEADROOM);
    decoder_bias_ms_ = clamp(est, 0, MAX_BIAS);
    debug_line("[bias_mta] base=" + std::to_string(session_base_ms_) + " first_start=" + py_str(*first) +
               " cur=" + std::to_string(cur) + " -> decoder_bias_ms=" + std::to_string(*decoder_bias_ms_));
  } catch (...) {
  }
}

void TokenTiming::initial_correction(const ordered_json& tokens) {
  if (initial_corr_applied_) return;
  try {
    auto first = smallest_start(tokens);
    if (!first) return;
    ordered_json audio =
        audio_sent(settings_.policy.unmeasured_correction_reads_zero ? ordered_json(0) : last_global_end_ms_);
    if (num_less(audio, ordered_json(300))) {
      debug_line("[sync_init_skip] audio_sent=" + py_str(audio) + "ms < 300ms; deferring initial correction");
      return;
    }
    std::int64_t delta0 = saturating_sub(trunc_int(*first), trunc_int(audio));
    std::int64_t corr = delta0;
    if (corr > MAX_POS_CORR) corr = MAX_POS_CORR;
    if (corr < -MAX_NEG_CORR) corr = -MAX_NEG_CORR;
    std::int64_t offset = saturating_sub(trunc_int(session_offset_ms_), corr);
    if (settings_.policy.floor_offset_after_initial_correction && offset < 0) offset = 0;
    session_offset_ms_ = offset;
    initial_corr_applied_ = true;
    if (settings_.policy.translation_lines) {
      debug_line("[sync_init_pre] first_start_raw=" + py_str(*first) + "ms audio_sent=" + py_str(audio) +
                 "ms delta0=" + std::to_string(delta0) + "ms corr=" + std::to_string(corr) +
                 "ms new_session_offset=" + std::to_string(offset) + "ms");
    } else {
      debug_line("[sync_init] first_start=" + py_str(*first) + "ms audio_sent=" + py_str(audio) +
                 "ms delta=" + std::to_string(delta0) + "ms corr=" + std::to_string(corr) +
                 "ms new_offset=" + std::to_string(offset) + "ms");
    }
  } catch (...) {
  }
}

std::optional<std::int64_t> TokenTiming::timeline_ms_at(double provider_ms) const {
  if (!connection_start_frames_ || settings_.sample_rate <= 0 || !(provider_ms >= 0)) return std::nullopt;
  const double frames = provider_ms / 1000.0 * static_cast<double>(settings_.sample_rate);
  const auto provider_frames = frames >= 9e18 ? common::INT64_HIGHEST : static_cast<std::int64_t>(frames);
  const std::int64_t at = saturating_add(saturating_add(*connection_start_frames_, provider_frames),
                                         skipped_frames_before(provider_ms));
  return ms_of_frames(at, settings_.sample_rate);
}

std::int64_t TokenTiming::skipped_frames_before(double provider_ms) const {
  if (!skips_ || !connection_start_frames_ || settings_.sample_rate <= 0 || !(provider_ms >= 0)) return 0;
  // Saturating: a provider time at the end of the range reads as far on.
  const double frames = provider_ms / 1000.0 * static_cast<double>(settings_.sample_rate);
  const auto provider_frame = frames >= 9e18 ? common::INT64_HIGHEST : static_cast<std::int64_t>(frames);
  const auto offset = skips_->offset_at(provider_frame);
  if (!offset) return 0;
  return std::max<std::int64_t>(0, saturating_sub(*offset, *connection_start_frames_));
}

ordered_json TokenTiming::token_pass(const ordered_json& tokens, ordered_json& max_end) {
  ordered_json adj = ordered_json::array();
  for (const auto& entry : tokens) {
    if (!entry.is_object() || is_end_token(entry)) {
      adj.push_back(entry);
      continue;
    }
    ordered_json copy = entry;
    highest_speaker_number_ =
        engine::_offset_speaker_number(copy, speaker_number_offset_, highest_speaker_number_);
    try {
      const double bias_ms = decoder_bias_ms_ && settings_.tk ? static_cast<double>(*decoder_bias_ms_) : 0.0;
      auto move = [&](const ordered_json& t, std::int64_t skipped) -> ordered_json {
        if (settings_.tk) {
          std::optional<double> bias;
          if (decoder_bias_ms_) bias = static_cast<double>(*decoder_bias_ms_);
          std::int64_t base_ms = session_base_ms_;
          if (skipped > 0 && session_base_frames_)
            base_ms = ms_of_frames(saturating_add(*session_base_frames_, skipped), settings_.sample_rate);
          return engine::rebase_provider_timestamp_ms(static_cast<double>(base_ms), as_double(t), bias);
        }
        ordered_json moved = num_add(t, session_offset_ms_);
        if (skipped > 0) moved = num_add(moved, ordered_json(ms_of_frames(skipped, settings_.sample_rate)));
        return moved;
      };
      // A token is moved by what was skipped before its first frame, its
      // end as much as its start: audio skipped inside its span never
      // reached the provider, so it keeps its own length.
      std::optional<std::int64_t> skipped;
      auto s = copy.find("start_ms");
      if (s != copy.end() && is_json_number(*s)) {
        skipped = skipped_frames_before(as_double(*s) - bias_ms);
        *s = move(*s, *skipped);
      }
      auto e = copy.find("end_ms");
      if (e != copy.end() && is_json_number(*e)) {
        *e = move(*e, skipped ? *skipped : skipped_frames_before(as_double(*e) - bias_ms));
        if (num_less(max_end, *e)) max_end = *e;
      }
    } catch (...) {
    }
    adj.push_back(std::move(copy));
  }
  return adj;
}

void TokenTiming::global_bias(ordered_json& adj_tokens, ordered_json& max_end) {
  if (bias_applied_ || initial_corr_applied_) return;
  try {
    auto first = smallest_start(adj_tokens);
    if (!first || num_less(*first, ordered_json(600))) return;
    std::int64_t bias = std::max<std::int64_t>(0, trunc_int(*first) - HEADROOM);
    if (settings_.policy.global_bias_cap && bias > *settings_.policy.global_bias_cap)
      bias = *settings_.policy.global_bias_cap;
    ordered_json new_max = last_global_end_ms_;
    const ordered_json b(bias);
    for (auto& entry : adj_tokens) {
      if (!entry.is_object()) continue;
      ordered_json copy = entry;
      auto s = copy.find("start_ms");
      if (s != copy.end() && is_json_number(*s)) *s = num_max(ordered_json(0), num_sub(*s, b));
      auto e = copy.find("end_ms");
      if (e != copy.end() && is_json_number(*e)) {
        *e = num_max(ordered_json(0), num_sub(*e, b));
        if (num_less(new_max, *e)) new_max = *e;
      }
      entry = std::move(copy);
    }
    session_offset_ms_ = std::max<std::int64_t>(0, saturating_sub(trunc_int(session_offset_ms_), bias));
    max_end = num_max(new_max, ordered_json(0));
    bias_applied_ = true;
    debug_line("[sync_bias] applied global_bias_ms=" + std::to_string(bias) +
               "ms; new session_offset_ms=" + py_str(session_offset_ms_));
  } catch (const std::exception& e) {
    if (!settings_.policy.translation_lines) debug_line(std::string("[sync_bias_error] ") + e.what());
  }
}

void TokenTiming::first_token_line(const ordered_json& adj_tokens) {
  if (!settings_.policy.first_token_line || !settings_.debug || first_sync_log_done_) return;
  try {
    const ordered_json* first_final = nullptr;
    for (const auto& t : adj_tokens) {
      if (t.is_object() && common::py_truthy(common::member_or_null(t, "is_final")) && !is_end_token(t)) {
        first_final = &t;
        break;
      }
    }
    if (!first_final) return;
    ordered_json audio;
    if (settings_.tk) {
      try {
        audio = settings_.tk->get_ms().current_ms;
      } catch (...) {
        audio = last_global_end_ms_;
      }
    } else {
      audio = audio_sent(0);
    }
    std::int64_t token_start = trunc_int(common::member_or_null(*first_final, "start_ms"));
    ordered_json offset = settings_.tk ? ordered_json(session_base_ms_) : session_offset_ms_;
    debug_line("[sync_first] token_start=" + std::to_string(token_start) + "ms audio_sent=" + py_str(audio) +
               "ms delta=" + py_str(num_sub(ordered_json(token_start), audio)) + "ms offset=" + py_str(offset));
    first_sync_log_done_ = true;
  } catch (...) {
  }
}

ordered_json TokenTiming::time_message(const ordered_json& tokens) {
  if (!tokens.is_array()) throw std::invalid_argument("tokens is not a list");
  ordered_json max_end = last_global_end_ms_;
  ordered_json adj;
  if (settings_.tk) {
    estimate_decoder_bias(tokens);
    adj = token_pass(tokens, max_end);
  } else {
    initial_correction(tokens);
    adj = token_pass(tokens, max_end);
    global_bias(adj, max_end);
  }
  last_global_end_ms_ = max_end;
  first_token_line(adj);
  return adj;
}

}  // namespace tirsano::modes
