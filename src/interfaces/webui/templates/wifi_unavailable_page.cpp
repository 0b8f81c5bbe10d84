#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

Component WiFiUnavailablePage() {
  return [](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<div class=\"container\"><div class=\"page-header\"><span class=\"text-warning\">")
        .Raw(icons::kWarning)
        .Raw(
            "</span><h1 class=\"title\">WiFi Service Unavailable</h1><p class=\"text-muted\">WiFi management "
            "is "
            "only available on Linux systems</p></div><div class=\"card\"><p>Platform Detected: "
            "<strong>linux</strong></p><p class=\"text-muted\">The Corvane agent uses NetworkManager, which "
            "is only "
            "available on Linux systems. On other platforms, you'll need to configure your network "
            "manually.</p>"
            "</div><div class=\"card\"><h2 class=\"section-title\">Manual Configuration Steps</h2><ol "
            "class=\"steps\">"
            "<li class=\"step\"><span class=\"step-number\">1</span><div><p class=\"value\">Connect to WiFi "
            "Manually</p><p class=\"text-muted small\">Use your operating system's network settings to "
            "connect "
            "to your WiFi network.</p></div></li>"
            "<li class=\"step\"><span class=\"step-number\">2</span><div><p class=\"value\">Verify Internet "
            "Connection</p><p class=\"text-muted small\">Ensure you have a working internet connection "
            "before "
            "proceeding.</p></div></li>"
            "<li class=\"step\"><span class=\"step-number\">3</span><div><p class=\"value\">Refresh This "
            "Page</p>"
            "<p class=\"text-muted small\">Once connected, refresh this page to continue with the setup "
            "process.</p></div></li></ol></div>"
            "<div class=\"card\"><h2 class=\"section-title\">Alternative Options</h2><ul class=\"tips\">"
            "<li>Use the Corvane agent on a Linux system (Ubuntu, Debian, Raspberry Pi OS)</li>"
            "<li>Connect via Ethernet if available</li>"
            "<li>Run the agent in a Linux virtual machine or container</li></ul></div>"
            "<div class=\"buttons\"><button type=\"button\" class=\"btn btn-primary\" "
            "onclick=\"location.reload()\">")
        .Raw(icons::kRefresh)
        .Raw(
            " Refresh Page</button><a class=\"btn btn-outline\" href=\"/\">Home</a></div>"
            "<div class=\"panel\"><h2 class=\"panel-title\">Need Help?</h2><p class=\"text-muted small\">The "
            "automatic WiFi configuration feature requires NetworkManager, which is typically only available "
            "on "
            "Linux systems.</p><p class=\"text-muted small\">For the best experience, we recommend running "
            "Corvane on a Raspberry Pi or similar Linux-based device.</p></div></div>");
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
