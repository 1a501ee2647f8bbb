#pragma once
// The cloud service's network client: one JSON POST whose TCP connection is
// won in a Happy Eyeballs race between the address families.
#include <string>

#include "cloud/http_exchange.h"
#include "cloud/net_errors.h"
#include "common/json_output.h"
#include "common/net_lookup.h"

namespace tirsano::cloud {

// POSTs `payload` (standard-output JSON form) to `url` and returns the
// answer, whatever its status; redirects are not followed, no proxy is used.
// `timeout` bounds each connect attempt and each blocking step of the TLS
// handshake and the exchange; the race window is max(1, timeout) + 0.25 s.
// Throws: std::invalid_argument (URL), common::LookupError, NetError and its
// kinds (std::runtime_error "No usable address" when nothing can be tried).
// Prints nothing.
JsonPostResult post_json_happy_eyeballs(const std::string& url, const common::ordered_json& payload,
                                        double timeout = 10.0);

}  // namespace tirsano::cloud
