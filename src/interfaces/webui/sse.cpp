#include "interfaces/webui/sse.h"

#include "base/field_value.h"
#include "base/json_text.h"

namespace corvane::webui {

base::Status StartEventStream(http::ResponseWriter& w) {
  w.LiftWriteDeadline();
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.WriteHeader(200);
  return w.Flush();
}

base::Status WriteEvent(http::ResponseWriter& w, const nlohmann::ordered_json& event) {
  if (auto st = w.Write("data: " + base::DumpJsonAny(event) + "\n\n"); !st) return st;
  return w.Flush();
}

}  // namespace corvane::webui

namespace corvane::webui {

bool EventQueue::Push(nlohmann::ordered_json event, const base::Context& ctx) {
  const auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool queued = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || events_.size() < capacity_; });
    if (!closed_ && !ctx.Done()) {
      events_.push_back(std::move(event));
      queued = true;
      cv_.notify_all();
    }
  }
  ctx.RemoveOnDone(wake);
  return queued;
}

std::optional<nlohmann::ordered_json> EventQueue::Pop(const base::Context& ctx) {
  const auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<nlohmann::ordered_json> out;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || !events_.empty(); });
    if (!events_.empty() && !ctx.Done()) {
      out = std::move(events_.front());
      events_.pop_front();
      cv_.notify_all();
    }
  }
  ctx.RemoveOnDone(wake);
  return out;
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool DrainEvents(http::ResponseWriter& w, const base::Context& request_ctx, EventQueue& queue) {
  while (auto event = queue.Pop(request_ctx)) {
    if (!WriteEvent(w, *event)) return false;
  }
  return true;
}

}  // namespace corvane::webui
