#include "base/field_value.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_text.h"

namespace corvane::base {

JsonField::JsonField(nlohmann::json j) : j_(std::make_shared<const nlohmann::json>(std::move(j))) {}

FieldValue::FieldValue(nlohmann::json j) : v_(JsonField(std::move(j))) {}

std::string FieldValue::Text() const {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e.Message(); }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(SystemTime t) const { return FormatRFC3339(t); }
    std::string operator()(const JsonField& f) const {
      const auto& j = f.Get();
      return j.is_string() ? j.get<std::string>() : DumpJson(j);
    }
  };
  return std::visit(V{}, v_);
}

nlohmann::json FieldValue::Json() const {
  struct V {
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(std::int64_t i) const { return i; }
    nlohmann::json operator()(std::uint64_t u) const { return u; }
    nlohmann::json operator()(double d) const { return d; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(const Error& e) const { return e.Message(); }
    nlohmann::json operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    nlohmann::json operator()(SystemTime t) const { return FormatRFC3339(t); }
    nlohmann::json operator()(const JsonField& f) const { return f.Get(); }
  };
  return std::visit(V{}, v_);
}

}  // namespace corvane::base
