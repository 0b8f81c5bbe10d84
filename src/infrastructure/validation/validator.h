// Checks records against the rules declared on their fields (record.h) and reports every field
// failure in one error whose field names are the records' JSON keys.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "infrastructure/validation/record.h"

namespace corvane::validation {

// Stateless after construction: any number of threads may validate at once. Published in the
// container as `validator`.
class Validator {
 public:
  Validator() = default;

  // No failures: success. Field failures: "validation failed: " and the field messages joined by
  // "; " in the order found. A fault in the record's declaration is returned as it is.
  template <Described T>
  base::Status Validate(const T& value) const {
    detail::Findings findings;
    detail::CheckRecord(value, findings);
    return report(findings);
  }
  template <Described T>
  base::Status Validate(const T* value) const {
    if (value == nullptr) {
      return base::Fail(nilRecord(T::Describe().name));
    }
    return Validate(*value);
  }

  // Decodes `text` into `*target` (unknown keys ignored, "null" changes nothing) and validates it.
  // A null target gives "target must be a pointer" without decoding; a text that does not decode
  // gives "failed to parse JSON: <reason>" and leaves `*target` unchanged.
  template <Described T>
  base::Status ValidateJSON(std::string_view text, T* target) const {
    if (target == nullptr) {
      return base::Fail(targetNotPointer());
    }
    auto parsed = parseJSON(text);
    if (!parsed) {
      return base::Fail(parsed.error());
    }
    T decoded = *target;
    if (auto st = FromJSON(std::move(*parsed), decoded); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to parse JSON"));
    }
    *target = std::move(decoded);
    return Validate(*target);
  }
  base::Status ValidateJSON(std::string_view /*text*/, std::nullptr_t) const {
    return base::Fail(targetNotPointer());
  }
  // The decoded record must be given by pointer.
  template <typename T>
  requires(!std::is_pointer_v<std::decay_t<T>> && !std::is_null_pointer_v<std::decay_t<T>>) base::Status
      ValidateJSON(std::string_view text, T&& target)
  const = delete;

 private:
  static base::Status report(const detail::Findings& findings);
  static base::Error nilRecord(std::string_view record_name);
  static base::Error targetNotPointer();
  // The text as JSON, or "failed to parse JSON: <reason>".
  static base::Result<nlohmann::ordered_json> parseJSON(std::string_view text);
};

std::shared_ptr<Validator> NewValidator();

}  // namespace corvane::validation
