#include <charconv>

#include <fmt/format.h>

#include "infrastructure/http/url.h"
#include "interfaces/webui/assets.h"
#include "interfaces/webui/router.h"

namespace corvane::webui {

// A response write or flush fails only when the browser has gone: nobody is left to tell, so
// handlers drop those results.

namespace {

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range over `size` bytes; nullopt when the header asks
// for several ranges or cannot be read (the whole file is sent then), {size, 0} when unsatisfiable.
std::optional<std::pair<std::size_t, std::size_t>> ParseRange(std::string_view header, std::size_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, std::size_t& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size() && !t.empty();
  };
  std::size_t first = 0, last = 0;
  if (dash == 0) {
    if (!number(spec.substr(1), last)) return std::nullopt;
    if (last == 0 || size == 0) return std::make_pair(size, std::size_t{0});
    last = std::min(last, size);
    return std::make_pair(size - last, last);
  }
  if (!number(spec.substr(0, dash), first)) return std::nullopt;
  if (first >= size) return std::make_pair(size, std::size_t{0});
  if (dash + 1 == spec.size()) return std::make_pair(first, size - first);
  if (!number(spec.substr(dash + 1), last) || last < first) return std::nullopt;
  last = std::min(last, size - 1);
  return std::make_pair(first, last - first + 1);
}

}  // namespace

void Router::handleAssets(const http::Request& r, http::ResponseWriter& w) {
  if (r.path.ends_with(".css")) w.SetHeader("Content-Type", "text/css; charset=utf-8");
  const std::string_view name = std::string_view(r.path).substr(1);
  if (name == "assets/dist/") {
    std::string listing = "<pre>\n";
    for (auto file : EmbeddedAssetNames()) {
      const std::string base(file.substr(file.rfind('/') + 1));
      listing += "<a href=\"" + EscapeHtml(http::EscapePath(base)) + "\">" + EscapeHtml(base) + "</a>\n";
    }
    listing += "</pre>\n";
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(listing);  // fails only once the client is gone
    return;
  }
  auto content = EmbeddedAsset(name);
  if (!content) {
    http::WriteError(w, 404, "404 page not found");
    return;
  }
  w.SetHeader("Accept-Ranges", "bytes");
  const std::string range_header = r.Header("Range");
  if (!range_header.empty()) {
    if (auto range = ParseRange(range_header, content->size())) {
      if (range->second == 0) {
        w.SetHeader("Content-Range", fmt::format("bytes */{}", content->size()));
        http::WriteError(w, 416, "invalid range: failed to overlap");
        return;
      }
      w.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", range->first,
                                               range->first + range->second - 1, content->size()));
      w.WriteHeader(206);
      (void)w.Write(content->substr(range->first, range->second));  // fails only once the client is gone
      return;
    }
  }
  (void)w.Write(*content);  // fails only once the client is gone
}

}  // namespace corvane::webui
