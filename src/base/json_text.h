// JSON text of a value, whatever bytes its strings hold.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::base {

// JSON text that never throws on bad UTF-8 (invalid bytes are replaced).
std::string DumpJson(const nlohmann::json& j, int indent = -1);
template <typename J>
std::string DumpJsonAny(const J& j, int indent = -1) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane::base
