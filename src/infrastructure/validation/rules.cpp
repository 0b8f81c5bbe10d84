#include "infrastructure/validation/rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "base/utf8.h"

namespace corvane::validation {
namespace {

struct RuleName {
  std::string_view name;
  RuleKind kind;
  bool takes_param;
};

constexpr RuleName kRuleNames[] = {
    {"required", RuleKind::kRequired, false},
    {"omitempty", RuleKind::kOmitEmpty, false},
    {"min", RuleKind::kMin, true},
    {"max", RuleKind::kMax, true},
    {"oneof", RuleKind::kOneOf, true},
    {"dive", RuleKind::kDive, false},
    {"url", RuleKind::kURL, false},
    {"ip", RuleKind::kIP, false},
    {"uuid", RuleKind::kUUID, false},
    {"rtsp_url", RuleKind::kRTSPURL, false},
};

template <typename N>
std::optional<N> ReadNumber(std::string_view text) {
  N value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> SplitBlanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// host[:port] or [v6]:port; the host must be non-empty and the port all digits.
bool ValidHostPort(std::string_view host_port) {
  if (host_port.empty()) return false;
  std::string_view port;
  if (host_port.front() == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    std::size_t colon = host_port.rfind(':');
    if (colon != std::string_view::npos) {
      port = host_port.substr(colon + 1);
      host_port = host_port.substr(0, colon);
    }
    if (host_port.empty() || host_port.find_first_of("[]") != std::string_view::npos) return false;
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<Rule>> ParseRules(std::string_view text) {
  std::vector<Rule> rules;
  if (text.empty()) return rules;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view entry = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (entry.empty()) {
      return base::Fail(fmt::format("empty rule in \"{}\"", text));
    }
    std::size_t eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    const RuleName* known = nullptr;
    for (const RuleName& r : kRuleNames) {
      if (r.name == name) known = &r;
    }
    if (known == nullptr) {
      return base::Fail(fmt::format("undefined rule \"{}\"", name));
    }
    Rule rule;
    rule.kind = known->kind;
    rule.name = std::string(name);
    if (eq != std::string_view::npos) {
      rule.param = std::string(entry.substr(eq + 1));
    }
    if (known->takes_param && rule.param.empty()) {
      return base::Fail(fmt::format("rule \"{}\" needs a parameter", name));
    }
    if (!known->takes_param && eq != std::string_view::npos) {
      return base::Fail(fmt::format("rule \"{}\" takes no parameter", name));
    }
    if (rule.kind == RuleKind::kOneOf) {
      rule.words = SplitBlanks(rule.param);
      if (rule.words.empty()) {
        return base::Fail(fmt::format("rule \"{}\" needs a parameter", name));
      }
      for (const std::string& w : rule.words) {
        if (auto n = ReadNumber<std::int64_t>(w)) rule.int_words.push_back(*n);
        if (auto n = ReadNumber<std::uint64_t>(w)) rule.uint_words.push_back(*n);
      }
    }
    if (rule.kind == RuleKind::kMin || rule.kind == RuleKind::kMax) {
      rule.as_int = ReadNumber<std::int64_t>(rule.param);
      rule.as_uint = ReadNumber<std::uint64_t>(rule.param);
      rule.as_float = ReadNumber<double>(rule.param);
      if (!rule.as_float) {
        return base::Fail(fmt::format("rule \"{}\" needs a number, not \"{}\"", name, rule.param));
      }
    }
    rules.push_back(std::move(rule));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return rules;
}

std::string FieldMessage(std::string_view field, const Rule& rule) {
  switch (rule.kind) {
    case RuleKind::kRequired:
      return fmt::format("{} is required", field);
    case RuleKind::kMin:
      return fmt::format("{} must be at least {}", field, rule.param);
    case RuleKind::kMax:
      return fmt::format("{} must be at most {}", field, rule.param);
    case RuleKind::kOneOf:
      return fmt::format("{} must be one of [{}]", field, rule.param);
    case RuleKind::kRTSPURL:
      return fmt::format("{} must be a valid RTSP URL", field);
    default:
      return fmt::format("{} failed validation: {}", field, rule.name);
  }
}

bool IsURL(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))) return false;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return false;
  std::string_view scheme = text.substr(0, colon);
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) {
      // "file:///path" names a local file without a host.
      return EqualsFold(scheme, "file") && rest.size() > 3 && rest[2] == '/';
    }
    return ValidHostPort(authority);
  }
  if (rest.starts_with("/")) {
    return EqualsFold(scheme, "file") && rest.size() > 1;
  }
  return !rest.empty();
}

bool IsIP(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  std::string copy(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, copy.c_str(), buf) == 1 || inet_pton(AF_INET6, copy.c_str(), buf) == 1;
}

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) {
      return false;
    }
  }
  return true;
}

bool IsRTSPURL(std::string_view text) {
  return text.empty() || text.starts_with("rtsp://") || text.starts_with("rtsps://");
}

std::size_t CharacterCount(std::string_view text) { return base::utf8::CharacterCount(text); }

bool ExceedsDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return false;
}

}  // namespace corvane::validation
