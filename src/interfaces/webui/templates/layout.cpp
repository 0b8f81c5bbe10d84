#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

Component Layout(std::string title, Component child) {
  return [title = std::move(title), child = std::move(child)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw(
         "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\"><title>")
        .Text(title)
        .Raw(
            "</title><link rel=\"stylesheet\" href=\"/assets/dist/output.css\">"
            "<style>:root{--radius:0.5rem;}</style></head>"
            "<body class=\"page\"><main class=\"page-main\">");
    if (child) {
      if (auto st = child(h); !st) return st;
    }
    h.Raw("</main><footer class=\"page-footer\"><a class=\"footer-link\"")
        .Href("href", kDocumentationURL)
        .Raw(">Documentation</a></footer></body></html>\n");
    return base::Ok();
  };
}

Component BackButton(std::string href, std::string label) {
  return [href = std::move(href), label = std::move(label)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<div class=\"back\"><a class=\"back-link\"")
        .Href("href", href)
        .Raw(">")
        .Raw(icons::kChevronLeft)
        .Raw("<span>")
        .Text(label)
        .Raw("</span></a></div>");
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
