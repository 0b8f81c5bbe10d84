#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

namespace {

base::Status MainPageHeader(Html& h) {
  h.Raw("<header class=\"page-header\"><div class=\"badge-round badge-primary\">")
      .Raw(icons::kMonitor)
      .Raw(
          "</div><h1 class=\"title\">Corvane Device Setup</h1>"
          "<p class=\"text-muted\">Bind this device to your Corvane account</p></header>");
  return base::Ok();
}

base::Status DeviceBindingSection(Html& h, bool bound) {
  h.Raw("<section class=\"section\" id=\"binding\">");
  if (bound) {
    h.Raw(
         "<div class=\"card card-muted card-primary-border\"><div class=\"card-row\"><div "
         "class=\"badge-round "
         "badge-primary-soft\">")
        .Raw(icons::kCheck)
        .Raw(
            "</div><div class=\"grow\"><h2 class=\"card-title\">Device Successfully Bound</h2>"
            "<p class=\"text-muted\">This device is bound to your Corvane account and ready for use.</p>"
            "<form method=\"POST\" action=\"/logout\" class=\"form-inline\">"
            "<button type=\"submit\" class=\"btn btn-neutral\">")
        .Raw(icons::kSignOut)
        .Raw("<span>Unbind Device</span></button></form></div></div></div>");
  } else {
    h.Raw("<div class=\"card card-primary-tint center\"><div class=\"badge-round badge-primary-soft\">")
        .Raw(icons::kSignIn)
        .Raw(
            "</div><h2 class=\"card-title\">Bind Device to Your Account</h2>"
            "<p class=\"text-muted\">To start using your Corvane device, you need to bind it to your "
            "account. "
            "This will enable all features and remote management.</p><p class=\"small text-muted hint\">")
        .Raw(icons::kInfo)
        .Raw("<span>Requires internet connection</span></p><a class=\"btn btn-primary\" href=\"/login\">")
        .Raw(icons::kSignIn)
        .Raw("<span>Bind Device Now</span></a></div>");
  }
  h.Raw("</section>");
  return base::Ok();
}

base::Status InternetStatusSection(Html& h, const std::string& connection_type) {
  h.Raw("<section class=\"section\" id=\"internet\"><div class=\"panel panel-row\">")
      .Raw(icons::kGlobe)
      .Raw("<div><h2 class=\"panel-title\">Internet Connection</h2><p class=\"status-line\">");
  const char* via = connection_type == "cellular"   ? "Cellular (4G/LTE)"
                    : connection_type == "wifi"     ? "WiFi"
                    : connection_type == "ethernet" ? "Ethernet"
                                                    : nullptr;
  if (via != nullptr) {
    h.Raw("<span class=\"dot dot-success\"></span> Connected via <strong>").Text(via).Raw("</strong>");
  } else if (connection_type == "none") {
    h.Raw("<span class=\"dot dot-error\"></span> <span class=\"text-error\">No Internet Connection</span>");
  } else {
    h.Raw(
        "<span class=\"dot dot-warning\"></span> <span class=\"text-warning\">Checking "
        "connectivity...</span>");
  }
  h.Raw("</p></div></div></section>");
  return base::Ok();
}

base::Status NetworkConfigurationSection(Html& h) {
  h.Raw("<section class=\"section\" id=\"network-configuration\">");
  CORVANE_HTML_RENDER(h, SectionHeader("Network Configuration"));
  h.Raw(
      "<p class=\"text-muted section-lead\">Configure your network connection for device binding and drone "
      "operation</p><div class=\"grid grid-md-2\">");
  CORVANE_HTML_RENDER(h, CellularConnectionCard(true));
  h.Raw(
       "<a class=\"link-card card-hover-group card-muted\" href=\"/wifi/configure\"><div "
       "class=\"badge-square\">")
      .Raw(icons::kWifi)
      .Raw(
          "</div><h3 class=\"card-title\">WiFi Setup</h3>"
          "<p class=\"small text-muted\">Alternative for initial configuration</p></a>"
          "<a class=\"link-card card-hover-group card-muted\" href=\"/system/logs\"><div "
          "class=\"badge-square\">")
      .Raw(icons::kDocument)
      .Raw(
          "</div><h3 class=\"card-title\">System Logs</h3>"
          "<p class=\"small text-muted\">View device logs and status</p></a></div></section>");
  return base::Ok();
}

std::string CameraTypeText(const std::string& type) {
  if (type == "raspberrypi") return "Raspberry Pi Camera";
  if (type == "usb") return "USB Camera";
  if (type == "libcamera") return "LibCamera Device";
  return type;
}

base::Status CameraStatusSection(Html& h, const std::vector<CameraInfo>& cameras) {
  h.Raw("<section class=\"section\" id=\"cameras\">");
  CORVANE_HTML_RENDER(h, SectionHeader("Detected Cameras"));
  h.Raw("<div class=\"panel\">");
  if (cameras.empty()) {
    h.Raw("<div class=\"empty\"><div class=\"empty-icon\">")
        .Raw(icons::kCamera)
        .Raw(
            "</div><p class=\"value\">No cameras detected</p>"
            "<p class=\"small text-muted\">Connect a USB camera or enable the Raspberry Pi camera "
            "module</p></div>");
  } else {
    h.Raw("<div class=\"grid grid-md-2\">");
    for (const auto& camera : cameras) {
      CORVANE_HTML_CHECK(h);
      const bool active = camera.Status == "active";
      h.Raw("<div class=\"card camera-card\"><div class=\"card-row\">")
          .Raw(icons::kCamera)
          .Raw("<span class=\"camera-name grow\">")
          .Text(camera.Name)
          .Raw(active ? "</span><span class=\"badge badge-success\">Active</span></div>"
                      : "</span><span class=\"badge badge-neutral\">Inactive</span></div>")
          .Raw("<dl class=\"rows\"><div><dt>Type:</dt><dd>")
          .Text(CameraTypeText(camera.Type))
          .Raw("</dd></div>");
      if (!camera.DevicePath.empty()) {
        h.Raw("<div><dt>Device:</dt><dd class=\"mono small\">").Text(camera.DevicePath).Raw("</dd></div>");
      }
      if (!camera.Resolution.empty()) {
        h.Raw("<div><dt>Resolution:</dt><dd>").Text(camera.Resolution).Raw("</dd></div>");
      }
      h.Raw("</dl></div>");
    }
    h.Raw("</div>");
  }
  h.Raw("</div></section>");
  return base::Ok();
}

base::Status MavlinkStatusSection(Html& h, const std::optional<MAVLinkStatus>& mavlink) {
  h.Raw("<section class=\"section\" id=\"mavlink\">");
  CORVANE_HTML_RENDER(h, SectionHeader("MAVLink Connection"));
  h.Raw("<div class=\"panel\">");
  if (mavlink && mavlink->Connected) {
    h.Raw(
         "<div class=\"panel-row spread\"><span class=\"indicator\"><span class=\"dot dot-success "
         "pulse\"></span> "
         "<span class=\"text-success\">Connected</span></span><span class=\"small text-muted\">")
        .Text(mavlink->ConnectionType)
        .Text(" on ")
        .Text(mavlink->Port)
        .Raw("</span></div>");
  } else {
    h.Raw(
        "<p class=\"indicator\"><span class=\"dot dot-neutral\"></span> <span class=\"text-muted\">No "
        "MAVLink "
        "connection detected</span></p><p class=\"small text-muted\">Connect your flight controller via USB "
        "or "
        "configure a network connection.</p>");
  }
  h.Raw("</div></section>");
  return base::Ok();
}

base::Status HelpSection(Html& h) {
  std::string content =
      "<h3 class=\"card-title\">Need Help?</h3><p>If you need assistance with device setup or binding, visit "
      "our "
      "<a class=\"link\" target=\"_blank\" rel=\"noopener noreferrer\" href=\"" +
      EscapeHtml(SafeUrl(kContactURL)) + "\">contact page</a>.</p>";
  h.Raw("<section class=\"section\" id=\"help\">");
  CORVANE_HTML_RENDER(h, InfoBox(std::string(icons::kInfo), std::move(content)));
  h.Raw("</section>");
  return base::Ok();
}

constexpr std::string_view kRefreshScript =
    "<script>function refreshCellularStatus() { window.location.reload(); }</script>";

}  // namespace

Component CellularConnectionCard(bool required) {
  return [required](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<a").Attr("class", cellularCardClasses(required)).Raw(" href=\"/cellular/configure\">");
    if (required) h.Raw("<span class=\"badge badge-primary corner\">Required</span>");
    h.Raw("<div class=\"badge-square\">")
        .Raw(icons::kChip)
        .Raw(
            "</div><h3 class=\"card-title\">Cellular Setup (4G/LTE)</h3>"
            "<p class=\"small text-muted\">Configure modem for drone connectivity</p>");
    if (required) h.Raw("<p class=\"small text-primary\">Essential for flying with 4G network</p>");
    h.Raw("</a>");
    return base::Ok();
  };
}

Component InfoBox(std::string icon_markup, std::string content_markup) {
  return [icon = std::move(icon_markup), content = std::move(content_markup)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<div class=\"info-box\"><div class=\"info-icon\">")
        .Raw(icon)
        .Raw("</div><div class=\"small text-muted\">")
        .Raw(content)
        .Raw("</div></div>");
    return base::Ok();
  };
}

Component MainPage(bool bound, std::string connection_type, std::optional<CellularStatus> cellular,
                   std::string version, std::vector<CameraInfo> cameras,
                   std::optional<MAVLinkStatus> mavlink) {
  return [=](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<div class=\"container\">");
    if (auto st = MainPageHeader(h); !st) return st;
    if (auto st = DeviceBindingSection(h, bound); !st) return st;
    if (auto st = InternetStatusSection(h, connection_type); !st) return st;
    if (auto st = NetworkConfigurationSection(h); !st) return st;
    CORVANE_HTML_RENDER(h, CellularStatusDetails(cellular));
    CORVANE_HTML_RENDER(h, DeviceInfoSection(version, bound, cellular, connection_type));
    if (auto st = CameraStatusSection(h, cameras); !st) return st;
    if (auto st = MavlinkStatusSection(h, mavlink); !st) return st;
    if (auto st = HelpSection(h); !st) return st;
    h.Raw("</div>").Raw(kRefreshScript);
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
