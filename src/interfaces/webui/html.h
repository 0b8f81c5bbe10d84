// The rendering kit of the web UI: an HTML writer that escapes every inserted text and checks
// every link, and components as values that render into it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::webui {

// `&`, `<`, `>`, `"` and `'` as character references; bytes that are not UTF-8, and NUL, as U+FFFD.
std::string EscapeHtml(std::string_view text);
// A link for an href or action attribute: one whose scheme is not http, https, mailto, tel, ftp or
// ftps (any case) becomes "about:invalid#blocked"; one without a scheme stays as it is.
std::string SafeUrl(std::string_view url);

// Collects one page for one request. Text and attribute values are always escaped; Raw is for the
// page's own fixed markup only (icons, the pages' literals), never for a value from outside.
class Html {
 public:
  explicit Html(base::Context ctx) : ctx_(std::move(ctx)) {}

  // The request's cancellation, checked by every component before it writes.
  base::Status Check() const;

  Html& Raw(std::string_view markup) {
    out_.append(markup);
    return *this;
  }
  Html& Text(std::string_view text) {
    out_ += EscapeHtml(text);
    return *this;
  }
  // ` name="value"` with the value escaped.
  Html& Attr(std::string_view name, std::string_view value);
  // ` name="url"` with the link checked by SafeUrl, then escaped.
  Html& Href(std::string_view name, std::string_view url);

  const std::string& Out() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  base::Context ctx_;
  std::string out_;
};

// A piece of a page: writes its markup, or returns the first error (the request's cancellation).
using Component = std::function<base::Status(Html&)>;

// A component's first line: nothing is written for a cancelled request.
#define CORVANE_HTML_CHECK(h)                     \
  do {                                            \
    if (auto st_ = (h).Check(); !st_) return st_; \
  } while (false)

// Renders a nested component and passes its failure on.
#define CORVANE_HTML_RENDER(h, component)              \
  do {                                                 \
    if (auto st_ = (component)((h)); !st_) return st_; \
  } while (false)

}  // namespace corvane::webui
