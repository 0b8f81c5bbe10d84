// URL pieces as the web server and its pages read and write them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::http {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y" as pairs in order, "+" read as a space. Fails on a bad percent-escape with
// "invalid URL escape"; "&" and ";"-free pairs without "=" have an empty value.
base::Result<QueryValues> ParseQuery(std::string_view raw);
// The first value of `name`, or empty.
std::string FirstValue(const QueryValues& values, std::string_view name);

// A query component: a space as "+", ASCII letters, digits and "-_.~" as they are, every other byte
// as "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view text);

// A decoded path made safe to put back into a URL (a Location header): every byte but letters,
// digits, "/" and "-._~!$&'()*+,;=:@" as "%XX", so controls, spaces, "?", "#", "%" and non-ASCII
// bytes cannot change the header or the URL's meaning.
std::string EscapePath(std::string_view path);

// A raw query as it may stand in a header: printable ASCII but "#" as it is, every other byte as
// "%XX" (the request parser already refuses controls; this keeps a header safe whatever reaches it).
std::string SafeRawQuery(std::string_view raw);

// An absolute-form request target ("http://host:port/path?query", the scheme in any case) split
// into its authority and its origin form ("/path?query"; "/" for an empty path). Fails for another
// scheme, an empty authority or one with user information.
struct AbsoluteTarget {
  std::string authority;
  std::string origin_form;
};
base::Result<AbsoluteTarget> SplitAbsoluteTarget(std::string_view target);

// `&`, `<`, `>`, `"` and `'` as character references.
std::string EscapeHtml(std::string_view text);

// The path with "." and ".." segments resolved and repeated slashes folded; keeps a trailing
// slash; "/" for an empty path.
std::string CleanPath(std::string_view path);

}  // namespace corvane::http
