#pragma once
// One HTTP/1.1 request and its answer over an already connected socket.
#include <string>
#include <utility>
#include <vector>

#include "net/io_limit.h"
#include "cloud/socket_io.h"

namespace tirsano::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct JsonPostResult {
  int status = 0;
  std::string reason;
  std::string body;     // bytes as received, chunked coding removed
  HeaderList headers;   // in the order received, names as written
};

// The request bytes: "POST <path> HTTP/1.1", "Accept-Encoding: identity",
// then `headers` in order, a blank line and `body`.
std::string build_post_request(const std::string& path, const HeaderList& headers, const std::string& body);

// Sends the POST on `sock` (wrapped in TLS for "https", with `host` as the
// name sent and checked), reads the whole answer (interim 1xx answers
// skipped; a body of at most net::MAX_ANSWER_BODY_BYTES) within `limit`
// and closes the connection whatever happens. Every
// status from 100 to 599 comes back as a value; transport, TLS and parse
// failures, a status outside that range, the deadline and a cancel throw.
JsonPostResult _send_json_on_socket(const std::string& scheme, const std::string& host, int port,
                                    const std::string& path, const std::string& body, const HeaderList& headers,
                                    const net::IoLimit& limit, Socket sock);

}  // namespace tirsano::cloud
