#include "interfaces/websocket/handlers/relay/router.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "message/message_testing.h"

namespace corvane::relay {
namespace {

using message::testing::FakeConnection;
using message::testing::LogRecorder;

struct Params {
  std::string name;
  std::int64_t count = 0;
  bool on = false;
  static auto Describe() {
    using validation::Field;
    return validation::Record<Params>("Params", Field(&Params::name, "name"), Field(&Params::count, "count"),
                                      Field(&Params::on, "on"));
  }
};

class RouterTest : public ::testing::Test {
 public:
  base::Status Echo(const base::Context&, const Request& req, const Response& resp) {
    seen_.push_back(req);
    return resp.SendSuccess(req.Payload);
  }

 protected:
  LogRecorder log_;
  std::shared_ptr<FakeConnection> conn_ = std::make_shared<FakeConnection>();
  std::shared_ptr<message::Client> client_ =
      message::NewClient(log_.MessageLogger(), conn_, "device", std::nullopt);
  std::shared_ptr<Router> router_ = NewRouter(log_.Logger());

  // The request as the parser gives it.
  static message::RequestMessage Req(const std::string& frame) {
    auto env = message::UnmarshalMessage(frame);
    EXPECT_TRUE(env.has_value()) << env.error().Message();
    return std::get<message::RequestMessage>(*env);
  }
  static message::EventMessage Ev(const std::string& frame) {
    auto env = message::UnmarshalMessage(frame);
    EXPECT_TRUE(env.has_value()) << env.error().Message();
    return std::get<message::EventMessage>(*env);
  }

  std::vector<Request> seen_;
};

TEST_F(RouterTest, RegistrationFormsAndFailures) {
  ASSERT_TRUE(router_->HandleRequest("echo", std::bind_front(&RouterTest::Echo, this)).has_value());
  ASSERT_TRUE(router_
                  ->HandleRequest("plain", ActionHandler([](const base::Context&, const Request&,
                                                            const Response&) { return base::Ok(); }))
                  .has_value());
  EXPECT_TRUE(router_->GetHandler("echo").has_value());
  EXPECT_FALSE(router_->GetHandler("missing").has_value());

  EXPECT_EQ(router_->HandleRequest("a").error().Message(), "no handler provided for action a");
  EXPECT_EQ(router_->HandleRequest("a", ActionHandler()).error().Message(),
            "no handler provided for action a");
  EXPECT_EQ(router_->HandleRequest("a", 5).error().Message(),
            "last component for action a is not an ActionHandler");
  auto returns_void = [](const base::Context&, const Request&, const Response&) {};
  EXPECT_EQ(router_->HandleRequest("a", returns_void).error().Message(),
            "last component for action a is not an ActionHandler");
  EXPECT_EQ(router_->HandleRequest("a", std::string("x"), std::bind_front(&RouterTest::Echo, this))
                .error()
                .Message(),
            "component for action a is not middleware");
  EXPECT_EQ(
      router_->HandleRequest("a", Middleware(), std::bind_front(&RouterTest::Echo, this)).error().Message(),
      "component for action a is not middleware");
  EXPECT_FALSE(router_->GetHandler("a").has_value());
}

TEST_F(RouterTest, MiddlewareOrderAndLateInstallation) {
  std::vector<std::string> trace;
  auto mw = [&trace](std::string name) {
    return Middleware([&trace, name](ActionHandler next) {
      return ActionHandler([&trace, name, next](const base::Context& c, const Request& r, const Response& s) {
        trace.push_back(name);
        return next(c, r, s);
      });
    });
  };
  auto emw = [&trace](std::string name) {
    return EventMiddleware([&trace, name](EventHandler next) {
      return EventHandler([&trace, name, next](const base::Context& c, const EventRequest& e) {
        trace.push_back(name);
        return next(c, e);
      });
    });
  };
  router_->UseRequestMiddleware(mw("g1"));
  router_->UseRequestMiddleware(mw("g2"));
  router_->UseEventMiddleware(emw("e1"));
  router_->UseEventMiddleware(emw("e2"));
  ASSERT_TRUE(router_
                  ->HandleRequest("act", mw("p1"), mw("p2"),
                                  [&trace](const base::Context&, const Request&, const Response&) {
                                    trace.push_back("handler");
                                    return base::Ok();
                                  })
                  .has_value());
  router_->HandleEvent("ev", [&trace](const base::Context&, const EventRequest&) {
    trace.push_back("event");
    return base::Ok();
  });
  // Installed after the registrations: wraps neither.
  router_->UseRequestMiddleware(mw("late"));
  router_->UseEventMiddleware(emw("late"));

  ASSERT_TRUE(router_->ProcessRequest(Req(R"({"type":"request","action":"act","request_id":"r"})"), client_));
  EXPECT_EQ(trace, (std::vector<std::string>{"g2", "g1", "p2", "p1", "handler"}));
  trace.clear();
  ASSERT_TRUE(router_->ProcessEvent(Ev(R"({"type":"event","action":"ev"})")));
  EXPECT_EQ(trace, (std::vector<std::string>{"e2", "e1", "event"}));

  // A second registration replaces the first.
  router_->HandleEvent("ev", [&trace](const base::Context&, const EventRequest&) {
    trace.push_back("replacement");
    return base::Ok();
  });
  trace.clear();
  ASSERT_TRUE(router_->ProcessEvent(Ev(R"({"type":"event","action":"ev"})")));
  EXPECT_EQ(trace, (std::vector<std::string>{"late", "e2", "e1", "replacement"}));
}

struct DispatchCase {
  std::string name;
  std::string frame;
  std::vector<std::string> sent;  // envelopes written, in order
  std::string error;              // empty: success
};
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class RequestDispatch : public RouterTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(RequestDispatch, RepliesAsTheTableSays) {
  const DispatchCase& c = GetParam();
  ASSERT_TRUE(router_->HandleRequest("echo", std::bind_front(&RouterTest::Echo, this)).has_value());
  ASSERT_TRUE(router_
                  ->HandleRequest("fails",
                                  [](const base::Context&, const Request&, const Response&) -> base::Status {
                                    return base::Fail("camera busy");
                                  })
                  .has_value());
  ASSERT_TRUE(router_
                  ->HandleRequest("refuse",
                                  [](const base::Context&, const Request&, const Response& resp) {
                                    return resp.SendError("NOT_FOUND", "no such <camera>");
                                  })
                  .has_value());

  auto got = router_->ProcessRequest(Req(c.frame), client_);
  if (c.error.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().Message();
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_EQ(conn_->Sent(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestDispatch,
    ::testing::Values(
        DispatchCase{
            "UnknownActionAnswered",
            R"({"type":"request","action":"no.such","request_id":"r-1","session_id":"s-1","payload":{}})",
            {R"({"type":"error","action":"no.such","source":"device","session_id":"s-1","error":{"code":"INVALID_REQUEST","message":"Unknown action \"no.such\""},"reply_to":"r-1"})"},
            ""},
        DispatchCase{
            "UnknownActionQuotedWithEscapes",
            R"({"type":"request","action":"a\"b\\c\n","request_id":"r"})",
            {R"({"type":"error","action":"a\"b\\c\n","source":"device","error":{"code":"INVALID_REQUEST","message":"Unknown action \"a\\\"b\\\\c\\n\""},"reply_to":"r"})"},
            ""},
        DispatchCase{"ArrayPayloadGetsNoReply",
                     R"({"type":"request","action":"echo","request_id":"r","payload":[1]})",
                     {},
                     "invalid payload format"},
        DispatchCase{"TextPayloadGetsNoReply",
                     R"({"type":"request","action":"no.such","request_id":"r","payload":"x"})",
                     {},
                     "invalid payload format"},
        DispatchCase{"NullPayloadIsNoPayload",
                     R"({"type":"request","action":"echo","request_id":"r","payload":null})",
                     {R"({"type":"response","action":"echo","source":"device","reply_to":"r"})"},
                     ""},
        DispatchCase{
            "ObjectPayloadEchoed",
            R"({"type":"request","action":"echo","request_id":"r","session_id":"s","payload":{"z":1,"a":"<>"}})",
            {R"({"type":"response","action":"echo","payload":{"a":"\u003c\u003e","z":1},"source":"device","session_id":"s","reply_to":"r"})"},
            ""},
        DispatchCase{"HandlerErrorReturnedWithoutEnvelope",
                     R"({"type":"request","action":"fails","request_id":"r"})",
                     {},
                     "camera busy"},
        DispatchCase{
            "HandlerReplyError",
            R"({"type":"request","action":"refuse","request_id":"r","session_id":"s"})",
            {R"({"type":"error","action":"refuse","source":"device","session_id":"s","error":{"code":"NOT_FOUND","message":"no such \u003ccamera\u003e"},"reply_to":"r"})"},
            ""}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

TEST_F(RouterTest, DispatchLogsIdsButNeverPayloads) {
  ASSERT_TRUE(router_->HandleRequest("echo", std::bind_front(&RouterTest::Echo, this)).has_value());
  ASSERT_TRUE(router_->ProcessRequest(
      Req(R"({"type":"request","action":"echo","request_id":"r-7","session_id":"s-7","payload":{"pw":"hunter2"}})"),
      client_));
  EXPECT_FALSE(router_->ProcessRequest(
      Req(R"({"type":"request","action":"echo","request_id":"r","payload":["hunter2"]})"), client_));
  ASSERT_TRUE(router_->ProcessEvent(Ev(R"({"type":"event","action":"none","payload":{"pw":"hunter2"}})")));

  auto sending = log_.With("Sending echo success response");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0].level, logging::Level::kInfo);
  EXPECT_EQ(LogRecorder::Field(sending[0], "request_id"), "r-7");
  EXPECT_EQ(LogRecorder::Field(sending[0], "session_id"), "s-7");
  EXPECT_EQ(LogRecorder::Field(sending[0], "status"), "success");
  EXPECT_EQ(LogRecorder::Field(sending[0], "component"), "response");
  ASSERT_EQ(log_.With("Invalid request message").size(), 1u);
  EXPECT_EQ(log_.With("No handler registered for event action").size(), 1u);
  EXPECT_FALSE(log_.Mentions("hunter2"));
}

TEST_F(RouterTest, Events) {
  std::vector<EventRequest> seen;
  router_->HandleEvent("terminal.input",
                       [&seen](const base::Context& ctx, const EventRequest& e) -> base::Status {
                         EXPECT_FALSE(ctx.Deadline().has_value());
                         seen.push_back(e);
                         if (e.SessionID == "bad") return base::Fail("no terminal");
                         return base::Ok();
                       });

  EXPECT_TRUE(router_->ProcessEvent(Ev(R"({"type":"event","action":"nobody","payload":1})")));
  ASSERT_TRUE(router_->ProcessEvent(Ev(
      R"({"type":"event","action":"terminal.input","session_id":"s","source":"cloud","payload":["l","s"]})")));
  auto failed = router_->ProcessEvent(Ev(R"({"type":"event","action":"terminal.input","session_id":"bad"})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "no terminal");
  EXPECT_EQ(log_.With("Failed to handle event").size(), 1u);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Source, "cloud");
  EXPECT_EQ(seen[0].SessionID, "s");
  ASSERT_TRUE(seen[0].Payload.has_value());
  EXPECT_TRUE(seen[0].Payload->is_array());  // any kind of payload reaches an event handler
  EXPECT_FALSE(seen[1].Payload.has_value());
  EXPECT_TRUE(conn_->Sent().empty());
}

TEST_F(RouterTest, HandlersGetAFreshContextAndMayReplyLaterFromAnotherThread) {
  std::thread late;
  ASSERT_TRUE(router_
                  ->HandleRequest("slow",
                                  [&late](const base::Context& ctx, const Request&, const Response& resp) {
                                    EXPECT_FALSE(ctx.Deadline().has_value());
                                    EXPECT_EQ(ctx.Value("session"), nullptr);
                                    late = std::thread([resp] {
                                      (void)resp.SendSuccess(std::nullopt);
                                      (void)resp.SendSuccess(message::Json::object());
                                    });
                                    return base::Ok();
                                  })
                  .has_value());
  ASSERT_TRUE(
      router_->ProcessRequest(Req(R"({"type":"request","action":"slow","request_id":"r"})"), client_));
  late.join();
  EXPECT_EQ(conn_->Sent(),
            (std::vector<std::string>{
                R"({"type":"response","action":"slow","source":"device","reply_to":"r"})",
                R"({"type":"response","action":"slow","payload":{},"source":"device","reply_to":"r"})",
            }));
  // After the client closed, a reply fails and the handler sees why.
  (void)client_->Close();
  Response stale(client_, Request{"slow", "", "r", std::nullopt}, log_.Logger());
  EXPECT_EQ(stale.SendSuccess(std::nullopt).error().Message(), "client connection is closed");
}

struct PayloadCase {
  std::string name;
  std::optional<message::Json> payload;
  std::string error;  // empty: success
  std::string name_after;
  std::int64_t count_after;
};
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class ProcessPayloadTable : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(ProcessPayloadTable, FillsTheRecord) {
  const PayloadCase& c = GetParam();
  Request req{"a", "", "r", c.payload};
  Params p{"before", 9, false};
  auto st = req.ProcessPayload(p);
  if (c.error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_EQ(p.name, c.name_after);
  EXPECT_EQ(p.count, c.count_after);

  EventRequest ev{"a", "", "", c.payload};
  Params q{"before", 9, false};
  EXPECT_EQ(ev.ProcessPayload(q).has_value(), c.error.empty());
}

const auto J = [](const char* text) { return std::optional<message::Json>(message::Json::parse(text)); };

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessPayloadTable,
    ::testing::Values(
        PayloadCase{"NoPayloadLeavesRecord", std::nullopt, "", "before", 9},
        PayloadCase{"Fills", J(R"({"name":"cam","count":3,"on":true})"), "", "cam", 3},
        PayloadCase{"UnknownKeysIgnored", J(R"({"count":4,"other":[1]})"), "", "before", 4},
        PayloadCase{"LetterCaseOfKeys", J(R"({"NAME":"cam","Count":5})"), "", "cam", 5},
        PayloadCase{"WholeFloatReadsAsInteger", message::Json::object({{"count", 3.0}}), "", "before", 3},
        PayloadCase{"TextForNumber", J(R"({"count":"3"})"),
                    "failed to unmarshal payload: json: cannot unmarshal string into field Params.count of "
                    "type int64",
                    "before", 9},
        PayloadCase{
            "FractionForInteger", J(R"({"name":"x","count":1.5})"),
            "failed to unmarshal payload: json: cannot unmarshal number 1.5 into field Params.count of type "
            "int64",
            "before", 9},
        PayloadCase{"ArrayForRecord", J(R"([1])"),
                    "failed to unmarshal payload: json: cannot unmarshal array into value of type Params",
                    "before", 9},
        PayloadCase{"NotWritable", message::Json::object({{"count", std::nan("")}}),
                    "failed to marshal payload: json: unsupported value: NaN", "before", 9}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::relay
