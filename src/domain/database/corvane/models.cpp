#include "domain/database/corvane/models.h"

#include <nlohmann/json.hpp>

namespace corvane::corvanedb {

namespace {

using nlohmann::ordered_json;

ordered_json Time(base::SystemTime t) { return base::FormatRFC3339(t); }

ordered_json Nullable(const NullString& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

template <typename T>
ordered_json SourceLike(const T& v) {
  return ordered_json{{"id", v.ID},
                      {"name", v.Name},
                      {"type", v.Type},
                      {"config", v.Config},
                      {"createdAt", Time(v.CreatedAt)},
                      {"updatedAt", Time(v.UpdatedAt)}};
}

template <typename T>
ordered_json MAVLinkLike(const T& v) {
  return ordered_json{{"id", v.ID},
                      {"name", v.Name},
                      {"protocol", v.Protocol},
                      {"address", v.Address},
                      {"dialect", v.Dialect},
                      {"createdAt", Time(v.CreatedAt)},
                      {"updatedAt", Time(v.UpdatedAt)}};
}

template <typename T>
ordered_json RouteLike(const T& v) {
  return ordered_json{
      {"id", v.ID},           {"sourceId", v.SourceID},         {"destinationId", v.DestinationID},
      {"enabled", v.Enabled}, {"createdAt", Time(v.CreatedAt)}, {"updatedAt", Time(v.UpdatedAt)}};
}

}  // namespace

void to_json(ordered_json& j, const MediaSource& v) { j = SourceLike(v); }
void to_json(ordered_json& j, const MediaDestination& v) { j = SourceLike(v); }
void to_json(ordered_json& j, const CreateSourceParams& v) { j = SourceLike(v); }
void to_json(ordered_json& j, const CreateDestinationParams& v) { j = SourceLike(v); }

void to_json(ordered_json& j, const MavlinkConfig& v) { j = MAVLinkLike(v); }
void to_json(ordered_json& j, const CreateMavlinkConfigParams& v) { j = MAVLinkLike(v); }

void to_json(ordered_json& j, const AppSetting& v) {
  j = ordered_json{{"key", v.Key},
                   {"value", Nullable(v.Value)},
                   {"createdAt", Time(v.CreatedAt)},
                   {"updatedAt", Time(v.UpdatedAt)}};
}

void to_json(ordered_json& j, const RouteRow& v) {
  j = RouteLike(v);
  j["sourceType"] = v.SourceType;
  j["destinationType"] = v.DestinationType;
  j["sourceName"] = v.SourceName;
  j["destinationName"] = v.DestinationName;
}

void to_json(ordered_json& j, const GetRouteBySourceAndDestinationRow& v) { j = RouteLike(v); }
void to_json(ordered_json& j, const CreateRouteParams& v) { j = RouteLike(v); }

void to_json(ordered_json& j, const UpdateSourceParams& v) {
  j = ordered_json{
      {"NULLIF", Nullable(v.NULLIF)}, {"config", v.Config}, {"updatedAt", Time(v.UpdatedAt)}, {"id", v.ID}};
}

void to_json(ordered_json& j, const UpdateDestinationParams& v) {
  j = ordered_json{
      {"NULLIF", Nullable(v.NULLIF)}, {"config", v.Config}, {"updatedAt", Time(v.UpdatedAt)}, {"id", v.ID}};
}

void to_json(ordered_json& j, const UpdateMavlinkConfigParams& v) {
  j = ordered_json{{"NULLIF", Nullable(v.NULLIF)}, {"protocol", v.Protocol},         {"address", v.Address},
                   {"dialect", v.Dialect},         {"updatedAt", Time(v.UpdatedAt)}, {"id", v.ID}};
}

void to_json(ordered_json& j, const UpdateRouteParams& v) {
  j = ordered_json{{"sourceId", Nullable(v.SourceID)},
                   {"destinationId", Nullable(v.DestinationID)},
                   {"enabled", v.Enabled},
                   {"updatedAt", Time(v.UpdatedAt)},
                   {"id", v.ID}};
}

void to_json(ordered_json& j, const GetRouteBySourceAndDestinationParams& v) {
  j = ordered_json{{"sourceId", v.SourceID}, {"destinationId", v.DestinationID}};
}

void to_json(ordered_json& j, const SetSettingParams& v) {
  j = ordered_json{{"key", v.Key}, {"value", Nullable(v.Value)}, {"key2", v.Key_2}};
}

}  // namespace corvane::corvanedb
