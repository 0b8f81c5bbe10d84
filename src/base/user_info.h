// Removing credentials from URLs inside free text (error texts, log lines).
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

// `text` with the user information ("user:password@", "user@") of every URL in it removed: after
// each "://", an "@" before the end of the authority (the next "/", "?", "#", blank, quote or the
// end) ends a user information that is dropped with it.
std::string StripUserInfo(std::string_view text);

}  // namespace corvane::base
