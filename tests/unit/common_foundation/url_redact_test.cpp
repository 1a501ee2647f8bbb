#include "common/url_redact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/output.h"
#include "unit/support/output_capture.h"

namespace tirsano::common {
namespace {

// A password may hold any byte but white space unencoded, so everything
// from the "//" to the last "@" before white space goes: an "@" in a path,
// query or fragment then takes what stands before it too.
TEST(RedactUrlsInText, DropsUserInformationWhereverAUrlStands) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"no user information", "Failed to connect to http://127.0.0.1:70/x?a=b",
       "Failed to connect to http://127.0.0.1:70/x?a=b"},
      {"user only", "proxy https://token@proxy.example:8443 refused", "proxy https://proxy.example:8443 refused"},
      {"user and password, quoted as libcurl quotes a proxy",
       "Couldn't connect to server: Unsupported proxy scheme for 'gopher://puser:ProxyPass123@127.0.0.1:70'",
       "Couldn't connect to server: Unsupported proxy scheme for 'gopher://127.0.0.1:70'"},
      {"several URLs", "from http://a:1@h1/p to socks5h://b:2@[::1]:1080 and ws://h3/",
       "from http://h1/p to socks5h://[::1]:1080 and ws://h3/"},
      {"percent-encoded password", "'http://u%40x:p%3Aw%40rd@127.0.0.1:3128'", "'http://127.0.0.1:3128'"},
      {"an unencoded @ in the password", "http://u:p@ss@host/", "http://host/"},
      {"a quote inside the password", "for 'http://u:it's@host:1'", "for 'http://host:1'"},
      {"a double quote inside the password", "proxy \"http://u:p\"w@h:1\" refused", "proxy \"http://h:1\" refused"},
      {"a / inside the password", "http://user:pa/ss@proxy:8080", "http://proxy:8080"},
      {"a ? inside the password, quoted", "proxy 'http://user:pa?ss@proxy:8080' refused",
       "proxy 'http://proxy:8080' refused"},
      {"a # inside the password, then a path", "http://user:pa#ss@proxy:8080/x", "http://proxy:8080/x"},
      {"an @ in the path takes what stands before it", "at https://host/users/@me and 'https://h/a@b'",
       "at https://me and 'https://b'"},
      {"an @ in the query or fragment", "http://host?to=a@b http://host#x@y", "http://b http://y"},
      {"a URL ends at white space", "http://host and mail a@b", "http://host and mail a@b"},
      {"a quoted user:pw@host after a quoted URL", R"({"url": "http://host", "by": "u:p@x"})",
       R"({"url": "http://host", "by": "x"})"},
      {"a URL nested in a query goes with the cut", "http://h/?next=http://u:p@i/", "http://i/"},
      {"a URL starting at the last colon of an authority", "http://://u:p@h/", "http://h/"},
      {"a quoted URL whose user name opens with a quote and a brace", "'gopher://'{:@pa:'[@127.0.0.1:70'",
       "'gopher://127.0.0.1:70'"},
      {"a quote that ends a URL's string opens no other", R"("url": "http://".:'@~:// @)",
       R"("url": "http://".:'@~:// @)"},
      {"quoted without a scheme", "Unsupported proxy syntax in 'puser:ProxyPass123@127.0.0.1:70': bad",
       "Unsupported proxy syntax in '127.0.0.1:70': bad"},
      {"double-quoted without a scheme", "proxy \"u:pw@h:1/x\"", "proxy \"h:1/x\""},
      {"quoted without a scheme, a / inside the password",
       "Unsupported proxy syntax in 'puser:pa/ss@127.0.0.1:70': bad", "Unsupported proxy syntax in '127.0.0.1:70': bad"},
      {"a quote of the other kind inside the password, quoted without a scheme",
       R"(proxy "user:pa'ss@proxy.example:8080" refused)", R"(proxy "proxy.example:8080" refused)"},
      {"a quote of the same kind inside the password, quoted without a scheme",
       "Unsupported proxy syntax in 'user:pa'ss@proxy.example:8080': bad",
       "Unsupported proxy syntax in 'proxy.example:8080': bad"},
      {"a user name holding an @, quoted without a scheme",
       "Unsupported proxy syntax in 'alice@corp.example:Secret1@127.0.0.1:8080': bad",
       "Unsupported proxy syntax in '127.0.0.1:8080': bad"},
      {"a user name holding a quote and spaces, double-quoted without a scheme",
       R"(proxy "o'neil of corp:Secret1@proxy.example:8080" refused)", R"(proxy "proxy.example:8080" refused)"},
      {"a user name holding a quote of the same kind, quoted without a scheme", "syntax in 'o'neil:Secret1@h:1': bad",
       "syntax in 'h:1': bad"},
      {"a user name holding an @ and no password stays", "proxy 'alice@corp.example:8080' refused",
       "proxy 'alice@corp.example:8080' refused"},
      {"a user name holding an @, in a JSON string",
       R"({"error": "Unsupported proxy syntax in 'alice@corp.example:Secret1@127.0.0.1:8080'"})",
       R"({"error": "127.0.0.1:8080'"})"},
      {"an @ and a quote inside the password, quoted", "'http://u:p@a'b@h:1' and 'u:p@a\"b'c@h:1'",
       "'http://h:1' and 'h:1'"},
      {"a URL in a JSON string ends with the string", R"({"url":"wss://host/x","email":"me@example.com"})",
       R"({"url":"wss://host/x","email":"me@example.com"})"},
      {"a URL with a port in a JSON string", R"({"url":"wss://host:8443/x","to":["a@b.example"]})",
       R"({"url":"wss://host:8443/x","to":["a@b.example"]})"},
      {"a URL's credential in a JSON string, fields after it kept",
       R"({"url":"wss://u:p'w@host/x","email":"me@example.com"})",
       R"({"url":"wss://host/x","email":"me@example.com"})"},
      {"a quoted mail address stays", "sent to 'someone@example.com'", "sent to 'someone@example.com'"},
      {"JSON fields, one a mail address", R"({"k":"v:w","m":"me@x.example"})", R"({"k":"v:w","m":"me@x.example"})"},
      {"a string holding only a colon, then a quoted user:pw@host", R"(":" "user:pw@host")", R"(":" "host")"},
      {"a JSON value of a colon, then a quoted credential", R"({"sep": ":", "by": "u:p@x"})",
       R"({"sep": ":", "by": "x"})"},
      {"an apostrophe is no quote of a URL", "can't reach u:p@h", "can't reach u:p@h"},
      {"no URL at all", "[warn] nothing here: a:b", "[warn] nothing here: a:b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = redact_urls_in_text(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(redact_urls_in_text(shown), shown);
  }
}

// A quote in a password may look like the end of the quoted string the URL
// stands in: libcurl quotes a proxy in single quotes and writes what it was
// given, JSON escapes the quote and goes on. Where the end of the
// user:password part is in doubt, everything up to the last "@" before the
// host goes; what stands after the string stays.
TEST(RedactUrlsInText, APasswordWhoseEndIsInDoubtGoesUpToTheLastAtBeforeTheHost) {
  const struct {
    const char* form;
    std::string before, after;  // around "<password>@host"
    std::string shown;
  } forms[] = {
      {"a proxy URL as libcurl quotes it", "Unsupported proxy scheme for 'gopher://puser:", "@127.0.0.1:70'",
       "Unsupported proxy scheme for 'gopher://127.0.0.1:70'"},
      {"a proxy without a scheme as libcurl quotes it", "Unsupported proxy syntax in 'puser:", "@127.0.0.1:70': bad",
       "Unsupported proxy syntax in '127.0.0.1:70': bad"},
      {"a URL in JSON, a field after it", R"({"url": "https://user:)", R"(@host/x", "email": "me@example.com"})",
       R"({"url": "https://host/x", "email": "me@example.com"})"},
      {"a URL in compact JSON", R"({"url":"wss://user:)", R"(@host/x"})", R"({"url":"wss://host/x"})"},
      {"an authority without a scheme in JSON", R"({"proxy": "user:)", R"(@proxy.example:8080"})",
       R"({"proxy": "proxy.example:8080"})"},
  };
  const struct {
    const char* name;
    std::string single_quoted, in_json;  // the password as each kind of text holds it
  } passwords[] = {
      {"a quote and a closing bracket", "Proxy')Pass123", R"(Proxy\")Pass123)"},
      {"a quote and a comma", "Proxy',Pass123", R"(Proxy\",Pass123)"},
      {"a quote and a semicolon", "Proxy';Pass123", R"(Proxy\";Pass123)"},
      {"a quote and a square bracket", "Proxy']Pass123", R"(Proxy\"]Pass123)"},
      {"a quote and a brace", "Proxy'}Pass123", R"(Proxy\"}Pass123)"},
      {"a quote and a space", "Proxy' Pass123", R"(Proxy\" Pass123)"},
      {"a quote, a bracket and a space", "Proxy') Pass123", R"(Proxy\") Pass123)"},
      {"an @, then a quote and a bracket", "Pro@xy')Pass123", R"(Pro@xy\")Pass123)"},
      {"an escaped backslash before a quote", R"(Proxy\\')Pass123)", R"(Proxy\\\")Pass123)"},
      {"a quote and an opening bracket", "Proxy'[Pass123", R"(Proxy\"[Pass123)"},
      {"a quote and an opening brace", "Proxy'{Pass123", R"(Proxy\"{Pass123)"},
      {"two quotes", "Proxy''Pass123", R"(Proxy\"\"Pass123)"},
  };
  for (const auto& form : forms) {
    const bool json = form.before.front() == '{';
    for (const auto& password : passwords) {
      // A quoted "user:password" without a scheme may as well be a value of
      // its own ("k:v" in JSON): there a quote followed by white space ends it.
      if (!json && form.before.find("//") == std::string::npos && password.single_quoted.find(' ') != std::string::npos)
        continue;
      SCOPED_TRACE(std::string(form.form) + ", " + password.name);
      const std::string text = form.before + (json ? password.in_json : password.single_quoted) + form.after;
      EXPECT_EQ(redact_urls_in_text(text), form.shown) << text;
    }
  }
}

// A line is scanned in linear time, however many quotes it holds that a
// password might run past: a line of standard error never holds the engine.
TEST(RedactUrlsInText, ALongLineOfQuotesIsQuick) {
  auto repeated = [](const std::string& piece) {
    std::string out;
    for (int i = 0; i < 50000; ++i) out += piece;
    return out;
  };
  const struct {
    const char* name;
    std::string line, shown;
  } cases[] = {
      {"strings of both kinds opened and not closed", repeated("'a:\"b:") + "\"', x@y",
       repeated("'a:\"b:") + "\"', x@y"},
      {"a password whose end stays in doubt", "'http://u:p" + repeated("' x") + "@h'", "'http://h'"},
      {"escaped quotes and runs of brackets", "\"u:" + repeated("\\\\\\\")]") + "@h\"", "\"h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const std::string shown = redact_urls_in_text(c.line);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    EXPECT_TRUE(shown == c.shown) << shown.substr(0, 200);
  }
}

// A whole URL is shown as the text rule shows it.
TEST(RedactUrlsInText, AgreesWithTheWholeUrlRule) {
  for (const char* url : {"https://user:pw@host:8443/p?q=a@b", "https://user@host/p", "https://host/p@x",
                          "wss://k:s@[::1]:9/a#b@c", "http://u:p@ss@host", "http://user:pa/ss@proxy:8080",
                          "http://u:p?w#x@proxy/p"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(redact_urls_in_text(url), redact_url_userinfo(url));
  }
}

TEST(WriteStderrLine, NoLineCarriesAUrlsPassword) {
  testing::StderrCapture err;
  write_stderr_line("[warn] Skipping AI saved-session metadata: Couldn't connect to server: "
                    "Unsupported proxy scheme for 'gopher://puser:ProxyPass123@127.0.0.1:70'");
  write_stderr_line("Audio saved to /tmp/user@host/a.wav");
  EXPECT_EQ(err.lines(), (std::vector<std::string>{
                             "[warn] Skipping AI saved-session metadata: Couldn't connect to server: "
                             "Unsupported proxy scheme for 'gopher://127.0.0.1:70'",
                             "Audio saved to /tmp/user@host/a.wav"}));
}

}  // namespace
}  // namespace tirsano::common
