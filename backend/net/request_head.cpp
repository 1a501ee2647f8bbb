#include "net/request_head.h"

#include <algorithm>

namespace tirsano::net {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool ends_request_line_word(unsigned char c) { return is_control(c) || c == ' '; }

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_unreserved_or_sub_delim(unsigned char c) {
  return is_alnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// A path or query byte that may stand as itself; '%' too, so escapes
// already made stay as they are.
bool stands_in_target(unsigned char c) {
  return is_unreserved_or_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?' || c == '%';
}

}  // namespace

bool is_sendable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

bool is_sendable_host(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_unreserved_or_sub_delim(u) || u == '%' || u == ':';
  });
}

std::optional<std::string> sendable_request_target(std::string_view target) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (ends_request_line_word(u)) return std::nullopt;
    if (stands_in_target(u)) {
      out += c;
    } else {
      out += '%';
      out += HEX[u >> 4];
      out += HEX[u & 0x0f];
    }
  }
  return out;
}

}  // namespace tirsano::net
