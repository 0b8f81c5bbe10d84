#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "base/field_value.h"
#include "base/json_text.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/recovery.h"
#include "domain/database/service.h"
#include "domain/database/sqlite.h"
#include "domain/database/testing.h"

namespace corvane::corvanedb {
namespace {

using database::testing::CapturedLog;
using database::testing::SideConnection;
using database::testing::TempDir;
using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

base::SystemTime At(std::int64_t seconds, std::int64_t micros = 0) {
  return base::SystemTime(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = database::OpenPool(path());
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = *pool;
    CapturedLog log;
    ASSERT_TRUE(database::MigrateWithRecovery(Bg(), *pool_, log.logger()));
    q_ = std::make_shared<Queries>(pool_);
  }
  std::string path() const { return dir_.File("corvane.db"); }

  void AddSource(const std::string& id, const std::string& name, const std::string& type = "rtsp",
                 base::SystemTime t = At(1700000000)) {
    ASSERT_TRUE(q_->CreateSource(Bg(), {id, name, type, "{}", t, t}));
  }
  void AddDestination(const std::string& id, const std::string& name, const std::string& type = "webrtc",
                      base::SystemTime t = At(1700000000)) {
    ASSERT_TRUE(q_->CreateDestination(Bg(), {id, name, type, "{}", t, t}));
  }
  void AddRoute(const std::string& id, const std::string& s, const std::string& d, std::int64_t enabled = 1,
                base::SystemTime t = At(1700000000)) {
    auto st = q_->CreateRoute(Bg(), {id, s, d, enabled, t, t});
    ASSERT_TRUE(st) << st.error().Message();
  }

  TempDir dir_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<Queries> q_;
};

TEST_F(QueriesTest, SourcesAndDestinationsRoundTripOrderAndUpdate) {
  const auto created = At(1700000000, 123456);
  AddSource("s2", "b-cam", "rtsp", created);
  AddSource("s1", "a-cam", "udp", created);
  AddSource("s3", "c-cam", "rtsp", created);

  auto one = q_->GetSource(Bg(), "s2");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Name, "b-cam");
  EXPECT_EQ(one->CreatedAt, created);  // agent time text reads back to the same instant
  auto by_name = q_->GetSourceByName(Bg(), "c-cam");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, "s3");

  auto all = q_->ListSources(Bg());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "a-cam");
  EXPECT_EQ((*all)[2].Name, "c-cam");
  auto rtsp = q_->ListSourcesByType(Bg(), "rtsp");
  ASSERT_TRUE(rtsp);
  ASSERT_EQ(rtsp->size(), 2u);
  EXPECT_EQ((*rtsp)[0].ID, "s2");

  // An empty new name keeps the old one; config and updated_at are always written, even empty.
  ASSERT_TRUE(q_->UpdateSource(Bg(), {std::string(), "", At(1700000100), "s2"}));
  auto kept = q_->GetSource(Bg(), "s2");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Name, "b-cam");
  EXPECT_EQ(kept->Config, "");
  EXPECT_EQ(kept->Type, "rtsp");
  EXPECT_EQ(kept->CreatedAt, created);
  EXPECT_EQ(kept->UpdatedAt, At(1700000100));
  ASSERT_TRUE(q_->UpdateSource(Bg(), {std::nullopt, "{\"a\":1}", At(1700000200), "s2"}));
  ASSERT_TRUE(q_->UpdateSource(Bg(), {std::string("renamed"), "{}", At(1700000300), "s2"}));
  EXPECT_EQ(q_->GetSource(Bg(), "s2")->Name, "renamed");
  EXPECT_TRUE(q_->UpdateSource(Bg(), {std::string("x"), "{}", At(1), "nobody"}));  // no row, no error

  AddDestination("d1", "web");
  ASSERT_TRUE(
      q_->UpdateDestination(Bg(), {std::string("web2"), "{\"ice_servers\":[]}", At(1700000400), "d1"}));
  auto d = q_->GetDestinationByName(Bg(), "web2");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Config, "{\"ice_servers\":[]}");
  auto list = q_->ListDestinationsByType(Bg(), "webrtc");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);

  auto dup = q_->CreateSource(Bg(), {"s1", "again", "rtsp", "{}", created, created});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(database::sqlite::IsConstraintError(dup.error()));
  EXPECT_EQ(q_->ListSources(Bg())->size(), 3u);

  ASSERT_TRUE(q_->DeleteSource(Bg(), "s1"));
  ASSERT_TRUE(q_->DeleteDestination(Bg(), "d1"));
  EXPECT_TRUE(base::Is(q_->GetSource(Bg(), "s1").error(), ErrNoRows()));
  EXPECT_TRUE(base::Is(q_->GetDestination(Bg(), "d1").error(), ErrNoRows()));
}

TEST_F(QueriesTest, RoutesJoinRulesAndCascades) {
  AddSource("s1", "cam1");
  AddSource("s2", "cam2");
  AddDestination("d1", "web1");
  AddDestination("d2", "web2");
  AddRoute("r2", "s1", "d2", 1, At(1700000200));
  AddRoute("r1", "s1", "d1", 1, At(1700000100));
  AddRoute("r3", "s2", "d1", 0, At(1700000300));

  auto r = q_->GetRoute(Bg(), "r1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SourceName, "cam1");
  EXPECT_EQ(r->DestinationName, "web1");
  EXPECT_EQ(r->SourceType, "rtsp");
  EXPECT_EQ(r->DestinationType, "webrtc");
  auto pair = q_->GetRouteBySourceAndDestination(Bg(), {"s2", "d1"});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->ID, "r3");
  EXPECT_EQ(pair->Enabled, 0);

  struct ListCase {
    const char* what;
    base::Result<std::vector<RouteRow>> rows;
    std::vector<std::string> ids;
  };
  ListCase lists[] = {
      {"all", q_->ListRoutes(Bg()), {"r1", "r2", "r3"}},
      {"enabled", q_->ListEnabledRoutes(Bg()), {"r1", "r2"}},
      {"by source", q_->ListRoutesBySource(Bg(), "s1"), {"r1", "r2"}},
      {"by destination", q_->ListRoutesByDestination(Bg(), "d1"), {"r1", "r3"}},
      {"unknown source", q_->ListRoutesBySource(Bg(), "none"), {}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.rows) << c.rows.error().Message();
    std::vector<std::string> ids;
    for (const auto& row : *c.rows) ids.push_back(row.ID);
    EXPECT_EQ(ids, c.ids);
  }

  // Refused by the store: a second route for a pair, an unknown end, enabled outside 0 and 1.
  struct Refused {
    CreateRouteParams row;
  } refused[] = {{{"x1", "s1", "d1", 1, At(1), At(1)}},
                 {{"x2", "none", "d1", 1, At(1), At(1)}},
                 {{"x3", "s2", "none", 1, At(1), At(1)}},
                 {{"x4", "s2", "d2", 2, At(1), At(1)}}};
  for (const auto& c : refused) {
    auto st = q_->CreateRoute(Bg(), c.row);
    ASSERT_FALSE(st) << c.row.ID;
    EXPECT_TRUE(database::sqlite::IsConstraintError(st.error())) << st.error().Message();
  }
  // Moving a route onto a pair that has one is refused too.
  auto moved = q_->UpdateRoute(Bg(), {std::string("s1"), std::string("d1"), 1, At(2), "r3"});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(database::sqlite::IsConstraintError(moved.error()));

  // Empty ids change only enabled and updated_at.
  ASSERT_TRUE(q_->UpdateRoute(Bg(), {std::string(), std::nullopt, 1, At(1700000900), "r3"}));
  auto updated = q_->GetRoute(Bg(), "r3");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->SourceID, "s2");
  EXPECT_EQ(updated->DestinationID, "d1");
  EXPECT_EQ(updated->Enabled, 1);
  EXPECT_EQ(updated->CreatedAt, At(1700000300));
  EXPECT_EQ(updated->UpdatedAt, At(1700000900));
  EXPECT_EQ(pool_->QueryRowContext(Bg(), "SELECT priority FROM media_routes WHERE id='r3'", {})->front(),
            Value(std::int64_t{100}));

  ASSERT_TRUE(q_->DeleteDestination(Bg(), "d1"));
  EXPECT_EQ(q_->ListRoutes(Bg())->size(), 1u);
  ASSERT_TRUE(q_->DeleteSource(Bg(), "s1"));
  EXPECT_TRUE(q_->ListRoutes(Bg())->empty());
  ASSERT_TRUE(q_->DeleteRoute(Bg(), "nothing"));
}

TEST_F(QueriesTest, RouteWithMissingDestinationRowIsNotFound) {
  AddSource("s1", "cam");
  AddDestination("d1", "web");
  AddRoute("r1", "s1", "d1");
  {
    SideConnection side(path());  // foreign keys off: the row goes, its route stays
    ASSERT_EQ(side.Exec("DELETE FROM media_destinations WHERE id='d1'"), "");
  }
  auto r = q_->GetRoute(Bg(), "r1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoRows()));
  auto enabled = q_->ListEnabledRoutes(Bg());
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->empty());
}

TEST_F(QueriesTest, MavlinkConfigsAndTheSelection) {
  ASSERT_TRUE(q_->CreateMavlinkConfig(Bg(), {"m2", "zeta", "udp", "0.0.0.0:14550", "common", At(1), At(1)}));
  ASSERT_TRUE(q_->CreateMavlinkConfig(
      Bg(), {"m1", "alpha", "serial", "/dev/ttyACM0:57600", "ardupilotmega", At(1), At(1)}));
  auto list = q_->ListMavlinkConfigs(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "m1");
  EXPECT_EQ(q_->GetMavlinkConfigByName(Bg(), "zeta")->Address, "0.0.0.0:14550");
  ASSERT_TRUE(
      q_->UpdateMavlinkConfig(Bg(), {std::string(""), "tcp", "127.0.0.1:5760", "common", At(5), "m2"}));
  auto m2 = q_->GetMavlinkConfig(Bg(), "m2");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->Name, "zeta");
  EXPECT_EQ(m2->Protocol, "tcp");

  // Never written: both reads give the no-rows error.
  EXPECT_TRUE(base::Is(q_->GetSelectedMavlinkConfig(Bg()).error(), ErrNoRows()));
  EXPECT_TRUE(base::Is(q_->GetSelectedMavlinkConfigId(Bg()).error(), ErrNoRows()));

  ASSERT_TRUE(q_->SetSelectedMavlinkConfigId(Bg(), std::string("m2")));
  EXPECT_EQ(q_->GetSelectedMavlinkConfig(Bg())->ID, "m2");
  EXPECT_EQ(*q_->GetSelectedMavlinkConfigId(Bg()), NullString("m2"));

  // A second write keeps the first row's created_at.
  ASSERT_TRUE(pool_->ExecContext(Bg(), "UPDATE app_settings SET created_at = '2001-02-03 04:05:06'", {}));
  ASSERT_TRUE(q_->SetSelectedMavlinkConfigId(Bg(), std::string("m1")));
  auto settings = q_->ListAllSettings(Bg());
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ(settings->front().Value, NullString("m1"));
  EXPECT_EQ(base::FormatRFC3339(settings->front().CreatedAt).substr(0, 4), "2001");
  EXPECT_EQ(settings->front().CreatedAt, *base::ParseTime("2001-02-03 04:05:06"));

  // Cleared: the row stays with an absent value; the configuration read finds nothing.
  ASSERT_TRUE(q_->ClearSelectedMavlinkConfigId(Bg()));
  auto id = q_->GetSelectedMavlinkConfigId(Bg());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::nullopt);
  EXPECT_TRUE(base::Is(q_->GetSelectedMavlinkConfig(Bg()).error(), ErrNoRows()));

  // A selection naming a deleted configuration is left as it is and finds nothing.
  ASSERT_TRUE(q_->SetSelectedMavlinkConfigId(Bg(), std::string("m1")));
  ASSERT_TRUE(q_->DeleteMavlinkConfig(Bg(), "m1"));
  EXPECT_EQ(*q_->GetSelectedMavlinkConfigId(Bg()), NullString("m1"));
  EXPECT_TRUE(base::Is(q_->GetSelectedMavlinkConfig(Bg()).error(), ErrNoRows()));
}

TEST_F(QueriesTest, GenericSettings) {
  ASSERT_TRUE(q_->SetSetting(Bg(), {"b", std::string("2"), "b"}));
  ASSERT_TRUE(q_->SetSetting(Bg(), {"a", std::nullopt, "a"}));
  EXPECT_EQ(*q_->GetSetting(Bg(), "b"), NullString("2"));
  EXPECT_EQ(*q_->GetSetting(Bg(), "a"), std::nullopt);
  auto all = q_->ListAllSettings(Bg());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Key, "a");
  ASSERT_TRUE(q_->DeleteSetting(Bg(), "b"));
  EXPECT_TRUE(base::Is(q_->GetSetting(Bg(), "b").error(), ErrNoRows()));
}

TEST_F(QueriesTest, TimeFormsAndOrderByStoredText) {
  // Column defaults (UTC without offset) and agent texts with offsets both read back.
  ASSERT_TRUE(
      pool_->ExecContext(Bg(), "INSERT INTO media_sources (id, name, type) VALUES ('def', 'n', 't')", {}));
  auto def = q_->GetSource(Bg(), "def");
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - def->CreatedAt), 5min);

  ASSERT_TRUE(pool_->ExecContext(Bg(),
                                 "INSERT INTO media_sources (id, name, type, created_at, updated_at) VALUES "
                                 "('t', 'n', 't', '2025-06-22T18:19:32.5+02:00', '2025-06-22 16:19:32')",
                                 {}));
  auto t = q_->GetSource(Bg(), "t");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->CreatedAt, *base::ParseTime("2025-06-22 16:19:32.5+00:00"));
  EXPECT_EQ(t->UpdatedAt, *base::ParseTime("2025-06-22T16:19:32Z"));

  AddSource("s", "cam");
  AddDestination("d1", "w1");
  AddDestination("d2", "w2");
  ASSERT_TRUE(
      pool_->ExecContext(Bg(),
                         "INSERT INTO media_routes (id, source_id, destination_id, created_at) VALUES "
                         "('late', 's', 'd1', '2025-06-22 18:00:00+02:00'), "
                         "('early', 's', 'd2', '2025-06-22 17:00:00+00:00')",
                         {}));
  auto routes = q_->ListRoutes(Bg());
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].ID, "early");  // "17:00+00:00" sorts before "18:00+02:00" as text

  ASSERT_TRUE(
      pool_->ExecContext(Bg(), "UPDATE media_sources SET created_at = 'yesterday' WHERE id = 's'", {}));
  auto bad = q_->GetSource(Bg(), "s");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("created_at"), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(q_->ListSources(Bg()));
}

TEST(QueriesNulls, NullWhereTextIsExpectedIsAnErrorNotACrash) {
  TempDir dir;
  const std::string path = dir.File("corvane.db");
  {
    // A store made elsewhere, whose table allows NULL names: the migrations adopt it as it is.
    SideConnection side(path);
    ASSERT_EQ(
        side.Exec(
            "CREATE TABLE media_sources (id TEXT PRIMARY KEY, name TEXT, type TEXT, config TEXT,"
            " created_at TIMESTAMP, updated_at TIMESTAMP);"
            "INSERT INTO media_sources VALUES ('n1', NULL, 'rtsp', '{}', '2025-01-01 00:00:00',"
            " '2025-01-01 00:00:00');"
            "INSERT INTO media_sources VALUES ('n2', 'cam', 'rtsp', '{}', NULL, '2025-01-01 00:00:00');"),
        "");
  }
  auto pool = database::OpenPool(path);
  ASSERT_TRUE(pool);
  CapturedLog log;
  ASSERT_TRUE(database::MigrateWithRecovery(Bg(), **pool, log.logger()));
  Queries q(*pool);
  auto name = q.GetSource(Bg(), "n1");
  ASSERT_FALSE(name);
  EXPECT_NE(name.error().Message().find("name \"name\": converting NULL to string is unsupported"),
            std::string::npos)
      << name.error().Message();
  auto time = q.GetSource(Bg(), "n2");
  ASSERT_FALSE(time);
  EXPECT_NE(time.error().Message().find("created_at"), std::string::npos);
  auto list = q.ListSources(Bg());
  EXPECT_FALSE(list);  // one unreadable row drops the whole list
}

TEST_F(QueriesTest, TransactionsThroughWithTx) {
  auto tx = pool_->BeginTx(Bg());
  ASSERT_TRUE(tx);
  Queries in_tx = q_->WithTx(*tx);
  ASSERT_TRUE(in_tx.CreateSource(Bg(), {"tx", "cam", "rtsp", "{}", At(1), At(1)}));
  EXPECT_EQ(in_tx.ListSources(Bg())->size(), 1u);
  ASSERT_TRUE((*tx)->Rollback(Bg()));
  EXPECT_TRUE(q_->ListSources(Bg())->empty());
  EXPECT_TRUE(base::Is(in_tx.ListSources(Bg()).error(), database::ErrTxDone()));
}

TEST(QueriesJson, RecordsUseTheirDeclaredKeysInOrder) {
  MediaSource s{"id1", "cam", "rtsp", "{}", At(0), At(0)};
  EXPECT_EQ(base::DumpJsonAny(nlohmann::ordered_json(s)),
            R"({"id":"id1","name":"cam","type":"rtsp","config":"{}","createdAt":")" +
                base::FormatRFC3339(At(0)) + R"(","updatedAt":")" + base::FormatRFC3339(At(0)) + R"("})");
  RouteRow r{"r", "s", "d", 1, At(0), At(0), "rtsp", "webrtc", "cam", "web"};
  nlohmann::ordered_json jr = r;
  std::vector<std::string> keys;
  for (const auto& item : jr.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "sourceId", "destinationId", "enabled", "createdAt", "updatedAt",
                                      "sourceType", "destinationType", "sourceName", "destinationName"}));
  nlohmann::ordered_json js = SetSettingParams{"k", std::nullopt, "k"};
  EXPECT_EQ(base::DumpJsonAny(js), R"({"key":"k","value":null,"key2":"k"})");
  nlohmann::ordered_json ju = UpdateSourceParams{std::string("n"), "{}", At(0), "i"};
  EXPECT_EQ(ju.begin().key(), "NULLIF");
}

}  // namespace
}  // namespace corvane::corvanedb
