#include "interfaces/webui/html.h"

#include <cctype>

#include "base/utf8.h"
#include "infrastructure/http/url.h"

namespace corvane::webui {

std::string EscapeHtml(std::string_view text) {
  // A page is UTF-8: bytes that are not (and NUL, which no page may carry) become U+FFFD.
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = base::utf8::SequenceLength(text);
    if (n == 0 || text.front() == '\0') {
      valid.append(base::utf8::kReplacement);
      text.remove_prefix(1);
    } else {
      valid.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return http::EscapeHtml(valid);
}

std::string SafeUrl(std::string_view url) {
  // A scheme is letters, digits, "+", "-", "." before the first ":" and before any "/", "?", "#".
  std::size_t i = 0;
  while (i < url.size() && url[i] != ':' && url[i] != '/' && url[i] != '?' && url[i] != '#') ++i;
  if (i == url.size() || url[i] != ':') return std::string(url);
  std::string scheme;
  for (char c : url.substr(0, i)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ok : {"http", "https", "mailto", "tel", "ftp", "ftps"}) {
    if (scheme == ok) return std::string(url);
  }
  return "about:invalid#blocked";
}

base::Status Html::Check() const {
  if (auto err = ctx_.Err()) return base::Fail(*err);
  return base::Ok();
}

Html& Html::Attr(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_.append(name);
  out_ += "=\"";
  out_ += EscapeHtml(value);
  out_ += '"';
  return *this;
}

Html& Html::Href(std::string_view name, std::string_view url) { return Attr(name, SafeUrl(url)); }

}  // namespace corvane::webui
