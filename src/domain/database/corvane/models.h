// Row and parameter records of the store's statements, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/time_text.h"

namespace corvane::corvanedb {

// A text that may be SQL NULL (std::nullopt).
using NullString = std::optional<std::string>;

struct MediaSource {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Config;  // JSON object text
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

struct MediaDestination {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Config;  // JSON object text
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

struct MavlinkConfig {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string Address;
  std::string Dialect;
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

struct AppSetting {
  std::string Key;
  NullString Value;
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

// A route with its source's and destination's type and name.
struct RouteRow {
  std::string ID;
  std::string SourceID;
  std::string DestinationID;
  std::int64_t Enabled = 0;
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
  std::string SourceType;
  std::string DestinationType;
  std::string SourceName;
  std::string DestinationName;
};
using GetRouteRow = RouteRow;
using ListRoutesRow = RouteRow;
using ListRoutesBySourceRow = RouteRow;
using ListRoutesByDestinationRow = RouteRow;
using ListEnabledRoutesRow = RouteRow;

struct GetRouteBySourceAndDestinationRow {
  std::string ID;
  std::string SourceID;
  std::string DestinationID;
  std::int64_t Enabled = 0;
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

struct CreateSourceParams {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Config;
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

struct CreateDestinationParams {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Config;
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

struct CreateMavlinkConfigParams {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string Address;
  std::string Dialect;
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

struct CreateRouteParams {
  std::string ID;
  std::string SourceID;
  std::string DestinationID;
  std::int64_t Enabled = 1;
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

// `NULLIF` is the new name; NULL or empty keeps the old one.
struct UpdateSourceParams {
  NullString NULLIF;
  std::string Config;
  base::SystemTime UpdatedAt{};
  std::string ID;
};

struct UpdateDestinationParams {
  NullString NULLIF;
  std::string Config;
  base::SystemTime UpdatedAt{};
  std::string ID;
};

struct UpdateMavlinkConfigParams {
  NullString NULLIF;
  std::string Protocol;
  std::string Address;
  std::string Dialect;
  base::SystemTime UpdatedAt{};
  std::string ID;
};

// A NULL or empty `SourceID` or `DestinationID` keeps the route's current one.
struct UpdateRouteParams {
  NullString SourceID;
  NullString DestinationID;
  std::int64_t Enabled = 1;
  base::SystemTime UpdatedAt{};
  std::string ID;
};

struct GetRouteBySourceAndDestinationParams {
  std::string SourceID;
  std::string DestinationID;
};

// `Key` names the row written, `Key_2` the row whose created_at is kept: pass the same key twice.
struct SetSettingParams {
  std::string Key;
  NullString Value;
  std::string Key_2;
};

// JSON forms (keys in declaration order; times as RFC 3339 text, NULL texts as null).
void to_json(nlohmann::ordered_json& j, const MediaSource& v);
void to_json(nlohmann::ordered_json& j, const MediaDestination& v);
void to_json(nlohmann::ordered_json& j, const MavlinkConfig& v);
void to_json(nlohmann::ordered_json& j, const AppSetting& v);
void to_json(nlohmann::ordered_json& j, const RouteRow& v);
void to_json(nlohmann::ordered_json& j, const GetRouteBySourceAndDestinationRow& v);
void to_json(nlohmann::ordered_json& j, const CreateSourceParams& v);
void to_json(nlohmann::ordered_json& j, const CreateDestinationParams& v);
void to_json(nlohmann::ordered_json& j, const CreateMavlinkConfigParams& v);
void to_json(nlohmann::ordered_json& j, const CreateRouteParams& v);
void to_json(nlohmann::ordered_json& j, const UpdateSourceParams& v);
void to_json(nlohmann::ordered_json& j, const UpdateDestinationParams& v);
void to_json(nlohmann::ordered_json& j, const UpdateMavlinkConfigParams& v);
void to_json(nlohmann::ordered_json& j, const UpdateRouteParams& v);
void to_json(nlohmann::ordered_json& j, const GetRouteBySourceAndDestinationParams& v);
void to_json(nlohmann::ordered_json& j, const SetSettingParams& v);

}  // namespace corvane::corvanedb
