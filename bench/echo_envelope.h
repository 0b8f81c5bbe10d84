// The envelopes of the test.echo exchange, as the cloud sends them and as the agent answers them.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane::bench {

inline std::string EchoRequest(int i) {
  nlohmann::json envelope = {{"type", "request"},
                             {"action", "test.echo"},
                             {"payload", {{"i", i}}},
                             {"source", "cloud"},
                             {"request_id", "echo-" + std::to_string(i)}};
  return envelope.dump();
}

// The response to a request envelope, carrying its payload; empty when `text` is no JSON object.
inline std::string EchoReply(const std::string& text) {
  using json = nlohmann::json;
  json request = json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return {};
  json reply = {{"type", "response"},
                {"action", request.value("action", "")},
                {"payload", request.value("payload", json())},
                {"source", "device"},
                {"reply_to", request.value("request_id", "")}};
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// True when `text` is the response to the echo request it names.
inline bool IsEchoAnswer(const std::string& text) {
  using json = nlohmann::json;
  json envelope = json::parse(text, nullptr, false);
  if (envelope.is_discarded() || !envelope.is_object() || envelope.value("type", "") != "response")
    return false;
  std::string reply_to = envelope.value("reply_to", "");
  return reply_to.rfind("echo-", 0) == 0 && envelope.contains("payload") &&
         envelope["payload"] == json{{"i", std::stoi(reply_to.substr(5))}};
}

// Answers every request envelope read from `ws` until reading or writing throws (the peer left).
template <class Stream>
void AnswerEchoes(Stream& ws) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    ws.read(buffer);
    std::string reply = EchoReply(boost::beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (!reply.empty()) ws.write(boost::asio::buffer(reply));
  }
}

}  // namespace corvane::bench
