#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

namespace {

// The message reaches the script only as the details box's text, so no message can change it.
constexpr std::string_view kErrorScript = R"JS(<script>
(function () {
  var maxRetries = 3;
  var retryCount = 0;
  function message() {
    var box = document.getElementById('error-message');
    return box ? box.textContent : '';
  }
  function showToast(text, type) {
    var area = document.getElementById('toast-area');
    if (!area) return;
    var toast = document.createElement('div');
    toast.className = 'toast ' + (type === 'error' ? 'toast-error' : 'toast-default');
    var icon = document.createElement('span');
    icon.className = 'toast-icon';
    icon.textContent = type === 'success' ? '\u2713' : (type === 'error' ? '!' : 'i');
    var body = document.createElement('span');
    body.textContent = text;
    toast.appendChild(icon);
    toast.appendChild(body);
    area.appendChild(toast);
    setTimeout(function () { toast.classList.add('toast-in'); }, 100);
    setTimeout(function () {
      toast.classList.remove('toast-in');
      setTimeout(function () { toast.remove(); }, 300);
    }, 4000);
  }
  window.showToast = showToast;
  window.copyErrorMessage = function () {
    navigator.clipboard.writeText(message()).then(function () {
      showToast('Error message copied to clipboard', 'success');
    }, function () {
      showToast('Failed to copy error message', 'error');
    });
  };
  window.copyErrorForSupport = function () {
    var report = ['Corvane Setup Error Report',
      'Date: ' + new Date().toISOString(),
      'User Agent: ' + navigator.userAgent,
      'URL: ' + window.location.href,
      'Error Message: ' + message(),
      '',
      'Please provide this information when contacting support.'].join('\n');
    navigator.clipboard.writeText(report).then(function () {
      showToast('Support information copied to clipboard', 'success');
    }, function () {
      showToast('Failed to copy support information', 'error');
    });
  };
  function attempt() {
    if (retryCount >= maxRetries) return;
    retryCount++;
    showToast('Auto-retry attempt ' + retryCount + '/' + maxRetries + ' in 5 seconds...', 'info');
    setTimeout(function () {
      showToast('Retrying connection (' + retryCount + '/' + maxRetries + ')...', 'info');
      window.location.reload();
    }, 5000);
  }
  function setupAutoRetry() {
    var text = message().toLowerCase();
    if (text.indexOf('network') >= 0 || text.indexOf('timeout') >= 0 || text.indexOf('connection') >= 0) {
      setTimeout(attempt, 10000);
    }
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', setupAutoRetry);
  } else {
    setupAutoRetry();
  }
})();
</script>)JS";

}  // namespace

Component ErrorPage(std::string message) {
  return [message = std::move(message)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw(
         "<div class=\"center-screen\"><div class=\"stack\"><div class=\"card card-error\">"
         "<div class=\"error-icon\"><span class=\"halo pulse\"></span>")
        .Raw(icons::kAlertCircle)
        .Raw(
            "</div><h1 class=\"title text-error\">Setup Error</h1>"
            "<p class=\"text-muted\">Something went wrong during the setup process</p>"
            "<div class=\"details\"><div class=\"details-head\"><span class=\"label\">Error Details</span>"
            "<button type=\"button\" class=\"icon-button\" title=\"Copy error message\" "
            "onclick=\"copyErrorMessage()\">")
        .Raw(icons::kCopy)
        .Raw("</button></div><p id=\"error-message\" class=\"details-text break\">")
        .Text(message)
        .Raw(
            "</p></div><div class=\"buttons\">"
            "<a class=\"btn btn-primary btn-block\" href=\"/\">Start Over</a>"
            "<button type=\"button\" class=\"btn btn-outline btn-block\" onclick=\"history.back()\">Go "
            "Back</button>"
            "<button type=\"button\" class=\"btn btn-outline btn-block\" onclick=\"location.reload()\">"
            "Refresh Page</button></div></div>"
            "<div class=\"panel\"><h2 class=\"panel-title\">Troubleshooting Tips</h2><ul class=\"tips\">"
            "<li>Check your network connection and ensure you're connected to the internet</li>"
            "<li>Verify that the WiFi password is correct (case-sensitive)</li>"
            "<li>Try moving closer to your WiFi router for better signal strength</li>"
            "<li>If the problem persists, restart your device and try again</li></ul></div>"
            "<p class=\"text-muted small center\">Still having issues? "
            "<button type=\"button\" class=\"link-button\" onclick=\"copyErrorForSupport()\">Copy error "
            "details</button>"
            " and contact support.</p></div></div><div id=\"toast-area\" class=\"toast-area\"></div>")
        .Raw(kErrorScript);
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
