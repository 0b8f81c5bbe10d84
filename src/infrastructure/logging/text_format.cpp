#include "infrastructure/logging/text_format.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <variant>

#include "base/utf8.h"

namespace corvane::logging {

namespace {

// Taken at static initialisation, which is as close to the process start as the program gets.
[[maybe_unused]] const base::SystemTime kStartAtLoad = ProcessStart();

bool BareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Runes outside ASCII that are written escaped: C1 controls, the no-break and soft hyphen
// spaces, line and paragraph separators and the byte-order mark.
bool EscapedRune(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    default:
      return 36;
  }
}

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out.append(text);
  }
}

// The value's text form, quoted when it needs to be; texts, integers and flags without a copy.
void AppendValue(std::string& out, const base::FieldValue& value) {
  const auto& raw = value.Raw();
  if (const auto* s = std::get_if<std::string>(&raw)) {
    AppendText(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&raw)) {
    fmt::format_to(std::back_inserter(out), "{}", *i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&raw)) {
    fmt::format_to(std::back_inserter(out), "{}", *u);
  } else if (const auto* b = std::get_if<bool>(&raw)) {
    out.append(*b ? "true" : "false");
  } else {
    AppendText(out, value.Text());
  }
}

bool Reserved(std::string_view key) { return key == "time" || key == "level" || key == "msg"; }

// Calls `each(key, value)` for the entry's fields in key order, with "time", "level" and "msg"
// renamed "fields.<key>" and placed by the new name.
template <typename F>
void ForEachField(const base::Fields& fields, F&& each) {
  bool reserved = false;
  for (const auto& [k, v] : fields) reserved = reserved || Reserved(k);
  if (!reserved) {
    for (const auto& [k, v] : fields) each(std::string_view(k), v);
    return;
  }
  std::map<std::string, const base::FieldValue*> ordered;
  for (const auto& [k, v] : fields) ordered[Reserved(k) ? "fields." + k : k] = &v;
  for (const auto& [k, v] : ordered) each(std::string_view(k), *v);
}

// The time stamp of the entry's second, formatted once per second and thread.
std::string_view Stamp(base::SystemTime t, TimeStyle style) {
  struct Cached {
    std::int64_t second = INT64_MIN;
    TimeStyle style = TimeStyle::kStandard;
    std::string text;
  };
  thread_local Cached cached;
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (second != cached.second || style != cached.style) {
    cached.text = style == TimeStyle::kStandard ? base::FormatUTCSeconds(t) : base::FormatLogTime(t);
    cached.second = second;
    cached.style = style;
  }
  return cached.text;
}

}  // namespace

bool NeedsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    if (!BareChar(c)) return true;
  }
  return false;
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    char32_t r = 0;
    std::size_t len = base::utf8::Decode(text, r);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (len > 1) {
      if (EscapedRune(r)) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r));
      } else {
        out.append(text.substr(0, len));
      }
      text.remove_prefix(len);
      continue;
    }
    char c = text[0];
    text.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

base::SystemTime ProcessStart() {
  static const base::SystemTime start = std::chrono::system_clock::now();
  return start;
}

std::string FormatEntry(const Entry& entry, bool color, TimeStyle style) {
  std::string out;
  AppendEntry(out, entry, color, style);
  return out;
}

void AppendEntry(std::string& out, const Entry& entry, bool color, TimeStyle style) {
  static const base::Fields kNoFields;
  const base::Fields& fields = entry.fields ? *entry.fields : kNoFields;

  if (!color) {
    out.append("time=");
    AppendText(out, Stamp(entry.time, style));
    out.append(" level=");
    out.append(LevelName(entry.level));
    if (!entry.message.empty()) {
      out.append(" msg=");
      AppendText(out, entry.message);
    }
    ForEachField(fields, [&](std::string_view k, const base::FieldValue& v) {
      out.push_back(' ');
      out.append(k);
      out.push_back('=');
      AppendValue(out, v);
    });
    out.push_back('\n');
    return;
  }

  int c = LevelColor(entry.level);
  char level_text[4] = {};
  const std::string_view name = LevelName(entry.level).substr(0, 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    level_text[i] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  std::string_view message = entry.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m[", c, std::string_view(level_text, name.size()));
  if (style == TimeStyle::kStandard) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(entry.time - ProcessStart()).count();
    fmt::format_to(std::back_inserter(out), "{:04}", secs);
  } else {
    out.append(Stamp(entry.time, style));
  }
  out.append("] ");
  out.append(message);
  for (std::size_t n = RuneCount(message); n < 44; ++n) out.push_back(' ');
  out.push_back(' ');
  ForEachField(fields, [&](std::string_view k, const base::FieldValue& v) {
    fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", c, k);
    AppendValue(out, v);
  });
  out.push_back('\n');
}

}  // namespace corvane::logging
