// The store's statements: every read and write of the catalogue, MAVLink configurations and settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/database/corvane/db.h"
#include "domain/database/corvane/models.h"

namespace corvane::corvanedb {

// The setting that names the operator's selected MAVLink configuration.
inline constexpr const char* kSelectedMavlinkConfigIdKey = "selected_mavlink_config_id";

// Each call runs in the caller's context. Single-row reads give ErrNoRows() when nothing matches;
// lists give every row in their order (possibly none). Errors of the SQL layer come back unchanged;
// a row that cannot be read into its record (a NULL where text is expected) is an error of the call.
// Updates and deletes of an unknown id change nothing and succeed. Thread-safe.
class Querier {
 public:
  virtual ~Querier() = default;

  virtual base::Status ClearSelectedMavlinkConfigId(const base::Context& ctx) = 0;
  virtual base::Status CreateDestination(const base::Context& ctx, const CreateDestinationParams& arg) = 0;
  virtual base::Status CreateMavlinkConfig(const base::Context& ctx,
                                           const CreateMavlinkConfigParams& arg) = 0;
  virtual base::Status CreateRoute(const base::Context& ctx, const CreateRouteParams& arg) = 0;
  virtual base::Status CreateSource(const base::Context& ctx, const CreateSourceParams& arg) = 0;
  virtual base::Status DeleteDestination(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status DeleteMavlinkConfig(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status DeleteRoute(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status DeleteSetting(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Status DeleteSource(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<MediaDestination> GetDestination(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<MediaDestination> GetDestinationByName(const base::Context& ctx,
                                                              const std::string& name) = 0;
  virtual base::Result<MavlinkConfig> GetMavlinkConfig(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<MavlinkConfig> GetMavlinkConfigByName(const base::Context& ctx,
                                                             const std::string& name) = 0;
  virtual base::Result<GetRouteRow> GetRoute(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<GetRouteBySourceAndDestinationRow> GetRouteBySourceAndDestination(
      const base::Context& ctx, const GetRouteBySourceAndDestinationParams& arg) = 0;
  virtual base::Result<MavlinkConfig> GetSelectedMavlinkConfig(const base::Context& ctx) = 0;
  virtual base::Result<NullString> GetSelectedMavlinkConfigId(const base::Context& ctx) = 0;
  virtual base::Result<NullString> GetSetting(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<MediaSource> GetSource(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<MediaSource> GetSourceByName(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<std::vector<AppSetting>> ListAllSettings(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<MediaDestination>> ListDestinations(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<MediaDestination>> ListDestinationsByType(const base::Context& ctx,
                                                                             const std::string& type) = 0;
  virtual base::Result<std::vector<ListEnabledRoutesRow>> ListEnabledRoutes(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<MavlinkConfig>> ListMavlinkConfigs(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<ListRoutesRow>> ListRoutes(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<ListRoutesByDestinationRow>> ListRoutesByDestination(
      const base::Context& ctx, const std::string& destination_id) = 0;
  virtual base::Result<std::vector<ListRoutesBySourceRow>> ListRoutesBySource(
      const base::Context& ctx, const std::string& source_id) = 0;
  virtual base::Result<std::vector<MediaSource>> ListSources(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<MediaSource>> ListSourcesByType(const base::Context& ctx,
                                                                   const std::string& type) = 0;
  virtual base::Status SetSelectedMavlinkConfigId(const base::Context& ctx, const NullString& value) = 0;
  virtual base::Status SetSetting(const base::Context& ctx, const SetSettingParams& arg) = 0;
  virtual base::Status UpdateDestination(const base::Context& ctx, const UpdateDestinationParams& arg) = 0;
  virtual base::Status UpdateMavlinkConfig(const base::Context& ctx,
                                           const UpdateMavlinkConfigParams& arg) = 0;
  virtual base::Status UpdateRoute(const base::Context& ctx, const UpdateRouteParams& arg) = 0;
  virtual base::Status UpdateSource(const base::Context& ctx, const UpdateSourceParams& arg) = 0;
};

// The statements over one handle: the pool, or a transaction through WithTx. No state of its own.
class Queries : public Querier {
 public:
  explicit Queries(std::shared_ptr<DBTX> db) : db_(std::move(db)) {}

  // The same statements over a transaction.
  Queries WithTx(std::shared_ptr<DBTX> tx) const { return Queries(std::move(tx)); }

  base::Status ClearSelectedMavlinkConfigId(const base::Context& ctx) override;
  base::Status CreateDestination(const base::Context& ctx, const CreateDestinationParams& arg) override;
  base::Status CreateMavlinkConfig(const base::Context& ctx, const CreateMavlinkConfigParams& arg) override;
  base::Status CreateRoute(const base::Context& ctx, const CreateRouteParams& arg) override;
  base::Status CreateSource(const base::Context& ctx, const CreateSourceParams& arg) override;
  base::Status DeleteDestination(const base::Context& ctx, const std::string& id) override;
  base::Status DeleteMavlinkConfig(const base::Context& ctx, const std::string& id) override;
  base::Status DeleteRoute(const base::Context& ctx, const std::string& id) override;
  base::Status DeleteSetting(const base::Context& ctx, const std::string& key) override;
  base::Status DeleteSource(const base::Context& ctx, const std::string& id) override;
  base::Result<MediaDestination> GetDestination(const base::Context& ctx, const std::string& id) override;
  base::Result<MediaDestination> GetDestinationByName(const base::Context& ctx,
                                                      const std::string& name) override;
  base::Result<MavlinkConfig> GetMavlinkConfig(const base::Context& ctx, const std::string& id) override;
  base::Result<MavlinkConfig> GetMavlinkConfigByName(const base::Context& ctx,
                                                     const std::string& name) override;
  base::Result<GetRouteRow> GetRoute(const base::Context& ctx, const std::string& id) override;
  base::Result<GetRouteBySourceAndDestinationRow> GetRouteBySourceAndDestination(
      const base::Context& ctx, const GetRouteBySourceAndDestinationParams& arg) override;
  base::Result<MavlinkConfig> GetSelectedMavlinkConfig(const base::Context& ctx) override;
  base::Result<NullString> GetSelectedMavlinkConfigId(const base::Context& ctx) override;
  base::Result<NullString> GetSetting(const base::Context& ctx, const std::string& key) override;
  base::Result<MediaSource> GetSource(const base::Context& ctx, const std::string& id) override;
  base::Result<MediaSource> GetSourceByName(const base::Context& ctx, const std::string& name) override;
  base::Result<std::vector<AppSetting>> ListAllSettings(const base::Context& ctx) override;
  base::Result<std::vector<MediaDestination>> ListDestinations(const base::Context& ctx) override;
  base::Result<std::vector<MediaDestination>> ListDestinationsByType(const base::Context& ctx,
                                                                     const std::string& type) override;
  base::Result<std::vector<ListEnabledRoutesRow>> ListEnabledRoutes(const base::Context& ctx) override;
  base::Result<std::vector<MavlinkConfig>> ListMavlinkConfigs(const base::Context& ctx) override;
  base::Result<std::vector<ListRoutesRow>> ListRoutes(const base::Context& ctx) override;
  base::Result<std::vector<ListRoutesByDestinationRow>> ListRoutesByDestination(
      const base::Context& ctx, const std::string& destination_id) override;
  base::Result<std::vector<ListRoutesBySourceRow>> ListRoutesBySource(const base::Context& ctx,
                                                                      const std::string& source_id) override;
  base::Result<std::vector<MediaSource>> ListSources(const base::Context& ctx) override;
  base::Result<std::vector<MediaSource>> ListSourcesByType(const base::Context& ctx,
                                                           const std::string& type) override;
  base::Status SetSelectedMavlinkConfigId(const base::Context& ctx, const NullString& value) override;
  base::Status SetSetting(const base::Context& ctx, const SetSettingParams& arg) override;
  base::Status UpdateDestination(const base::Context& ctx, const UpdateDestinationParams& arg) override;
  base::Status UpdateMavlinkConfig(const base::Context& ctx, const UpdateMavlinkConfigParams& arg) override;
  base::Status UpdateRoute(const base::Context& ctx, const UpdateRouteParams& arg) override;
  base::Status UpdateSource(const base::Context& ctx, const UpdateSourceParams& arg) override;

 private:
  std::shared_ptr<DBTX> db_;
};

}  // namespace corvane::corvanedb
