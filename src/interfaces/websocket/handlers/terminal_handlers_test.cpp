#include "interfaces/websocket/handlers/terminal_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domain/session/web_session.h"
#include "domain/terminal/session_manager.h"
#include "interfaces/websocket/handlers/handler_test_harness.h"
#include "support/wait.h"

namespace corvane::handlers {
namespace {

using message::Json;
using namespace std::chrono_literals;
using testing::HandlerCase;
using testing::HandlerHarness;

constexpr auto kLimit = 20s;
const std::string kBad = "\xEF\xBF\xBD";

Json Response(const std::string& action, Json payload) {
  return {{"type", "response"}, {"action", action},      {"payload", std::move(payload)},
          {"source", "device"}, {"session_id", "web-1"}, {"reply_to", "req-1"}};
}
Json Error(const std::string& action, const std::string& code, const std::string& message) {
  return {{"type", "error"},
          {"action", action},
          {"source", "device"},
          {"session_id", "web-1"},
          {"error", {{"code", code}, {"message", message}}},
          {"reply_to", "req-1"}};
}
Json Event(const std::string& action, Json payload) {
  return {{"type", "event"},
          {"action", action},
          {"payload", std::move(payload)},
          {"source", "device"},
          {"session_id", "web-1"}};
}

class TerminalHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("SHELL")) old_shell_ = old;
    ::setenv("SHELL", "/bin/sh", 1);
    web_sessions_ = std::make_shared<session::DefaultWebSessionManager>(h_.Log().Logger());
    h_.Container()->Singleton(di::kWebSessionManager, web_sessions_);
    h_.Container()->Singleton(di::kTerminalSessionManager,
                              std::shared_ptr<terminal::SessionManager>(registry_));
  }
  void TearDown() override {
    registry_->Shutdown();
    if (old_shell_) {
      ::setenv("SHELL", old_shell_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

  void Operator(const std::string& id = "web-1") { web_sessions_->CreateSession(id, "operator"); }
  std::vector<Json> Send(const std::string& action, std::optional<Json> payload, bool event = false,
                         std::size_t want = 0) {
    return h_.Dispatch({action, action, std::move(payload), nullptr, {}, event}, want);
  }
  void Type(const std::string& text) { (void)Send("terminal.input", Json{{"data", text}}, true); }

  std::vector<Json> SentSince(std::size_t from) {
    std::vector<Json> out;
    auto sent = h_conn().Sent();
    for (std::size_t i = from; i < sent.size(); ++i) out.push_back(Json::parse(sent[i]));
    return out;
  }
  std::size_t SentCount() { return h_conn().Sent().size(); }
  // Waits until what was sent from `from` on satisfies `done`; the envelopes by then.
  std::vector<Json> AwaitSent(std::size_t from, const std::function<bool(const std::vector<Json>&)>& done) {
    std::vector<Json> sent;
    ::corvane::testing::WaitUntil(
        [&] {
          sent = SentSince(from);
          return done(sent);
        },
        kLimit);
    EXPECT_TRUE(done(sent)) << Json(sent).dump();
    return sent;
  }
  // The text of every "terminal.data" event from `from` on.
  std::string Output(std::size_t from) { return Data(SentSince(from)); }
  static std::string Data(const std::vector<Json>& sent) {
    std::string out;
    for (const auto& e : sent) {
      if (e.value("action", "") == "terminal.data") out += e["payload"]["data"].get<std::string>();
    }
    return out;
  }
  // Waits for `text` in the output sent from `from` on.
  bool AwaitOutput(std::size_t from, const std::string& text) {
    auto sent = AwaitSent(from, [&](const auto& s) { return Data(s).find(text) != std::string::npos; });
    return Data(sent).find(text) != std::string::npos;
  }
  static std::size_t Count(const std::vector<Json>& sent, const Json& envelope) {
    std::size_t n = 0;
    for (const auto& e : sent) n += e == envelope;
    return n;
  }
  // Connects web-1 and waits for its shell's first output.
  void Connect(const Json& payload = Json::object()) {
    const std::size_t from = SentCount();
    (void)Send("terminal.connect", payload);
    auto sent = AwaitSent(from, [](const auto& s) {
      for (const auto& e : s) {
        if (e.value("action", "") == "terminal.connected") return true;
      }
      return false;
    });
    ASSERT_GE(Count(sent, Event("terminal.connected", {{"session_id", "web-1"}})), 1u);
  }

  static bool Eventually(const std::function<bool()>& pred) {
    return ::corvane::testing::WaitUntil(pred, kLimit);
  }
  message::testing::FakeConnection& h_conn() { return h_.Connection(); }

  HandlerHarness h_;
  std::shared_ptr<session::DefaultWebSessionManager> web_sessions_;
  std::shared_ptr<terminal::DefaultSessionManager> registry_ = terminal::NewSessionManager(h_.Log().Logger());
  std::optional<std::string> old_shell_;
};

TEST_F(TerminalHandlersTest, RefusalsAndMissingTerminalsAnswerAsTheTableSays) {
  h_.RunCases({
      {"no web session",
       "terminal.connect",
       std::nullopt,
       nullptr,
       {Error("terminal.connect", "TERMINAL_ERROR", "Terminal access not permitted")}},
      {"viewer",
       "terminal.connect",
       Json{{"cols", 80}},
       [this](HandlerHarness&) { web_sessions_->CreateSession("web-1", "viewer"); },
       {Error("terminal.connect", "TERMINAL_ERROR", "Terminal access not permitted")}},
      {"disconnect without terminal",
       "terminal.disconnect",
       std::nullopt,
       nullptr,
       {Error("terminal.disconnect", "TERMINAL_NOT_CONNECTED", "No terminal session found")}},
      {"input without terminal", "terminal.input", Json{{"data", "ls\n"}}, nullptr, {}, true},
      {"resize without terminal", "terminal.resize", Json{{"cols", 1}, {"rows", 1}}, nullptr, {}, true},
  });
  EXPECT_EQ(registry_->Count(), 0u);
  EXPECT_EQ(h_.Log().With("Terminal access refused").size(), 2u);
  EXPECT_EQ(h_.Log().With("No terminal session found for input").size(), 1u);
  EXPECT_EQ(h_.Log().With("No terminal session found for resize").size(), 1u);
  EXPECT_TRUE(h_.Log().With("Failed to handle event").empty());
}

TEST_F(TerminalHandlersTest, BadPayloadsAndAMissingRegistry) {
  Operator();
  auto sent = Send("terminal.connect", Json{{"cols", "wide"}}, false, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"]["code"], "INVALID_PAYLOAD");
  EXPECT_TRUE(sent[0]["error"]["message"].get<std::string>().starts_with("failed to unmarshal payload: "));
  EXPECT_TRUE(Send("terminal.input", Json{{"data", 7}}, true).empty());
  EXPECT_TRUE(Send("terminal.resize", Json{{"cols", "x"}}, true).empty());
  EXPECT_EQ(h_.Log().With("Failed to process terminal input").size(), 1u);
  EXPECT_EQ(h_.Log().With("Failed to process terminal resize").size(), 1u);
  EXPECT_EQ(h_.Log().With("Failed to handle event").size(), 2u);

  HandlerHarness bare;
  bare.Container()->Singleton(di::kWebSessionManager, web_sessions_);
  const std::string missing =
      "service not available: terminalSessionManager: service not registered: terminalSessionManager";
  bare.RunCases({
      {"connect",
       "terminal.connect",
       std::nullopt,
       nullptr,
       {Error("terminal.connect", "SERVICE_UNAVAILABLE", missing)}},
      {"disconnect",
       "terminal.disconnect",
       std::nullopt,
       nullptr,
       {Error("terminal.disconnect", "SERVICE_UNAVAILABLE", missing)}},
      {"input", "terminal.input", Json{{"data", "x"}}, nullptr, {}, true},
  });
  auto failed = bare.Log().With("Failed to handle event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(message::testing::LogRecorder::Field(failed[0], "error"), missing);
  // The router's own clean-up does nothing without the registry.
  ASSERT_TRUE(bare.Router()->Close());
}

TEST_F(TerminalHandlersTest, ConnectRepliesThenAnnouncesAndTheShellAnswersKeysAndSizes) {
  Operator();
  const std::size_t from = SentCount();
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto sent = SentSince(from);
  // The reply carries the sizes as asked (none), and "terminal.connected" follows it.
  const Json reply =
      Response("terminal.connect", {{"message", "Terminal connected"}, {"cols", 0}, {"rows", 0}});
  std::optional<std::size_t> reply_at;
  std::optional<std::size_t> connected_at;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == reply) reply_at = i;
    if (sent[i].value("action", "") == "terminal.connected") connected_at = i;
  }
  ASSERT_TRUE(reply_at && connected_at) << Json(sent).dump();
  EXPECT_LT(*reply_at, *connected_at);
  EXPECT_EQ(sent[*reply_at].dump(), reply.dump());  // key order too

  std::size_t mark = SentCount();
  Type("echo \"size0=$(stty size).\"\n");
  EXPECT_TRUE(AwaitOutput(mark, "size0=24 80."));

  (void)Send("terminal.resize", Json{{"cols", 0}, {"rows", 0}}, true);
  mark = SentCount();
  Type("echo \"size1=$(stty size).\"\n");
  EXPECT_TRUE(AwaitOutput(mark, "size1=0 0."));

  // Ctrl-C as U+0003 reaches the shell as the single byte 3 (in raw mode, so it is not a signal).
  mark = SentCount();
  Type("stty raw -echo; echo rea\"\"dy.; head -c 2 | od -An -tx1; stty sane\n");
  ASSERT_TRUE(AwaitOutput(mark, "ready."));
  Type("\u0003x");
  EXPECT_TRUE(AwaitOutput(mark, "03 78"));

  // Each data event names the web session.
  for (const auto& e : SentSince(from)) {
    if (e.value("action", "") == "terminal.data") {
      EXPECT_EQ(e["payload"]["session_id"], "web-1");
    }
  }
}

TEST_F(TerminalHandlersTest, SecondConnectIsRefusedAndTheFirstShellKeepsRunning) {
  Operator();
  ASSERT_NO_FATAL_FAILURE(Connect(Json{{"cols", 100}, {"rows", 30}}));
  auto sent = Send("terminal.connect", Json::object(), false, 1);
  EXPECT_EQ(Count(sent, Error("terminal.connect", "TERMINAL_ALREADY_CONNECTED",
                              "Terminal already connected for this session")),
            1u);
  const std::size_t mark = SentCount();
  Type("echo \"size=$(stty size).\"\n");
  EXPECT_TRUE(AwaitOutput(mark, "size=30 100."));
}

TEST_F(TerminalHandlersTest, DisconnectAndExitEndTheTerminalAndAllowANewOne) {
  Operator();
  ASSERT_NO_FATAL_FAILURE(Connect());
  const Json with_reason =
      Event("terminal.disconnected", {{"session_id", "web-1"}, {"reason", "Terminal process ended"}});
  const Json plain = Event("terminal.disconnected", {{"session_id", "web-1"}});

  std::size_t mark = SentCount();
  (void)Send("terminal.disconnect", std::nullopt);
  auto sent = AwaitSent(mark, [&](const auto& s) { return Count(s, with_reason) == 1; });
  EXPECT_EQ(Count(sent, Response("terminal.disconnect", {{"message", "Terminal disconnected"}})), 1u);
  EXPECT_EQ(Count(sent, plain), 1u);
  EXPECT_EQ(Count(sent, with_reason), 1u);
  EXPECT_TRUE(Eventually([&] { return registry_->Count() == 0; }));

  // A new shell for the same browser; typing exit ends it with the reason and no reply.
  ASSERT_NO_FATAL_FAILURE(Connect());
  mark = SentCount();
  Type("exit\n");
  sent = AwaitSent(mark, [&](const auto& s) { return Count(s, with_reason) == 1; });
  for (const auto& e : sent) {
    EXPECT_EQ(e["type"], "event") << e.dump();
    EXPECT_NE(e, plain);
  }
  EXPECT_TRUE(Eventually([&] { return registry_->Count() == 0; }));
  ASSERT_NO_FATAL_FAILURE(Connect());
}

TEST_F(TerminalHandlersTest, OutputIsValidUtf8InChunksOfAtMost4096Bytes) {
  Operator();
  ASSERT_NO_FATAL_FAILURE(Connect());
  // 10,000 bytes at once.
  std::size_t mark = SentCount();
  Type("head -c 10000 /dev/zero | tr '\\0' a; echo ' en''d1'\n");
  ASSERT_TRUE(AwaitOutput(mark, " end1"));
  std::size_t chunks = 0;
  for (const auto& e : SentSince(mark)) {
    if (e.value("action", "") != "terminal.data") continue;
    const auto data = e["payload"]["data"].get<std::string>();
    EXPECT_LE(data.size(), 4096u);
    chunks += data.find("aaaa") != std::string::npos;
  }
  EXPECT_GE(chunks, 3u);
  const std::string zeros = Output(mark);
  EXPECT_GE(std::count(zeros.begin(), zeros.end(), 'a'), 10000);

  // 0xFF becomes U+FFFD; 5,000 two-byte characters after one byte are cut by the reads, yet arrive
  // whole.
  mark = SentCount();
  Type(
      "printf 'x\\377y\\n'; yes \"$(printf '\\303\\251')\" | head -n 5000 | tr -d '\\n' | sed 's/^/a/'; "
      "echo ' en''d2'\n");
  ASSERT_TRUE(AwaitOutput(mark, " end2"));
  const std::string out = Output(mark);
  EXPECT_NE(out.find("x" + kBad + "y"), std::string::npos);
  std::size_t e_acute = 0;
  for (std::size_t at = out.find("\xC3\xA9"); at != std::string::npos; at = out.find("\xC3\xA9", at + 2))
    ++e_acute;
  std::size_t replaced = 0;
  for (std::size_t at = out.find(kBad); at != std::string::npos; at = out.find(kBad, at + 3)) ++replaced;
  EXPECT_EQ(e_acute, 5000u) << "replacements: " << replaced << " in " << out.size() << " bytes";
  EXPECT_EQ(out.find(kBad), out.find("x" + kBad + "y") + 1) << "only the 0xFF byte is replaced";
}

TEST_F(TerminalHandlersTest, AShellOpenedBeforeARelinkAnswersOverTheNewLink) {
  Operator();
  ASSERT_NO_FATAL_FAILURE(Connect());
  h_.StopLink();
  auto old_link = h_.StartLink();
  const std::size_t old_sent = old_link->Sent().size();

  // Input arrives through the new router; the output of the shell it reaches, and its end, leave
  // over the new link.
  Type("echo ' after''relink'\n");
  ASSERT_TRUE(AwaitOutput(0, " afterrelink"));
  Type("exit\n");
  AwaitSent(0, [&](const auto& s) {
    return Count(s, Event("terminal.disconnected",
                          {{"session_id", "web-1"}, {"reason", "Terminal process ended"}})) == 1;
  });
  EXPECT_EQ(old_link->Sent().size(), old_sent);
}

TEST_F(TerminalHandlersTest, RouterCloseEndsEveryShell) {
  Operator();
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::size_t mark = SentCount();
  ASSERT_TRUE(h_.Router()->Close());
  AwaitSent(mark, [&](const auto& s) {
    return Count(s, Event("terminal.disconnected",
                          {{"session_id", "web-1"}, {"reason", "Terminal process ended"}})) == 1;
  });
  EXPECT_EQ(registry_->Count(), 0u);
}

// Every web session's shell takes one of the registry's places: a connect when all are taken gets
// the one refusal and starts nothing; a disconnect frees a place.
TEST_F(TerminalHandlersTest, ConnectsPastTheShellBoundAreRefused) {
  auto small = terminal::NewSessionManager(h_.Log().Logger(), terminal::ShellGroup::Form::kCgroup, 2);
  h_.Container()->Singleton(di::kTerminalSessionManager, std::shared_ptr<terminal::SessionManager>(small));
  auto connect = [&](const std::string& web, const std::string& action = "terminal.connect") {
    HandlerCase c{action, action, Json::object(), nullptr, {}};
    c.session_id = web;
    auto sent = h_.Dispatch(c, 1);
    for (const auto& e : sent) {
      if (e.value("type", "") != "event") return e.contains("error") ? e["error"] : e["payload"];
    }
    return Json();
  };
  for (const char* web : {"web-1", "web-2", "web-3"}) Operator(web);
  const Json connected = {{"message", "Terminal connected"}, {"cols", 0}, {"rows", 0}};
  const Json refused = {{"code", "TERMINAL_LIMIT"}, {"message", "Too many terminal sessions"}};
  EXPECT_EQ(connect("web-1"), connected);
  EXPECT_EQ(connect("web-2"), connected);
  EXPECT_EQ(connect("web-3"), refused);
  EXPECT_EQ(connect("web-1"), (Json{{"code", "TERMINAL_ALREADY_CONNECTED"},
                                    {"message", "Terminal already connected for this session"}}));
  EXPECT_EQ(small->Count(), 2u);
  EXPECT_EQ(connect("web-1", "terminal.disconnect"), (Json{{"message", "Terminal disconnected"}}));
  EXPECT_EQ(connect("web-3"), connected);
  small->Shutdown();
}

// The real registry, whose creates wait for their caller's deadline first: the start of a shell
// that outlasts the request.
class LateRegistry final : public terminal::SessionManager {
 public:
  explicit LateRegistry(std::shared_ptr<terminal::DefaultSessionManager> inner) : inner_(std::move(inner)) {}
  void CleanupAllSessions() override { inner_->CleanupAllSessions(); }
  base::Result<std::shared_ptr<terminal::Session>> CreateSession(const base::Context& scope,
                                                                 const std::string& id, std::int64_t cols,
                                                                 std::int64_t rows) override {
    scope.Wait();
    return inner_->CreateSession(scope, id, cols, rows);
  }
  base::Status DeleteSession(const std::string& id) override { return inner_->DeleteSession(id); }
  base::Result<std::shared_ptr<terminal::Session>> GetSession(const std::string& id) override {
    return inner_->GetSession(id);
  }
  base::Status ResizeSession(const std::string& id, std::int64_t cols, std::int64_t rows) override {
    return inner_->ResizeSession(id, cols, rows);
  }
  base::Status WriteToSession(const std::string& id, std::string_view data) override {
    return inner_->WriteToSession(id, data);
  }
  base::Status DeleteSessionIf(const std::string& id,
                               const std::shared_ptr<terminal::Session>& session) override {
    return inner_->DeleteSessionIf(id, session);
  }
  bool StartTask(std::string name, std::function<void(const base::Context&)> body) override {
    return inner_->StartTask(std::move(name), std::move(body));
  }

 private:
  std::shared_ptr<terminal::DefaultSessionManager> inner_;
};

// A connect whose deadline passes before its shell runs is answered "TIMEOUT" (by the router,
// whichever settles the request), and leaves no shell behind.
TEST(TerminalHandlersDeadline, AConnectPastItsDeadlineLeavesNoShell) {
  MessageRouterOptions options;
  options.request_timeout = 50ms;
  HandlerHarness h(options);
  auto web_sessions = std::make_shared<session::DefaultWebSessionManager>(h.Log().Logger());
  h.Container()->Singleton(di::kWebSessionManager, web_sessions);
  auto registry = terminal::NewSessionManager(h.Log().Logger());
  h.Container()->Singleton(di::kTerminalSessionManager, std::shared_ptr<terminal::SessionManager>(
                                                            std::make_shared<LateRegistry>(registry)));
  web_sessions->CreateSession("web-1", "operator");

  auto sent = h.Dispatch({"terminal.connect", "terminal.connect", Json::object(), nullptr, {}}, 1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], Error("terminal.connect", "TIMEOUT", "Request timed out"));
  ::corvane::testing::WaitUntil([&] { return !h.Log().With("Terminal connect abandoned").empty(); }, kLimit);
  EXPECT_EQ(h.Log().With("Terminal connect abandoned").size(), 1u);
  EXPECT_EQ(registry->Count(), 0u);
  EXPECT_TRUE(h.Log().With("Terminal session created").empty());
  EXPECT_LE(h.Connection().Sent().size(), 2u);
  for (const auto& e : h.Connection().Sent()) {
    EXPECT_EQ(Json::parse(e), Error("terminal.connect", "TIMEOUT", "Request timed out"));
  }
  registry->Shutdown();
}

}  // namespace
}  // namespace corvane::handlers
