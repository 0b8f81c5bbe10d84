#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

namespace {

constexpr std::string_view kUnbindScript = R"JS(<script>
(function () {
  var left = 3;
  var timer = setInterval(function () {
    left -= 1;
    document.getElementById('countdown').textContent = left;
    if (left <= 0) {
      clearInterval(timer);
      window.location.href = '/';
    }
  }, 1000);
  setTimeout(function () { window.location.href = '/'; }, 3000);
})();
</script>)JS";

}  // namespace

Component UnbindSuccessPage() {
  return [](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw(
         "<div class=\"center-screen\"><div class=\"stack\"><div class=\"card center\"><span "
         "class=\"text-success\">")
        .Raw(icons::kCheck)
        .Raw(
            "</span><h1 class=\"title\">Device Unbound Successfully</h1><p class=\"text-muted\">This device "
            "has "
            "been disconnected from your Corvane account.</p><div class=\"alert\"><span class=\"spin\">")
        .Raw(icons::kSpinner)
        .Raw(
            "</span><p class=\"alert-title\">Redirecting to setup page...</p><p class=\"small "
            "text-muted\">You "
            "will be automatically redirected in <span id=\"countdown\">3</span> seconds</p></div>"
            "<a class=\"link\" href=\"/\">Click here if you're not redirected "
            "automatically</a></div></div></div>")
        .Raw(kUnbindScript);
    return base::Ok();
  };
}

}  // namespace corvane::webui::templates
