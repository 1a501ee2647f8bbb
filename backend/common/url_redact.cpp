#include "common/url_redact.h"

namespace tirsano::common {
namespace {

// Where a URL inside text that goes on at `start` ends: at white space or a
// control byte, which no URL holds unencoded.
std::size_t url_end_in_text(std::string_view s, std::size_t start) {
  for (std::size_t i = start; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7F) return i;
  }
  return s.size();
}

// Where a quoted authority without a scheme that opens at `start` ends: as
// a URL inside text does, or at a quote of either kind, or at a "://". Each
// scan stops at the next quote, so a line is scanned in linear time.
std::size_t quoted_end(std::string_view s, std::size_t start) {
  for (std::size_t i = start; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7F || c == '\'' || c == '"' || s.compare(i, 3, "://") == 0) return i;
  }
  return s.size();
}

// The offset just past the last "@" of s[start, end), or none.
std::size_t userinfo_end(std::string_view s, std::size_t start, std::size_t end) {
  const std::size_t at = s.substr(start, end - start).rfind('@');
  return at == std::string_view::npos ? std::string_view::npos : start + at + 1;
}

}  // namespace

std::string redact_url_userinfo(std::string_view url) {
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  // "//" must open the authority: only a scheme may come before it.
  std::size_t colon = url.find(':');
  if (start != 0 && (colon == std::string_view::npos || colon + 1 != start)) return std::string(url);
  start += 2;
  const std::size_t cut = userinfo_end(url, start, url.size());
  if (cut == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(cut);
  return out;
}

std::string redact_urls_in_text(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // text before this offset is in `out` or dropped
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (text.compare(i, 3, "://") == 0) {
      // A URL nested in this one's path or query goes with the cut.
      const std::size_t start = i + 3;
      const std::size_t end = url_end_in_text(text, start);
      const std::size_t cut = userinfo_end(text, start, end);
      if (cut != std::string_view::npos) {
        out.append(text.substr(kept, start - kept));
        kept = cut;
      }
      i = end;
    } else if (c == '\'' || c == '"') {
      // A quoted authority without a scheme: only "user:pw@" is taken for
      // user information, so a quoted mail address stays as it is. Ending
      // at the next quote of either kind, no cut takes a quote that another
      // ends at; a URL after a "://" is the rule above's.
      const std::size_t start = i + 1;
      const std::size_t end = quoted_end(text, start);
      const std::size_t cut = userinfo_end(text, start, end);
      if (cut != std::string_view::npos && text.substr(start, cut - start).find(':') != std::string_view::npos) {
        out.append(text.substr(kept, start - kept));
        kept = cut;
        i = cut;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  out.append(text.substr(kept));
  return out;
}

}  // namespace tirsano::common
