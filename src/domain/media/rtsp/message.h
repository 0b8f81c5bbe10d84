// RTSP/1.0 messages (RFC 2326): requests, responses, interleaved binary frames, and the headers
// the client reads and writes (Transport, Session).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "domain/media/rtp/bytes.h"

namespace corvane::media::rtsp {

inline constexpr std::size_t kMaxHeaderSize = 64 * 1024;
inline constexpr std::size_t kMaxBodySize = 1024 * 1024;

// Header fields in order; names compare without regard to case.
class Header {
 public:
  // The first value of `name`, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  // Replaces every field of `name` with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method{};
  std::string url{};  // never with user information
  Header header{};
  std::string body{};

  std::string Marshal() const;
  // The marshalled text with the Authorization value masked: the only form that may be logged.
  std::string Trace() const;
};

struct Response {
  int status_code = 0;
  std::string status_message{};
  Header header{};
  std::string body{};

  std::string Marshal() const;
  std::string Trace() const;
};

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusText(int code);

// One binary frame of RTP or RTCP interleaved on the RTSP connection ("$", channel, length).
struct InterleavedFrame {
  std::uint8_t channel = 0;
  Bytes payload;
};

using Message = std::variant<InterleavedFrame, Request, Response>;

// Splits a byte stream into messages. Not thread-safe.
class MessageReader {
 public:
  // Room for at least `n` more bytes; write them there, then call Commit.
  std::uint8_t* Prepare(std::size_t n);
  void Commit(std::size_t n);
  // The next complete message, nullopt when more bytes are needed, or an error for input that
  // cannot be an RTSP message (the stream cannot be resynchronised after it).
  base::Result<std::optional<Message>> Next();
  std::size_t Buffered() const { return end_ - start_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Parses one whole message's header block (start line and fields, without the blank line).
base::Result<Message> ParseHead(std::string_view head);

struct PortPair {
  int first = 0;
  int second = 0;
};

// The Transport header (RFC 2326 12.39), first transport only.
struct Transport {
  enum class Protocol { kUDP, kTCP };
  Protocol protocol = Protocol::kUDP;
  bool feedback = false;  // the RTP/AVPF profile (RFC 4585) in place of RTP/AVP
  bool unicast = true;
  std::optional<PortPair> client_ports;
  std::optional<PortPair> server_ports;
  std::optional<PortPair> interleaved;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::string> source;

  std::string Marshal() const;
  static base::Result<Transport> Parse(std::string_view value);
};

// The Session header: identifier and time-out (RFC 2326 12.37); the default time-out is 60 s.
struct SessionHeader {
  std::string id;
  int timeout_seconds = 60;
  static base::Result<SessionHeader> Parse(std::string_view value);
};

std::string_view TrimSpace(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace corvane::media::rtsp
