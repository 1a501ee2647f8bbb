#pragma once
// The AI title and summary of a saved session, from the cloud service, with
// the sign-in refreshed through Supabase Auth when only a refresh token is
// known or the service refuses the access token. Fresh tokens are written
// back to the environment and announced on standard output.
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_output.h"
#include "saves/http_json_client.h"

namespace tirsano::saves {

using ordered_json = common::ordered_json;

inline constexpr std::size_t AI_COMPACT_CHAR_LIMIT = 100000;
inline constexpr std::size_t AI_CHUNK_FIXED_COST = 32;
inline constexpr double AI_DEFAULT_TIMEOUT_S = 30;
inline constexpr double AI_MIN_TIMEOUT_S = 5;
inline constexpr double AI_MAX_TIMEOUT_S = 90;
inline constexpr double SUPABASE_REFRESH_TIMEOUT_S = 12;

// The summary endpoint answered 400 or more, or gave no JSON. Its text never
// holds the request or the answer.
class AiMetadataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SupabaseRestConfig {
  std::string url;
  std::string anon_key;
};

struct TokenRefreshResult {
  std::string access_token;
  std::string refresh_token;
  ordered_json expires_at;  // null when the answer had none
};

// None when the URL or the key is missing, or when either could not go into
// the refresh request's head as it is (a "[warn]" line names the variable).
std::optional<SupabaseRestConfig> _get_supabase_rest_config();
// None when there is nothing to refresh with or Supabase gave no usable
// answer; a transport failure throws HttpTransportError. `stop` bounds the
// request as it bounds post_json.
std::optional<TokenRefreshResult> _refresh_supabase_access_token(const std::string& refresh_token,
                                                                 const net::StopBound& stop = {});

// What a refresh answer gives for `token` (the refresh token sent): none for
// an error status, or an answer without an access token.
std::optional<TokenRefreshResult> _read_token_refresh_answer(const HttpResponse& response,
                                                             const std::string& token);

// The chunks that fit the budget: non-blank chunks in order, the first always.
ordered_json _build_compact_summary_chunks(const ordered_json& chunks);
// TIRSANO_AI_SAVE_METADATA_CLIENT_TIMEOUT_S: whole seconds in 5..90, 30 when
// missing or not a finite number.
int _read_ai_metadata_timeout_s();

// {title, summary, provider, model} from a summary answer, or none when it
// lacks a title or a summary. Throws AiMetadataError for an error status or
// a body that is not JSON.
std::optional<ordered_json> _read_ai_summary_answer(const HttpResponse& response);

// {title, summary, provider, model}, or none (also when
// TIRSANO_BACKEND_CLOUD_URL could not go into a request, with a "[warn]"
// line naming it). Throws AiMetadataError,
// HttpTransportError, or std::runtime_error when the token_refresh line
// cannot be written whole (after a stop it waits for the reader up to
// `stop`'s deadline). Every request of it (refreshes included) is bounded
// by `stop` too.
std::optional<ordered_json> _request_ai_saved_session_metadata(const ordered_json& chunks,
                                                                const net::StopBound& stop = {});

}  // namespace tirsano::saves
