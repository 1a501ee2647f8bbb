#include "saves/ai_metadata.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "common/env.h"
#include "common/json_parse.h"
#include "common/output.h"
#include "common/py_text.h"
#include "common/text.h"
#include "net/request_head.h"
#include "saves/http_json_client.h"
#include "saves/transcript_text.h"

namespace tirsano::saves {
namespace {

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct Setting {
  std::string name;
  std::string value;  // trimmed
};

// The first of the two variables that is set, trimmed.
Setting first_non_empty(const char* preferred, const char* fallback) {
  std::string v = common::env_get_or_empty(preferred);
  if (!v.empty()) return {preferred, common::trim(v)};
  return {fallback, common::trim(common::env_get_or_empty(fallback))};
}

// A setting that goes into a request head and cannot go in as it is is not
// used: one line names it, never its value, which may be a credential.
bool refused_for_request(const Setting& setting, bool sendable, const std::string& consequence) {
  if (sendable) return false;
  common::write_stderr_line("[warn] " + setting.name + " holds a character a request cannot carry; " + consequence);
  return true;
}

// Parses an answer body; none when it is not JSON. The parser's own error
// text quotes the body, which may hold tokens, so it is never passed on.
std::optional<ordered_json> parse_body(const std::string& body, std::size_t* error_byte = nullptr) {
  try {
    return common::parse_outside_json(body);
  } catch (const ordered_json::parse_error& e) {
    if (error_byte) *error_byte = e.byte;
  } catch (const ordered_json::exception&) {
  }
  return std::nullopt;
}

// Digits with single underscores between them; the position after them, or
// `i` when there are none.
size_t scan_digits(const std::string& s, size_t i) {
  size_t start = i;
  while (i < s.size()) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
    } else if (s[i] == '_' && i > start && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// A decimal number as the shell's tooling reads one: sign, digits (single
// underscores allowed between them), fraction, exponent. Spelled-out
// infinities and NaN are not finite anyway and read as none.
std::optional<double> parse_decimal(std::string text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t int_end = scan_digits(text, i);
  bool digits = int_end > i;
  i = int_end;
  if (i < text.size() && text[i] == '.') {
    size_t frac_end = scan_digits(text, i + 1);
    digits = digits || frac_end > i + 1;
    i = frac_end;
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    size_t exp_end = scan_digits(text, j);
    if (exp_end == j) return std::nullopt;
    i = exp_end;
  }
  if (i != text.size()) return std::nullopt;
  std::erase(text, '_');
  return std::strtod(text.c_str(), nullptr);
}

ordered_json null_if_empty(const std::string& text) { return text.empty() ? ordered_json(nullptr) : ordered_json(text); }

struct Tokens {
  std::string access;
  std::string refresh;
};

void adopt_refreshed_tokens(Tokens& tokens, const TokenRefreshResult& result, const net::StopBound& stop) {
  tokens.access = result.access_token;
  tokens.refresh = result.refresh_token;
  common::env_set("SUPABASE_ACCESS_TOKEN", tokens.access);
  common::env_set("SUPABASE_REFRESH_TOKEN", tokens.refresh);
  ordered_json event = ordered_json::object();
  event["event"] = "token_refresh";
  event["access_token"] = tokens.access;
  event["refresh_token"] = tokens.refresh;
  event["expires_at"] = result.expires_at;
  // The shell keeps the tokens from this line, and the cloud no longer takes
  // the old ones: after a stop it waits for the reader up to the stop's
  // bound, not the moment other lines get; one the shell never got is told.
  if (!common::print_json_line_delivered(event, {stop.deadline, stop.cancel.get()})) {
    throw std::runtime_error("token_refresh event could not be written to standard output");
  }
}

HttpResponse post_summary(const std::string& backend_url, const ordered_json& compact_chunks, int timeout_s,
                          const std::string& token, const net::StopBound& stop) {
  ordered_json request = ordered_json::object();
  request["access_token"] = token;
  request["chunks"] = compact_chunks;
  request["app_version"] = null_if_empty(common::trim(common::env_get_or_empty("TIRSANO_DESKTOP_APP_VERSION")));
  request["response_language"] = null_if_empty(common::trim(common::env_get_or_empty("TIRSANO_UI_LANGUAGE")));
  return post_json(backend_url + "/ai/saved-session/summary", {}, common::dumps_line(request),
                   static_cast<double>(timeout_s), BodyCredential::Carried, stop);
}

}  // namespace

std::optional<SupabaseRestConfig> _get_supabase_rest_config() {
  const Setting url = first_non_empty("NEXT_PUBLIC_SUPABASE_URL", "SUPABASE_URL");
  const Setting anon_key = first_non_empty("NEXT_PUBLIC_SUPABASE_ANON_KEY", "SUPABASE_ANON_KEY");
  if (url.value.empty() || anon_key.value.empty()) return std::nullopt;
  const std::string consequence = "the sign-in is not refreshed";
  if (refused_for_request(url, net::sendable_request_target(url.value).has_value(), consequence) ||
      refused_for_request(anon_key, net::is_sendable_header_value(anon_key.value), consequence))
    return std::nullopt;
  return SupabaseRestConfig{strip_trailing_slashes(url.value), anon_key.value};
}

std::optional<TokenRefreshResult> _refresh_supabase_access_token(const std::string& refresh_token,
                                                                 const net::StopBound& stop) {
  const std::string token = common::trim(refresh_token);
  if (token.empty()) return std::nullopt;
  auto config = _get_supabase_rest_config();
  if (!config) return std::nullopt;

  ordered_json body = ordered_json::object();
  body["refresh_token"] = token;
  const HttpHeaders headers = {{"Content-Type", "application/json"},
                               {"apikey", config->anon_key},
                               {"Authorization", "Bearer " + config->anon_key}};
  return _read_token_refresh_answer(post_json(config->url + "/auth/v1/token?grant_type=refresh_token", headers,
                                              common::dumps_line(body), SUPABASE_REFRESH_TIMEOUT_S,
                                              BodyCredential::Carried, stop),
                                    token);
}

std::optional<TokenRefreshResult> _read_token_refresh_answer(const HttpResponse& response,
                                                             const std::string& token) {
  if (response.status >= 400) return std::nullopt;
  auto parsed = parse_body(response.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;

  TokenRefreshResult result;
  result.access_token = _normalize_whitespace(common::member_or_null(*parsed, "access_token"));
  result.refresh_token = _normalize_whitespace(common::member_or_null(*parsed, "refresh_token"));
  if (result.refresh_token.empty()) result.refresh_token = token;
  result.expires_at = common::member_or_null(*parsed, "expires_at");
  if (result.access_token.empty()) return std::nullopt;
  return result;
}

ordered_json _build_compact_summary_chunks(const ordered_json& chunks) {
  ordered_json compact = ordered_json::array();
  if (!chunks.is_array()) return compact;
  std::size_t compact_chars = 0;
  for (const auto& chunk : chunks) {
    if (!chunk.is_object()) continue;
    std::string text = _normalize_whitespace(common::member_or_null(chunk, "text"));
    std::string translation = _normalize_whitespace(common::member_or_null(chunk, "translation"));
    if (text.empty() && translation.empty()) continue;
    const std::size_t next_chars =
        common::codepoint_length(text) + common::codepoint_length(translation) + AI_CHUNK_FIXED_COST;
    if (!compact.empty() && compact_chars + next_chars > AI_COMPACT_CHAR_LIMIT) break;
    ordered_json item = ordered_json::object();
    item["text"] = std::move(text);
    item["translation"] = std::move(translation);
    for (const char* key : {"speaker", "language", "start_ms", "end_ms"}) {
      item[key] = common::member_or_null(chunk, key);
    }
    compact.push_back(std::move(item));
    compact_chars += next_chars;
  }
  return compact;
}

int _read_ai_metadata_timeout_s() {
  const std::string raw = common::env_get("TIRSANO_AI_SAVE_METADATA_CLIENT_TIMEOUT_S").value_or("30");
  const std::optional<double> value = parse_decimal(common::trim(raw));
  if (!value || !std::isfinite(*value)) return static_cast<int>(AI_DEFAULT_TIMEOUT_S);
  return static_cast<int>(std::clamp(std::trunc(*value), AI_MIN_TIMEOUT_S, AI_MAX_TIMEOUT_S));
}

std::optional<ordered_json> _request_ai_saved_session_metadata(const ordered_json& chunks, const net::StopBound& stop) {
  const Setting backend{"TIRSANO_BACKEND_CLOUD_URL", common::trim(common::env_get_or_empty("TIRSANO_BACKEND_CLOUD_URL"))};
  const std::string backend_url = strip_trailing_slashes(backend.value);
  Tokens tokens{common::trim(common::env_get_or_empty("SUPABASE_ACCESS_TOKEN")),
                common::trim(common::env_get_or_empty("SUPABASE_REFRESH_TOKEN"))};
  if (backend_url.empty() || (tokens.access.empty() && tokens.refresh.empty())) return std::nullopt;
  if (refused_for_request(backend, net::sendable_request_target(backend.value).has_value(),
                          "no AI title and summary"))
    return std::nullopt;

  const ordered_json compact_chunks = _build_compact_summary_chunks(chunks);
  if (compact_chunks.empty()) return std::nullopt;
  const int timeout_s = _read_ai_metadata_timeout_s();

  if (tokens.access.empty()) {
    if (auto refreshed = _refresh_supabase_access_token(tokens.refresh, stop))
      adopt_refreshed_tokens(tokens, *refreshed, stop);
  }
  if (tokens.access.empty()) return std::nullopt;

  HttpResponse response = post_summary(backend_url, compact_chunks, timeout_s, tokens.access, stop);
  if (response.status == 401 && !tokens.refresh.empty()) {
    if (auto refreshed = _refresh_supabase_access_token(tokens.refresh, stop)) {
      adopt_refreshed_tokens(tokens, *refreshed, stop);
      response = post_summary(backend_url, compact_chunks, timeout_s, tokens.access, stop);
    }
  }
  return _read_ai_summary_answer(response);
}

std::optional<ordered_json> _read_ai_summary_answer(const HttpResponse& response) {
  if (response.status >= 400) {
    throw AiMetadataError("AI summary endpoint failed (" + std::to_string(response.status) + ")");
  }
  std::size_t error_byte = 0;
  auto parsed = parse_body(response.body, &error_byte);
  if (!parsed) {
    throw AiMetadataError("AI summary response is not valid JSON (parse error at byte " +
                          std::to_string(error_byte) + ")");
  }
  if (!parsed->is_object()) return std::nullopt;
  std::string title = _normalize_whitespace(common::member_or_null(*parsed, "title"));
  std::string summary = _normalize_whitespace(common::member_or_null(*parsed, "summary"));
  if (title.empty() || summary.empty()) return std::nullopt;
  ordered_json metadata = ordered_json::object();
  metadata["title"] = std::move(title);
  metadata["summary"] = std::move(summary);
  metadata["provider"] = common::member_or_null(*parsed, "provider");
  metadata["model"] = common::member_or_null(*parsed, "model");
  return metadata;
}

}  // namespace tirsano::saves
