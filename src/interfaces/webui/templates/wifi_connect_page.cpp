#include <fmt/format.h>

#include "base/utf8.h"
#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

namespace {

constexpr std::string_view kWifiScript = R"JS(<script>
(function () {
  var form = document.getElementById('wifi-form');
  var select = document.getElementById('wifi_ssid_select');
  var text = document.getElementById('wifi_ssid_text');
  var customBlock = document.getElementById('custom-block');
  var custom = document.getElementById('custom_wifi_ssid');
  var password = document.getElementById('wifi_password');
  var button = document.getElementById('submit-button');
  var label = document.getElementById('submit-label');
  var spinner = document.getElementById('submit-spinner');
  var submitting = false;
  function setError(field, message) {
    var box = document.getElementById(field.id + '-error');
    if (box) {
      box.textContent = message;
      box.classList.remove('hidden');
    }
    field.classList.add('input-invalid');
  }
  function clearError(field) {
    if (!field) return;
    var box = document.getElementById(field.id + '-error');
    if (box) {
      box.textContent = '';
      box.classList.add('hidden');
    }
    field.classList.remove('input-invalid');
  }
  function reset() {
    submitting = false;
    button.disabled = false;
    label.textContent = 'Start Setup Process';
    spinner.classList.add('hidden');
  }
  if (select) {
    select.addEventListener('change', function () {
      clearError(select);
      clearError(custom);
      if (select.value === '__custom__') {
        customBlock.classList.remove('hidden');
        custom.focus();
      } else {
        customBlock.classList.add('hidden');
        custom.value = '';
      }
    });
    custom.addEventListener('input', function () { clearError(custom); });
  }
  if (text) text.addEventListener('input', function () { clearError(text); });
  document.getElementById('toggle-password').addEventListener('click', function () {
    var show = password.type === 'password';
    password.type = show ? 'text' : 'password';
    document.getElementById('eye-open').classList.toggle('hidden', show);
    document.getElementById('eye-closed').classList.toggle('hidden', !show);
  });
  form.addEventListener('submit', function (e) {
    if (submitting) {
      e.preventDefault();
      return;
    }
    var ok = true;
    if (select) {
      if (!select.value) {
        setError(select, 'Please select a WiFi network');
        ok = false;
      } else if (select.value === '__custom__' && !custom.value.trim()) {
        setError(custom, 'Please enter a custom network name');
        ok = false;
      }
    } else if (!text.value.trim()) {
      setError(text, 'Please enter a WiFi network name');
      ok = false;
    }
    if (!ok) {
      e.preventDefault();
      showToast('Please correct the errors above', 'error');
      return;
    }
    submitting = true;
    button.disabled = true;
    label.textContent = 'Connecting...';
    spinner.classList.remove('hidden');
  });
  window.addEventListener('pageshow', reset);
  (select || text).focus();
})();
</script>)JS";

// Whether the name is text as the page can carry it: UTF-8 without NUL.
bool IsPlainText(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = base::utf8::SequenceLength(s);
    if (n == 0 || s.front() == '\0') return false;
    s.remove_prefix(n);
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string SSIDChoice(std::string_view ssid) {
  if (IsPlainText(ssid) && !ssid.starts_with(kSSIDBytesPrefix)) return std::string(ssid);
  std::string out(kSSIDBytesPrefix);
  for (unsigned char c : ssid) out += fmt::format("{:02x}", c);
  return out;
}

std::string SSIDFromChoice(std::string_view value) {
  if (!value.starts_with(kSSIDBytesPrefix)) return std::string(value);
  const std::string_view hex = value.substr(kSSIDBytesPrefix.size());
  if (hex.size() % 2 != 0) return std::string(value);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::string(value);
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string SSIDLabel(std::string_view ssid) {
  std::string out;
  while (!ssid.empty()) {
    const std::size_t n = base::utf8::SequenceLength(ssid);
    if (n == 0 || ssid.front() == '\0') {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(ssid.front()));
      ssid.remove_prefix(1);
    } else {
      out.append(ssid.substr(0, n));
      ssid.remove_prefix(n);
    }
  }
  return out;
}

Component WifiConnectPage(std::vector<std::string> ssids, std::string error) {
  return [ssids = std::move(ssids), error = std::move(error)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    CORVANE_HTML_RENDER(h, BackButton("/", "Back to main page"));
    h.Raw("<div class=\"container\"><div class=\"page-header\"><span class=\"text-primary\">")
        .Raw(icons::kWifi)
        .Raw(
            "</span><h1 class=\"title\">WiFi Configuration</h1><p class=\"text-muted\">Connect your device "
            "to a "
            "wireless network</p></div><form id=\"wifi-form\" class=\"card form\" method=\"POST\" "
            "action=\"/wifi/configure\" novalidate><div><h2 class=\"section-title\">WiFi Configuration</h2>"
            "<p class=\"text-muted\">Connect your device to the internet</p></div>");
    if (!error.empty()) {
      h.Raw("<div id=\"form-error\" class=\"alert alert-error\" role=\"alert\"><div class=\"alert-head\">")
          .Raw(icons::kAlertCircle)
          .Raw("<span class=\"alert-title\">Connection failed</span></div><div class=\"alert-body\"><p>")
          .Text(error)
          .Raw("</p></div></div>");
    }
    if (!ssids.empty()) {
      h.Raw(
          "<div class=\"field\"><label class=\"label\" for=\"wifi_ssid_select\">WiFi Network</label>"
          "<select class=\"input\" id=\"wifi_ssid_select\" name=\"wifi_ssid\">"
          "<option value=\"\">Choose a network...</option>");
      for (const auto& ssid : ssids) {
        h.Raw("<option").Attr("value", SSIDChoice(ssid)).Raw(">").Text(SSIDLabel(ssid)).Raw("</option>");
      }
      h.Raw(
          "<option value=\"__custom__\">Other network...</option></select>"
          "<p id=\"wifi_ssid_select-error\" class=\"field-error hidden\"></p></div>"
          "<div id=\"custom-block\" class=\"field hidden\"><label class=\"label\" "
          "for=\"custom_wifi_ssid\">Custom "
          "Network Name</label><input class=\"input\" type=\"text\" id=\"custom_wifi_ssid\" "
          "name=\"custom_wifi_ssid\" placeholder=\"Enter network name manually\">"
          "<p id=\"custom_wifi_ssid-error\" class=\"field-error hidden\"></p></div>");
    } else {
      h.Raw(
          "<div class=\"field\"><label class=\"label\" for=\"wifi_ssid_text\">WiFi Network Name</label>"
          "<input class=\"input\" type=\"text\" id=\"wifi_ssid_text\" name=\"wifi_ssid\" "
          "placeholder=\"Enter WiFi network name\"><p id=\"wifi_ssid_text-error\" class=\"field-error "
          "hidden\">"
          "</p></div>");
    }
    h.Raw(
         "<div class=\"field\"><label class=\"label\" for=\"wifi_password\">WiFi Password</label>"
         "<div class=\"password-wrap\"><input class=\"input\" type=\"password\" id=\"wifi_password\" "
         "name=\"wifi_password\" placeholder=\"Leave empty if network has no password\">"
         "<button type=\"button\" class=\"icon-button\" id=\"toggle-password\" title=\"Show or hide the "
         "password\">"
         "<span id=\"eye-open\">")
        .Raw(icons::kEye)
        .Raw("</span><span id=\"eye-closed\" class=\"hidden\">")
        .Raw(icons::kEyeOff)
        .Raw(
            "</span></button></div><p class=\"hint small text-muted\">Open networks don't require a "
            "password</p>"
            "</div><div class=\"divider\"></div><div><h3 class=\"panel-title\">Account Login</h3>"
            "<p class=\"text-muted small\">Login to your Corvane account to enable drone video streaming and "
            "telemetry features.</p></div><button type=\"submit\" id=\"submit-button\" class=\"btn "
            "btn-primary "
            "btn-block\"><span id=\"submit-spinner\" class=\"spin hidden\">")
        .Raw(icons::kSpinner)
        .Raw(
            "</span><span id=\"submit-label\">Start Setup Process</span></button></form>"
            "<div class=\"panel\"><h2 class=\"panel-title\">Setup Information</h2><ul class=\"tips\">"
            "<li>Your device will connect to the selected WiFi network</li>"
            "<li>You'll be guided through account login after WiFi connection</li>"
            "<li>Make sure you have your Corvane account credentials ready</li>"
            "<li>The setup process typically takes 2-3 minutes</li></ul>"
            "<p class=\"small text-muted\">Need help? Visit our <a class=\"link\" target=\"_blank\" "
            "rel=\"noopener\"")
        .Href("href", kContactURL)
        .Raw(">contact page</a>.</p></div></div><div id=\"toast-area\" class=\"toast-area\"></div>")
        .Raw(ToastScript(4000))
        .Raw(kWifiScript);
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
