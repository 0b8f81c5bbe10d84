#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

namespace {

constexpr std::string_view kLoginScript = R"JS(<script>
(function () {
  var source = null;
  var finished = false;
  function showError(text) {
    document.getElementById('waiting-box').classList.add('hidden');
    document.getElementById('error-text').textContent = text;
    document.getElementById('error-box').classList.remove('hidden');
  }
  function pad(n) { return n < 10 ? '0' + n : '' + n; }
  function open() {
    source = new EventSource('/login/events');
    source.onmessage = function (e) {
      var data;
      try { data = JSON.parse(e.data); } catch (err) { console.error('Invalid event', err); return; }
      if (data.type === 'complete') {
        finished = true;
        source.close();
        showToast('Device successfully bound!', 'success');
        setTimeout(function () { window.location.href = '/'; }, 1500);
      } else if (data.type === 'error') {
        finished = true;
        source.close();
        showError(data.message || 'Binding failed');
      } else if (data.type === 'progress' && data.remaining) {
        var m = Math.floor(data.remaining / 60);
        var s = data.remaining % 60;
        document.getElementById('countdown').textContent = 'Code expires in ' + m + ':' + pad(s);
      }
    };
    source.onerror = function () {
      source.close();
      if (finished) return;
      setTimeout(function () { showError('Connection lost. Please refresh the page.'); }, 5000);
    };
  }
  window.copyDeviceCode = function () {
    var code = document.getElementById('device-code').textContent;
    var done = function () { showToast('Device code copied to clipboard', 'success'); };
    var failed = function () { showToast('Failed to copy code', 'error'); };
    try {
      navigator.clipboard.writeText(code).then(done, failed);
    } catch (err) {
      failed();
    }
  };
  window.addEventListener('beforeunload', function () { if (source) source.close(); });
  open();
})();
</script>)JS";

void Step(Html& h, int n, std::string_view title, std::string_view text) {
  h.Raw("<li class=\"step\"><span class=\"step-number\">")
      .Text(std::to_string(n))
      .Raw("</span><div><p class=\"value\">")
      .Text(title)
      .Raw("</p><p class=\"text-muted small\">")
      .Text(text)
      .Raw("</p></div></li>");
}

}  // namespace

Component LoginPageWithCode(std::string user_code, std::string device_name, std::string network,
                            std::string link) {
  return [=](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    CORVANE_HTML_RENDER(h, BackButton("/", "Back to main page"));
    h.Raw(
        "<div class=\"container\"><div class=\"page-header\"><h1 class=\"title\">Bind Your Corvane "
        "Device</h1>"
        "<p class=\"text-muted\">Complete the steps below to connect this device to your Corvane account and "
        "unlock all features.</p></div><div class=\"columns\"><div class=\"card\">"
        "<h2 class=\"section-title\">How to bind your device</h2><ol class=\"steps\">");
    Step(h, 1, "Click the button", "This will open the Corvane login page in a new tab");
    Step(h, 2, "Sign in to your account", "Use your Corvane credentials to log in");
    if (!user_code.empty()) {
      Step(h, 3, "Enter the device code", "When prompted, enter the code shown on the right");
      Step(h, 4, "Authorize the device", "Confirm that you want to bind this device");
    } else {
      Step(h, 3, "Authorize the device", "The device will be automatically detected");
    }
    h.Raw(
         "</ol><div class=\"divider\"></div><h3 class=\"panel-title\">Device Information</h3><dl "
         "class=\"rows\">"
         "<div><dt class=\"label\">Device Name</dt><dd id=\"device-name\">")
        .Text(device_name)
        .Raw("</dd></div><div><dt class=\"label\">Network</dt><dd id=\"network-name\">")
        .Text(network)
        .Raw(
            "</dd></div><div><dt class=\"label\">Status</dt><dd><span class=\"dot dot-success "
            "pulse\"></span> "
            "Ready to bind</dd></div></dl></div><div class=\"card\">");
    if (!user_code.empty()) {
      h.Raw(
           "<h2 class=\"section-title\">Your Device Code</h2><p class=\"text-muted\">Enter this code when "
           "prompted:</p><div class=\"spread\"><span id=\"device-code\" class=\"code\">")
          .Text(user_code)
          .Raw(
              "</span><button type=\"button\" class=\"icon-button\" id=\"copy-code\" title=\"Copy code\" "
              "onclick=\"copyDeviceCode()\">")
          .Raw(icons::kCopy)
          .Raw("</button></div>");
    }
    h.Raw("<a id=\"login-link\" class=\"btn btn-primary btn-block\" target=\"_blank\" rel=\"noopener\"")
        .Href("href", link)
        .Raw(">")
        .Raw(icons::kSignIn)
        .Raw(
            " Open Corvane Login</a><p class=\"text-muted small center\">Click to open the login page in a "
            "new "
            "tab</p>"
            "<div id=\"waiting-box\" class=\"alert\"><div class=\"alert-head\"><span class=\"spin\">")
        .Raw(icons::kSpinner)
        .Raw(
            "</span><span class=\"alert-title\">Waiting for authorization</span></div><p "
            "class=\"alert-body\">"
            "Complete the login process in the new tab</p><p id=\"countdown\" class=\"small text-muted\"></p>"
            "</div><div id=\"error-box\" class=\"alert alert-error hidden\"><div class=\"alert-head\">")
        .Raw(icons::kAlertCircle)
        .Raw(
            "<span class=\"alert-title\">Binding Failed</span></div><p id=\"error-text\" "
            "class=\"alert-body\">"
            "An error occurred during binding</p><button type=\"button\" class=\"btn btn-outline btn-small\" "
            "onclick=\"location.reload()\">Try Again</button></div></div></div>"
            "<div class=\"panel\"><h2 class=\"panel-title\">Need Help?</h2><p class=\"text-muted\">If you're "
            "having trouble binding your device, our support team is here to help.</p><a class=\"link\" "
            "target=\"_blank\" rel=\"noopener\"")
        .Href("href", kContactURL)
        .Raw(
            ">Visit Corvane Support &#8594;</a></div></div><div id=\"toast-area\" "
            "class=\"toast-area\"></div>")
        .Raw(ToastScript(3000))
        .Raw(kLoginScript);
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
