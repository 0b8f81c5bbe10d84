#include <fmt/format.h>

#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

Component FormActions(std::string cancel_href, std::string submit_label) {
  return [cancel_href = std::move(cancel_href),
          submit_label = std::move(submit_label)](Html& h) -> base::Status {
    CORVANE_HTML_CHECK(h);
    h.Raw("<div class=\"form-actions\"><a class=\"btn btn-neutral btn-block\"")
        .Href("href", cancel_href)
        .Raw(">Cancel</a><button type=\"submit\" class=\"btn btn-primary btn-block\">")
        .Text(submit_label)
        .Raw("</button></div>");
    return base::Ok();
  };
}

std::string ToastScript(int visible_ms) {
  // Texts go in as textContent, so no toast can carry markup.
  return fmt::format(R"JS(<script>
window.showToast = function (text, type) {{
  var area = document.getElementById('toast-area');
  if (!area) return;
  var toast = document.createElement('div');
  toast.className = 'toast ' + (type === 'error' ? 'toast-error' : (type === 'success' ? 'toast-default toast-success' : 'toast-default'));
  var icon = document.createElement('span');
  icon.className = 'toast-icon';
  icon.textContent = type === 'success' ? '\u2713' : (type === 'error' ? '!' : 'i');
  var body = document.createElement('span');
  body.className = 'toast-text';
  body.textContent = text;
  toast.appendChild(icon);
  toast.appendChild(body);
  area.appendChild(toast);
  setTimeout(function () {{ toast.classList.add('toast-in'); }}, 100);
  setTimeout(function () {{
    toast.classList.remove('toast-in');
    setTimeout(function () {{ toast.remove(); }}, 300);
  }}, {});
}};
</script>)JS",
                     visible_ms);
}

}  // namespace corvane::webui::templates
