#pragma once
// The cloud service's network client: one JSON POST whose TCP connection is
// won in a Happy Eyeballs race over every address of the name.
#include <string>

#include "cloud/http_exchange.h"
#include "cloud/net_errors.h"
#include "common/json_output.h"
#include "net/net_lookup.h"
#include "common/threads.h"

namespace tirsano::cloud {

// POSTs `payload` (standard-output JSON form) to `url` and returns the
// answer, whatever its status; redirects are not followed, no proxy is used.
// `timeout` bounds the whole call: the name lookup, the connect race, the
// TLS handshake, the request and the whole answer. The race tries the
// addresses that TIRSANO_NET_PREFERENCE allows, its family's first, then
// the families taking turns, each attempt 250 ms after the one before (or
// at once when that one failed), until one connects. Setting `cancel` (it may
// be set already) ends the call at once with NetCancelledError.
// Throws: std::invalid_argument (URL), net::LookupError, NetError and its
// kinds (std::runtime_error "No usable address" when nothing can be tried).
// Prints nothing.
JsonPostResult post_json_happy_eyeballs(const std::string& url, const common::ordered_json& payload,
                                        double timeout = 10.0, const common::Event* cancel = nullptr);

}  // namespace tirsano::cloud
