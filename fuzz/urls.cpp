// URLs from the environment and the cloud's answers: the cloud POST's URL,
// the provider's WebSocket URL, and the form printed on standard error,
// alone or inside a line of text.
#include <cstdio>

#include "cloud/post_url.h"
#include "common/url_redact.h"
#include "fuzz_support.h"
#include "net/request_head.h"
#include "net/websocket_url.h"

using namespace tirsano;

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether `password` stands whole after "user:" in a URL (`scheme`) or in
// an authority without one, in a string quoted by `quote` (none: not
// quoted), so that the redaction must hide all of it. It need not hide
// past a control byte (white space too, unquoted), past a "://" (another
// URL), nor past a quote of that kind that reads as the string's end: no
// backslash escapes it, and a run of ",;:.!?)]}" then white space follows
// (after a double quote, also a quote or an opening bracket); unless, in a URL, the password has no "@"
// and no port before that quote, which leaves its end in doubt.
bool passes_for_password(std::string_view password, char quote, bool scheme) {
  if ((":" + std::string(password)).find("://") != std::string::npos) return false;
  for (std::size_t i = 0; i < password.size(); ++i) {
    const auto c = static_cast<unsigned char>(password[i]);
    if (is_control(c) || (!quote && c == ' ')) return false;
    if (!quote || password[i] != quote) continue;
    std::size_t backslashes = 0;
    while (backslashes < i && password[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) continue;
    std::size_t j = i + 1;
    while (j < password.size() && std::string_view(",;:.!?)]}").find(password[j]) != std::string_view::npos) ++j;
    // At the password's end comes its "@", which ends no string.
    if (j == password.size()) continue;
    const char next = password[j];
    const bool json_field_next = next == '\'' || next == '"' || next == '[' || next == '{';
    if (!(next == ' ' || (quote == '"' && json_field_next))) continue;
    if (!scheme) return false;
    const std::string_view before = password.substr(0, i);
    const std::string_view port = before.substr(0, before.find_first_of("/?#"));
    const bool port_like =
        port.find_first_not_of("0123456789") == std::string_view::npos && (!port.empty() || port.size() < before.size());
    if (before.find('@') != std::string_view::npos || port_like) return false;
  }
  return true;
}

// `text` as a JSON string holds it, without the quotes.
std::string json_escaped(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (is_control(c)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out;
}

// The input as the password of a proxy or provider URL in the ways
// libraries and JSON quote one: it is gone from the text, whatever quotes,
// escapes, brackets and "@" it holds, and everything around it stays.
void check_planted_password(std::string_view password) {
  const std::string p(password);
  const struct {
    char quote;
    bool scheme;
    std::string text;
    std::string shown;
  } forms[] = {
      {'\0', true, "proxy http://u:" + p + "@proxy.example:8080 refused", "proxy http://proxy.example:8080 refused"},
      {'\'', true, "for 'http://u:" + p + "@proxy.example:8080'", "for 'http://proxy.example:8080'"},
      {'\'', false, "syntax in 'u:" + p + "@proxy.example:8080': bad", "syntax in 'proxy.example:8080': bad"},
      {'"', false, "proxy \"u:" + p + "@proxy.example:8080\" refused", "proxy \"proxy.example:8080\" refused"},
      {'"', false, "\":\" \"u:" + p + "@proxy.example:8080\" refused", "\":\" \"proxy.example:8080\" refused"},
      {'"', true, R"({"url":"wss://u:)" + p + R"(@host/x","email":"me@example.com"})",
       R"({"url":"wss://host/x","email":"me@example.com"})"},
  };
  for (const auto& form : forms) {
    if (!passes_for_password(password, form.quote, form.scheme)) continue;
    fuzz::check(common::redact_urls_in_text(form.text) == form.shown, "a planted password is shown");
  }
  // Without a scheme the user name runs to the first ":" of the quoted
  // string, whatever it holds: an "@", a quote that does not end the string,
  // spaces.
  for (const char* user : {"alice@corp.example", "o'neil", "x\"y", "a user"}) {
    for (const char quote : {'\'', '"'}) {
      if (!passes_for_password(password, quote, false)) continue;
      const std::string text =
          std::string("syntax in ") + quote + user + ":" + p + "@proxy.example:8080" + quote + ": bad";
      const std::string shown = std::string("syntax in ") + quote + "proxy.example:8080" + quote + ": bad";
      fuzz::check(common::redact_urls_in_text(text) == shown, "a planted password after a user name is shown");
    }
  }
  // As a JSON writer puts it: every quote escaped, so none ends the string.
  if ((":" + p).find("://") == std::string::npos) {
    const std::string text = R"({"url": "https://u:)" + json_escaped(password) + R"(@host/x", "email": "me@example.com"})";
    fuzz::check(common::redact_urls_in_text(text) == R"({"url": "https://host/x", "email": "me@example.com"})",
                "a planted password in JSON is shown");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  try {
    const cloud::PostUrl post = cloud::parse_post_url(url);
    fuzz::check(post.scheme == "http" || post.scheme == "https", "a POST URL of another scheme");
    fuzz::check(!post.host.empty(), "a POST URL without a host");
    fuzz::check(post.host.find('@') == std::string::npos, "user information left in the host");
    fuzz::check(net::is_sendable_host(post.host), "a POST host that cannot go into the Host field");
    fuzz::check(net::sendable_request_target(post.path) == post.path, "a POST target not ready to send");
  } catch (const std::invalid_argument&) {
  }
  if (const auto ws = net::parse_websocket_url(url)) {
    fuzz::check(!ws->host.empty() && !ws->port.empty(), "a WebSocket URL without a host or port");
    fuzz::check(!ws->target.empty() && ws->target.front() == '/', "a WebSocket target not starting with '/'");
    fuzz::check(net::is_sendable_host(ws->host), "a WebSocket host that cannot go into the Host field");
    fuzz::check(net::sendable_request_target(ws->target) == ws->target, "a WebSocket target not ready to send");
    (void)ws->host_header();
  }
  const std::string shown = common::redact_url_userinfo(url);
  fuzz::check(common::redact_url_userinfo(shown) == shown, "user information survives its removal");
  if (shown != url)
    fuzz::check(shown.find('@', shown.find("//")) == std::string::npos, "a URL keeps an '@' after its '//'");
  // The same input as a line of text that quotes URLs: no "@" after a
  // "://" before white space or a quote.
  const std::string text = common::redact_urls_in_text(url);
  fuzz::check(common::redact_urls_in_text(text) == text, "user information in text survives its removal");
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 1)) {
    for (std::size_t i = at + 3; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c <= 0x20 || c == 0x7F || c == '\'' || c == '"') break;
      fuzz::check(c != '@', "a URL in text keeps its user information");
    }
  }
  check_planted_password(url);
  return 0;
}
