#include "domain/database/repository/mavlink_repository.h"

namespace corvane::repository {

namespace {

base::Result<MavlinkConnectionConfig> ToConnectionConfig(base::Result<corvanedb::MavlinkConfig> row) {
  if (!row) return base::Fail(row.error());
  return MavlinkConnectionConfig{std::move(row->Protocol), std::move(row->Address), std::move(row->Dialect)};
}

}  // namespace

base::Result<MavlinkConnectionConfig> MavlinkRepository::GetSavedConfig(const base::Context& ctx,
                                                                        const std::string& id) {
  return ToConnectionConfig(querier_->GetMavlinkConfig(ctx, id));
}

base::Result<MavlinkConnectionConfig> MavlinkRepository::GetSelectedConfig(const base::Context& ctx) {
  return ToConnectionConfig(querier_->GetSelectedMavlinkConfig(ctx));
}

}  // namespace corvane::repository
