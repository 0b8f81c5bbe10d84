#include "base/user_info.h"

namespace corvane::base {

namespace {

bool EndsAuthority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string StripUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t start = scheme_end + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const auto at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    out.append(at == std::string_view::npos ? text.substr(start, end - start)
                                            : text.substr(start + at + 1, end - start - at - 1));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace corvane::base
