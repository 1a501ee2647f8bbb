#pragma once
// The server's answer to the client's permessage-deflate offer (RFC 7692),
// checked before the connection is used: an answer the client cannot work
// with would otherwise fail the connection at the first compressed message.
#include <optional>
#include <string>
#include <string_view>

namespace tirsano::net {

// Why `answer` (the response's Sec-WebSocket-Extensions value, fields
// joined with ", ") cannot be accepted for `offer` (the request's); none
// when it can, including an empty answer (no extension in use).
std::optional<std::string> deflate_answer_fault(std::string_view offer, std::string_view answer);

}  // namespace tirsano::net
