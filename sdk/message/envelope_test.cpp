#include "message/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "message/wire_json.h"

namespace corvane::message {
namespace {

struct ParseCase {
  std::string name;
  std::string frame;
  std::string error;  // empty: the frame parses
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseChecks : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseChecks, ChecksRunInOrderWithTheirMessages) {
  const ParseCase& c = GetParam();
  auto got = UnmarshalMessage(c.frame);
  if (c.error.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().Message();
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

const std::string kInvalid = "message validation failed: ";

INSTANTIATE_TEST_SUITE_P(
    Table, ParseChecks,
    ::testing::Values(
        ParseCase{"EventNeedsOnlyTypeAndAction", R"({"type":"event","action":"x"})", ""},
        ParseCase{"NullIsAnEmptyMapWithoutType", "null", kInvalid + "missing required 'type' field"},
        ParseCase{"TypeNullCountsAsMissing", R"({"type":null,"action":"x"})",
                  kInvalid + "missing required 'type' field"},
        ParseCase{"TypeNumber", R"({"type":5,"action":"x"})",
                  kInvalid + "invalid message type: type must be a string"},
        ParseCase{
            "TypeIsCaseSensitive", R"({"type":"Request","action":"x","request_id":"r"})",
            kInvalid + "invalid message type: 'Request' is not a valid message type according to protocol"},
        ParseCase{
            "TypeBeforeAction", R"({"type":"ping"})",
            kInvalid + "invalid message type: 'ping' is not a valid message type according to protocol"},
        ParseCase{"ActionMissing", R"({"type":"event"})", kInvalid + "missing required 'action' field"},
        ParseCase{"ActionNull", R"({"type":"event","action":null})",
                  kInvalid + "missing required 'action' field"},
        ParseCase{"ActionKeyIsExactForTheCheck", R"({"type":"event","Action":"x"})",
                  kInvalid + "missing required 'action' field"},
        ParseCase{"RequestWithoutRequestID", R"({"type":"request","action":"x"})",
                  kInvalid + "missing required 'request_id' field"},
        ParseCase{"RequestIDNull", R"({"type":"request","action":"x","request_id":null})",
                  kInvalid + "missing required 'request_id' field"},
        ParseCase{"RequestIDEmptyPasses", R"({"type":"request","action":"x","request_id":""})", ""},
        ParseCase{"EmptyActionPasses", R"({"type":"request","action":"","request_id":"r"})", ""},
        ParseCase{"ResponseWithoutReplyTo", R"({"type":"response","action":"x"})",
                  kInvalid + "response must include 'reply_to' field"},
        ParseCase{"ErrorReplyToBeforeError", R"({"type":"error","action":"x"})",
                  kInvalid + "error must include 'reply_to' field"},
        ParseCase{"ErrorWithoutError", R"({"type":"error","action":"x","reply_to":"r"})",
                  kInvalid + "error must include 'error' field"},
        ParseCase{"ErrorComplete",
                  R"({"type":"error","action":"x","reply_to":"r","error":{"code":"C","message":"m"}})", ""},
        ParseCase{"TopLevelArray", R"([{"type":"event","action":"x"}])",
                  "failed to parse generic message: json: cannot unmarshal array into value of type object"},
        ParseCase{"TopLevelText", R"("event")",
                  "failed to parse generic message: json: cannot unmarshal string into value of type object"},
        ParseCase{"WrongTypeActionFailsTheTypedDecode", R"({"type":"request","action":7,"request_id":"r"})",
                  "failed to unmarshal to RequestMessage: json: cannot unmarshal number into field "
                  "RequestMessage.action of type string"},
        ParseCase{"WrongTypeReplyTo", R"({"type":"response","action":"a","reply_to":true})",
                  "failed to unmarshal to ResponseMessage: json: cannot unmarshal bool into field "
                  "ResponseMessage.reply_to of type string"},
        ParseCase{"WrongTypeSessionOnEvent", R"({"type":"event","action":"a","session_id":[]})",
                  "failed to unmarshal to EventMessage: json: cannot unmarshal array into field "
                  "EventMessage.session_id of type string"},
        ParseCase{"ErrorBodyNotAnObject", R"({"type":"error","action":"a","reply_to":"r","error":"boom"})",
                  "failed to unmarshal to ErrorMessage: json: cannot unmarshal string into field "
                  "ErrorMessage.error of type ErrorResponse"},
        ParseCase{"ErrorBodyFieldWrongType",
                  R"({"type":"error","action":"a","reply_to":"r","error":{"code":1}})",
                  "failed to unmarshal to ErrorMessage: json: cannot unmarshal number into field "
                  "ErrorMessage.error.code of type string"},
        ParseCase{"AnyPayloadKind", R"({"type":"event","action":"a","payload":[1,"two",null]})", ""},
        ParseCase{"UnknownKeysIgnored", R"({"type":"event","action":"a","extra":{"deep":[1]}})", ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(UnmarshalMessage, SyntaxErrorsNeverQuoteTheFrame) {
  for (const std::string frame : {R"({"type":"event","action":"a","payload":{"pw":"hunter2\q"}})",
                                  R"({"type":"event","action":"a","payload":{"pw":"hunter2)",
                                  R"({"type":"event","action":"a","payload":hunter2})",
                                  R"({"type":"event","action":"a","payload":{"hunter2":1e400}})"}) {
    auto got = UnmarshalMessage(frame);
    ASSERT_FALSE(got.has_value()) << frame;
    EXPECT_TRUE(got.error().Message().starts_with("failed to parse generic message: "))
        << got.error().Message();
    EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos) << got.error().Message();
  }
}

TEST(UnmarshalMessage, DecodesEveryKindField) {
  auto req = UnmarshalMessage(
      R"({"type":"request","action":"media.stream.join","payload":{"b":1,"a":[true]},"source":"cloud",)"
      R"("request_id":"r-1","session_id":"s-1"})");
  ASSERT_TRUE(req.has_value());
  const auto& r = std::get<RequestMessage>(*req);
  EXPECT_EQ(r.Action, "media.stream.join");
  EXPECT_EQ(r.Source, "cloud");
  EXPECT_EQ(r.RequestID, "r-1");
  EXPECT_EQ(r.SessionID, "s-1");
  ASSERT_TRUE(r.Payload.has_value());
  EXPECT_EQ(MarshalWire(*r.Payload).value(), R"({"a":[true],"b":1})");  // received maps come back sorted

  auto err = UnmarshalMessage(
      R"({"type":"error","action":"x","reply_to":"r","error":{"code":"C","message":"m","details":{"n":2}}})");
  ASSERT_TRUE(err.has_value());
  const auto& e = std::get<ErrorMessage>(*err);
  EXPECT_EQ(e.Error.Code, "C");
  EXPECT_EQ(e.Error.Message, "m");
  ASSERT_TRUE(e.Error.Details.has_value());
  EXPECT_EQ(e.ReplyTo, "r");

  auto ev = UnmarshalMessage(R"({"type":"event","action":"x"})");
  ASSERT_TRUE(ev.has_value());
  const auto& v = std::get<EventMessage>(*ev);
  EXPECT_FALSE(v.Payload.has_value());
  EXPECT_EQ(v.Source, "");
  EXPECT_EQ(v.SessionID, "");
  EXPECT_EQ(TypeOf(*ev), "event");
}

TEST(UnmarshalMessage, KeysMatchByLetterCaseAndNullLeavesFieldsEmpty) {
  auto got = UnmarshalMessage(
      R"({"type":"event","action":"x","SESSION_ID":"s","Source":"cloud","payload":null,"ACTION":"y"})");
  ASSERT_TRUE(got.has_value());
  const auto& e = std::get<EventMessage>(*got);
  EXPECT_EQ(e.Action, "x");  // the exact key wins over a case variant
  EXPECT_EQ(e.SessionID, "s");
  EXPECT_EQ(e.Source, "cloud");
  EXPECT_FALSE(e.Payload.has_value());

  auto nulled = UnmarshalMessage(R"({"type":"request","action":"x","request_id":"r","session_id":null})");
  ASSERT_TRUE(nulled.has_value());
  EXPECT_EQ(std::get<RequestMessage>(*nulled).SessionID, "");
}

TEST(UnmarshalMessage, BadTextInStringsReadsAsReplacementCharacter) {
  // A stray byte, a cut-short sequence, an encoded surrogate, and escaped surrogates without a partner.
  auto got = UnmarshalMessage(
      "{\"type\":\"event\",\"action\":\"a\xff"
      "b\xe2\x82|\xed\xa0\x80|\\ud800x|\\udc00|\\ud83d\\ude00\"}");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::get<EventMessage>(*got).Action,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBDx|\xEF\xBF\xBD|"
            "\xF0\x9F\x98\x80");
}

TEST(UnmarshalMessage, NestingLimit) {
  auto nested = [](std::size_t depth) {
    // The envelope object is one level; the payload adds the rest.
    return std::string(R"({"type":"event","action":"a","payload":)") + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  auto deep = UnmarshalMessage(nested(kMaxJsonDepth));
  ASSERT_TRUE(deep.has_value()) << deep.error().Message();
  // The deepest accepted payload can be copied and written again.
  Envelope copy = *deep;
  EXPECT_TRUE(MarshalMessage(copy).has_value());
  EXPECT_FALSE(std::get<EventMessage>(copy).Payload->dump().empty());

  auto too_deep = UnmarshalMessage(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Message(), "failed to parse generic message: exceeded max depth of 1000");
  // Brackets inside strings do not count.
  EXPECT_TRUE(
      UnmarshalMessage(R"({"type":"event","action":")" + std::string(20000, '[') + "\"}").has_value());
}

struct WriteCase {
  std::string name;
  Envelope envelope;
  std::string bytes;
  bool reads_back = true;  // a held null payload reads back as no payload
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteForm : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteForm, ExactBytes) {
  const WriteCase& c = GetParam();
  auto got = MarshalMessage(c.envelope);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, c.bytes);
  // What the agent writes, it reads back the same.
  auto back = UnmarshalMessage(*got);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  if (c.reads_back) {
    EXPECT_EQ(MarshalMessage(*back).value(), c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteForm,
    ::testing::Values(
        WriteCase{
            "RequestAllKeys", RequestMessage{"a.b", Json::parse(R"({"k":1})"), "device", "r-1", "s-1"},
            R"({"type":"request","action":"a.b","payload":{"k":1},"source":"device","request_id":"r-1","session_id":"s-1"})"},
        WriteCase{"RequestEmptyTextsStayWhenRequired", RequestMessage{"a", std::nullopt, "", "", ""},
                  R"({"type":"request","action":"a","source":"","request_id":""})"},
        WriteCase{"ResponseWithoutSession", ResponseMessage{"a", std::nullopt, "device", "", "r"},
                  R"({"type":"response","action":"a","source":"device","reply_to":"r"})"},
        WriteCase{
            "ResponseHeldNullPayload", ResponseMessage{"a", Json(nullptr), "device", "s", "r"},
            R"({"type":"response","action":"a","payload":null,"source":"device","session_id":"s","reply_to":"r"})",
            false},
        WriteCase{"EventEmptyMap", EventMessage{"a", Json::object(), "device", "s"},
                  R"({"type":"event","action":"a","payload":{},"source":"device","session_id":"s"})"},
        WriteCase{"EventNoPayload", EventMessage{"a", std::nullopt, "device", ""},
                  R"({"type":"event","action":"a","source":"device"})"},
        WriteCase{
            "UnknownActionError",
            ErrorMessage{"x.y", "device", "s",
                         ErrorResponse{"INVALID_REQUEST", R"(Unknown action "x.y")", {}}, "r"},
            R"({"type":"error","action":"x.y","source":"device","session_id":"s","error":{"code":"INVALID_REQUEST","message":"Unknown action \"x.y\""},"reply_to":"r"})"},
        WriteCase{
            "ErrorWithDetails",
            ErrorMessage{"a", "device", "", ErrorResponse{"C", "m", Json::array({1})}, "r"},
            R"({"type":"error","action":"a","source":"device","error":{"code":"C","message":"m","details":[1]},"reply_to":"r"})"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(WireJson, TextEscapes) {
  std::string out;
  AppendWireString(out,
                   "<a href=\"x\">&</a>\\ \x01\b\f\n\r\t\x1f\x7f"
                   "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa \xef\xbf\xbd|\xff|\xc3|\xc3\xa9|\xf0\x9f\x98\x80");
  EXPECT_EQ(out, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\\ \u0001\u0008\u000c\n\r\t\u001f)"
                 "\x7f"
                 R"(\u2028\u2029)"
                 "\xe2\x80\xaa \xef\xbf\xbd"
                 R"(|\ufffd|\ufffd|)"
                 "\xc3\xa9|\xf0\x9f\x98\x80\"");
  // Every bad byte gets its own replacement.
  out.clear();
  AppendWireString(out, "\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80");
  EXPECT_EQ(out, std::string("\"") + std::string(R"(\ufffd)") +
                     R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")");
}

TEST(WireJson, MapsSortedRecordsInOrderNumbersShortest) {
  // A map (nlohmann::json) is written in ascending byte order of its keys at every depth; an
  // ordered value keeps its order.
  nlohmann::json map =
      nlohmann::json::parse(R"({"z":{"y":1,"b":[{"d":1,"c":2}]},"B":null,"a":true,"<":"k"})");
  EXPECT_EQ(MarshalWire(Json(map)).value(),
            R"({"\u003c":"k","B":null,"a":true,"z":{"b":[{"c":2,"d":1}],"y":1}})");
  Json record = Json::object();
  record["name"] = "cam";
  record["id"] = 3;
  EXPECT_EQ(MarshalWire(record).value(), R"({"name":"cam","id":3})");

  struct NumberCase {
    Json value;
    std::string text;
  };
  for (const NumberCase& c : std::vector<NumberCase>{
           {1.0, "1"},
           {0.5, "0.5"},
           {-0.0, "-0"},
           {123456789.0, "123456789"},
           {1e20, "100000000000000000000"},
           {1e21, "1e+21"},
           {0.000001, "0.000001"},
           {1e-7, "1e-7"},
           {1.5e-10, "1.5e-10"},
           {0.1 + 0.2, "0.30000000000000004"},
           {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
           {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
       }) {
    EXPECT_EQ(MarshalWire(c.value).value(), c.text);
  }
}

TEST(WireJson, NumbersJSONCannotExpressFail) {
  EXPECT_EQ(MarshalWire(Json::array({1, std::nan("")})).error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(MarshalWire(Json(std::numeric_limits<double>::infinity())).error().Message(),
            "json: unsupported value: +Inf");
  EXPECT_EQ(MarshalWire(Json(-std::numeric_limits<double>::infinity())).error().Message(),
            "json: unsupported value: -Inf");
  auto env = MarshalMessage(EventMessage{"a", Json::object({{"x", std::nan("")}}), "device", ""});
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().Message(), "json: unsupported value: NaN");
}

TEST(MarshalMessage, SessionOverride) {
  EventMessage e{"a", std::nullopt, "device", "old"};
  EXPECT_EQ(MarshalMessage(e, "new").value(),
            R"({"type":"event","action":"a","source":"device","session_id":"new"})");
  EXPECT_EQ(MarshalMessage(e, "").value(), R"({"type":"event","action":"a","source":"device"})");
}

}  // namespace
}  // namespace corvane::message
