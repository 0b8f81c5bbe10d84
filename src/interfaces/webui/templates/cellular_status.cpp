#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

std::string cellularCardClasses(bool required) {
  return required ? "link-card card-hover-group card-required" : "link-card card-hover-group card-muted";
}

namespace {

base::Status NotConnectedBlock(Html& h, const CellularStatus& c) {
  if (c.SIMStatus == "sim-missing") {
    h.Raw("<div class=\"alert alert-warning\"><div class=\"alert-head\">")
        .Raw(icons::kWarning)
        .Raw(
            "<span class=\"alert-title\">SIM Card Not Detected</span></div><div class=\"alert-body "
            "text-muted\">"
            "<p>Please insert a SIM card to enable cellular connectivity.</p><p>Make sure the SIM card "
            "is:</p>"
            "<ul><li>Properly inserted in the correct orientation</li><li>Compatible with your modem</li>"
            "<li>Activated by your carrier</li></ul></div></div>");
  } else if (c.SIMStatus == "sim-error") {
    h.Raw("<div class=\"alert alert-error\"><div class=\"alert-head\">")
        .Raw(icons::kAlertCircle)
        .Raw(
            "<span class=\"alert-title\">SIM Card Error</span></div><div class=\"alert-body text-muted\">"
            "<p>There's a problem with your SIM card.</p><p>Try the following:</p>"
            "<ul><li>Remove and reinsert the SIM card</li><li>Clean the SIM card contacts</li>"
            "<li>Check if the SIM card works in another device</li><li>Contact your carrier for support</li>"
            "</ul></div></div>");
  } else {
    h.Raw("<div class=\"alert alert-error\"><div class=\"alert-head\">")
        .Raw(icons::kCross)
        .Raw(
            "<span class=\"alert-title\">Not Connected</span></div><div class=\"alert-body\">"
            "<p class=\"text-warning\">")
        .Text(c.InternetError)
        .Raw("</p></div></div>");
  }
  h.Raw("<div class=\"grid grid-md-2\">");
  if (!c.Operator.empty()) CORVANE_HTML_RENDER(h, StatusCard("Detected Network", c.Operator, ""));
  if (c.SignalStrength > 0) {
    h.Raw("<div><p class=\"label\">Signal Available</p>");
    CORVANE_HTML_RENDER(h, SignalStrengthIndicator(c.SignalStrength));
    h.Raw("</div>");
  }
  h.Raw("</div>");
  return base::Ok();
}

base::Status ConnectedBlock(Html& h, const CellularStatus& c) {
  if (c.InternetConnected) {
    h.Raw("<div class=\"alert alert-success\"><div class=\"alert-head\">")
        .Raw(icons::kCheck)
        .Raw("<span class=\"alert-title\">")
        .Text(c.IsInternetProvider ? "Providing Internet Connection"
                                   : "Cellular Connected (Internet via other connection)")
        .Raw("</span></div></div>");
  } else {
    h.Raw("<div class=\"alert alert-warning\"><div class=\"alert-head\">")
        .Raw(icons::kWarning)
        .Raw(
            "<span class=\"alert-title\">No Internet Access via Cellular</span></div>"
            "<div class=\"alert-body\"><p class=\"small text-muted\">")
        .Text(c.InternetError)
        .Raw("</p></div></div>");
  }
  h.Raw("<div class=\"grid grid-md-2 grid-lg-3\"><div><p class=\"label\">Signal Strength</p>");
  CORVANE_HTML_RENDER(h, SignalStrengthIndicator(c.SignalStrength));
  if (!c.SignalQuality.empty()) h.Raw("<p class=\"tiny text-muted\">").Text(c.SignalQuality).Raw("</p>");
  h.Raw("</div>");
  CORVANE_HTML_RENDER(h, StatusCard("Operator", c.Operator, "Unknown Carrier"));
  CORVANE_HTML_RENDER(h, StatusCard("Network", c.NetworkMode, c.Technology));
  h.Raw("<div class=\"status-card\"><p class=\"label\">Registration</p><p class=\"value ")
      .Raw(c.RegistrationStatus == "Registered" ? "text-success" : "text-error")
      .Raw("\">")
      .Text(c.RegistrationStatus)
      .Raw("</p></div>");
  CORVANE_HTML_RENDER(h, StatusCard("APN", c.APN, "Not configured"));
  CORVANE_HTML_RENDER(h, StatusCard("IP Address", c.IPAddress, "No IP assigned"));
  if (!c.IMEI.empty()) CORVANE_HTML_RENDER(h, StatusCard("IMEI", c.IMEI, ""));
  h.Raw("</div>");
  return base::Ok();
}

}  // namespace

Component CellularStatusDetails(std::optional<CellularStatus> cellular) {
  return [cellular = std::move(cellular)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    if (!cellular || !cellular->Available) return base::Ok();
    h.Raw("<section class=\"section\" id=\"cellular-status\">");
    CORVANE_HTML_RENDER(h, SectionHeader("Cellular Connection Details"));
    h.Raw("<div class=\"panel\">");
    auto st = cellular->Connected ? ConnectedBlock(h, *cellular) : NotConnectedBlock(h, *cellular);
    if (!st) return st;
    h.Raw(
         "<div class=\"divider\"></div><button type=\"button\" class=\"btn btn-small btn-outline\" "
         "onclick=\"refreshCellularStatus()\">")
        .Raw(icons::kRefresh)
        .Raw("<span>Refresh Cellular Status</span></button></div></section>");
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
