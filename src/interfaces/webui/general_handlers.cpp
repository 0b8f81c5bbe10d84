#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "infrastructure/di/keys.h"
#include "infrastructure/logging/memory_hook.h"
#include "interfaces/webui/router.h"

namespace corvane::webui {

namespace {

// The ring keeps at most this many entries, so no page needs more.
constexpr int kRingCapacity = static_cast<int>(logging::MemoryHook::kDefaultMaxLines);
constexpr int kDefaultLines = 100;

std::string TimeOfDay(base::SystemTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The whole text as a decimal number of at least 1, else 100; at most the ring's capacity.
int ParseLines(std::string_view text) {
  long long value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size() || value < 1) return kDefaultLines;
  return static_cast<int>(std::min<long long>(value, kRingCapacity));
}

bool LevelKept(const std::string& filter, const std::string& row_level) {
  const std::string f = Lower(filter);
  if (f == "info") return row_level == "INFO";
  if (f == "warn") return row_level == "WARN";
  if (f == "debug") return row_level == "DEBUG" || row_level == "TRACE";
  if (f == "error") return row_level == "ERROR" || row_level == "FATAL";
  return true;
}

templates::LogEntry convertMemoryEntry(const logging::MemoryLogEntry& entry) {
  templates::LogEntry row;
  row.Message = entry.Message;
  std::string pairs;
  for (const auto& [key, value] : *entry.Fields) {
    if (key != "provider" && key != "component" && key != "service" && key != "error") continue;
    if (!pairs.empty()) pairs += ' ';
    pairs += key + "=" + value.Text();
  }
  if (!pairs.empty()) row.Message += " [" + pairs + "]";
  row.Level = Upper(entry.Level);
  if (row.Level == "WARNING") row.Level = "WARN";
  row.Time = TimeOfDay(entry.Time);
  return row;
}

}  // namespace

void Router::handleHealth(const http::Request&, http::ResponseWriter& w) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  w.SetHeader("Content-Type", "application/json");
  if (auto st = w.Write(fmt::format("{{\"status\":\"ok\",\"timestamp\":{}}}\n", now)); !st) {
    logger_.WithError(st.error()).Error("Failed to encode health response");
    http::WriteError(w, 500, "Internal server error");
  }
}

void Router::handleError(const http::Request& r, http::ResponseWriter& w) {
  std::string message = r.Query("message");
  if (message.empty()) message = "An unknown error occurred";
  Render(r, w, templates::Layout("Setup Error - Corvane Device", templates::ErrorPage(message)),
         "Failed to render error page", "Internal server error");
}

std::vector<templates::LogEntry> Router::fetchLogsFromMemory(int count, const std::string& level) {
  auto hook = container_.Get(di::kMemoryLogHook);
  if (!hook || !*hook) {
    logger_.Warn("Memory log hook not available");
    return {{TimeOfDay(std::chrono::system_clock::now()), "ERROR",
             "Log buffer not available. Please restart the service."}};
  }
  count = std::clamp(count, 1, kRingCapacity);
  const auto entries = (*hook)->GetEntries(std::min(3 * count, kRingCapacity));
  logger_.Debugf("Requested {} lines, got {} entries from memory, total stored: {}", count, entries.size(),
                 (*hook)->Count());
  std::vector<templates::LogEntry> rows;
  for (const auto& entry : entries) {
    auto row = convertMemoryEntry(entry);
    if (!LevelKept(level, row.Level)) continue;
    rows.push_back(std::move(row));
    if (static_cast<int>(rows.size()) >= count) break;
  }
  if (rows.empty()) {
    rows.push_back(
        {TimeOfDay(std::chrono::system_clock::now()), "INFO", "No logs available for the selected filter"});
  }
  return rows;
}

void Router::handleSystemLogs(const http::Request& r, http::ResponseWriter& w) {
  logger_.Debug("Handling system logs request");
  std::string lines = r.Query("lines");
  if (lines.empty()) lines = "100";
  std::string level = r.Query("level");
  if (level.empty()) level = "all";
  auto rows = fetchLogsFromMemory(ParseLines(lines), level);
  Render(r, w, templates::Layout("System Logs", templates::SystemLogsPage(lines, level, std::move(rows))),
         "Failed to render system logs page", "Failed to render page");
}

}  // namespace corvane::webui
