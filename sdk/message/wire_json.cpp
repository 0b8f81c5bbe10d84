#include "message/wire_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>

#include "base/utf8.h"

namespace corvane::message {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = base::utf8::kReplacement;

bool Hex4(std::string_view s, unsigned& value) {
  if (s.size() < 4) return false;
  value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * 16 + d;
  }
  return true;
}

// Checks the nesting depth and repairs what the parser would refuse but the protocol reads as
// U+FFFD. `repaired` is filled only when something had to change.
base::Status Prepare(std::string_view in, std::string& repaired, bool& changed) {
  changed = false;
  std::size_t depth = 0;
  bool in_string = false;
  std::size_t kept = 0;  // bytes of `in` before this position are already in `repaired`
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!changed) {
      repaired.reserve(in.size() + 16);
      changed = true;
    }
    repaired.append(in.substr(kept, at - kept));
    repaired.append(with);
    kept = at + len;
  };
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxJsonDepth)
          return base::Fail(fmt::format("exceeded max depth of {}", kMaxJsonDepth));
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      unsigned unit = 0;
      if (i + 1 < n && in[i + 1] == 'u' && Hex4(in.substr(i + 2), unit)) {
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unsigned low = 0;
          if (i + 7 < n && in[i + 6] == '\\' && in[i + 7] == 'u' && Hex4(in.substr(i + 8), low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
          replace(i, 6, "\\ufffd");
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          replace(i, 6, "\\ufffd");
        }
        i += 6;
        continue;
      }
      i += 2;  // any other escape; the parser judges it
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (const std::size_t len = base::utf8::SequenceLength(in.substr(i)); len > 0) {
      i += len;
      continue;
    }
    replace(i, 1, kReplacement);
    ++i;
  }
  if (changed) repaired.append(in.substr(std::min(kept, n)));
  return base::Ok();
}

// The library's text without its exception tag and without the piece of input it quotes.
std::string ParseErrorText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
  if (auto p = what.find(" parsing '"); p != std::string_view::npos) what = what.substr(0, p);
  return std::string(what);
}

void AppendNumber(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;  // the buffer is large enough for every double in these forms
  std::size_t len = static_cast<std::size_t>(end - buf);
  // "1e-07" -> "1e-7"
  if (exponent && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

template <typename I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

}  // namespace

void AppendWireString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const std::size_t len = base::utf8::SequenceLength(s.substr(i));
    if (len == 0) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

base::Status AppendWireJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return base::Ok();
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return base::Ok();
    case Json::value_t::number_integer:
      AppendInteger(out, value.get<std::int64_t>());
      return base::Ok();
    case Json::value_t::number_unsigned:
      AppendInteger(out, value.get<std::uint64_t>());
      return base::Ok();
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return base::Fail("json: unsupported value: NaN");
      if (std::isinf(d))
        return base::Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      AppendNumber(out, d);
      return base::Ok();
    }
    case Json::value_t::string:
      AppendWireString(out, value.get_ref<const std::string&>());
      return base::Ok();
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = AppendWireJson(out, item); !st) return st;
      }
      out.push_back(']');
      return base::Ok();
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendWireString(out, it.key());
        out.push_back(':');
        if (auto st = AppendWireJson(out, it.value()); !st) return st;
      }
      out.push_back('}');
      return base::Ok();
    }
    case Json::value_t::binary:
      return base::Fail("json: unsupported type: binary");
    case Json::value_t::discarded:
      break;
  }
  return base::Fail("json: unsupported value: discarded");
}

base::Result<std::string> MarshalWire(const Json& value) {
  std::string out;
  if (auto st = AppendWireJson(out, value); !st) return base::Fail(st.error());
  return out;
}

base::Result<nlohmann::json> ParseWire(std::string_view text) {
  std::string repaired;
  bool changed = false;
  if (auto st = Prepare(text, repaired, changed); !st) return base::Fail(st.error());
  try {
    return nlohmann::json::parse(changed ? std::string_view(repaired) : text);
  } catch (const std::exception& e) {
    return base::Fail(ParseErrorText(e));
  }
}

}  // namespace corvane::message
