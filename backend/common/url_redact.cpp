#include "common/url_redact.h"

#include <algorithm>

namespace tirsano::common {
namespace {

// Where the authority that opens at `start` ends. A whole URL's ends only
// at "/", "?" or "#"; one inside text also where the URL can no longer go
// on: none of these bytes may stand in a URL unencoded.
std::size_t authority_end(std::string_view s, std::size_t start, bool in_text) {
  for (std::size_t i = start; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '/' || c == '?' || c == '#') return i;
    if (in_text && (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '`')) return i;
  }
  return s.size();
}

// The offset just past the user information of the authority
// s[start, end), or none. The last "@" ends it: a password may hold an
// unencoded "@", a host never does.
std::size_t userinfo_end(std::string_view s, std::size_t start, std::size_t end) {
  const std::size_t at = s.substr(start, end - start).rfind('@');
  return at == std::string_view::npos ? std::string_view::npos : start + at + 1;
}

}  // namespace

std::string redact_url_userinfo(std::string_view url) {
  // The authority follows "//" and ends at the first "/", "?" or "#".
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  // "//" must open the authority: only a scheme may come before it.
  std::size_t colon = url.find(':');
  if (start != 0 && (colon == std::string_view::npos || colon + 1 != start)) return std::string(url);
  start += 2;
  const std::size_t cut = userinfo_end(url, start, authority_end(url, start, false));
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
      const std::size_t start = i + 3;
      const std::size_t end = authority_end(text, start, true);
      const std::size_t cut = userinfo_end(text, start, end);
      if (cut != std::string_view::npos) {
        out.append(text.substr(kept, start - kept));
        kept = cut;
      }
      // A URL nested in this one's path or query is looked at too, and so
      // is one whose "://" starts at the authority's last ":".
      i = std::max(start, end - 1);
    } else if (c == '\'' || c == '"') {
      // A quoted authority without a scheme: only "user:pw@" is taken for
      // user information, so a quoted mail address stays as it is.
      // (A quoted URL with a scheme has its authority after "//", which
      // this one, ending at the first "/", never reaches.)
      const std::size_t start = i + 1;
      const std::size_t close = std::min(text.find(c, start), text.size());
      const std::size_t cut = userinfo_end(text, start, std::min(authority_end(text, start, true), close));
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
