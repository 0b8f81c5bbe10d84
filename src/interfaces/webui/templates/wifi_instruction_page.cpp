#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

Component WiFiInstructionPage(std::string ssid, std::string address) {
  return [ssid = std::move(ssid), address = std::move(address)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<div class=\"container\"><div class=\"page-header\"><span class=\"text-primary\">")
        .Raw(icons::kWifi)
        .Raw(
            "</span><h1 class=\"title\">Connecting to WiFi</h1><p class=\"text-muted\">Your device is "
            "connecting "
            "to <strong>")
        .Text(ssid)
        .Raw(
            "</strong></p></div><div class=\"card card-primary-tint\"><h2 class=\"section-title\">Device "
            "connected!</h2><p>&#10003; Hotspot stopped</p><p>&#10003; Connected to ")
        .Text(ssid)
        .Raw("</p><p>&#10003; Available at <strong>")
        .Text(address)
        .Raw(
            "</strong></p></div><div class=\"card\"><h2 class=\"section-title\">Next Steps</h2><ol "
            "class=\"steps\">"
            "<li class=\"step\"><span class=\"step-number\">1</span><p>Connect your phone/computer to ")
        .Text(ssid)
        .Raw("</p></li><li class=\"step\"><span class=\"step-number\">2</span><p>Visit ")
        .Text(address)
        .Raw(
            " to continue setup</p></li><li class=\"step\"><span class=\"step-number\">3</span><p>Complete "
            "device "
            "login to your account</p></li></ol></div><a class=\"btn btn-primary btn-block\" href=\"/login\">"
            "Continue to Login</a></div>");
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
