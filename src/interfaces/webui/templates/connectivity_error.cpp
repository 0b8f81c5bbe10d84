#include <fmt/format.h>

#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

namespace {

void Mark(Html& h, std::string_view role, std::string_view icon) {
  h.Raw("<span class=\"text-").Raw(role).Raw("\">").Raw(icon).Raw("</span> ");
}

}  // namespace

Component ConnectivityErrorPage(ModemStatus modem, int retry_in_seconds) {
  return [modem = std::move(modem), retry_in_seconds](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    CORVANE_HTML_RENDER(h, BackButton("/", "Back to main page"));
    h.Raw("<div class=\"container\"><div class=\"page-header\"><span class=\"text-warning\">")
        .Raw(icons::kWarning)
        .Raw(
            "</span><h1 class=\"title\">Network Configuration Required</h1><p class=\"text-muted\">Unable to "
            "reach Corvane servers. Configure your cellular modem to enable drone connectivity and device "
            "binding.</p></div><div class=\"card\"><h2 class=\"section-title\">Configure Network "
            "Connection</h2>"
            "<p class=\"text-muted\">Choose how you want to connect this device to the internet:</p>"
            "<div class=\"columns\"><a class=\"option-card card-primary-border\" "
            "href=\"/cellular/configure\">"
            "<span class=\"badge badge-primary\">Recommended</span><p class=\"value\">")
        .Raw(icons::kChip)
        .Raw(
            " Configure Cellular (4G/LTE)</p><p class=\"text-muted small\">Set up your modem for drone "
            "connectivity and internet access</p><p class=\"small text-primary\">Required for drone "
            "operation "
            "over 4G network</p></a><a class=\"option-card\" href=\"/wifi/configure\"><p class=\"value\">")
        .Raw(icons::kWifi)
        .Raw(
            " Connect to WiFi</p><p class=\"text-muted small\">Alternative option for initial setup or "
            "testing</p></a></div></div><div class=\"card\"><h2 class=\"section-title\">Connection "
            "Status</h2>"
            "<p class=\"status-line\">");
    Mark(h, "error", icons::kCross);
    h.Raw("Cannot reach Corvane servers</p><p class=\"status-line\">");
    Mark(h, "muted", icons::kInfo);
    h.Raw("Device binding requires internet connection</p>");
    if (retry_in_seconds > 0) {
      h.Raw("<p class=\"status-line\" id=\"retry-time\">");
      Mark(h, "muted", icons::kInfo);
      h.Text(fmt::format("The device asks Corvane servers again in {} seconds", retry_in_seconds))
          .Raw("</p>");
    }
    h.Raw(
        "</div><div class=\"card\" id=\"modem-status\">"
        "<h2 class=\"section-title\">Modem Status</h2>");
    if (!modem.Available) {
      h.Raw("<p class=\"status-line\">");
      Mark(h, "warning", icons::kWarning);
      h.Raw("No modem detected</p>");
    } else {
      h.Raw("<p class=\"status-line\">");
      if (modem.State == "connected" || modem.State == "registered") {
        Mark(h, "success", icons::kCheck);
      } else if (modem.State == "failed") {
        Mark(h, "error", icons::kCross);
      } else {
        Mark(h, "warning", icons::kWarning);
      }
      h.Raw("Modem state: <strong>").Text(modem.State).Raw("</strong></p>");
      if (!modem.FailedReason.empty()) {
        h.Raw("<p class=\"status-line text-error\">");
        Mark(h, "error", icons::kCross);
        if (modem.FailedReason == "sim-missing") {
          h.Raw("SIM card not detected - Please insert a SIM card");
        } else if (modem.FailedReason == "sim-error") {
          h.Raw("SIM card error - Please check your SIM card");
        } else {
          h.Raw("Error: ").Text(modem.FailedReason);
        }
        h.Raw("</p>");
      }
      if (!modem.Operator.empty()) h.Raw("<p>Operator: ").Text(modem.Operator).Raw("</p>");
      if (!modem.Technology.empty()) h.Raw("<p>Technology: ").Text(modem.Technology).Raw("</p>");
      if (modem.Signal > 0) h.Raw("<p>Signal strength: ").Text(std::to_string(modem.Signal)).Raw("%</p>");
    }
    h.Raw(
         "</div><div class=\"panel\"><h2 class=\"panel-title\">Need Help?</h2><p class=\"text-muted\">If "
         "you're "
         "having trouble connecting to the internet, check our troubleshooting guide.</p><a class=\"link\" "
         "target=\"_blank\" rel=\"noopener\"")
        .Href("href", kContactURL)
        .Raw(">Visit Corvane Support &#8594;</a></div></div>");
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
