// Typed values of named log fields, with one text form and one JSON form per kind.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time_text.h"

namespace corvane::base {

// A JSON field value. It is held behind a pointer so that this header, which every logging source
// includes, needs only nlohmann's declarations; the value is immutable, so copies share it.
class JsonField {
 public:
  explicit JsonField(nlohmann::json j);
  const nlohmann::json& Get() const { return *j_; }

 private:
  std::shared_ptr<const nlohmann::json> j_;
};

class FieldValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error,
                               std::chrono::nanoseconds, SystemTime, JsonField>;

  FieldValue() : v_(std::string()) {}
  FieldValue(const char* s) : v_(std::string(s ? s : "")) {}
  FieldValue(std::string s) : v_(std::move(s)) {}
  FieldValue(std::string_view s) : v_(std::string(s)) {}
  FieldValue(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FieldValue(T i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T u) : v_(static_cast<std::uint64_t>(u)) {}
  template <std::floating_point T>
  FieldValue(T d) : v_(static_cast<double>(d)) {}
  FieldValue(Error e) : v_(std::move(e)) {}
  template <typename R, typename P>
  FieldValue(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  FieldValue(SystemTime t) : v_(t) {}
  FieldValue(nlohmann::json j);

  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  const std::string* AsText() const { return std::get_if<std::string>(&v_); }
  const Storage& Raw() const { return v_; }

  // Default text: texts as they are, numbers in decimal, true/false, an error's message, duration
  // text, RFC 3339 times, JSON in compact form.
  std::string Text() const;
  // JSON form: texts, numbers (integers stay integers) and booleans as such, an error as its
  // message, a duration as its text, a time as RFC 3339 text, JSON as it is.
  nlohmann::json Json() const;

 private:
  Storage v_;
};

// Fields keyed and ordered by name.
using Fields = std::map<std::string, FieldValue, std::less<>>;

}  // namespace corvane::base
