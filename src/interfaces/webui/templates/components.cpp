#include <fmt/format.h>

#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

int LitBars(int signal) {
  if (signal >= 90) return 4;
  if (signal >= 75) return 3;
  if (signal >= 50) return 2;
  if (signal >= 25) return 1;
  return 0;
}

Component SectionHeader(std::string title) {
  return [title = std::move(title)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<h2 class=\"section-title\">").Text(title).Raw("</h2>");
    return base::Ok();
  };
}

Component StatusCard(std::string label, std::string value, std::string fallback) {
  return [label = std::move(label), value = std::move(value),
          fallback = std::move(fallback)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<div class=\"status-card\"><p class=\"label\">")
        .Text(label)
        .Raw("</p><p class=\"value\">")
        .Text(value.empty() ? fallback : value)
        .Raw("</p></div>");
    return base::Ok();
  };
}

Component SignalStrengthIndicator(int signal) {
  return [signal](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    const int lit = LitBars(signal);
    h.Raw("<div class=\"signal\"><div class=\"signal-bars\">");
    for (int bar = 1; bar <= 4; ++bar) {
      h.Raw(fmt::format("<span class=\"bar bar-{} {}\"></span>", bar, bar <= lit ? "lit" : "dim"));
    }
    h.Raw("</div><span class=\"signal-text\">").Text(fmt::format("{}%", signal)).Raw("</span></div>");
    return base::Ok();
  };
}

Component NetworkStatusIndicator(bool on, std::string label) {
  return [on, label = std::move(label)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw(on ? "<span class=\"indicator\"><span class=\"dot dot-on\"></span> "
             : "<span class=\"indicator\"><span class=\"dot dot-off\"></span> ")
        .Text(label)
        .Raw("</span>");
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
