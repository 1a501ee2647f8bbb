#pragma once
// URLs reach standard error in diagnostics; a user:password part in them is a
// credential, so it is dropped before printing.
#include <string>
#include <string_view>

namespace tirsano::common {

// `url` without the user information of its authority ("user:pw@" or
// "user@"); everything else stays as written.
std::string redact_url_userinfo(std::string_view url);

}  // namespace tirsano::common
