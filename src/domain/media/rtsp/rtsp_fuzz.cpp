#include "domain/media/rtsp/rtsp_fuzz.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "domain/media/rtsp/auth.h"
#include "domain/media/rtsp/message.h"

namespace corvane::media::rtsp {
namespace {

constexpr std::size_t kMaxMessages = 256;

// What a read gives: each message in its written form, then how the stream stopped.
struct Reading {
  std::vector<Message> messages;
  std::vector<std::string> texts;
  std::string end;  // "" when more bytes are needed, else the error

  bool operator==(const Reading& o) const { return texts == o.texts && end == o.end; }
};

std::string Text(const Message& m) {
  if (const auto* f = std::get_if<InterleavedFrame>(&m)) {
    return "$" + std::to_string(f->channel) + ":" +
           std::string(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
  }
  if (const auto* r = std::get_if<Request>(&m)) return r->Marshal();
  return std::get<Response>(m).Marshal();
}

// Drains `reader`; false once it failed or gave enough messages.
bool Drain(MessageReader& reader, Reading& out) {
  while (out.messages.size() < kMaxMessages) {
    auto next = reader.Next();
    if (!next) {
      out.end = next.error().Message();
      return false;
    }
    if (!*next) return true;
    out.texts.push_back(Text(**next));
    out.messages.push_back(std::move(**next));
  }
  return false;
}

Reading Read(std::string_view stream, std::size_t chunk) {
  MessageReader reader;
  Reading out;
  for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, stream.size() - pos);
    std::memcpy(reader.Prepare(n), stream.data() + pos, n);
    reader.Commit(n);
    if (!Drain(reader, out)) break;
  }
  return out;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool PortsInRange(const std::optional<PortPair>& p, int max) {
  return !p || (p->first >= 0 && p->first <= max && p->second >= 0 && p->second <= max);
}

base::Status CheckTransport(std::string_view value) {
  auto t = Transport::Parse(value);
  if (!t) return base::Ok();
  if (!PortsInRange(t->client_ports, 65535) || !PortsInRange(t->server_ports, 65535))
    return base::Fail("Transport ports out of range");
  if (!PortsInRange(t->interleaved, 255)) return base::Fail("Transport interleaved channels out of range");
  const std::string written = t->Marshal();
  auto again = Transport::Parse(written);
  if (!again) return base::Fail("written Transport does not parse: " + again.error().Message());
  if (again->Marshal() != written) return base::Fail("written Transport reads back to another value");
  return base::Ok();
}

base::Status CheckSession(std::string_view value) {
  auto s = SessionHeader::Parse(value);
  if (!s) return base::Ok();
  if (s->id.empty() || HasControl(s->id) || s->id.find(' ') != std::string::npos)
    return base::Fail("Session identifier with blank or control characters");
  if (s->timeout_seconds <= 0) return base::Fail("Session time-out not positive");
  return base::Ok();
}

base::Status CheckChallenges(const std::vector<std::string>& values) {
  for (const auto& v : values) (void)ParseChallenge(v);
  auto sender = Sender::New(values, "user", "secret");
  if (!sender) return base::Ok();
  for (int i = 0; i < 2; ++i) {
    if (HasControl(sender->Authorization("DESCRIBE", "rtsp://127.0.0.1:8554/cam")))
      return base::Fail("control character in the Authorization header");
  }
  return base::Ok();
}

base::Status CheckValues(const Header& header) {
  for (const auto& v : header.GetAll("Transport")) {
    if (auto s = CheckTransport(v); !s) return s;
  }
  for (const auto& v : header.GetAll("Session")) {
    if (auto s = CheckSession(v); !s) return s;
  }
  return CheckChallenges(header.GetAll("WWW-Authenticate"));
}

}  // namespace

base::Status FuzzRTSP(std::span<const std::uint8_t> data) {
  if (data.empty()) return base::Ok();
  const std::size_t chunk = 1 + data[0] % 97;
  const std::string_view stream(reinterpret_cast<const char*>(data.data() + 1), data.size() - 1);

  const Reading whole = Read(stream, std::max<std::size_t>(stream.size(), 1));
  if (!(Read(stream, chunk) == whole)) return base::Fail("the stream reads differently in smaller reads");
  for (const auto& m : whole.messages) {
    if (const auto* r = std::get_if<Response>(&m)) {
      (void)r->Trace();
      if (auto s = CheckValues(r->header); !s) return s;
    } else if (const auto* q = std::get_if<Request>(&m)) {
      (void)q->Trace();
      if (auto s = CheckValues(q->header); !s) return s;
    }
  }
  if (auto s = CheckTransport(stream); !s) return s;
  if (auto s = CheckSession(stream); !s) return s;
  return CheckChallenges({std::string(stream)});
}

}  // namespace corvane::media::rtsp
