#include <fmt/format.h>

#include "domain/database/corvane/querier.h"

namespace corvane::corvanedb {

namespace {

// Statements, one per operation. Every value is a bound parameter.

constexpr std::string_view kClearSelectedMavlinkConfigId =
    "UPDATE app_settings SET value = NULL, updated_at = CURRENT_TIMESTAMP "
    "WHERE key = 'selected_mavlink_config_id'";

constexpr std::string_view kCreateDestination =
    "INSERT INTO media_destinations (id, name, type, config, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";

constexpr std::string_view kCreateMavlinkConfig =
    "INSERT INTO mavlink_configs (id, name, protocol, address, dialect, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kCreateRoute =
    "INSERT INTO media_routes (id, source_id, destination_id, enabled, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";

constexpr std::string_view kCreateSource =
    "INSERT INTO media_sources (id, name, type, config, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";

constexpr std::string_view kDeleteDestination = "DELETE FROM media_destinations WHERE id = ?";
constexpr std::string_view kDeleteMavlinkConfig = "DELETE FROM mavlink_configs WHERE id = ?";
constexpr std::string_view kDeleteRoute = "DELETE FROM media_routes WHERE id = ?";
constexpr std::string_view kDeleteSetting = "DELETE FROM app_settings WHERE key = ?";
constexpr std::string_view kDeleteSource = "DELETE FROM media_sources WHERE id = ?";

constexpr std::string_view kGetDestination =
    "SELECT id, name, type, config, created_at, updated_at FROM media_destinations WHERE id = ? LIMIT 1";
constexpr std::string_view kGetDestinationByName =
    "SELECT id, name, type, config, created_at, updated_at FROM media_destinations WHERE name = ? LIMIT 1";

constexpr std::string_view kGetMavlinkConfig =
    "SELECT id, name, protocol, address, dialect, created_at, updated_at FROM mavlink_configs "
    "WHERE id = ? LIMIT 1";
constexpr std::string_view kGetMavlinkConfigByName =
    "SELECT id, name, protocol, address, dialect, created_at, updated_at FROM mavlink_configs "
    "WHERE name = ? LIMIT 1";

#define CORVANE_ROUTE_JOIN                                                                                \
  "SELECT r.id, r.source_id, r.destination_id, r.enabled, r.created_at, r.updated_at, "                   \
  "s.type AS source_type, d.type AS destination_type, s.name AS source_name, d.name AS destination_name " \
  "FROM media_routes r "                                                                                  \
  "JOIN media_sources s ON r.source_id = s.id "                                                           \
  "JOIN media_destinations d ON r.destination_id = d.id "

constexpr std::string_view kGetRoute = CORVANE_ROUTE_JOIN "WHERE r.id = ? LIMIT 1";
constexpr std::string_view kListEnabledRoutes =
    CORVANE_ROUTE_JOIN "WHERE r.enabled = 1 ORDER BY r.created_at";
constexpr std::string_view kListRoutes = CORVANE_ROUTE_JOIN "ORDER BY r.created_at";
constexpr std::string_view kListRoutesByDestination =
    CORVANE_ROUTE_JOIN "WHERE r.destination_id = ? ORDER BY r.created_at";
constexpr std::string_view kListRoutesBySource =
    CORVANE_ROUTE_JOIN "WHERE r.source_id = ? ORDER BY r.created_at";

#undef CORVANE_ROUTE_JOIN

constexpr std::string_view kGetRouteBySourceAndDestination =
    "SELECT id, source_id, destination_id, enabled, created_at, updated_at FROM media_routes "
    "WHERE source_id = ? AND destination_id = ? LIMIT 1";

constexpr std::string_view kGetSelectedMavlinkConfig =
    "SELECT mc.id, mc.name, mc.protocol, mc.address, mc.dialect, mc.created_at, mc.updated_at "
    "FROM mavlink_configs mc JOIN app_settings s ON s.value = mc.id "
    "WHERE s.key = 'selected_mavlink_config_id' LIMIT 1";

constexpr std::string_view kGetSelectedMavlinkConfigId =
    "SELECT value FROM app_settings WHERE key = 'selected_mavlink_config_id' LIMIT 1";
constexpr std::string_view kGetSetting = "SELECT value FROM app_settings WHERE key = ? LIMIT 1";

constexpr std::string_view kGetSource =
    "SELECT id, name, type, config, created_at, updated_at FROM media_sources WHERE id = ? LIMIT 1";
constexpr std::string_view kGetSourceByName =
    "SELECT id, name, type, config, created_at, updated_at FROM media_sources WHERE name = ? LIMIT 1";

constexpr std::string_view kListAllSettings =
    "SELECT key, value, created_at, updated_at FROM app_settings ORDER BY key";
constexpr std::string_view kListDestinations =
    "SELECT id, name, type, config, created_at, updated_at FROM media_destinations ORDER BY name";
constexpr std::string_view kListDestinationsByType =
    "SELECT id, name, type, config, created_at, updated_at FROM media_destinations WHERE type = ? ORDER BY "
    "name";
constexpr std::string_view kListMavlinkConfigs =
    "SELECT id, name, protocol, address, dialect, created_at, updated_at FROM mavlink_configs ORDER BY name";
constexpr std::string_view kListSources =
    "SELECT id, name, type, config, created_at, updated_at FROM media_sources ORDER BY name";
constexpr std::string_view kListSourcesByType =
    "SELECT id, name, type, config, created_at, updated_at FROM media_sources WHERE type = ? ORDER BY name";

constexpr std::string_view kSetSelectedMavlinkConfigId =
    "INSERT OR REPLACE INTO app_settings (key, value, created_at, updated_at) "
    "VALUES ('selected_mavlink_config_id', ?, "
    "COALESCE((SELECT created_at FROM app_settings WHERE key = 'selected_mavlink_config_id'), "
    "CURRENT_TIMESTAMP), "
    "CURRENT_TIMESTAMP)";

constexpr std::string_view kSetSetting =
    "INSERT OR REPLACE INTO app_settings (key, value, created_at, updated_at) "
    "VALUES (?1, ?2, COALESCE((SELECT created_at FROM app_settings WHERE key = ?3), CURRENT_TIMESTAMP), "
    "CURRENT_TIMESTAMP)";

constexpr std::string_view kUpdateDestination =
    "UPDATE media_destinations SET name = COALESCE(NULLIF(?, ''), name), config = ?, updated_at = ? "
    "WHERE id = ?";
constexpr std::string_view kUpdateMavlinkConfig =
    "UPDATE mavlink_configs SET name = COALESCE(NULLIF(?, ''), name), protocol = ?, address = ?, dialect = "
    "?, "
    "updated_at = ? WHERE id = ?";
constexpr std::string_view kUpdateRoute =
    "UPDATE media_routes SET source_id = COALESCE(NULLIF(?, ''), source_id), "
    "destination_id = COALESCE(NULLIF(?, ''), destination_id), enabled = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kUpdateSource =
    "UPDATE media_sources SET name = COALESCE(NULLIF(?, ''), name), config = ?, updated_at = ? WHERE id = ?";

// Parameter values.

Value Text(const std::string& s) { return s; }
Value Int(std::int64_t i) { return i; }
Value Time(base::SystemTime t) { return base::FormatStoreTime(t); }
Value Nullable(const NullString& s) { return s ? Value(*s) : Value(std::monostate{}); }

// Reads the columns of one row into typed values; the first column that does not fit makes the
// whole row an error, named by its index and column name.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}

  std::string Text(std::size_t i, std::string_view name) {
    const Value* v = At(i, name);
    if (v == nullptr) return {};
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(v)) return std::to_string(*n);
    if (std::holds_alternative<std::monostate>(*v)) {
      Fail(i, name, "converting NULL to string is unsupported");
    } else {
      Fail(i, name, "a real number where text is expected");
    }
    return {};
  }

  NullString NullText(std::size_t i, std::string_view name) {
    const Value* v = At(i, name);
    if (v == nullptr || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
    return Text(i, name);
  }

  std::int64_t Int(std::size_t i, std::string_view name) {
    const Value* v = At(i, name);
    if (v == nullptr) return 0;
    if (const auto* n = std::get_if<std::int64_t>(v)) return *n;
    if (std::holds_alternative<std::monostate>(*v)) {
      Fail(i, name, "converting NULL to int64 is unsupported");
    } else {
      Fail(i, name, "not an integer");
    }
    return 0;
  }

  base::SystemTime Time(std::size_t i, std::string_view name) {
    const Value* v = At(i, name);
    if (v == nullptr) return {};
    const auto* s = std::get_if<std::string>(v);
    if (s == nullptr) {
      Fail(i, name,
           std::holds_alternative<std::monostate>(*v) ? "converting NULL to time is unsupported"
                                                      : "a number where a time text is expected");
      return {};
    }
    auto t = base::ParseTime(*s);
    if (!t) {
      Fail(i, name, fmt::format("unreadable time text \"{}\"", *s));
      return {};
    }
    return *t;
  }

  base::Status Status() const { return error_ ? base::Status(base::Fail(*error_)) : base::Ok(); }

 private:
  const Value* At(std::size_t i, std::string_view name) {
    if (error_) return nullptr;
    if (i >= row_.size()) {
      Fail(i, name, "missing column");
      return nullptr;
    }
    return &row_[i];
  }

  void Fail(std::size_t i, std::string_view name, std::string_view why) {
    if (!error_)
      error_ = base::Error(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", i, name, why));
  }

  const Row& row_;
  std::optional<base::Error> error_;
};

template <typename T>
base::Status ReadSourceLike(const Row& row, T& out) {
  RowReader r(row);
  out.ID = r.Text(0, "id");
  out.Name = r.Text(1, "name");
  out.Type = r.Text(2, "type");
  out.Config = r.Text(3, "config");
  out.CreatedAt = r.Time(4, "created_at");
  out.UpdatedAt = r.Time(5, "updated_at");
  return r.Status();
}

base::Status Read(const Row& row, MediaSource& out) { return ReadSourceLike(row, out); }
base::Status Read(const Row& row, MediaDestination& out) { return ReadSourceLike(row, out); }

base::Status Read(const Row& row, MavlinkConfig& out) {
  RowReader r(row);
  out.ID = r.Text(0, "id");
  out.Name = r.Text(1, "name");
  out.Protocol = r.Text(2, "protocol");
  out.Address = r.Text(3, "address");
  out.Dialect = r.Text(4, "dialect");
  out.CreatedAt = r.Time(5, "created_at");
  out.UpdatedAt = r.Time(6, "updated_at");
  return r.Status();
}

base::Status Read(const Row& row, AppSetting& out) {
  RowReader r(row);
  out.Key = r.Text(0, "key");
  out.Value = r.NullText(1, "value");
  out.CreatedAt = r.Time(2, "created_at");
  out.UpdatedAt = r.Time(3, "updated_at");
  return r.Status();
}

base::Status Read(const Row& row, RouteRow& out) {
  RowReader r(row);
  out.ID = r.Text(0, "id");
  out.SourceID = r.Text(1, "source_id");
  out.DestinationID = r.Text(2, "destination_id");
  out.Enabled = r.Int(3, "enabled");
  out.CreatedAt = r.Time(4, "created_at");
  out.UpdatedAt = r.Time(5, "updated_at");
  out.SourceType = r.Text(6, "source_type");
  out.DestinationType = r.Text(7, "destination_type");
  out.SourceName = r.Text(8, "source_name");
  out.DestinationName = r.Text(9, "destination_name");
  return r.Status();
}

base::Status Read(const Row& row, GetRouteBySourceAndDestinationRow& out) {
  RowReader r(row);
  out.ID = r.Text(0, "id");
  out.SourceID = r.Text(1, "source_id");
  out.DestinationID = r.Text(2, "destination_id");
  out.Enabled = r.Int(3, "enabled");
  out.CreatedAt = r.Time(4, "created_at");
  out.UpdatedAt = r.Time(5, "updated_at");
  return r.Status();
}

base::Status Read(const Row& row, NullString& out) {
  RowReader r(row);
  out = r.NullText(0, "value");
  return r.Status();
}

base::Status Exec(DBTX& db, const base::Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  auto res = db.ExecContext(ctx, sql, args);
  if (!res) return base::Fail(res.error());
  return base::Ok();
}

template <typename T>
base::Result<T> One(DBTX& db, const base::Context& ctx, std::string_view sql,
                    const std::vector<Value>& args) {
  auto row = db.QueryRowContext(ctx, sql, args);
  if (!row) return base::Fail(row.error());
  T out{};
  if (auto st = Read(*row, out); !st) return base::Fail(st.error());
  return out;
}

// The whole list or only the error: a row that cannot be read drops the list.
template <typename T>
base::Result<std::vector<T>> Many(DBTX& db, const base::Context& ctx, std::string_view sql,
                                  const std::vector<Value>& args) {
  auto rows = db.QueryContext(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    T item{};
    if (auto st = Read(row, item); !st) return base::Fail(st.error());
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

base::Status Queries::ClearSelectedMavlinkConfigId(const base::Context& ctx) {
  return Exec(*db_, ctx, kClearSelectedMavlinkConfigId, {});
}

base::Status Queries::CreateDestination(const base::Context& ctx, const CreateDestinationParams& arg) {
  return Exec(*db_, ctx, kCreateDestination,
              {Text(arg.ID), Text(arg.Name), Text(arg.Type), Text(arg.Config), Time(arg.CreatedAt),
               Time(arg.UpdatedAt)});
}

base::Status Queries::CreateMavlinkConfig(const base::Context& ctx, const CreateMavlinkConfigParams& arg) {
  return Exec(*db_, ctx, kCreateMavlinkConfig,
              {Text(arg.ID), Text(arg.Name), Text(arg.Protocol), Text(arg.Address), Text(arg.Dialect),
               Time(arg.CreatedAt), Time(arg.UpdatedAt)});
}

base::Status Queries::CreateRoute(const base::Context& ctx, const CreateRouteParams& arg) {
  return Exec(*db_, ctx, kCreateRoute,
              {Text(arg.ID), Text(arg.SourceID), Text(arg.DestinationID), Int(arg.Enabled),
               Time(arg.CreatedAt), Time(arg.UpdatedAt)});
}

base::Status Queries::CreateSource(const base::Context& ctx, const CreateSourceParams& arg) {
  return Exec(*db_, ctx, kCreateSource,
              {Text(arg.ID), Text(arg.Name), Text(arg.Type), Text(arg.Config), Time(arg.CreatedAt),
               Time(arg.UpdatedAt)});
}

base::Status Queries::DeleteDestination(const base::Context& ctx, const std::string& id) {
  return Exec(*db_, ctx, kDeleteDestination, {Text(id)});
}

base::Status Queries::DeleteMavlinkConfig(const base::Context& ctx, const std::string& id) {
  return Exec(*db_, ctx, kDeleteMavlinkConfig, {Text(id)});
}

base::Status Queries::DeleteRoute(const base::Context& ctx, const std::string& id) {
  return Exec(*db_, ctx, kDeleteRoute, {Text(id)});
}

base::Status Queries::DeleteSetting(const base::Context& ctx, const std::string& key) {
  return Exec(*db_, ctx, kDeleteSetting, {Text(key)});
}

base::Status Queries::DeleteSource(const base::Context& ctx, const std::string& id) {
  return Exec(*db_, ctx, kDeleteSource, {Text(id)});
}

base::Result<MediaDestination> Queries::GetDestination(const base::Context& ctx, const std::string& id) {
  return One<MediaDestination>(*db_, ctx, kGetDestination, {Text(id)});
}

base::Result<MediaDestination> Queries::GetDestinationByName(const base::Context& ctx,
                                                             const std::string& name) {
  return One<MediaDestination>(*db_, ctx, kGetDestinationByName, {Text(name)});
}

base::Result<MavlinkConfig> Queries::GetMavlinkConfig(const base::Context& ctx, const std::string& id) {
  return One<MavlinkConfig>(*db_, ctx, kGetMavlinkConfig, {Text(id)});
}

base::Result<MavlinkConfig> Queries::GetMavlinkConfigByName(const base::Context& ctx,
                                                            const std::string& name) {
  return One<MavlinkConfig>(*db_, ctx, kGetMavlinkConfigByName, {Text(name)});
}

base::Result<GetRouteRow> Queries::GetRoute(const base::Context& ctx, const std::string& id) {
  return One<GetRouteRow>(*db_, ctx, kGetRoute, {Text(id)});
}

base::Result<GetRouteBySourceAndDestinationRow> Queries::GetRouteBySourceAndDestination(
    const base::Context& ctx, const GetRouteBySourceAndDestinationParams& arg) {
  return One<GetRouteBySourceAndDestinationRow>(*db_, ctx, kGetRouteBySourceAndDestination,
                                                {Text(arg.SourceID), Text(arg.DestinationID)});
}

base::Result<MavlinkConfig> Queries::GetSelectedMavlinkConfig(const base::Context& ctx) {
  return One<MavlinkConfig>(*db_, ctx, kGetSelectedMavlinkConfig, {});
}

base::Result<NullString> Queries::GetSelectedMavlinkConfigId(const base::Context& ctx) {
  return One<NullString>(*db_, ctx, kGetSelectedMavlinkConfigId, {});
}

base::Result<NullString> Queries::GetSetting(const base::Context& ctx, const std::string& key) {
  return One<NullString>(*db_, ctx, kGetSetting, {Text(key)});
}

base::Result<MediaSource> Queries::GetSource(const base::Context& ctx, const std::string& id) {
  return One<MediaSource>(*db_, ctx, kGetSource, {Text(id)});
}

base::Result<MediaSource> Queries::GetSourceByName(const base::Context& ctx, const std::string& name) {
  return One<MediaSource>(*db_, ctx, kGetSourceByName, {Text(name)});
}

base::Result<std::vector<AppSetting>> Queries::ListAllSettings(const base::Context& ctx) {
  return Many<AppSetting>(*db_, ctx, kListAllSettings, {});
}

base::Result<std::vector<MediaDestination>> Queries::ListDestinations(const base::Context& ctx) {
  return Many<MediaDestination>(*db_, ctx, kListDestinations, {});
}

base::Result<std::vector<MediaDestination>> Queries::ListDestinationsByType(const base::Context& ctx,
                                                                            const std::string& type) {
  return Many<MediaDestination>(*db_, ctx, kListDestinationsByType, {Text(type)});
}

base::Result<std::vector<ListEnabledRoutesRow>> Queries::ListEnabledRoutes(const base::Context& ctx) {
  return Many<ListEnabledRoutesRow>(*db_, ctx, kListEnabledRoutes, {});
}

base::Result<std::vector<MavlinkConfig>> Queries::ListMavlinkConfigs(const base::Context& ctx) {
  return Many<MavlinkConfig>(*db_, ctx, kListMavlinkConfigs, {});
}

base::Result<std::vector<ListRoutesRow>> Queries::ListRoutes(const base::Context& ctx) {
  return Many<ListRoutesRow>(*db_, ctx, kListRoutes, {});
}

base::Result<std::vector<ListRoutesByDestinationRow>> Queries::ListRoutesByDestination(
    const base::Context& ctx, const std::string& destination_id) {
  return Many<ListRoutesByDestinationRow>(*db_, ctx, kListRoutesByDestination, {Text(destination_id)});
}

base::Result<std::vector<ListRoutesBySourceRow>> Queries::ListRoutesBySource(const base::Context& ctx,
                                                                             const std::string& source_id) {
  return Many<ListRoutesBySourceRow>(*db_, ctx, kListRoutesBySource, {Text(source_id)});
}

base::Result<std::vector<MediaSource>> Queries::ListSources(const base::Context& ctx) {
  return Many<MediaSource>(*db_, ctx, kListSources, {});
}

base::Result<std::vector<MediaSource>> Queries::ListSourcesByType(const base::Context& ctx,
                                                                  const std::string& type) {
  return Many<MediaSource>(*db_, ctx, kListSourcesByType, {Text(type)});
}

base::Status Queries::SetSelectedMavlinkConfigId(const base::Context& ctx, const NullString& value) {
  return Exec(*db_, ctx, kSetSelectedMavlinkConfigId, {Nullable(value)});
}

base::Status Queries::SetSetting(const base::Context& ctx, const SetSettingParams& arg) {
  return Exec(*db_, ctx, kSetSetting, {Text(arg.Key), Nullable(arg.Value), Text(arg.Key_2)});
}

base::Status Queries::UpdateDestination(const base::Context& ctx, const UpdateDestinationParams& arg) {
  return Exec(*db_, ctx, kUpdateDestination,
              {Nullable(arg.NULLIF), Text(arg.Config), Time(arg.UpdatedAt), Text(arg.ID)});
}

base::Status Queries::UpdateMavlinkConfig(const base::Context& ctx, const UpdateMavlinkConfigParams& arg) {
  return Exec(*db_, ctx, kUpdateMavlinkConfig,
              {Nullable(arg.NULLIF), Text(arg.Protocol), Text(arg.Address), Text(arg.Dialect),
               Time(arg.UpdatedAt), Text(arg.ID)});
}

base::Status Queries::UpdateRoute(const base::Context& ctx, const UpdateRouteParams& arg) {
  return Exec(*db_, ctx, kUpdateRoute,
              {Nullable(arg.SourceID), Nullable(arg.DestinationID), Int(arg.Enabled), Time(arg.UpdatedAt),
               Text(arg.ID)});
}

base::Status Queries::UpdateSource(const base::Context& ctx, const UpdateSourceParams& arg) {
  return Exec(*db_, ctx, kUpdateSource,
              {Nullable(arg.NULLIF), Text(arg.Config), Time(arg.UpdatedAt), Text(arg.ID)});
}

}  // namespace corvane::corvanedb
