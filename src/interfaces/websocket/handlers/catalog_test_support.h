// A handler harness over a real, migrated SQLite store with the real validator, and the envelope
// forms the catalogue tests compare against.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/time_text.h"
#include "domain/database/pool.h"
#include "domain/database/recovery.h"
#include "domain/database/service.h"
#include "domain/database/testing.h"
#include "infrastructure/di/keys.h"
#include "infrastructure/validation/validator.h"
#include "interfaces/websocket/handlers/handler_test_harness.h"

namespace corvane::handlers::testing {

using message::Json;

inline Json Reply(const std::string& action, Json payload) {
  return {{"type", "response"}, {"action", action},      {"payload", std::move(payload)},
          {"source", "device"}, {"session_id", "web-1"}, {"reply_to", "req-1"}};
}
inline Json ErrorReply(const std::string& action, const std::string& code, const std::string& message) {
  return {{"type", "error"},
          {"action", action},
          {"source", "device"},
          {"session_id", "web-1"},
          {"error", {{"code", code}, {"message", message}}},
          {"reply_to", "req-1"}};
}

inline base::SystemTime At(std::int64_t s) { return base::SystemTime(std::chrono::seconds(s)); }
inline std::string T(std::int64_t s) { return base::FormatRFC3339(At(s)); }
inline base::Context Bg() { return base::Context::Background(); }

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("corvane.db");
    auto pool = database::OpenPool(path_);
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = *pool;
    ASSERT_TRUE(database::MigrateWithRecovery(Bg(), *pool_, h_.Log().Logger()));
    db_ = database::New(pool_, path_);
    q_ = db_->GetQuerier();
    h_.Container()->Singleton(di::kDatabase, db_);
    h_.Container()->Singleton(di::kQuerier, q_);
    h_.Container()->Singleton(di::kValidator, validation::NewValidator());
  }

  // The one envelope sent for a request.
  Json Send(const std::string& action, std::optional<Json> payload) {
    HandlerCase c{action, action, std::move(payload), nullptr, {}};
    auto sent = h_.Dispatch(c, 1);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : sent.front();
  }
  // The success payload of a request (a test failure for anything else).
  Json Ok(const std::string& action, std::optional<Json> payload) {
    Json env = Send(action, std::move(payload));
    EXPECT_EQ(env.value("type", ""), "response") << env.dump();
    return env.contains("payload") ? env["payload"] : Json();
  }

  std::string Sql(const std::string& sql) { return side().Scalar(sql); }
  std::string Exec(const std::string& sql) { return side().Exec(sql); }
  database::testing::SideConnection& side() {
    if (!side_) side_ = std::make_unique<database::testing::SideConnection>(path_);
    return *side_;
  }

  database::testing::TempDir dir_;
  std::string path_;
  HandlerHarness h_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<database::Service> db_;
  std::shared_ptr<corvanedb::Querier> q_;
  std::unique_ptr<database::testing::SideConnection> side_;
};

}  // namespace corvane::handlers::testing
