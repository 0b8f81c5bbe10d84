#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/context.h"
#include "base/field_value.h"
#include "domain/database/database_error.h"
#include "domain/database/recovery.h"
#include "domain/database/repository/mavlink_repository.h"
#include "domain/database/repository/route_repository.h"
#include "domain/database/service.h"
#include "domain/database/testing.h"

namespace corvane::repository {
namespace {

using database::testing::CapturedLog;
using database::testing::TempDir;

base::Context Bg() { return base::Context::Background(); }
base::SystemTime At(std::int64_t s) { return base::SystemTime(std::chrono::seconds(s)); }

// The real statements, with chosen source or destination reads made to fail.
class FaultyQueries : public corvanedb::Queries {
 public:
  using Queries::Queries;
  std::function<std::optional<base::Error>(const std::string&)> source_fault;
  std::function<std::optional<base::Error>(const std::string&)> destination_fault;

  base::Result<corvanedb::MediaSource> GetSource(const base::Context& ctx, const std::string& id) override {
    if (source_fault) {
      if (auto err = source_fault(id)) return base::Fail(*err);
    }
    return Queries::GetSource(ctx, id);
  }
  base::Result<corvanedb::MediaDestination> GetDestination(const base::Context& ctx,
                                                           const std::string& id) override {
    if (destination_fault) {
      if (auto err = destination_fault(id)) return base::Fail(*err);
    }
    return Queries::GetDestination(ctx, id);
  }
};

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::OpenPool(dir_.File("corvane.db"));
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = *pool;
    ASSERT_TRUE(database::MigrateWithRecovery(Bg(), *pool_, log_.logger()));
    q_ = std::make_shared<FaultyQueries>(pool_);
    routes_ = std::make_shared<RouteRepository>(log_.logger().WithField("component", "route_repository"), q_);
    ASSERT_TRUE(q_->CreateSource(Bg(), {"s1", "cam", "rtsp", "{\"url\":\"rtsp://cam\"}", At(10), At(10)}));
    ASSERT_TRUE(q_->CreateSource(Bg(), {"s2", "cam2", "udp", "{}", At(10), At(10)}));
    ASSERT_TRUE(q_->CreateDestination(Bg(), {"d1", "web", "webrtc", "{}", At(10), At(10)}));
    ASSERT_TRUE(q_->CreateRoute(Bg(), {"on", "s1", "d1", 1, At(20), At(21)}));
    ASSERT_TRUE(q_->CreateRoute(Bg(), {"off", "s2", "d1", 0, At(30), At(30)}));
  }

  static const database::DatabaseError* DbErr(const base::Error& err) {
    return base::As<database::DatabaseError>(err);
  }

  TempDir dir_;
  CapturedLog log_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<FaultyQueries> q_;
  std::shared_ptr<RouteRepository> routes_;
};

TEST_F(RepositoryTest, EnabledRouteCarriesBothRows) {
  auto route = routes_->GetEnabledRoute(Bg(), "on");
  ASSERT_TRUE(route) << route.error().Message();
  EXPECT_EQ(route->Enabled, 1);
  EXPECT_EQ(route->SourceName, "cam");
  EXPECT_EQ(route->Source.Config, "{\"url\":\"rtsp://cam\"}");
  EXPECT_EQ(route->Destination.ID, "d1");
  EXPECT_EQ(route->UpdatedAt, At(21));

  nlohmann::ordered_json j = *route;
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source_id", "destination_id", "enabled", "created_at",
                                            "updated_at", "source_type", "destination_type", "source_name",
                                            "destination_name", "Source", "Destination"}));
  EXPECT_EQ(j["Source"]["createdAt"], base::FormatRFC3339(At(10)));
}

TEST_F(RepositoryTest, GetEnabledRouteFailuresInCheckOrder) {
  const base::Error broken("database is locked");
  struct Case {
    const char* what;
    std::string route;
    std::function<std::optional<base::Error>(const std::string&)> source_fault, destination_fault;
    std::string code, text, log_line;
  } cases[] = {
      {"unknown route", "nope", nullptr, nullptr, "ROUTE_NOT_FOUND", "ROUTE_NOT_FOUND: route not found", ""},
      // Disabled wins even though both ends exist (and would fail to read).
      {"disabled", "off", [&](auto&) { return broken; }, nullptr, "ROUTE_DISABLED",
       "ROUTE_DISABLED: cannot use disabled route", ""},
      {"source gone", "on", [](auto&) { return corvanedb::ErrNoRows(); }, nullptr, "ROUTE_INVALID_SOURCE",
       "ROUTE_INVALID_SOURCE: source specified in route does not exist", ""},
      {"source unreadable", "on", [&](auto&) { return broken; }, nullptr, "DATABASE_OPERATION",
       "DATABASE_OPERATION: database is locked", "Failed to check source"},
      {"destination gone", "on", nullptr, [](auto&) { return corvanedb::ErrNoRows(); },
       "ROUTE_INVALID_DESTINATION",
       "ROUTE_INVALID_DESTINATION: destination specified in route does not exist", ""},
      {"destination unreadable", "on", nullptr, [&](auto&) { return broken; }, "DATABASE_OPERATION",
       "DATABASE_OPERATION: database is locked", "Failed to check destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    q_->source_fault = c.source_fault;
    q_->destination_fault = c.destination_fault;
    auto route = routes_->GetEnabledRoute(Bg(), c.route);
    ASSERT_FALSE(route);
    ASSERT_NE(DbErr(route.error()), nullptr);
    EXPECT_EQ(DbErr(route.error())->Code, c.code);
    EXPECT_EQ(route.error().Message(), c.text);
    if (c.code == "DATABASE_OPERATION") {
      EXPECT_TRUE(base::Is(route.error(), broken));
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log_.Has(c.log_line));
      EXPECT_TRUE(log_.Has("component=route_repository")) << log_.All();
    }
  }
}

TEST_F(RepositoryTest, FailingRouteReadIsADatabaseOperationError) {
  ASSERT_TRUE(pool_->Close());
  auto route = routes_->GetEnabledRoute(Bg(), "on");
  ASSERT_FALSE(route);
  EXPECT_EQ(DbErr(route.error())->Code, "DATABASE_OPERATION");
  EXPECT_TRUE(base::Is(route.error(), corvanedb::ErrDatabaseClosed()));
  EXPECT_TRUE(log_.Has("Failed to get route"));
  auto list = routes_->ListEnabledRoutes(Bg());
  ASSERT_FALSE(list);
  EXPECT_EQ(DbErr(list.error())->Code, "DATABASE_OPERATION");
  EXPECT_TRUE(log_.Has("Failed to list enabled routes"));
}

TEST_F(RepositoryTest, ListEnabledRoutesSkipsUnreadableRowsWithAWarning) {
  ASSERT_TRUE(q_->CreateDestination(Bg(), {"d2", "web2", "webrtc", "{}", At(10), At(10)}));
  ASSERT_TRUE(q_->CreateRoute(Bg(), {"on2", "s2", "d2", 1, At(40), At(40)}));
  ASSERT_TRUE(q_->CreateRoute(Bg(), {"on3", "s1", "d2", 1, At(50), At(50)}));
  q_->source_fault = [](const std::string& id) -> std::optional<base::Error> {
    if (id == "s2") return base::Error("disk I/O error");
    return std::nullopt;
  };
  q_->destination_fault = [](const std::string& id) -> std::optional<base::Error> {
    if (id == "d2") return corvanedb::ErrNoRows();
    return std::nullopt;
  };
  auto list = routes_->ListEnabledRoutes(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);  // "off" is never listed; on2 and on3 are skipped
  EXPECT_EQ(list->front().ID, "on");
  EXPECT_TRUE(log_.Has("Skipping route with invalid source"));
  EXPECT_TRUE(log_.Has("source_id=s2"));
  EXPECT_TRUE(log_.Has("Skipping route with invalid destination"));
  EXPECT_TRUE(log_.Has("destination_id=d2"));

  q_->source_fault = nullptr;
  q_->destination_fault = nullptr;
  ASSERT_TRUE(pool_->ExecContext(Bg(), "UPDATE media_routes SET enabled = 0", {}));
  auto none = routes_->ListEnabledRoutes(Bg());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RepositoryTest, ValidateRouteComponentsWordsMissingRowsItsOwnWay) {
  const auto lines_before = log_.Lines().size();
  EXPECT_TRUE(routes_->ValidateRouteComponents(Bg(), "s1", "d1"));
  auto source = routes_->ValidateRouteComponents(Bg(), "none", "d1");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().Message(), "ROUTE_INVALID_SOURCE: source does not exist");
  auto destination = routes_->ValidateRouteComponents(Bg(), "s1", "none");
  ASSERT_FALSE(destination);
  EXPECT_EQ(destination.error().Message(), "ROUTE_INVALID_DESTINATION: destination does not exist");
  const base::Error broken("database is locked");
  q_->destination_fault = [&](auto&) { return broken; };
  auto failed = routes_->ValidateRouteComponents(Bg(), "s1", "d1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(DbErr(failed.error())->Code, "DATABASE_OPERATION");
  EXPECT_EQ(log_.Lines().size(), lines_before);  // logs nothing
}

TEST_F(RepositoryTest, MavlinkRepositoryCopiesSettingsAndPassesStoreErrorsThrough) {
  MavlinkRepository repo(log_.logger(), q_);
  auto missing = repo.GetSavedConfig(Bg(), "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), corvanedb::ErrNoRows()));
  EXPECT_EQ(DbErr(missing.error()), nullptr);

  ASSERT_TRUE(q_->CreateMavlinkConfig(
      Bg(), {"m1", "fc", "serial", "/dev/ttyACM0:57600", "ardupilotmega", At(1), At(1)}));
  auto saved = repo.GetSavedConfig(Bg(), "m1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Protocol, "serial");
  EXPECT_EQ(saved->Address, "/dev/ttyACM0:57600");
  EXPECT_EQ(saved->Dialect, "ardupilotmega");

  EXPECT_TRUE(base::Is(repo.GetSelectedConfig(Bg()).error(), corvanedb::ErrNoRows()));
  ASSERT_TRUE(q_->SetSelectedMavlinkConfigId(Bg(), std::string("m1")));
  EXPECT_EQ(repo.GetSelectedConfig(Bg())->Address, "/dev/ttyACM0:57600");
}

}  // namespace
}  // namespace corvane::repository
