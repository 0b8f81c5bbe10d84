#include "application/providers/database_provider.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "domain/database/corvane/querier.h"
#include "domain/database/repository/mavlink_repository.h"
#include "domain/database/repository/route_repository.h"
#include "domain/database/service.h"
#include "domain/database/testing.h"
#include "infrastructure/di/keys.h"

namespace corvane::providers {
namespace {

using database::testing::CapturedLog;
using database::testing::ReadFile;
using database::testing::SideConnection;
using database::testing::TempDir;
using database::testing::WriteFile;

base::Context Bg() { return base::Context::Background(); }

std::shared_ptr<config::Config> LocalConfig(const std::string& data_dir) {
  auto cfg = std::make_shared<config::Config>(config::newConfig("local"));
  cfg->DataDir = data_dir;
  return cfg;
}

logging::Logger StderrLogger() {
  logging::LoggerOptions options;
  options.level = logging::Level::kTrace;
  options.outputs = {logging::StderrOutput()};
  return logging::Logger(std::make_shared<logging::LoggerCore>(options));
}

// Registers and boots the provider the way the application does.
std::shared_ptr<di::Container> BootOnce(DatabaseProvider& provider, const logging::Logger& logger) {
  auto container = di::NewContainer(logger);
  provider.Register(*container);
  EXPECT_TRUE(container->Boot());
  provider.Boot(Bg(), *container);
  return container;
}

TEST(DatabaseProvider, BootsAnEmptyDirectoryAndPublishesTheStore) {
  TempDir dir;
  CapturedLog log;
  DatabaseProvider provider(log.logger(), LocalConfig(dir.path() + "/data"));
  auto container = BootOnce(provider, log.logger());
  EXPECT_EQ(provider.DBPath(), dir.path() + "/data/corvane.db");
  EXPECT_TRUE(log.Has("Database will be created/accessed at: " + provider.DBPath()));
  for (const char* name : {"database", "querier", "mavlinkRepository", "routeRepository"}) {
    EXPECT_TRUE(container->Has(name)) << name;
  }
  auto querier = container->Get(di::kQuerier);
  ASSERT_TRUE(querier);
  auto defaults = (*querier)->ListDestinationsByType(Bg(), "webrtc");
  ASSERT_TRUE(defaults);
  ASSERT_EQ(defaults->size(), 1u);
  EXPECT_EQ(defaults->front().Name, "Default WebRTC Stream");

  auto routes = container->Get(di::kRouteRepository);
  ASSERT_TRUE(routes);
  auto missing = (*routes)->GetEnabledRoute(Bg(), "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "ROUTE_NOT_FOUND: route not found");
  auto mavlink = container->Get(di::kMavlinkRepository);
  ASSERT_TRUE(mavlink);
  EXPECT_TRUE(base::Is((*mavlink)->GetSavedConfig(Bg(), "none").error(), corvanedb::ErrNoRows()));

  // app.shutdown closes the store; nothing runs on it afterwards.
  ASSERT_TRUE(container->ExecuteHooks("app.shutdown"));
  EXPECT_TRUE(base::Is((*querier)->ListSources(Bg()).error(), corvanedb::ErrDatabaseClosed()));

  CapturedLog second_log;
  DatabaseProvider second(second_log.logger(), LocalConfig(dir.path() + "/data"));
  auto again = BootOnce(second, second_log.logger());
  EXPECT_TRUE(second_log.Has("Default WebRTC destination already exists, skipping creation"));
  EXPECT_FALSE(second_log.Has("Applied migration"));
  EXPECT_EQ((*again->Get(di::kQuerier))->ListDestinations(Bg())->size(), 1u);
  ASSERT_TRUE(again->ExecuteHooks("app.shutdown"));
}

TEST(DatabaseProvider, RecoveryKeepsEarlierLookupsWorking) {
  TempDir dir;
  WriteFile(dir.File("corvane.db"), std::string(2048, 'x'));
  CapturedLog log;
  DatabaseProvider provider(log.logger(), LocalConfig(dir.path()));
  auto container = di::NewContainer(log.logger());
  provider.Register(*container);
  // A user that looked the repositories up before the provider booted (the web server does).
  auto early = container->Get(di::kRouteRepository);
  ASSERT_TRUE(early);
  ASSERT_TRUE(container->Boot());
  provider.Boot(Bg(), *container);
  EXPECT_TRUE(log.Has("Corrupted database backed up to: "));
  auto querier = *container->Get(di::kQuerier);
  EXPECT_EQ(querier->ListDestinations(Bg())->size(), 1u);
  auto missing = (*early)->GetEnabledRoute(Bg(), "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "ROUTE_NOT_FOUND: route not found");
  ASSERT_TRUE(container->ExecuteHooks("app.shutdown"));
}

TEST(DatabaseProviderDeathTest, FailedMoveAsideEndsTheProcessAndKeepsTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = dir.File("corvane.db");
  const std::string garbage(2048, 'q');
  WriteFile(path, garbage);
  std::filesystem::create_directory(path + ".corrupted.1750000000");
  WriteFile(path + ".corrupted.1750000000/occupied", "z");
  DatabaseProviderOptions options;
  options.recovery.now = [] { return base::SystemTime(std::chrono::seconds(1750000000)); };
  EXPECT_EXIT(
      {
        DatabaseProvider provider(StderrLogger(), LocalConfig(dir.path()), options);
        BootOnce(provider, StderrLogger());
      },
      ::testing::ExitedWithCode(1),
      "Critical: Failed to ensure database migrations after recovery attempt: migration failed and recovery "
      "impossible: ");
  EXPECT_EQ(ReadFile(path), garbage);
}

TEST(DatabaseProviderDeathTest, MissingCriticalTableEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  {
    CapturedLog log;
    DatabaseProvider provider(log.logger(), LocalConfig(dir.path()));
    auto container = BootOnce(provider, log.logger());
    ASSERT_TRUE(container->ExecuteHooks("app.shutdown"));
  }
  {
    SideConnection side(dir.File("corvane.db"));
    ASSERT_EQ(side.Exec("DROP TABLE app_settings"), "");
  }
  EXPECT_EXIT(
      {
        DatabaseProvider provider(StderrLogger(), LocalConfig(dir.path()));
        BootOnce(provider, StderrLogger());
      },
      ::testing::ExitedWithCode(1),
      "Critical: Database validation failed: critical table missing: app_settings");
}

TEST(DatabaseProviderDeathTest, UnresolvablePathEndsTheProcessAtRegister) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  WriteFile(dir.File("blocker"), "a file where directories must go");
  config::XdgBaseDirs xdg;
  xdg.home = dir.path();
  xdg.data_home = dir.File("blocker/share");
  xdg.data_dirs = {dir.File("blocker/system")};
  auto cfg = std::make_shared<config::Config>(config::newConfig("1.1.0", xdg));
  EXPECT_EXIT(
      {
        DatabaseProvider provider(StderrLogger(), cfg);
        auto container = di::NewContainer(StderrLogger());
        provider.Register(*container);
      },
      ::testing::ExitedWithCode(1), "Failed to get database write path: ");
}

}  // namespace
}  // namespace corvane::providers
