#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

Component displayInternetConnection(std::string connection_type) {
  if (connection_type == "wifi") return NetworkStatusIndicator(true, "WiFi");
  if (connection_type == "ethernet") return NetworkStatusIndicator(true, "Ethernet");
  if (connection_type == "cellular") return NetworkStatusIndicator(true, "Cellular (4G/LTE)");
  if (connection_type == "none") return NetworkStatusIndicator(false, "No Internet");
  return NetworkStatusIndicator(false, "Unknown");
}

Component displaySIMStatus(std::string sim_status) {
  if (sim_status == "ready") return NetworkStatusIndicator(true, "SIM Ready");
  if (sim_status == "error") return NetworkStatusIndicator(false, "Error");
  if (sim_status == "sim-error") return NetworkStatusIndicator(false, "SIM Error");
  if (sim_status == "sim-missing") return NetworkStatusIndicator(false, "SIM Missing");
  if (sim_status == "disabled") return NetworkStatusIndicator(false, "Disabled");
  return NetworkStatusIndicator(false, "Unknown");
}

Component displayModemState(std::string modem_state) {
  if (modem_state == "connected" || modem_state == "registered")
    return NetworkStatusIndicator(true, "Connected");
  if (modem_state == "disconnected") return NetworkStatusIndicator(false, "Disconnected");
  if (modem_state == "disabled") return NetworkStatusIndicator(false, "Disabled");
  if (modem_state == "failed") return NetworkStatusIndicator(false, "Failed");
  const bool connecting = modem_state == "connecting" || modem_state == "searching";
  return [connecting, modem_state = std::move(modem_state)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    if (connecting) {
      h.Raw("<span class=\"text-warning\">Connecting...</span>");
    } else {
      h.Raw("<span class=\"text-muted\">").Text(modem_state).Raw("</span>");
    }
    return base::Ok();
  };
}

Component DeviceInfoSection(std::string version, bool bound, std::optional<CellularStatus> cellular,
                            std::string connection_type) {
  return [version = std::move(version), bound, cellular = std::move(cellular),
          connection_type = std::move(connection_type)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<section class=\"section\" id=\"device-info\">");
    CORVANE_HTML_RENDER(h, SectionHeader("Device Information"));
    h.Raw(
        "<div class=\"panel\"><div class=\"grid grid-md-3\"><div><p class=\"label\">Device Status</p>"
        "<p class=\"value\">");
    CORVANE_HTML_RENDER(h, NetworkStatusIndicator(bound, bound ? "Bound" : "Not Bound"));
    h.Raw("</p></div><div><p class=\"label\">Firmware Version</p><p class=\"value\">")
        .Text(version)
        .Raw("</p></div><div><p class=\"label\">Internet Via</p><p class=\"value\">");
    CORVANE_HTML_RENDER(h, displayInternetConnection(connection_type));
    h.Raw("</p></div></div>");
    if (cellular && cellular->Available) {
      h.Raw(
          "<div class=\"divider\"></div><div class=\"grid grid-md-3\"><div><p class=\"label\">SIM Card "
          "Status</p>"
          "<p class=\"value\">");
      CORVANE_HTML_RENDER(h, displaySIMStatus(cellular->SIMStatus));
      h.Raw("</p></div>");
      if (!cellular->ModemState.empty()) {
        h.Raw("<div><p class=\"label\">Modem State</p><p class=\"value\">");
        CORVANE_HTML_RENDER(h, displayModemState(cellular->ModemState));
        h.Raw("</p></div>");
      }
      if (!cellular->Operator.empty()) {
        h.Raw("<div><p class=\"label\">Network Operator</p><p class=\"value\">")
            .Text(cellular->Operator)
            .Raw("</p></div>");
      }
      h.Raw("</div>");
    }
    h.Raw("</div></section>");
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
