// Declaring a record's fields once: JSON key, member and rules. The declaration drives the
// validator (rule checks, messages by JSON key), decoding from JSON and encoding to JSON.
//
//   struct UDPSourceConfig {
//     std::string host;
//     std::int64_t port = 0;
//     static auto Describe() {
//       using C = UDPSourceConfig;
//       return validation::Record<C>("UDPSourceConfig",
//                                    validation::Field(&C::host, "host", "required,ip"),
//                                    validation::Field(&C::port, "port", "required,min=1,max=65535"));
//     }
//   };
//
// Field types: std::string; bool; integers; floating point; nlohmann::json or ordered_json (any
// JSON value); described records; std::vector<T> and std::optional<std::vector<T>> of these;
// std::optional<T> of a text, bool, number or record.
// std::optional<std::vector<T>> tells an absent or null list (no value) from an empty one ([] is
// a value); a plain std::vector has no absent state, so `required` on it refuses an empty list.
// std::optional<T> likewise tells an absent or null key from a present one ("" and 0 are values):
// `required` asks for presence, and the other rules apply to a present value only.
//
// Rules, comma-separated, checked left to right; a field's first failing rule is its only failure:
//   required        the value is not its zero value ("" / 0 / false / absent list / null); always
//                   holds for a record
//   omitempty       skips the remaining rules when the value is its zero value
//   min=N, max=N    bounds included: a number's value, a text's length in characters, a list's items
//   oneof=a b c     the text (or integer) equals one of the words, case included
//   dive            applies the remaining rules to every item of a list, named "key[i]"
//   url, ip, uuid   text forms (see rules.h); rtsp_url: empty, "rtsp://..." or "rtsps://..."
// A record field (and a record item under `dive`) is checked field by field after its own rules;
// list items are checked only under `dive`.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "infrastructure/validation/rules.h"

namespace corvane::validation {

// How a field appears in the record's JSON form.
enum class JsonForm {
  kAlways,     // written always, read when present
  kOmitEmpty,  // left out of written JSON when empty ("", 0, false, null, empty list)
  kNone,       // not part of the JSON form: never read or written; messages use the field's name
};

template <typename R, typename M>
struct FieldSpec {
  using Member = M;
  M R::*member;
  std::string_view key;  // JSON key, or the field's own name for JsonForm::kNone
  std::string_view rules;
  JsonForm json;
};

// A field with its JSON key (which also names it in messages) and rules.
template <typename R, typename M>
constexpr FieldSpec<R, M> Field(M R::*member, std::string_view key, std::string_view rules = {},
                                JsonForm json = JsonForm::kAlways) {
  return {member, key, rules, json};
}

// A field outside the JSON form, named in messages by its own name.
template <typename R, typename M>
constexpr FieldSpec<R, M> Internal(M R::*member, std::string_view name, std::string_view rules = {}) {
  return {member, name, rules, JsonForm::kNone};
}

template <typename R, typename... Fs>
struct RecordSpec {
  std::string_view name;  // the record's type name, for decoding errors
  std::tuple<Fs...> fields;
};

template <typename R, typename... Fs>
constexpr RecordSpec<R, Fs...> Record(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<Fs, FieldSpec<R, typename Fs::Member>> && ...),
                "every field must belong to the described record");
  return {name, std::tuple<Fs...>(fields...)};
}

template <typename T>
concept Described = std::is_class_v<T> && requires {
  T::Describe();
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsNullableVector : std::false_type {};
template <typename T, typename A>
struct IsNullableVector<std::optional<std::vector<T, A>>> : std::true_type {};

template <typename T>
inline constexpr bool kIsText = std::is_same_v<T, std::string>;
template <typename T>
inline constexpr bool kIsBool = std::is_same_v<T, bool>;
template <typename T>
inline constexpr bool kIsSigned = !kIsBool<T> && std::is_integral_v<T> && std::is_signed_v<T>;
template <typename T>
inline constexpr bool kIsUnsigned = !kIsBool<T> && std::is_integral_v<T> && std::is_unsigned_v<T>;
template <typename T>
inline constexpr bool kIsFloat = std::is_floating_point_v<T>;
template <typename T>
inline constexpr bool kIsJsonValue =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;
template <typename T>
inline constexpr bool kIsList = IsVector<T>::value || IsNullableVector<T>::value;
template <typename T>
inline constexpr bool kIsSupported = kIsText<T> || kIsBool<T> || kIsSigned<T> || kIsUnsigned<T> ||
                                     kIsFloat<T> || kIsJsonValue<T> || Described<T>;

// std::optional of a single value (not of a list, which has its own meaning above).
template <typename T>
struct IsOptionalValue : std::false_type {};
template <typename T>
struct IsOptionalValue<std::optional<T>> : std::bool_constant<!IsVector<T>::value> {};
template <typename T>
inline constexpr bool kIsOptional = IsOptionalValue<T>::value;

template <typename T>
struct ListItem {
  using type = void;
};
template <typename T, typename A>
struct ListItem<std::vector<T, A>> {
  using type = T;
};
template <typename T, typename A>
struct ListItem<std::optional<std::vector<T, A>>> {
  using type = T;
};

template <typename T>
constexpr bool Supported() {
  if constexpr (kIsList<T>) {
    return Supported<typename ListItem<T>::type>();
  } else if constexpr (kIsOptional<T>) {
    return kIsSupported<typename T::value_type> && !kIsJsonValue<typename T::value_type>;
  } else {
    return kIsSupported<T>;
  }
}

template <typename V>
std::string TypeName() {
  if constexpr (kIsText<V>) {
    return "string";
  } else if constexpr (kIsBool<V>) {
    return "bool";
  } else if constexpr (kIsSigned<V>) {
    return fmt::format("int{}", sizeof(V) * 8);
  } else if constexpr (kIsUnsigned<V>) {
    return fmt::format("uint{}", sizeof(V) * 8);
  } else if constexpr (kIsFloat<V>) {
    return fmt::format("float{}", sizeof(V) * 8);
  } else if constexpr (kIsList<V>) {
    return "[]" + TypeName<typename ListItem<V>::type>();
  } else if constexpr (kIsOptional<V>) {
    return "*" + TypeName<typename V::value_type>();
  } else if constexpr (Described<V>) {
    return std::string(V::Describe().name);
  } else {
    return "value";
  }
}

// True when the value is not its zero value (`required`, `omitempty`).
template <typename V>
bool HasValue(const V& v) {
  if constexpr (kIsText<V>) {
    return !v.empty();
  } else if constexpr (kIsBool<V>) {
    return v;
  } else if constexpr (kIsSigned<V> || kIsUnsigned<V> || kIsFloat<V>) {
    return v != 0;
  } else if constexpr (kIsJsonValue<V>) {
    return !v.is_null();
  } else if constexpr (IsVector<V>::value) {
    return !v.empty();
  } else if constexpr (IsNullableVector<V>::value || kIsOptional<V>) {
    return v.has_value();
  } else {
    return true;  // a record held directly
  }
}

// True when JsonForm::kOmitEmpty leaves the value out of written JSON.
template <typename V>
bool IsEmptyForJSON(const V& v) {
  if constexpr (IsNullableVector<V>::value) {
    return !v.has_value() || v->empty();
  } else if constexpr (kIsOptional<V>) {
    return !v.has_value();
  } else if constexpr (Described<V>) {
    return false;
  } else {
    return !HasValue(v);
  }
}

// Whether the rules from `rules[0]` on can apply to a value of type V; an error text otherwise.
template <typename V>
std::optional<std::string> CheckFit(std::span<const Rule> rules) {
  if constexpr (kIsOptional<V>) return CheckFit<typename V::value_type>(rules);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    auto misfit = [&] { return fmt::format("rule \"{}\" does not apply to {}", r.name, TypeName<V>()); };
    switch (r.kind) {
      case RuleKind::kRequired:
      case RuleKind::kOmitEmpty:
      case RuleKind::kRTSPURL:  // applies to anything; only a text can pass it
        break;
      case RuleKind::kDive:
        if constexpr (kIsList<V>) {
          return CheckFit<typename ListItem<V>::type>(rules.subspan(i + 1));
        } else {
          return misfit();
        }
      case RuleKind::kMin:
      case RuleKind::kMax:
        if constexpr (kIsText<V> || kIsList<V> || kIsSigned<V>) {
          if (!r.as_int) return fmt::format("rule \"{}\" needs a whole number, not \"{}\"", r.name, r.param);
        } else if constexpr (kIsUnsigned<V>) {
          if (!r.as_uint)
            return fmt::format("rule \"{}\" needs a whole number >= 0, not \"{}\"", r.name, r.param);
        } else if constexpr (!kIsFloat<V>) {
          return misfit();
        }
        break;
      case RuleKind::kOneOf:
        if constexpr (kIsSigned<V> || kIsUnsigned<V>) {
          const std::size_t read = kIsSigned<V> ? r.int_words.size() : r.uint_words.size();
          if (read != r.words.size()) {
            return fmt::format("rule \"oneof\" needs {} words, not \"{}\"", TypeName<V>(), r.param);
          }
        } else if constexpr (!kIsText<V>) {
          return misfit();
        }
        break;
      case RuleKind::kURL:
      case RuleKind::kIP:
      case RuleKind::kUUID:
        if constexpr (!kIsText<V>) {
          return misfit();
        }
        break;
    }
  }
  return std::nullopt;
}

struct CompiledField {
  std::string name;
  std::vector<Rule> rules;
};

struct CompiledRecord {
  std::vector<CompiledField> fields;  // in declaration order
  std::optional<base::Error> error;   // a fault in the declaration
};

template <Described T>
CompiledRecord Compile() {
  CompiledRecord out;
  const auto spec = T::Describe();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using M = typename std::decay_t<decltype(f)>::Member;
          static_assert(Supported<M>(), "unsupported field type in a described record");
          CompiledField compiled{std::string(f.key), {}};
          auto rules = ParseRules(f.rules);
          std::optional<std::string> fault;
          if (!rules) {
            fault = rules.error().Message();
          } else {
            compiled.rules = std::move(*rules);
            fault = CheckFit<M>(compiled.rules);
          }
          if (fault && !out.error) {
            out.error =
                base::Error(fmt::format("invalid rules on field {} of {}: {}", f.key, spec.name, *fault));
          }
          out.fields.push_back(std::move(compiled));
        };
        (one(field), ...);
      },
      spec.fields);
  return out;
}

// Compiled once per record type, then read-only.
template <Described T>
const CompiledRecord& Compiled() {
  static const CompiledRecord compiled = Compile<T>();
  return compiled;
}

struct Findings {
  std::vector<std::string> messages;  // field failures, in the order found
  std::optional<base::Error> fault;   // a failure of the checking itself
};

template <Described T>
void CheckRecord(const T& record, Findings& out);

template <typename V>
bool RuleHolds(const V& v, const Rule& r) {
  switch (r.kind) {
    case RuleKind::kRequired:
      return HasValue(v);
    case RuleKind::kMin:
    case RuleKind::kMax: {
      const bool is_min = r.kind == RuleKind::kMin;
      if constexpr (kIsText<V> || kIsList<V>) {
        std::size_t size = 0;
        if constexpr (kIsText<V>) {
          size = CharacterCount(v);
        } else if constexpr (IsNullableVector<V>::value) {
          size = v ? v->size() : 0;
        } else {
          size = v.size();
        }
        const std::int64_t bound = *r.as_int;
        if (bound < 0) return is_min;
        const auto ubound = static_cast<std::uint64_t>(bound);
        return is_min ? size >= ubound : size <= ubound;
      } else if constexpr (kIsSigned<V>) {
        const auto value = static_cast<std::int64_t>(v);
        return is_min ? value >= *r.as_int : value <= *r.as_int;
      } else if constexpr (kIsUnsigned<V>) {
        const auto value = static_cast<std::uint64_t>(v);
        return is_min ? value >= *r.as_uint : value <= *r.as_uint;
      } else if constexpr (kIsFloat<V>) {
        const auto value = static_cast<double>(v);
        return is_min ? value >= *r.as_float : value <= *r.as_float;
      } else {
        return false;
      }
    }
    case RuleKind::kOneOf:
      if constexpr (kIsText<V>) {
        for (const std::string& w : r.words) {
          if (v == w) return true;
        }
        return false;
      } else if constexpr (kIsSigned<V>) {
        for (std::int64_t w : r.int_words) {
          if (static_cast<std::int64_t>(v) == w) return true;
        }
        return false;
      } else if constexpr (kIsUnsigned<V>) {
        for (std::uint64_t w : r.uint_words) {
          if (static_cast<std::uint64_t>(v) == w) return true;
        }
        return false;
      } else {
        return false;
      }
    case RuleKind::kURL:
      if constexpr (kIsText<V>) return IsURL(v);
      return false;
    case RuleKind::kIP:
      if constexpr (kIsText<V>) return IsIP(v);
      return false;
    case RuleKind::kUUID:
      if constexpr (kIsText<V>) return IsUUID(v);
      return false;
    case RuleKind::kRTSPURL:
      if constexpr (kIsText<V>) return IsRTSPURL(v);
      return false;
    case RuleKind::kOmitEmpty:
    case RuleKind::kDive:
      return true;
  }
  return false;
}

template <typename V>
void CheckValue(const V& v, std::span<const Rule> rules, const std::string& name, Findings& out) {
  if constexpr (kIsOptional<V>) {
    if (v.has_value()) {
      std::vector<Rule> rest;
      for (const Rule& r : rules) {
        if (r.kind != RuleKind::kRequired) rest.push_back(r);
      }
      CheckValue(*v, rest, name, out);
      return;
    }
    for (const Rule& r : rules) {
      if (r.kind == RuleKind::kOmitEmpty) return;
      if (r.kind == RuleKind::kRequired) {
        out.messages.push_back(FieldMessage(name, r));
        return;
      }
    }
    return;
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (r.kind == RuleKind::kOmitEmpty) {
      if (!HasValue(v)) return;
      continue;
    }
    if (r.kind == RuleKind::kDive) {
      if constexpr (kIsList<V>) {
        const std::vector<typename ListItem<V>::type>* items = nullptr;
        if constexpr (IsNullableVector<V>::value) {
          items = v ? &*v : nullptr;
        } else {
          items = &v;
        }
        if (items == nullptr) return;
        for (std::size_t k = 0; k < items->size() && !out.fault; ++k) {
          const typename ListItem<V>::type& item = (*items)[k];
          CheckValue(item, rules.subspan(i + 1), fmt::format("{}[{}]", name, k), out);
        }
      }
      return;
    }
    if (!RuleHolds(v, r)) {
      out.messages.push_back(FieldMessage(name, r));
      return;
    }
  }
  if constexpr (Described<V>) {
    CheckRecord(v, out);
  }
}

template <Described T>
void CheckRecord(const T& record, Findings& out) {
  const CompiledRecord& compiled = Compiled<T>();
  if (compiled.error) {
    out.fault = compiled.error;
    return;
  }
  const auto spec = T::Describe();
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const CompiledField& c = compiled.fields[index++];
          if (!out.fault) CheckValue(record.*(f.member), c.rules, c.name, out);
        };
        (one(field), ...);
      },
      spec.fields);
}

// ---- JSON decoding: absent or null keys leave the field as it is (a list or JSON value becomes
// absent/null on an explicit null), unknown keys are ignored, a key that differs from a field's
// key only in ASCII letter case fills the field when no key matches it exactly.

base::Error TypeMismatch(const nlohmann::ordered_json& j, std::string_view where, const std::string& type);

inline bool KeyEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <Described T>
base::Status DecodeRecord(nlohmann::ordered_json& j, T& out, const std::string& where);

template <typename V>
base::Status DecodeValue(nlohmann::ordered_json& j, V& out, const std::string& where) {
  if constexpr (kIsJsonValue<V>) {
    if constexpr (std::is_same_v<V, nlohmann::ordered_json>) {
      out = std::move(j);
    } else {
      out = V(j);
    }
    return base::Ok();
  } else {
    if (j.is_null()) {
      if constexpr (kIsList<V> || kIsOptional<V>) out = V{};
      return base::Ok();
    }
    if constexpr (kIsOptional<V>) {
      typename V::value_type value{};
      if (auto st = DecodeValue(j, value, where); !st) return st;
      out = std::move(value);
    } else if constexpr (kIsText<V>) {
      if (!j.is_string()) return base::Fail(TypeMismatch(j, where, TypeName<V>()));
      out = std::move(j.get_ref<std::string&>());
    } else if constexpr (kIsBool<V>) {
      if (!j.is_boolean()) return base::Fail(TypeMismatch(j, where, TypeName<V>()));
      out = j.get<bool>();
    } else if constexpr (kIsSigned<V>) {
      if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<V>::max())) {
          return base::Fail(TypeMismatch(j, where, TypeName<V>()));
        }
        out = static_cast<V>(u);
      } else if (j.is_number_integer()) {
        auto s = j.get<std::int64_t>();
        if (s < static_cast<std::int64_t>(std::numeric_limits<V>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<V>::max())) {
          return base::Fail(TypeMismatch(j, where, TypeName<V>()));
        }
        out = static_cast<V>(s);
      } else {
        return base::Fail(TypeMismatch(j, where, TypeName<V>()));
      }
    } else if constexpr (kIsUnsigned<V>) {
      if (!j.is_number_unsigned() || j.get<std::uint64_t>() > std::numeric_limits<V>::max()) {
        return base::Fail(TypeMismatch(j, where, TypeName<V>()));
      }
      out = static_cast<V>(j.get<std::uint64_t>());
    } else if constexpr (kIsFloat<V>) {
      if (!j.is_number()) return base::Fail(TypeMismatch(j, where, TypeName<V>()));
      const double d = j.get<double>();
      if constexpr (sizeof(V) < sizeof(double)) {
        if (d > std::numeric_limits<V>::max() || d < std::numeric_limits<V>::lowest()) {
          return base::Fail(TypeMismatch(j, where, TypeName<V>()));
        }
      }
      out = static_cast<V>(d);
    } else if constexpr (kIsList<V>) {
      if (!j.is_array()) return base::Fail(TypeMismatch(j, where, TypeName<V>()));
      std::vector<typename ListItem<V>::type> items;
      items.reserve(j.size());
      for (auto& element : j) {
        typename ListItem<V>::type item{};
        if (auto st = DecodeValue(element, item, where); !st) return st;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else if constexpr (Described<V>) {
      if (!j.is_object()) return base::Fail(TypeMismatch(j, where, TypeName<V>()));
      return DecodeRecord(j, out, where);
    }
    return base::Ok();
  }
}

template <Described T>
base::Status DecodeRecord(nlohmann::ordered_json& j, T& out, const std::string& where) {
  const auto spec = T::Describe();
  // Keys that match some field exactly are not borrowed by another field through case folding.
  std::set<std::string_view> exact;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (f.json != JsonForm::kNone && j.contains(std::string(f.key))) exact.insert(f.key);
        };
        (one(field), ...);
      },
      spec.fields);
  base::Status status = base::Ok();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (!status || f.json == JsonForm::kNone) return;
          nlohmann::ordered_json* match = nullptr;
          if (auto it = j.find(std::string(f.key)); it != j.end()) {
            match = &*it;
          } else {
            for (auto it2 = j.begin(); it2 != j.end(); ++it2) {
              if (!exact.contains(it2.key()) && KeyEqualsFold(it2.key(), f.key)) match = &it2.value();
            }
          }
          if (match != nullptr) {
            status = DecodeValue(*match, out.*(f.member), where + "." + std::string(f.key));
          }
        };
        (one(field), ...);
      },
      spec.fields);
  return status;
}

template <typename V>
nlohmann::ordered_json EncodeValue(const V& v);

template <Described T>
nlohmann::ordered_json EncodeRecord(const T& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto spec = T::Describe();
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (f.json == JsonForm::kNone) return;
          const auto& v = record.*(f.member);
          if (f.json == JsonForm::kOmitEmpty && IsEmptyForJSON(v)) return;
          out[std::string(f.key)] = EncodeValue(v);
        };
        (one(field), ...);
      },
      spec.fields);
  return out;
}

template <typename V>
nlohmann::ordered_json EncodeValue(const V& v) {
  if constexpr (Described<V>) {
    return EncodeRecord(v);
  } else if constexpr (kIsList<V>) {
    const std::vector<typename ListItem<V>::type>* items = nullptr;
    if constexpr (IsNullableVector<V>::value) {
      if (!v) return nullptr;
      items = &*v;
    } else {
      items = &v;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : *items) out.push_back(EncodeValue(item));
    return out;
  } else if constexpr (kIsOptional<V>) {
    if (!v) return nullptr;
    return EncodeValue(*v);
  } else {
    return nlohmann::ordered_json(v);  // texts, numbers, booleans and JSON values
  }
}

}  // namespace detail

// Decodes a JSON object (or null, which changes nothing) into `out`. Keys `out` does not know are
// ignored. Fails on a value of the wrong kind; on failure `out` may be partly filled.
template <Described T>
base::Status FromJSON(nlohmann::ordered_json j, T& out) {
  const std::string name(T::Describe().name);
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return base::Fail(detail::TypeMismatch(j, {}, name));
  return detail::DecodeRecord(j, out, name);
}

// The record's JSON form: every field in declaration order, JsonForm::kOmitEmpty fields left out
// when empty, JsonForm::kNone fields never.
template <Described T>
nlohmann::ordered_json ToJSON(const T& record) {
  return detail::EncodeRecord(record);
}

}  // namespace corvane::validation
