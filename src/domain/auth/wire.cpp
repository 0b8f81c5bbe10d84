#include "domain/auth/wire.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/field_value.h"
#include "base/json_text.h"

namespace corvane::auth {

namespace {

using Json = nlohmann::ordered_json;

void PutText(Json& j, const char* key, const std::string& value, bool omit_empty) {
  if (omit_empty && value.empty()) return;
  j[key] = value;
}

std::string Dump(const Json& j) { return base::DumpJsonAny(j); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Fields of one record: name -> setter from a JSON value.
using Setter = std::function<base::Status(const Json&)>;

Setter TextField(std::string& out, std::string name) {
  return [&out, name](const Json& v) -> base::Status {
    if (v.is_null()) return base::Ok();
    if (!v.is_string())
      return base::Fail(fmt::format("cannot unmarshal {} into field {} of type string", v.type_name(), name));
    out = v.get<std::string>();
    return base::Ok();
  };
}

Setter IntField(std::int64_t& out, std::string name) {
  return [&out, name](const Json& v) -> base::Status {
    if (v.is_null()) return base::Ok();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return base::Ok();
    }
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return base::Ok();
    }
    std::string kind = v.is_number() ? "number " + base::DumpJsonAny(v) : std::string(v.type_name());
    return base::Fail(fmt::format("cannot unmarshal {} into field {} of type integer", kind, name));
  };
}

base::Status DecodeObject(std::string_view body, const std::vector<std::pair<std::string, Setter>>& fields) {
  Json root;
  try {
    root = Json::parse(body);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (root.is_null()) return base::Ok();
  if (!root.is_object())
    return base::Fail(fmt::format("cannot unmarshal {} into an object", root.type_name()));
  for (const auto& [key, value] : root.items()) {
    const Setter* setter = nullptr;
    for (const auto& [name, s] : fields) {
      if (name == key) {
        setter = &s;
        break;
      }
      if (setter == nullptr && EqualFold(name, key)) setter = &s;
    }
    if (setter == nullptr) continue;
    if (auto st = (*setter)(value); !st) return st;
  }
  return base::Ok();
}

}  // namespace

std::string Encode(const DeviceCodeRequest& r) {
  Json j = Json::object();
  PutText(j, "client_id", r.client_id, false);
  PutText(j, "scope", r.scope, true);
  PutText(j, "device_id", r.device_id, true);
  return Dump(j);
}

std::string Encode(const DeviceCodeResponse& r) {
  Json j = Json::object();
  PutText(j, "device_code", r.device_code, false);
  PutText(j, "user_code", r.user_code, false);
  PutText(j, "verification_uri", r.verification_uri, false);
  PutText(j, "verification_uri_complete", r.verification_uri_complete, true);
  j["expires_in"] = r.expires_in;
  j["interval"] = r.interval;
  return Dump(j);
}

std::string Encode(const DeviceTokenRequest& r) {
  Json j = Json::object();
  PutText(j, "grant_type", r.grant_type, false);
  PutText(j, "device_code", r.device_code, false);
  PutText(j, "client_id", r.client_id, false);
  return Dump(j);
}

std::string Encode(const DeviceRefreshTokenRequest& r) {
  Json j = Json::object();
  PutText(j, "grant_type", r.grant_type, false);
  PutText(j, "refresh_token", r.refresh_token, false);
  PutText(j, "client_id", r.client_id, false);
  return Dump(j);
}

std::string Encode(const DeviceTokenResponse& r) {
  Json j = Json::object();
  PutText(j, "access_token", r.access_token, true);
  PutText(j, "refresh_token", r.refresh_token, true);
  PutText(j, "token_type", r.token_type, true);
  if (r.expires_in != 0) j["expires_in"] = r.expires_in;
  PutText(j, "scope", r.scope, true);
  PutText(j, "error", r.error, true);
  PutText(j, "error_description", r.error_description, true);
  return Dump(j);
}

std::string Encode(const TokenRevocationRequest& r) {
  Json j = Json::object();
  PutText(j, "token", r.token, false);
  PutText(j, "token_type_hint", r.token_type_hint, true);
  PutText(j, "client_id", r.client_id, false);
  return Dump(j);
}

base::Result<DeviceCodeResponse> DecodeDeviceCodeResponse(std::string_view body) {
  DeviceCodeResponse r;
  auto st = DecodeObject(body, {{"device_code", TextField(r.device_code, "device_code")},
                                {"user_code", TextField(r.user_code, "user_code")},
                                {"verification_uri", TextField(r.verification_uri, "verification_uri")},
                                {"verification_uri_complete",
                                 TextField(r.verification_uri_complete, "verification_uri_complete")},
                                {"expires_in", IntField(r.expires_in, "expires_in")},
                                {"interval", IntField(r.interval, "interval")}});
  if (!st) return base::Fail(st.error());
  return r;
}

base::Result<DeviceTokenResponse> DecodeDeviceTokenResponse(std::string_view body) {
  DeviceTokenResponse r;
  auto st = DecodeObject(body, {{"access_token", TextField(r.access_token, "access_token")},
                                {"refresh_token", TextField(r.refresh_token, "refresh_token")},
                                {"token_type", TextField(r.token_type, "token_type")},
                                {"expires_in", IntField(r.expires_in, "expires_in")},
                                {"scope", TextField(r.scope, "scope")},
                                {"error", TextField(r.error, "error")},
                                {"error_description", TextField(r.error_description, "error_description")}});
  if (!st) return base::Fail(st.error());
  return r;
}

}  // namespace corvane::auth
