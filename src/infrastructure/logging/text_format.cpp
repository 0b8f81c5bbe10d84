#include "infrastructure/logging/text_format.h"

#include <fmt/format.h>

#include <map>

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

std::string ValueText(const base::FieldValue& value) {
  std::string text = value.Text();
  return NeedsQuoting(text) ? QuoteText(text) : text;
}

// The entry's fields with "time", "level" and "msg" moved to "fields.<key>", in key order.
std::map<std::string, const base::FieldValue*> OrderedFields(const base::Fields& fields) {
  std::map<std::string, const base::FieldValue*> out;
  for (const auto& [k, v] : fields) {
    if (k != "time" && k != "level" && k != "msg") out[k] = &v;
  }
  for (const auto& [k, v] : fields) {
    if (k == "time" || k == "level" || k == "msg") out["fields." + k] = &v;
  }
  return out;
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
  out.push_back('"');
  while (!text.empty()) {
    char32_t r = 0;
    std::size_t len = base::utf8::Decode(text, r);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (len > 1) {
      if (EscapedRune(r)) {
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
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
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

base::SystemTime ProcessStart() {
  static const base::SystemTime start = std::chrono::system_clock::now();
  return start;
}

std::string FormatEntry(const Entry& entry, bool color, TimeStyle style) {
  static const base::Fields kNoFields;
  const base::Fields& fields = entry.fields ? *entry.fields : kNoFields;
  auto ordered = OrderedFields(fields);
  std::string out;

  if (!color) {
    std::string stamp =
        style == TimeStyle::kStandard ? base::FormatUTCSeconds(entry.time) : base::FormatLogTime(entry.time);
    out += "time=" + (NeedsQuoting(stamp) ? QuoteText(stamp) : stamp);
    out += " level=";
    out += LevelName(entry.level);
    if (!entry.message.empty()) {
      out += " msg=" + (NeedsQuoting(entry.message) ? QuoteText(entry.message) : entry.message);
    }
    for (const auto& [k, v] : ordered) {
      out += ' ';
      out += k;
      out += '=';
      out += ValueText(*v);
    }
    out += '\n';
    return out;
  }

  int c = LevelColor(entry.level);
  std::string level_text(LevelName(entry.level).substr(0, 4));
  for (char& ch : level_text) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  std::string stamp;
  if (style == TimeStyle::kStandard) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(entry.time - ProcessStart()).count();
    stamp = fmt::format("{:04}", secs);
  } else {
    stamp = base::FormatLogTime(entry.time);
  }
  std::string_view message = entry.message;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  out += fmt::format("\x1b[{}m{}\x1b[0m[{}] ", c, level_text, stamp);
  out.append(message);
  for (std::size_t n = RuneCount(message); n < 44; ++n) out.push_back(' ');
  out.push_back(' ');
  for (const auto& [k, v] : ordered) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", c, k);
    out += ValueText(*v);
  }
  out += '\n';
  return out;
}

}  // namespace corvane::logging
