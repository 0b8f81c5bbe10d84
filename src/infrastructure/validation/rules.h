// The rule language of record fields ("required,min=1,max=255,oneof=rtsp udp") and the checks
// behind each rule that do not depend on the field's type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::validation {

enum class RuleKind { kRequired, kOmitEmpty, kMin, kMax, kOneOf, kDive, kURL, kIP, kUUID, kRTSPURL };

struct Rule {
  RuleKind kind = RuleKind::kRequired;
  std::string name;                     // as written: "required", "min", ...
  std::string param;                    // the text after "=", as written; empty without one
  std::vector<std::string> words;       // oneof: the parameter split at blanks
  std::vector<std::int64_t> int_words;  // oneof: the words as numbers, when every word reads as one
  std::vector<std::uint64_t> uint_words;
  std::optional<std::int64_t> as_int;  // min/max parameter read as each kind of number, when it reads
  std::optional<std::uint64_t> as_uint;
  std::optional<double> as_float;
};

// Parses a comma-separated rule list, left to right. Fails on an unknown rule, an empty entry,
// a missing parameter (min, max, oneof) or a parameter on a rule that takes none.
base::Result<std::vector<Rule>> ParseRules(std::string_view text);

// The field message of a failed rule; `field` is the field's JSON key (or own name).
std::string FieldMessage(std::string_view field, const Rule& rule);

// An absolute URL with a scheme: "scheme://host..." with a non-empty host, an opaque form such as
// "stun:host:port", or a "file:" path. No blanks, control characters or bad %-escapes.
bool IsURL(std::string_view text);

// An IPv4 (dotted decimal) or IPv6 address in numeric form, without a zone.
bool IsIP(std::string_view text);

// 8-4-4-4-12 lower-case hexadecimal digits.
bool IsUUID(std::string_view text);

// Empty, or beginning with "rtsp://" or "rtsps://" (lower case).
bool IsRTSPURL(std::string_view text);

// Length in characters: each well-formed UTF-8 sequence counts one, each stray byte one.
std::size_t CharacterCount(std::string_view text);

// Nesting depth limit for JSON input: deeper documents are refused before parsing, so that no
// later recursive copy or dump of a stored value can exhaust the stack.
inline constexpr std::size_t kMaxJSONDepth = 10000;

// True when `text` nests arrays and objects deeper than `limit` (brackets inside strings ignored).
bool ExceedsDepth(std::string_view text, std::size_t limit);

}  // namespace corvane::validation
