#pragma once
// URLs reach standard error in diagnostics; a user:password part in them is a
// credential, so it is dropped before printing.
#include <string>
#include <string_view>

namespace tirsano::common {

// `url` without the user information of its authority ("user:pw@" or
// "user@"); everything else stays as written.
std::string redact_url_userinfo(std::string_view url);

// `text` with the user information dropped, by the same rule, from every
// URL in it ("scheme://user:pw@host" wherever it stands) and from every
// quoted "user:pw@host" without a scheme, as libraries quote a proxy in
// their error texts. Inside text a URL ends at white space, a control
// byte or one of `"<>`, as well as at "/", "?" or "#".
std::string redact_urls_in_text(std::string_view text);

}  // namespace tirsano::common
