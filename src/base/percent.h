// Percent-encoding (RFC 3986) of URL parts such as user names and passwords.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

// Every byte but the unreserved ASCII characters (letters, digits, "-", ".", "_", "~") as "%XX"
// with upper-case hex digits.
std::string PercentEncode(std::string_view text);

// Each "%XX" (hex digits in either case) as its byte; other bytes as they are. A "%" without two
// hex digits after it fails with "invalid escape in <what>", which never quotes the text.
Result<std::string> PercentDecode(std::string_view text, std::string_view what);

}  // namespace corvane::base
