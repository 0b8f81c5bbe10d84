#include <fmt/format.h>

#include "interfaces/webui/templates/icons.h"
#include "interfaces/webui/templates/templates.h"

namespace corvane::webui::templates {

namespace {

constexpr std::string_view kLogsScript = R"JS(<script>
function updateLogFilters() {
  var lines = document.getElementById('lines').value;
  var level = document.getElementById('level').value;
  window.location.href = '/system/logs?lines=' + encodeURIComponent(lines) + '&level=' + encodeURIComponent(level);
}
function refreshLogs() { window.location.reload(); }
function downloadLogs() {
  var text = 'Time\tLevel\tMessage\n';
  document.querySelectorAll('#logs-table tbody tr').forEach(function (row) {
    var cells = row.querySelectorAll('td');
    if (cells.length < 3) return;
    text += [cells[0], cells[1], cells[2]].map(function (c) { return c.textContent.trim(); }).join('\t') + '\n';
  });
  var stamp = new Date().toISOString().slice(0, 19).replace(/[T:]/g, '-');
  var blob = new Blob([text], { type: 'text/plain' });
  var link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = 'corvane-agent-logs-' + stamp + '.txt';
  document.body.appendChild(link);
  link.click();
  setTimeout(function () { URL.revokeObjectURL(link.href); link.remove(); }, 0);
}
</script>)JS";

void Option(Html& h, std::string_view value, std::string_view label, bool selected) {
  h.Raw("<option").Attr("value", value);
  if (selected) h.Raw(" selected");
  h.Raw(">").Text(label).Raw("</option>");
}

base::Status LogsControls(Html& h, const std::string& lines, const std::string& level) {
  h.Raw(
      "<div class=\"panel controls\"><label class=\"control\"><span>Show last:</span>"
      "<select id=\"lines\" onchange=\"updateLogFilters()\">");
  for (const char* n : {"50", "100", "200", "500", "1000"})
    Option(h, n, fmt::format("{} lines", n), lines == n);
  h.Raw(
      "</select></label><label class=\"control\"><span>Log level:</span>"
      "<select id=\"level\" onchange=\"updateLogFilters()\">");
  Option(h, "all", "All Levels", level == "all" || level.empty());
  Option(h, "error", "Error", level == "error");
  Option(h, "warn", "Warning", level == "warn");
  Option(h, "info", "Info", level == "info");
  Option(h, "debug", "Debug", level == "debug");
  h.Raw(
       "</select></label><div class=\"control-buttons\">"
       "<button type=\"button\" class=\"btn btn-outline btn-small\" onclick=\"refreshLogs()\">")
      .Raw(icons::kRefresh)
      .Raw(
          "<span>Refresh</span></button><button type=\"button\" class=\"btn btn-outline btn-small\" "
          "onclick=\"downloadLogs()\">")
      .Raw(icons::kDownload)
      .Raw("<span>Download</span></button></div></div>");
  return base::Ok();
}

void LevelBadge(Html& h, const std::string& level) {
  if (level == "ERROR") {
    h.Raw("<span class=\"badge badge-error\">ERROR</span>");
  } else if (level == "WARN") {
    h.Raw("<span class=\"badge badge-warning\">WARN</span>");
  } else if (level == "DEBUG") {
    h.Raw("<span class=\"badge badge-info\">DEBUG</span>");
  } else {
    h.Raw("<span class=\"badge badge-success\">INFO</span>");
  }
}

base::Status LogsTable(Html& h, const std::vector<LogEntry>& rows) {
  h.Raw(
      "<div class=\"table-wrap\"><table id=\"logs-table\" "
      "class=\"table\"><thead><tr><th>Time</th><th>Level</th>"
      "<th>Message</th></tr></thead><tbody>");
  for (const auto& row : rows) {
    CORVANE_HTML_CHECK(h);
    h.Raw("<tr><td class=\"mono text-muted nowrap\">").Text(row.Time).Raw("</td><td>");
    LevelBadge(h, row.Level);
    h.Raw("</td><td class=\"mono break\">").Text(row.Message).Raw("</td></tr>");
  }
  h.Raw("</tbody></table></div><p class=\"small text-muted\" id=\"logs-count\">Showing ")
      .Text(std::to_string(rows.size()))
      .Raw(" log entries</p>");
  return base::Ok();
}

}  // namespace

Component SystemLogsPage(std::string lines, std::string level, std::vector<LogEntry> rows) {
  return
      [lines = std::move(lines), level = std::move(level), rows = std::move(rows)](Html& h) -> base::Status {
        CORVANE_HTML_CHECK(h);
        h.Raw("<div class=\"container container-wide\">");
        CORVANE_HTML_RENDER(h, BackButton("/", "Back to main page"));
        h.Raw("<header class=\"page-header\"><div class=\"badge-round badge-primary\">")
            .Raw(icons::kDocument)
            .Raw(
                "</div><h1 class=\"title\">System Logs</h1>"
                "<p class=\"text-muted\">View corvane-agent service logs and diagnostics</p></header>");
        if (auto st = LogsControls(h, lines, level); !st) return st;
        if (auto st = LogsTable(h, rows); !st) return st;
        h.Raw("</div>").Raw(kLogsScript);
        return base::Ok();
      };
}

}  // namespace corvane::webui::templates
