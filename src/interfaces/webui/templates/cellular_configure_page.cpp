#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

namespace {

constexpr std::string_view kTMobileAPN = "fast.t-mobile.com";

std::string getValueOrEmpty(const std::optional<CellularPrefill>& prefill, std::string_view field) {
  if (!prefill) return {};
  if (field == "APN") return prefill->APN;
  if (field == "Username") return prefill->Username;
  return {};
}

bool getAutoConnect(const std::optional<CellularPrefill>& prefill) {
  return !prefill || prefill->AutoConnect;
}

void cellularConfigHeader(Html& h) {
  h.Raw("<div class=\"page-header\"><span class=\"badge badge-round badge-primary\">")
      .Raw(icons::kChip)
      .Raw(
          "</span><h1 class=\"title\">Configure Cellular Connection</h1><p class=\"text-muted\">Enter your "
          "carrier's APN settings to enable cellular connectivity</p></div>");
}

void optionalFieldsSection(Html& h, const std::optional<CellularPrefill>& prefill) {
  h.Raw("<p class=\"small text-muted\">")
      .Raw(icons::kInfo)
      .Raw(
          " The following fields are optional</p><div class=\"field-row\"><div class=\"field\"><label "
          "class=\"label\" for=\"username\">Username</label><input class=\"input\" type=\"text\" "
          "id=\"username\" "
          "name=\"username\" placeholder=\"Optional\"")
      .Attr("value", getValueOrEmpty(prefill, "Username"))
      .Raw(
          "></div><div class=\"field\"><label class=\"label\" for=\"password\">Password</label><input "
          "class=\"input\" type=\"password\" id=\"password\" name=\"password\" placeholder=\"Optional\" "
          "value=\"\"></div></div><div class=\"field\"><label class=\"label\" for=\"pin\">SIM "
          "PIN</label><input "
          "class=\"input\" type=\"text\" id=\"pin\" name=\"pin\" placeholder=\"Only if your SIM requires a "
          "PIN\" "
          "value=\"\"><p class=\"hint small text-muted\">Leave empty if your SIM doesn't require a "
          "PIN</p></div>"
          "<label class=\"check\"><input type=\"checkbox\" id=\"auto_connect\" name=\"auto_connect\" "
          "value=\"true\"")
      .Raw(getAutoConnect(prefill) ? " checked" : "")
      .Raw(
          "><span><span class=\"value\">Connect automatically</span><br><span class=\"small "
          "text-muted\">Enable "
          "this to automatically connect to cellular network on device startup</span></span></label>");
}

void commonCarriersInfo(Html& h) {
  h.Raw(
       "<div class=\"card-muted panel\"><h3 class=\"panel-title\">Common Carrier APNs</h3><div "
       "class=\"carriers\"><span>&#8226; AT&amp;T: broadband</span><span>&#8226; Verizon: vzwinternet</span>"
       "<span>&#8226; T-Mobile: ")
      .Text(kTMobileAPN)
      .Raw("</span><span>&#8226; Sprint: cinet.spcs</span></div></div>");
}

void cellularHelpSection(Html& h) {
  h.Raw("<div class=\"panel card-muted\"><p class=\"text-warning\">")
      .Raw(icons::kAlertCircle)
      .Raw(
          "</p><p class=\"small\">Make sure your SIM card is properly inserted and activated before "
          "configuring.</p><p class=\"small\">If connection fails, verify signal strength and carrier "
          "coverage in "
          "your area.</p><p class=\"small\">Need help? Visit our <a class=\"link\" target=\"_blank\" "
          "rel=\"noopener\"")
      .Href("href", kContactURL)
      .Raw(">contact page</a>.</p></div>");
}

}  // namespace

Component CellularConfigurePage(std::optional<CellularPrefill> prefill) {
  return [prefill = std::move(prefill)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<div class=\"container\">");
    CORVANE_HTML_RENDER(h, BackButton("/", "Back to main page"));
    cellularConfigHeader(h);
    h.Raw(
         "<form id=\"cellularForm\" class=\"card form\" method=\"POST\" action=\"/cellular/configure\"><div "
         "class=\"field\"><label class=\"label\" for=\"apn\">Access Point Name (APN) <span "
         "class=\"required\">*</span></label><input class=\"input\" type=\"text\" id=\"apn\" name=\"apn\" "
         "required")
        .Attr("placeholder", std::string("e.g., internet, ") + std::string(kTMobileAPN))
        .Attr("value", getValueOrEmpty(prefill, "APN"))
        .Raw(
            "><p class=\"hint small text-muted\">Contact your carrier if you're unsure about the correct "
            "APN</p>"
            "</div>");
    optionalFieldsSection(h, prefill);
    commonCarriersInfo(h);
    CORVANE_HTML_RENDER(h, FormActions("/", "Configure Cellular"));
    h.Raw("</form>");
    cellularHelpSection(h);
    h.Raw("</div>");
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
