#include "domain/media/rtsp/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace corvane::media::rtsp {
namespace {

constexpr std::string_view kMask = "xxxxx";

std::optional<long long> ParseNumber(std::string_view s) {
  s = TrimSpace(s);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<PortPair> ParsePorts(std::string_view s) {
  const auto dash = s.find('-');
  auto a = ParseNumber(s.substr(0, dash));
  if (!a || *a < 0 || *a > 65535) return std::nullopt;
  if (dash == std::string_view::npos) {
    // A lone port names the pair port, port + 1; the top port has no pair.
    if (*a == 65535) return std::nullopt;
    return PortPair{static_cast<int>(*a), static_cast<int>(*a) + 1};
  }
  auto b = ParseNumber(s.substr(dash + 1));
  if (!b || *b < 0 || *b > 65535) return std::nullopt;
  return PortPair{static_cast<int>(*a), static_cast<int>(*b)};
}

// Only printable text of a peer's message goes into our error texts and logs.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
  return out;
}

void AppendFields(std::string& out, const Header& header, bool mask) {
  for (const auto& [name, value] : header.Fields()) {
    out += name;
    out += ": ";
    out += mask && EqualsIgnoreCase(name, "Authorization") ? std::string(kMask) : value;
    out += "\r\n";
  }
}

std::string RequestText(const Request& r, bool mask) {
  std::string out = fmt::format("{} {} RTSP/1.0\r\n", r.method, r.url);
  AppendFields(out, r.header, mask);
  if (!r.body.empty() && !r.header.Get("Content-Length"))
    out += fmt::format("Content-Length: {}\r\n", r.body.size());
  out += "\r\n";
  out += r.body;
  return out;
}

std::string ResponseText(const Response& r, bool mask) {
  std::string out = fmt::format("RTSP/1.0 {} {}\r\n", r.status_code, r.status_message);
  AppendFields(out, r.header, mask);
  if (!r.body.empty() && !r.header.Get("Content-Length"))
    out += fmt::format("Content-Length: {}\r\n", r.body.size());
  out += "\r\n";
  out += r.body;
  return out;
}

base::Status ParseFields(std::string_view block, Header& header) {
  std::string last_name;
  while (!block.empty()) {
    const auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (last_name.empty()) return base::Fail("invalid header continuation");
      header.Add(last_name, std::string(TrimSpace(line)));  // folded value: kept as a field of its own
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::Fail("invalid header line");
    last_name = std::string(TrimSpace(line.substr(0, colon)));
    header.Add(last_name, std::string(TrimSpace(line.substr(colon + 1))));
  }
  return base::Ok();
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Header::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

void Header::Set(std::string name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string Request::Marshal() const { return RequestText(*this, false); }
std::string Request::Trace() const { return RequestText(*this, true); }
std::string Response::Marshal() const { return ResponseText(*this, false); }
std::string Response::Trace() const { return ResponseText(*this, true); }

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 250:
      return "Low on Storage Space";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 305:
      return "Use Proxy";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 451:
      return "Parameter Not Understood";
    case 452:
      return "Conference Not Found";
    case 453:
      return "Not Enough Bandwidth";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 456:
      return "Header Field Not Valid for Resource";
    case 457:
      return "Invalid Range";
    case 458:
      return "Parameter Is Read-Only";
    case 459:
      return "Aggregate Operation Not Allowed";
    case 460:
      return "Only Aggregate Operation Allowed";
    case 461:
      return "Unsupported Transport";
    case 462:
      return "Destination Unreachable";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "RTSP Version Not Supported";
    case 551:
      return "Option Not Supported";
    default:
      return "";
  }
}

std::uint8_t* MessageReader::Prepare(std::size_t n) {
  if (start_ > 0 && (start_ == end_ || start_ > buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return buf_.data() + end_;
}

void MessageReader::Commit(std::size_t n) { end_ += n; }

base::Result<std::optional<Message>> MessageReader::Next() {
  const std::uint8_t* data = buf_.data() + start_;
  const std::size_t size = end_ - start_;
  if (size == 0) return std::nullopt;
  if (data[0] == '$') {
    if (size < 4) return std::nullopt;
    const std::size_t len = (static_cast<std::size_t>(data[2]) << 8) | data[3];
    if (size < 4 + len) return std::nullopt;
    InterleavedFrame f{.channel = data[1], .payload = Bytes::Copy(std::span(data + 4, len))};
    start_ += 4 + len;
    return Message(std::move(f));
  }
  if (!std::isalpha(data[0])) return base::Fail("invalid RTSP message: unexpected byte");
  const std::string_view text(reinterpret_cast<const char*>(data), std::min(size, kMaxHeaderSize + 4));
  std::size_t head_end = text.find("\r\n\r\n");
  std::size_t sep = 4;
  if (const auto lf = text.find("\n\n");
      lf != std::string_view::npos && (head_end == std::string_view::npos || lf < head_end)) {
    head_end = lf;
    sep = 2;
  }
  if (head_end == std::string_view::npos) {
    if (size > kMaxHeaderSize) return base::Fail("invalid RTSP message: header too long");
    return std::nullopt;
  }
  auto msg = ParseHead(text.substr(0, head_end));
  if (!msg) return base::Fail(msg.error());
  const Header& header = std::holds_alternative<Request>(*msg) ? std::get<Request>(*msg).header
                                                               : std::get<Response>(*msg).header;
  std::size_t body_size = 0;
  if (auto cl = header.Get("Content-Length")) {
    auto n = ParseNumber(*cl);
    if (!n || *n < 0) return base::Fail("invalid Content-Length");
    if (static_cast<std::size_t>(*n) > kMaxBodySize) return base::Fail("Content-Length exceeds the maximum");
    body_size = static_cast<std::size_t>(*n);
  }
  const std::size_t total = head_end + sep + body_size;
  if (size < total) return std::nullopt;
  std::string body(reinterpret_cast<const char*>(data) + head_end + sep, body_size);
  if (auto* r = std::get_if<Request>(&*msg)) {
    r->body = std::move(body);
  } else {
    std::get<Response>(*msg).body = std::move(body);
  }
  start_ += total;
  return std::optional<Message>(std::move(*msg));
}

base::Result<Message> ParseHead(std::string_view head) {
  const auto nl = head.find('\n');
  std::string_view first = head.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
  if (first.starts_with("RTSP/")) {
    Response r;
    const auto sp1 = first.find(' ');
    if (sp1 == std::string_view::npos || !first.substr(0, sp1).starts_with("RTSP/1.")) {
      return base::Fail("invalid RTSP response: bad status line");
    }
    std::string_view code_and_text = first.substr(sp1 + 1);
    const auto sp2 = code_and_text.find(' ');
    const std::string_view code = code_and_text.substr(0, sp2);
    auto n = ParseNumber(code);
    if (code.size() != 3 || !n || *n < 100 || *n > 999)
      return base::Fail("invalid RTSP response: bad status code");
    r.status_code = static_cast<int>(*n);
    if (sp2 != std::string_view::npos) r.status_message = Printable(TrimSpace(code_and_text.substr(sp2 + 1)));
    if (auto s = ParseFields(rest, r.header); !s)
      return base::Fail(base::Wrap(s.error(), "invalid RTSP response"));
    return Message(std::move(r));
  }
  Request r;
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || !first.substr(sp2 + 1).starts_with("RTSP/1.")) {
    return base::Fail("invalid RTSP request: bad request line");
  }
  r.method = Printable(first.substr(0, sp1));
  r.url = Printable(first.substr(sp1 + 1, sp2 - sp1 - 1));
  if (auto s = ParseFields(rest, r.header); !s)
    return base::Fail(base::Wrap(s.error(), "invalid RTSP request"));
  return Message(std::move(r));
}

std::string Transport::Marshal() const {
  std::string out = feedback ? "RTP/AVPF" : "RTP/AVP";
  if (protocol == Protocol::kTCP) out += "/TCP";
  out += unicast ? ";unicast" : ";multicast";
  if (client_ports) out += fmt::format(";client_port={}-{}", client_ports->first, client_ports->second);
  if (server_ports) out += fmt::format(";server_port={}-{}", server_ports->first, server_ports->second);
  if (interleaved) out += fmt::format(";interleaved={}-{}", interleaved->first, interleaved->second);
  if (ssrc) out += fmt::format(";ssrc={:08X}", *ssrc);
  if (source) out += ";source=" + *source;
  return out;
}

base::Result<Transport> Transport::Parse(std::string_view value) {
  value = TrimSpace(value.substr(0, value.find(',')));
  Transport t;
  bool have_protocol = false;
  while (!value.empty()) {
    const auto semi = value.find(';');
    const std::string_view part = TrimSpace(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    const std::string_view key = part.substr(0, eq);
    const std::string_view val =
        eq == std::string_view::npos ? std::string_view() : TrimSpace(part.substr(eq + 1));
    if (!have_protocol) {
      std::string_view profile = key;
      t.protocol = Protocol::kUDP;
      for (const std::string_view suffix : {std::string_view("/UDP"), std::string_view("/TCP")}) {
        if (profile.size() > suffix.size() &&
            EqualsIgnoreCase(profile.substr(profile.size() - suffix.size()), suffix)) {
          if (suffix == "/TCP") t.protocol = Protocol::kTCP;
          profile.remove_suffix(suffix.size());
          break;
        }
      }
      if (EqualsIgnoreCase(profile, "RTP/AVP")) {
        t.feedback = false;
      } else if (EqualsIgnoreCase(profile, "RTP/AVPF")) {
        t.feedback = true;
      } else {
        return base::Fail("unsupported transport protocol");
      }
      have_protocol = true;
      continue;
    }
    if (EqualsIgnoreCase(key, "unicast")) {
      t.unicast = true;
    } else if (EqualsIgnoreCase(key, "multicast")) {
      t.unicast = false;
    } else if (EqualsIgnoreCase(key, "client_port") || EqualsIgnoreCase(key, "server_port") ||
               EqualsIgnoreCase(key, "interleaved")) {
      auto ports = ParsePorts(val);
      if (!ports) return base::Fail(fmt::format("invalid {} in Transport header", Printable(key)));
      if (EqualsIgnoreCase(key, "client_port")) {
        t.client_ports = ports;
      } else if (EqualsIgnoreCase(key, "server_port")) {
        t.server_ports = ports;
      } else {
        if (ports->first > 255 || ports->second > 255)
          return base::Fail("invalid interleaved in Transport header");
        t.interleaved = ports;
      }
    } else if (EqualsIgnoreCase(key, "ssrc")) {
      std::uint32_t v = 0;
      const std::string_view hex = val.substr(0, 8);
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
      if (ec == std::errc() && p == hex.data() + hex.size()) t.ssrc = v;  // a malformed ssrc is ignored
    } else if (EqualsIgnoreCase(key, "source")) {
      t.source = Printable(val);
    }
  }
  if (!have_protocol) return base::Fail("empty Transport header");
  return t;
}

base::Result<SessionHeader> SessionHeader::Parse(std::string_view value) {
  SessionHeader s;
  const auto semi = value.find(';');
  s.id = std::string(TrimSpace(value.substr(0, semi)));
  if (s.id.empty()) return base::Fail("invalid Session header");
  if (!std::all_of(s.id.begin(), s.id.end(),
                   [](char c) { return std::isgraph(static_cast<unsigned char>(c)); })) {
    return base::Fail("invalid Session header");
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view part = TrimSpace(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && EqualsIgnoreCase(part.substr(0, eq), "timeout")) {
      auto n = ParseNumber(part.substr(eq + 1));
      if (n && *n > 0 && *n < 86400) s.timeout_seconds = static_cast<int>(*n);
    }
  }
  return s;
}

}  // namespace corvane::media::rtsp
