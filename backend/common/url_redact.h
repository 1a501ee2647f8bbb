#pragma once
// URLs reach standard error in diagnostics; a user:password part in them is a
// credential, so it is dropped before printing. A password may hold any byte
// unencoded ("/", "?", "#" and "@" among them), so everything from the "//"
// to the URL's last "@" goes: an "@" in a path or query then takes the host
// and path with it, which on standard error is the safe side.
#include <string>
#include <string_view>

namespace tirsano::common {

// `url` without what stands between the "//" that opens its authority and
// its last "@"; everything else stays as written.
std::string redact_url_userinfo(std::string_view url);

// `text` with the user information dropped, by the same rule, from every
// URL in it ("scheme://user:pw@host" wherever it stands) and from every
// quoted "user:pw@host" without a scheme, as libraries quote a proxy in
// their error texts (its user name runs to the first ":" in the string,
// whatever it holds). Inside text a URL ends at white space or a control
// byte; one in a quoted string ends where that string ends: at a quote of
// its kind that no backslash escapes (JSON's \") and that the end, white
// space or a run of ",;:.!?)]}" follows (then the end or white space, the
// words in prose; after a double quote also a quote or an opening bracket,
// the fields after it in JSON).
// Any other quote, and any quote while the URL's user:password has not
// reached its "@", is taken for part of a password: where the password's
// end is in doubt, it runs to the last "@" before the string's end. A
// quoted mail address ('name@host', no ":") stays.
std::string redact_urls_in_text(std::string_view text);

}  // namespace tirsano::common
