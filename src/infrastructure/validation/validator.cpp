#include "infrastructure/validation/validator.h"

#include <fmt/format.h>

#include <exception>
#include <string>

namespace corvane::validation {

base::Status Validator::report(const detail::Findings& findings) {
  if (findings.fault) {
    return base::Fail(*findings.fault);
  }
  if (findings.messages.empty()) {
    return base::Ok();
  }
  return base::Fail(fmt::format("validation failed: {}", fmt::join(findings.messages, "; ")));
}

base::Error Validator::nilRecord(std::string_view record_name) {
  return base::Error(fmt::format("validator: (nil *{})", record_name));
}

base::Error Validator::targetNotPointer() { return base::Error("target must be a pointer"); }

base::Result<nlohmann::ordered_json> Validator::parseJSON(std::string_view text) {
  if (ExceedsDepth(text, kMaxJSONDepth)) {
    return base::Fail(base::Wrap(base::Error(fmt::format("exceeded max depth of {}", kMaxJSONDepth)),
                                 "failed to parse JSON"));
  }
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(base::Wrap(base::Error(e.what()), "failed to parse JSON"));
  }
}

std::shared_ptr<Validator> NewValidator() { return std::make_shared<Validator>(); }

namespace detail {

base::Error TypeMismatch(const nlohmann::ordered_json& j, std::string_view where, const std::string& type) {
  std::string what;
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::string:
      what = "string";
      break;
    case nlohmann::ordered_json::value_t::boolean:
      what = "bool";
      break;
    case nlohmann::ordered_json::value_t::array:
      what = "array";
      break;
    case nlohmann::ordered_json::value_t::object:
      what = "object";
      break;
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      what = "number " + j.dump();
      break;
    default:
      what = "value";
      break;
  }
  if (where.empty()) {
    return base::Error(fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
  }
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, where, type));
}

}  // namespace detail
}  // namespace corvane::validation
