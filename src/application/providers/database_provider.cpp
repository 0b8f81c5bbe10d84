#include "application/providers/database_provider.h"

#include "application/providers/registration.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/repository/mavlink_repository.h"
#include "domain/database/repository/route_repository.h"
#include "domain/database/service.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {

namespace {

constexpr const char* kStoreFile = "corvane.db";

}  // namespace

void DatabaseProvider::Register(di::Container& container) {
  logger_.Trace("Registering database services");
  auto path = config_->GetDataFileForWrite(kStoreFile);
  if (!path) logging::StandardLogger().Fatal("Failed to get database write path: " + path.error().Message());
  db_path_ = *path;
  logger_.Debugf("Database will be created/accessed at: {}", db_path_);

  auto logger = logger_;
  const std::string db_path = db_path_;
  ReportRegistration(
      logger_, "database",
      container.Register(di::kDatabase, [logger, db_path]() -> std::shared_ptr<database::Service> {
        logger.Tracef("Initializing SQLite database at {}", db_path);
        return database::Initialize(db_path);
      }));
  ReportRegistration(
      logger_, "querier",
      container.Register(
          di::kQuerier,
          [](std::shared_ptr<database::Service> db) -> base::Result<std::shared_ptr<corvanedb::Querier>> {
            if (!db) return base::Fail("database service is not available");
            return db->GetQuerier();
          },
          di::kDatabase));
  ReportRegistration(logger_, "mavlinkRepository",
                     container.Register(
                         di::kMavlinkRepository,
                         [logger](std::shared_ptr<corvanedb::Querier> querier) {
                           return std::make_shared<repository::MavlinkRepository>(logger, std::move(querier));
                         },
                         di::kQuerier));
  ReportRegistration(logger_, "routeRepository",
                     container.Register(
                         di::kRouteRepository,
                         [logger](std::shared_ptr<corvanedb::Querier> querier) {
                           return std::make_shared<repository::RouteRepository>(
                               logger.WithField("component", "route_repository"), std::move(querier));
                         },
                         di::kQuerier));
  ReportRegistration(logger_, "the shutdown hook",
                     container.RegisterHook("app.shutdown", [](di::Container& c) -> base::Status {
                       auto db = c.Get(di::kDatabase);
                       if (!db) return base::Fail(db.error());
                       if (!*db) return base::Ok();
                       return (*db)->Shutdown();
                     }));
}

void DatabaseProvider::Boot(const base::Context& ctx, di::Container& container) {
  auto db = container.Get(di::kDatabase);
  if (!db || !*db) {
    std::string why = db ? "no instance" : db.error().Message();
    logging::StandardLogger().Fatal("Database open error: " + why);
  }
  auto pool = (*db)->GetConnection();

  // Recovery re-opens this same pool on a new file, so every holder of "database", "querier" and
  // the repositories keeps working on the store in use.
  if (auto st = database::MigrateWithRecovery(ctx, *pool, logger_, options_.recovery); !st) {
    if (base::As<database::StoreOpenError>(st.error()) != nullptr) {
      logging::StandardLogger().Fatal(st.error().Message());
    }
    if (const auto* kept = base::As<database::StoreLeftUntouched>(st.error()); kept != nullptr) {
      logger_.Fatal((kept->transient ? "Critical: Database unavailable: "
                                     : "Critical: Failed to ensure database migrations: ") +
                    st.error().Message());
    }
    logger_.Fatal("Critical: Failed to ensure database migrations after recovery attempt: " +
                  st.error().Message());
  }
  if (auto st = database::CheckCriticalTables(ctx, *pool, logger_); !st) {
    logger_.Fatal("Critical: Database validation failed: " + st.error().Message());
  }
  auto querier = (*db)->GetQuerier();
  if (auto st =
          database::EnsureDefaultWebRTCDestination(ctx, *querier, logger_, options_.default_destination);
      !st) {
    logger_.Errorf("Failed to create default WebRTC destination: {}", st.error().Message());
  }
}

}  // namespace corvane::providers
