#include "common/url_redact.h"

namespace tirsano::common {
namespace {

bool is_space_or_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Whether the quote at `i` closes the quoted string it stands in: it is
// followed by the end, white space, or what follows a value in JSON or in
// prose. Any other quote is taken for part of what is quoted (a password
// may hold quotes).
bool closes_quote(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return true;
  const char next = s[i + 1];
  return is_space_or_control(next) || next == ',' || next == ';' || next == ')' || next == ']' || next == '}';
}

// The quote that opens the quoted string a URL whose "://" is at `at`
// stands in (the quote just before its scheme), or none.
char quote_before_scheme(std::string_view s, std::size_t at) {
  std::size_t i = at;
  while (i > 0) {
    const char c = s[i - 1];
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '+' || c == '-' || c == '.';
    if (!scheme_char) break;
    --i;
  }
  return i > 0 && is_quote(s[i - 1]) ? s[i - 1] : '\0';
}

// Where a URL inside text that goes on at `start` ends: at white space or a
// control byte, which no URL holds unencoded, or, for a URL in a string
// quoted by `quote`, where that string ends.
std::size_t url_end_in_text(std::string_view s, std::size_t start, char quote) {
  for (std::size_t i = start; i < s.size(); ++i) {
    if (is_space_or_control(s[i]) || (quote && s[i] == quote && closes_quote(s, i))) return i;
  }
  return s.size();
}

// The offset just past the last "@" of s[start, end), or none.
std::size_t userinfo_end(std::string_view s, std::size_t start, std::size_t end) {
  const std::size_t at = s.substr(start, end - start).rfind('@');
  return at == std::string_view::npos ? std::string_view::npos : start + at + 1;
}

// The first offset at or after a given one where `found` holds, or the
// text's size. Asked with offsets that never go back, as the scan of a line
// asks, it looks at each byte once.
template <class Found>
class NextOf {
 public:
  NextOf(std::string_view s, Found found) : s_(s), found_(found) {}
  std::size_t at_or_after(std::size_t from) {
    if (!searched_ || from > at_ || from < asked_) {
      at_ = from;
      while (at_ < s_.size() && !found_(at_)) ++at_;
      searched_ = true;
    }
    asked_ = from;
    return at_;
  }

 private:
  std::string_view s_;
  Found found_;
  bool searched_ = false;
  std::size_t asked_ = 0;
  std::size_t at_ = 0;
};

// The user name of a quoted authority without a scheme that opens at
// `start`: it runs to a ":", is not empty and holds no quote, "@", white
// space or control byte. The offset of its ":", or none; a "://" there is a
// URL's, and the rule for URLs takes it.
std::size_t user_name_end(std::string_view s, std::size_t start) {
  std::size_t i = start;
  while (i < s.size() && s[i] != ':' && s[i] != '@' && !is_quote(s[i]) && !is_space_or_control(s[i])) ++i;
  if (i == start || i >= s.size() || s[i] != ':' || s.compare(i, 3, "://") == 0) return std::string_view::npos;
  return i;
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
  // Where a quoted string opened by each kind of quote ends, for a password
  // that may hold quotes: its closing quote, white space, or a "://" (a URL
  // there is the URL rule's).
  auto string_end = [text](char quote) {
    return [text, quote](std::size_t i) {
      return is_space_or_control(text[i]) || (text[i] == quote && closes_quote(text, i)) ||
             text.compare(i, 3, "://") == 0;
    };
  };
  NextOf next_at(text, [text](std::size_t i) { return text[i] == '@'; });
  NextOf single_quoted_end(text, string_end('\''));
  NextOf double_quoted_end(text, string_end('"'));

  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;  // text before this offset is in `out` or dropped
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (text.compare(i, 3, "://") == 0) {
      // A URL nested in this one's path or query goes with the cut.
      const std::size_t start = i + 3;
      const std::size_t end = url_end_in_text(text, start, quote_before_scheme(text, i));
      const std::size_t cut = userinfo_end(text, start, end);
      if (cut != std::string_view::npos) {
        out.append(text.substr(kept, start - kept));
        kept = cut;
      }
      i = end;
    } else if (is_quote(c)) {
      // A quoted authority without a scheme: only "user:password@" is taken
      // for user information, so a quoted mail address stays as it is. The
      // password, whatever quotes it holds, runs to the last "@" before the
      // quoted string ends.
      const std::size_t start = i + 1;
      const std::size_t colon = user_name_end(text, start);
      std::size_t cut = std::string_view::npos;
      if (colon != std::string_view::npos) {
        const std::size_t at = next_at.at_or_after(colon + 1);
        const std::size_t end =
            c == '"' ? double_quoted_end.at_or_after(colon + 1) : single_quoted_end.at_or_after(colon + 1);
        if (at < end) cut = userinfo_end(text, at, end);
      }
      if (cut != std::string_view::npos) {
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
