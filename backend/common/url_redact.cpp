#include "common/url_redact.h"

#include <functional>

namespace tirsano::common {
namespace {

bool is_space_or_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

// Bytes that end a line or a field of it; a quoted string holds spaces.
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

bool is_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether the quote at `i` reads as the end of a quoted string: no
// backslash escapes it (JSON's \"), and what follows it is what follows a
// value in prose or JSON: the end, white space, or a run of ",;:.!?)]}"
// that ends there or, after a double quote, at a quote or an opening
// bracket (the next field in JSON). A single quote is prose's or a
// library's, which starts nothing right after its end. Any other quote is
// taken for part of what is quoted (a password may hold quotes).
bool ends_quoted_string(std::string_view s, std::size_t i) {
  std::size_t backslashes = 0;
  while (backslashes < i && s[i - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 1) return false;
  std::size_t j = i + 1;
  while (j < s.size() && std::string_view(",;:.!?)]}").find(s[j]) != std::string_view::npos) ++j;
  if (j >= s.size() || is_space_or_control(s[j])) return true;
  return s[i] == '"' && (is_quote(s[j]) || s[j] == '[' || s[j] == '{');
}

// Whether the quote at `i` can open a quoted string: one after a letter or
// a digit is an apostrophe ("can't").
bool opens_quoted_string(std::string_view s, std::size_t i) { return i == 0 || !is_alphanumeric(s[i - 1]); }

bool is_scheme_char(char c) { return is_alphanumeric(c) || c == '+' || c == '-' || c == '.'; }

// The quote that opens the quoted string a URL whose "://" is at `at`
// stands in (the quote just before its scheme), or none; read in the text
// as shown, `shown` being what is kept of it before `from`, so that a
// second look at the shown text finds the same.
char quote_before_scheme(std::string_view shown, std::string_view s, std::size_t from, std::size_t at) {
  std::size_t i = at;
  while (i > from && is_scheme_char(s[i - 1])) --i;
  if (i > from) return is_quote(s[i - 1]) ? s[i - 1] : '\0';
  std::size_t k = shown.size();
  while (k > 0 && is_scheme_char(shown[k - 1])) --k;
  return k > 0 && is_quote(shown[k - 1]) ? shown[k - 1] : '\0';
}

// Whether what a URL holds since its "//" or its last "@" reads as a user
// and password whose "@" has not come yet: a ":" in the authority that no
// port follows. A quote there cannot end the URL's string: the end of the
// password is in doubt, and the quote is taken for part of it.
class OpenCredential {
 public:
  void take(char c) {
    if (c == '@') {
      *this = OpenCredential();
      return;
    }
    if (authority_end_ || password_) return;
    const bool ends_authority = c == '/' || c == '?' || c == '#';
    if (!colon_) {
      colon_ = c == ':';
      // An IPv6 host's colons stand inside brackets.
      authority_end_ = ends_authority || (c == '[' && !taken_);
      taken_ = true;
    } else if (ends_authority) {
      authority_end_ = true;  // after a port, or none
    } else if (c >= '0' && c <= '9') {
      port_digits_ = true;
    } else {
      password_ = true;  // no port: what follows the ":" is a password, "/" and all
    }
  }
  bool open() const { return colon_ && (password_ || (!port_digits_ && !authority_end_)); }

 private:
  bool taken_ = false;
  bool colon_ = false;
  bool authority_end_ = false;
  bool port_digits_ = false;
  bool password_ = false;
};

// Where a URL inside text that goes on at `start` ends: at white space or a
// control byte, which no URL holds unencoded; for a URL in a string quoted
// by `quote`, where that string ends (a control byte, or its closing quote
// once any user and password in it reached their "@").
std::size_t url_end_in_text(std::string_view s, std::size_t start, char quote) {
  OpenCredential credential;
  for (std::size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    if (!quote ? is_space_or_control(c) : is_control(c)) return i;
    if (quote && c == quote && !credential.open() && ends_quoted_string(s, i)) return i;
    credential.take(c);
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

// One line of text read once, left to right: each URL loses its user
// information, and so does each quoted "user:password@host" without a
// scheme; everything else is kept as it was.
class TextRedaction {
 public:
  explicit TextRedaction(std::string_view text)
      : text_(text),
        next_at_(text, [text](std::size_t i) { return text[i] == '@'; }),
        next_colon_(text, [text](std::size_t i) { return text[i] == ':'; }),
        single_quoted_end_(text, string_end(text, '\'')),
        double_quoted_end_(text, string_end(text, '"')) {
    out_.reserve(text.size());
  }

  std::string run() {
    std::size_t i = 0;
    while (i < text_.size()) {
      if (text_.compare(i, 3, "://") == 0) {
        i = past_url(i);
      } else if (is_quote(text_[i]) && opens_quoted_string(text_, i)) {
        i = past_quoted_string(i);
      } else {
        ++i;
      }
    }
    out_.append(text_.substr(kept_));
    return std::move(out_);
  }

 private:
  using EndOf = std::function<bool(std::size_t)>;

  // Where a quoted string opened by `quote` ends, for a password that may
  // hold quotes and spaces: its closing quote, a control byte, or a "://"
  // (a URL there is the URL rule's).
  static EndOf string_end(std::string_view text, char quote) {
    return [text, quote](std::size_t i) {
      return is_control(text[i]) || (text[i] == quote && ends_quoted_string(text, i)) ||
             text.compare(i, 3, "://") == 0;
    };
  }

  std::size_t quoted_end(char quote, std::size_t from) {
    return quote == '"' ? double_quoted_end_.at_or_after(from) : single_quoted_end_.at_or_after(from);
  }

  // Where reading goes on after a string quoted by `quote` that ends at
  // `end`: the quote that ends it opens no other string, as after a URL.
  std::size_t past_string(std::size_t end, char quote) const {
    return end < text_.size() && text_[end] == quote ? end + 1 : end;
  }

  // Drops text_[from, to): what stands before it is kept.
  void drop(std::size_t from, std::size_t to) {
    out_.append(text_.substr(kept_, from - kept_));
    kept_ = to;
  }

  // The URL whose "://" is at `i`; returns where reading goes on. A URL
  // nested in this one's path or query goes with the cut.
  std::size_t past_url(std::size_t i) {
    const std::size_t start = i + 3;
    const char quote = quote_before_scheme(out_, text_, kept_, i);
    const std::size_t end = url_end_in_text(text_, start, quote);
    const std::size_t cut = userinfo_end(text_, start, end);
    if (cut != std::string_view::npos) drop(start, cut);
    // The quote that ended the URL's string opens no other: a cut there
    // would change what follows it, and with that where the URL ends.
    return quote && end < text_.size() && text_[end] == quote ? end + 1 : end;
  }

  // A quoted authority without a scheme, opened by the quote at `i`: only
  // "user:password@" is taken for user information, so a quoted mail
  // address stays as it is. The password, whatever quotes it holds, runs to
  // the last "@" before the quoted string ends. Returns where reading goes
  // on.
  std::size_t past_quoted_string(std::size_t i) {
    const char quote = text_[i];
    const std::size_t start = i + 1;
    // The user name runs to the first ":" inside the string, whatever it
    // holds ("@", quotes and spaces too); a "://" ends the string (the rule
    // for URLs takes it). A string without a ":" holds no user name, and a
    // string opened in it could have one only by running past this
    // string's end: it is passed over whole, so that no cut takes this
    // string's end away.
    const std::size_t colon = next_colon_.at_or_after(start);
    const std::size_t first_end = quoted_end(quote, start);
    if (colon >= first_end) return past_string(first_end, quote);
    // An empty user name is no user name (the ":" after a JSON key): read
    // on from the next byte.
    if (colon == start) return i + 1;
    const std::size_t at = next_at_.at_or_after(colon + 1);
    const std::size_t end = quoted_end(quote, colon + 1);
    const std::size_t cut = at < end ? userinfo_end(text_, at, end) : std::string_view::npos;
    if (cut == std::string_view::npos) return past_string(end, quote);
    // A quote in the user name that can open a string is where the quoted
    // authority really begins (the quote at `i` closed a string such as
    // ":" before it): what stands before it is kept.
    std::size_t user = colon;
    while (user > start && !(text_[user - 1] == quote && opens_quoted_string(text_, user - 1))) --user;
    drop(user, cut);
    // What is left of the string holds no "@": nothing more to hide in it.
    // It is read on as a second look at the shown line reads it, the
    // string then opening where the cut ends: passed over whole (a quote in
    // it opens no string whose cut could take this one's end with it),
    // unless it opens with a ":" (no user name), when it is read on from
    // there.
    return next_colon_.at_or_after(cut) == cut ? cut : past_string(end, quote);
  }

  std::string_view text_;
  NextOf<std::function<bool(std::size_t)>> next_at_;
  NextOf<std::function<bool(std::size_t)>> next_colon_;
  NextOf<EndOf> single_quoted_end_;
  NextOf<EndOf> double_quoted_end_;
  std::string out_;
  std::size_t kept_ = 0;  // text before this offset is in `out_` or dropped
};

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
  // What a cut keeps can read differently on a second look (a quote it kept
  // opens another string): read again until nothing changes, so the shown
  // line holds no user information by either reading. Each change takes an
  // "@" away, so this ends.
  std::string shown = TextRedaction(text).run();
  while (shown.size() < text.size() && shown.find('@') != std::string::npos) {
    std::string again = TextRedaction(shown).run();
    if (again.size() == shown.size()) break;
    shown = std::move(again);
  }
  return shown;
}

}  // namespace tirsano::common
