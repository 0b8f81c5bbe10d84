// Server-sent event streams of the web UI: the stream's headers and one JSON event at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "infrastructure/http/server.h"

namespace corvane::webui {

// Sends the headers of an event stream and lifts the response's write deadline: the stream ends
// by its own limit, when the client goes away, or when the server closes it.
base::Status StartEventStream(http::ResponseWriter& w);
// Writes "data: <json>\n\n" and flushes it. Bytes that are not UTF-8 (an SSID, an error text) are
// replaced, never thrown on.
base::Status WriteEvent(http::ResponseWriter& w, const nlohmann::ordered_json& event);

}  // namespace corvane::webui

namespace corvane::webui {

// The events of one stream between its poller (the only writer) and the request's thread (the only
// reader). Bounded: a push waits while the queue is full, and gives up when the queue is closed or
// the poller's scope ended, so a poller never waits on a queue that nobody reads.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = 10) : capacity_(capacity) {}
  // False when the event was not queued (closed, or `ctx` ended).
  bool Push(nlohmann::ordered_json event, const base::Context& ctx);
  // The next event; nothing once the queue is closed and drained, or `ctx` ended.
  std::optional<nlohmann::ordered_json> Pop(const base::Context& ctx);
  void Close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::ordered_json> events_;
  bool closed_ = false;
};

// Writes the queue's events to the stream until the queue is closed and drained, the request ends
// or a write fails; false when a write failed.
bool DrainEvents(http::ResponseWriter& w, const base::Context& request_ctx, EventQueue& queue);

}  // namespace corvane::webui
