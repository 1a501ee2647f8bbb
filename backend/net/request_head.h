#pragma once
// What may go into the head of an HTTP request (the request line and the
// header fields) as it is. A value from outside (a cloud answer, the
// environment, .env) that holds a line break or another control character
// would end the line it is in and start one of the sender's choosing, so
// every client checks its values here before a byte is sent. A value that
// does not fit is refused, never cut or changed: a key altered on the way
// is another key.
#include <optional>
#include <string>
#include <string_view>

namespace tirsano::net {

// The one check of a header field's value: printable ASCII and spaces only.
bool is_sendable_header_value(std::string_view value);

// For the URL parsers, which check every URL before it reaches a request:

// A host as the Host field and the request name it: the letters, digits and
// marks of a host name or of an address literal (IPv6 without its brackets,
// a zone included), and nothing else.
bool is_sendable_host(std::string_view host);

// A request target (path, and "?query" when there is one) as the request
// line carries it: none when it holds a space or a control byte (NUL, CR,
// LF, every other byte below 0x20, DEL), which would end or split the line;
// every other byte outside the URL grammar (non-ASCII, `"<>\^`{|}[]#`)
// percent-encoded. Escapes already there are kept as written.
std::optional<std::string> sendable_request_target(std::string_view target);

}  // namespace tirsano::net
