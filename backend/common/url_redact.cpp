#include "common/url_redact.h"

namespace tirsano::common {

std::string redact_url_userinfo(std::string_view url) {
  // The authority follows "//" and ends at the first "/", "?" or "#".
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  // "//" must open the authority: only a scheme may come before it.
  std::size_t colon = url.find(':');
  if (start != 0 && (colon == std::string_view::npos || colon + 1 != start)) return std::string(url);
  start += 2;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

}  // namespace tirsano::common
