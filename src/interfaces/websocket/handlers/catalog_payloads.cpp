#include "interfaces/websocket/handlers/catalog_payloads.h"

#include <strings.h>

#include "infrastructure/validation/record.h"

namespace corvane::handlers {

bool ObjectOrNull(const nlohmann::ordered_json& config, const char* record, const relay::Response& response,
                  base::Status& replied) {
  if (config.is_null() || config.is_object()) return true;
  auto err =
      validation::detail::TypeMismatch(config, std::string(record) + ".config", "map[string]interface {}");
  replied = response.SendError("INVALID_PAYLOAD", "failed to unmarshal payload: " + err.Message());
  return false;
}

base::Result<std::string> CompactJSON(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

const message::Json* PayloadKey(const relay::Request& request, const std::string& key) {
  if (!request.Payload || !request.Payload->is_object()) return nullptr;
  const auto& object = *request.Payload;
  const message::Json* found = nullptr;
  if (auto it = object.find(key); it != object.end()) {
    found = &*it;
  } else {
    for (auto it2 = object.begin(); it2 != object.end(); ++it2) {
      if (it2.key().size() == key.size() && ::strncasecmp(it2.key().c_str(), key.c_str(), key.size()) == 0)
        found = &*it2;
    }
  }
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

}  // namespace corvane::handlers
