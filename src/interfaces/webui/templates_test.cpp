#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "interfaces/webui/assets.h"
#include "interfaces/webui/html.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {
namespace {

std::string Render(const Component& c) {
  Html h(base::Context::Background());
  auto st = c(h);
  EXPECT_TRUE(st) << st.error().Message();
  return h.Take();
}

bool Has(const std::string& html, std::string_view text) { return html.find(text) != std::string::npos; }

int Count(const std::string& html, std::string_view text) {
  int n = 0;
  for (std::size_t pos = html.find(text); pos != std::string::npos; pos = html.find(text, pos + 1)) ++n;
  return n;
}

TEST(HtmlTest, EscapingAndLinks) {
  EXPECT_EQ(EscapeHtml("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  const std::pair<const char*, const char*> links[] = {
      {"/login", "/login"},
      {"https://docs.corvane.io/", "https://docs.corvane.io/"},
      {"HTTP://x", "HTTP://x"},
      {"mailto:a@b", "mailto:a@b"},
      {"javascript:alert(1)", "about:invalid#blocked"},
      {" JavaScript:alert(1)", "about:invalid#blocked"},
      {"java\tscript:alert(1)", "about:invalid#blocked"},
      {"data:text/html,x", "about:invalid#blocked"},
      {"?q=a:b", "?q=a:b"},
  };
  for (const auto& [in, want] : links) EXPECT_EQ(SafeUrl(in), want) << in;
  Html h(base::Context::Background());
  h.Raw("<a").Href("href", "javascript:x\"><script>").Raw(">");
  EXPECT_EQ(h.Out(), "<a href=\"about:invalid#blocked\">");
}

TEST(HtmlTest, ACancelledRequestWritesNothing) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  Html h(ctx);
  auto st = Layout("t", MainPage(false, "none", std::nullopt, "1", {}, std::nullopt))(h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  EXPECT_EQ(h.Out(), "");
}

TEST(ComponentsTest, SignalBars) {
  const std::pair<int, int> cases[] = {{24, 0}, {25, 1}, {49, 1},  {50, 2}, {74, 2}, {75, 3},
                                       {89, 3}, {90, 4}, {100, 4}, {0, 0},  {-1, 0}, {120, 4}};
  for (const auto& [signal, lit] : cases) {
    const std::string html = Render(SignalStrengthIndicator(signal));
    EXPECT_EQ(Count(html, " lit\""), lit) << signal;
    EXPECT_EQ(Count(html, " dim\""), 4 - lit) << signal;
    EXPECT_TRUE(Has(html, ">" + std::to_string(signal) + "%<")) << html;
  }
}

TEST(ComponentsTest, StatusCardAndIndicator) {
  EXPECT_TRUE(Has(Render(StatusCard("APN", "", "Not configured")), "<p class=\"value\">Not configured</p>"));
  EXPECT_TRUE(Has(Render(StatusCard("APN", "  ", "Not configured")), "<p class=\"value\">  </p>"));
  const std::string marked = Render(StatusCard("<b>L</b>", "<script>x</script>", "f"));
  EXPECT_TRUE(Has(marked, "&lt;b&gt;L&lt;/b&gt;"));
  EXPECT_TRUE(Has(marked, "&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_FALSE(Has(marked, "<script>"));
  EXPECT_TRUE(Has(Render(NetworkStatusIndicator(false, "Not Bound")), "dot-off\"></span> Not Bound"));
  EXPECT_TRUE(Has(Render(NetworkStatusIndicator(true, "Bound")), "dot-on\"></span> Bound"));
}

CellularStatus Cell(bool connected) {
  CellularStatus c;
  c.Available = true;
  c.Connected = connected;
  return c;
}

TEST(CellularSectionsTest, Scenarios) {
  struct Case {
    std::string name;
    std::optional<CellularStatus> cell;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  auto sim_missing = Cell(false);
  sim_missing.SIMStatus = "sim-missing";
  sim_missing.InternetError = "Check SIM card and APN settings";
  auto ready = Cell(false);
  ready.SIMStatus = "ready";
  ready.InternetError = "Check SIM card and APN settings";
  auto detected = Cell(false);
  detected.Operator = "Carrier <X>";
  detected.SignalStrength = 40;
  auto via_other = Cell(true);
  via_other.InternetConnected = true;
  via_other.RegistrationStatus = "Registered";
  auto no_internet = Cell(true);
  no_internet.InternetError = "DNS resolution failed";
  no_internet.Technology = "lte";
  auto provider = Cell(true);
  provider.InternetConnected = true;
  provider.IsInternetProvider = true;
  provider.IMEI = "123456789012345";
  provider.SignalQuality = "Good";
  provider.SignalStrength = 60;
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {}, {"Cellular Connection Details"}},
      {"not available", CellularStatus{}, {}, {"Cellular Connection Details"}},
      {"sim missing",
       sim_missing,
       {"alert-warning", "SIM Card Not Detected", "Activated by your carrier", "Refresh Cellular Status"},
       {"Check SIM card and APN settings", "Detected Network", "Signal Available"}},
      {"ready but down",
       ready,
       {"alert-error", "Not Connected", "<p class=\"text-warning\">Check SIM card and APN settings</p>"},
       {"SIM Card"}},
      {"detected network",
       detected,
       {"Detected Network", "Carrier &lt;X&gt;", "Signal Available", ">40%<"},
       {}},
      {"internet via other link",
       via_other,
       {"alert-success", "Cellular Connected (Internet via other connection)", "text-success\">Registered"},
       {}},
      {"no internet",
       no_internet,
       {"No Internet Access via Cellular", "DNS resolution failed", "Unknown Carrier", "Not configured",
        "No IP assigned", "<p class=\"value\">lte</p>", "text-error\"></p>"},
       {"IMEI"}},
      {"provider", provider, {"Providing Internet Connection", "IMEI", "123456789012345", ">Good<"}, {}},
  };
  for (const auto& c : cases) {
    const std::string html = Render(CellularStatusDetails(c.cell));
    for (const auto& p : c.present) EXPECT_TRUE(Has(html, p)) << c.name << ": " << p;
    for (const auto& a : c.absent) EXPECT_FALSE(Has(html, a)) << c.name << ": " << a;
  }
}

TEST(CellularSectionsTest, DeviceInformation) {
  const std::string bare = Render(DeviceInfoSection("1.2.3", false, std::nullopt, "unknown"));
  EXPECT_TRUE(Has(bare, "dot-off\"></span> Not Bound"));
  EXPECT_TRUE(Has(bare, "1.2.3"));
  EXPECT_TRUE(Has(bare, "dot-off\"></span> Unknown"));
  EXPECT_FALSE(Has(bare, "SIM Card Status"));
  EXPECT_TRUE(Has(Render(DeviceInfoSection("v", true, std::nullopt, "none")), "No Internet"));

  const std::pair<const char*, const char*> states[] = {
      {"searching", "<span class=\"text-warning\">Connecting...</span>"},
      {"registered", "dot-on\"></span> Connected"},
      {"disconnected", "dot-off\"></span> Disconnected"},
      {"enabling", "<span class=\"text-muted\">enabling</span>"},
      {"activated", "<span class=\"text-muted\">activated</span>"},
  };
  for (const auto& [state, want] : states) {
    auto cell = Cell(false);
    cell.ModemState = state;
    const std::string html = Render(DeviceInfoSection("v", true, cell, "cellular"));
    EXPECT_TRUE(Has(html, want)) << state;
    EXPECT_TRUE(Has(html, "Modem State"));
    EXPECT_TRUE(Has(html, "dot-off\"></span> Unknown")) << "empty SIM status";
  }
  auto cell = Cell(false);
  const std::string no_state = Render(DeviceInfoSection("v", true, cell, "wifi"));
  EXPECT_FALSE(Has(no_state, "Modem State"));
  EXPECT_FALSE(Has(no_state, "Network Operator"));
  EXPECT_TRUE(Has(no_state, "dot-on\"></span> WiFi"));
}

TEST(MainPageTest, StateDependentParts) {
  const std::string unbound = Render(MainPage(false, "unknown", std::nullopt, "1.0", {}, std::nullopt));
  EXPECT_TRUE(Has(unbound, "Bind Device to Your Account"));
  EXPECT_TRUE(Has(unbound, "href=\"/login\""));
  EXPECT_FALSE(Has(unbound, "Unbind Device"));
  EXPECT_TRUE(Has(unbound, "Checking connectivity..."));
  EXPECT_TRUE(Has(unbound, "No cameras detected"));
  EXPECT_TRUE(Has(unbound, "No MAVLink connection detected"));
  EXPECT_TRUE(Has(unbound, "Required"));

  std::vector<CameraInfo> cameras = {{"<img src=x onerror=alert(1)>", "thermal", "", "", "inactive"},
                                     {"Cam", "usb", "/dev/video0", "640x480", "active"}};
  const std::string bound = Render(MainPage(true, "none", std::nullopt, "1.0", cameras,
                                            MAVLinkStatus{true, "UDP-CLIENT", "0.0.0.0:14550"}));
  EXPECT_TRUE(Has(bound, "Device Successfully Bound"));
  EXPECT_TRUE(Has(bound, "action=\"/logout\""));
  EXPECT_FALSE(Has(bound, "Bind Device Now"));
  EXPECT_TRUE(Has(bound, "No Internet Connection"));
  EXPECT_TRUE(Has(bound, "&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_FALSE(Has(bound, "<img"));
  EXPECT_TRUE(Has(bound, "<dd>thermal</dd>"));
  EXPECT_TRUE(Has(bound, "<dd>USB Camera</dd>"));
  EXPECT_EQ(Count(bound, "<dt>Device:</dt>"), 1);
  EXPECT_EQ(Count(bound, "<dt>Resolution:</dt>"), 1);
  EXPECT_TRUE(Has(bound, "UDP-CLIENT on 0.0.0.0:14550"));
  for (const auto& [type, text] : std::vector<std::pair<std::string, std::string>>{
           {"cellular", "Cellular (4G/LTE)"}, {"wifi", "WiFi"}, {"ethernet", "Ethernet"}}) {
    EXPECT_TRUE(Has(Render(MainPage(false, type, std::nullopt, "1", {}, std::nullopt)),
                    "Connected via <strong>" + text + "</strong>"));
  }
}

}  // namespace
}  // namespace corvane::webui::templates

namespace corvane::webui::templates {
namespace {

// Every class a page uses has a rule in the embedded stylesheet (a missing one renders unstyled).
TEST(StylesheetTest, EveryClassThePagesUseIsStyled) {
  auto css = EmbeddedAsset("assets/dist/output.css");
  ASSERT_TRUE(css);
  CellularStatus cell;
  cell.Available = true;
  CellularStatus connected = cell;
  connected.Connected = true;
  connected.InternetConnected = true;
  connected.IMEI = "1";
  connected.SignalQuality = "Good";
  CellularStatus sim = cell;
  sim.SIMStatus = "sim-missing";
  sim.ModemState = "searching";
  sim.Operator = "x";
  sim.SignalStrength = 30;
  const std::vector<CameraInfo> cameras = {{"a", "usb", "/dev/video0", "1x1", "active"},
                                           {"b", "x", "", "", ""}};
  const std::vector<Component> pages = {
      Layout("t", MainPage(true, "wifi", connected, "1", cameras, MAVLinkStatus{true, "TCP", "h:1"})),
      Layout("t", MainPage(false, "none", sim, "1", {}, std::nullopt)),
      Layout("t", MainPage(false, "unknown", cell, "1", {}, std::nullopt)),
      Layout("t", SystemLogsPage(
                      "100", "all",
                      {{"1", "ERROR", "m"}, {"1", "WARN", "m"}, {"1", "DEBUG", "m"}, {"1", "INFO", "m"}})),
      Layout("t", ErrorPage("m")),
  };
  const std::regex class_attr("class=\"([^\"]*)\"");
  std::set<std::string> missing;
  for (const auto& page : pages) {
    const std::string html = Render(page);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), class_attr); it != std::sregex_iterator();
         ++it) {
      std::istringstream names((*it)[1].str());
      for (std::string name; names >> name;) {
        const std::regex rule("\\." + name + "[\\s{.:,]");
        if (!std::regex_search(css->begin(), css->end(), rule)) missing.insert(name);
      }
    }
  }
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string list;
    for (const auto& m : missing) list += m + " ";
    return list;
  }();
}

}  // namespace
}  // namespace corvane::webui::templates
