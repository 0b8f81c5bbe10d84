#include "message/envelope.h"

#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

namespace corvane::message {

namespace {

bool KeyEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

base::Error Mismatch(const nlohmann::json& j, const std::function<std::string()>& where,
                     std::string_view type) {
  return base::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(j), where(), type));
}

// One field of a record: its JSON key and how a value fills it. `where` names the field in
// errors ("RequestMessage.action"); it is only made when needed.
using Where = std::function<std::string()>;
struct FieldDecoder {
  std::string_view key;
  std::function<base::Status(const nlohmann::json& value, const Where& where)> fill;
};

base::Status DecodeRecord(const nlohmann::json& object, std::string_view record,
                          const std::vector<FieldDecoder>& fields);

FieldDecoder TextField(std::string_view key, std::string& out) {
  return {key, [&out](const nlohmann::json& v, const Where& where) -> base::Status {
            if (v.is_null()) return base::Ok();
            if (!v.is_string()) return base::Fail(Mismatch(v, where, "string"));
            out = v.get_ref<const std::string&>();
            return base::Ok();
          }};
}

FieldDecoder ValueField(std::string_view key, std::optional<Json>& out) {
  return {key, [&out](const nlohmann::json& v, const Where&) -> base::Status {
            if (v.is_null()) {
              out.reset();
            } else {
              out.emplace(v);
            }
            return base::Ok();
          }};
}

FieldDecoder ErrorBodyField(std::string_view key, ErrorResponse& out) {
  return {key, [&out](const nlohmann::json& v, const Where& where) -> base::Status {
            if (v.is_null()) return base::Ok();
            if (!v.is_object()) return base::Fail(Mismatch(v, where, "ErrorResponse"));
            return DecodeRecord(v, where(),
                                {TextField("code", out.Code), TextField("message", out.Message),
                                 ValueField("details", out.Details)});
          }};
}

// Fills the fields from the object's keys in ascending byte order, so that of several keys that
// match one field by letter case the exact key (all lower case) is applied last. A null value
// leaves a text field as it is and empties a value slot.
base::Status DecodeRecord(const nlohmann::json& object, std::string_view record,
                          const std::vector<FieldDecoder>& fields) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    for (const FieldDecoder& field : fields) {
      if (!KeyEqualsFold(it.key(), field.key)) continue;
      const Where where = [&] { return fmt::format("{}.{}", record, field.key); };
      if (auto st = field.fill(it.value(), where); !st) return st;
      break;
    }
  }
  return base::Ok();
}

base::Status Check(const nlohmann::json& generic) {
  auto present = [&](const char* key) {
    auto it = generic.find(key);
    return it != generic.end() && !it->is_null();
  };
  if (!present("type")) return base::Fail("missing required 'type' field");
  const nlohmann::json& type = generic.at("type");
  if (!type.is_string()) return base::Fail("invalid message type: type must be a string");
  const std::string& t = type.get_ref<const std::string&>();
  if (t != kTypeRequest && t != kTypeResponse && t != kTypeEvent && t != kTypeError) {
    return base::Fail(
        fmt::format("invalid message type: '{}' is not a valid message type according to protocol", t));
  }
  if (!present("action")) return base::Fail("missing required 'action' field");
  if (t == kTypeRequest && !present("request_id")) return base::Fail("missing required 'request_id' field");
  if (t == kTypeResponse && !present("reply_to")) return base::Fail("response must include 'reply_to' field");
  if (t == kTypeError && !present("reply_to")) return base::Fail("error must include 'reply_to' field");
  if (t == kTypeError && !present("error")) return base::Fail("error must include 'error' field");
  return base::Ok();
}

template <typename M>
base::Result<Envelope> Decode(const nlohmann::json& generic, std::string_view record, M& msg,
                              const std::vector<FieldDecoder>& fields) {
  if (auto st = DecodeRecord(generic, record, fields); !st) {
    return base::Fail(base::Wrap(st.error(), fmt::format("failed to unmarshal to {}", record)));
  }
  return Envelope(std::move(msg));
}

// Writes one object key by key, in the order called.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string_view type) {
    out_.reserve(256);
    out_.append("{\"type\":");
    AppendWireString(out_, type);
  }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    AppendWireString(out_, value);
  }
  void OptionalText(std::string_view key, std::string_view value) {
    if (!value.empty()) Text(key, value);
  }
  base::Status OptionalValue(std::string_view key, const std::optional<Json>& value) {
    if (!value) return base::Ok();
    Key(key);
    return AppendWireJson(out_, *value);
  }
  base::Status ErrorBody(std::string_view key, const ErrorResponse& body) {
    Key(key);
    out_.append("{\"code\":");
    AppendWireString(out_, body.Code);
    out_.append(",\"message\":");
    AppendWireString(out_, body.Message);
    if (body.Details) {
      out_.append(",\"details\":");
      if (auto st = AppendWireJson(out_, *body.Details); !st) return st;
    }
    out_.push_back('}');
    return base::Ok();
  }
  std::string Finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    out_.push_back(',');
    AppendWireString(out_, key);
    out_.push_back(':');
  }
  std::string out_;
};

}  // namespace

std::string_view TypeOf(const Envelope& envelope) {
  static constexpr std::string_view kNames[] = {kTypeRequest, kTypeResponse, kTypeEvent, kTypeError};
  return kNames[envelope.index()];
}

const std::string& ActionOf(const Envelope& envelope) {
  return std::visit([](const auto& m) -> const std::string& { return m.Action; }, envelope);
}

const std::string& SessionIDOf(const Envelope& envelope) {
  return std::visit([](const auto& m) -> const std::string& { return m.SessionID; }, envelope);
}

void SetSessionID(Envelope& envelope, std::string session_id) {
  std::visit([&](auto& m) { m.SessionID = std::move(session_id); }, envelope);
}

base::Result<Envelope> UnmarshalMessage(std::string_view bytes) {
  auto parsed = ParseWire(bytes);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "failed to parse generic message"));
  nlohmann::json generic = std::move(*parsed);
  if (generic.is_null()) generic = nlohmann::json::object();
  if (!generic.is_object()) {
    return base::Fail(base::Wrap(
        base::Error(fmt::format("json: cannot unmarshal {} into value of type object", KindName(generic))),
        "failed to parse generic message"));
  }
  if (auto st = Check(generic); !st) return base::Fail(base::Wrap(st.error(), "message validation failed"));

  const std::string& type = generic.at("type").get_ref<const std::string&>();
  if (type == kTypeRequest) {
    RequestMessage m;
    return Decode(
        generic, "RequestMessage", m,
        {TextField("action", m.Action), ValueField("payload", m.Payload), TextField("source", m.Source),
         TextField("request_id", m.RequestID), TextField("session_id", m.SessionID)});
  }
  if (type == kTypeResponse) {
    ResponseMessage m;
    return Decode(
        generic, "ResponseMessage", m,
        {TextField("action", m.Action), ValueField("payload", m.Payload), TextField("source", m.Source),
         TextField("session_id", m.SessionID), TextField("reply_to", m.ReplyTo)});
  }
  if (type == kTypeEvent) {
    EventMessage m;
    return Decode(generic, "EventMessage", m,
                  {TextField("action", m.Action), ValueField("payload", m.Payload),
                   TextField("source", m.Source), TextField("session_id", m.SessionID)});
  }
  ErrorMessage m;
  return Decode(
      generic, "ErrorMessage", m,
      {TextField("action", m.Action), TextField("source", m.Source), TextField("session_id", m.SessionID),
       ErrorBodyField("error", m.Error), TextField("reply_to", m.ReplyTo)});
}

namespace {

base::Result<std::string> Marshal(const Envelope& envelope, const std::string_view* session_override) {
  auto session = [&](const std::string& own) {
    return session_override ? *session_override : std::string_view(own);
  };
  ObjectWriter w(TypeOf(envelope));
  base::Status st = base::Ok();
  if (const auto* m = std::get_if<RequestMessage>(&envelope)) {
    w.Text("action", m->Action);
    st = w.OptionalValue("payload", m->Payload);
    w.Text("source", m->Source);
    w.Text("request_id", m->RequestID);
    w.OptionalText("session_id", session(m->SessionID));
  } else if (const auto* m = std::get_if<ResponseMessage>(&envelope)) {
    w.Text("action", m->Action);
    st = w.OptionalValue("payload", m->Payload);
    w.Text("source", m->Source);
    w.OptionalText("session_id", session(m->SessionID));
    w.Text("reply_to", m->ReplyTo);
  } else if (const auto* m = std::get_if<EventMessage>(&envelope)) {
    w.Text("action", m->Action);
    st = w.OptionalValue("payload", m->Payload);
    w.Text("source", m->Source);
    w.OptionalText("session_id", session(m->SessionID));
  } else {
    const auto& e = std::get<ErrorMessage>(envelope);
    w.Text("action", e.Action);
    w.Text("source", e.Source);
    w.OptionalText("session_id", session(e.SessionID));
    st = w.ErrorBody("error", e.Error);
    w.Text("reply_to", e.ReplyTo);
  }
  if (!st) return base::Fail(st.error());
  return w.Finish();
}

}  // namespace

base::Result<std::string> MarshalMessage(const Envelope& envelope) { return Marshal(envelope, nullptr); }

base::Result<std::string> MarshalMessage(const Envelope& envelope, std::string_view session_id) {
  return Marshal(envelope, &session_id);
}

}  // namespace corvane::message
