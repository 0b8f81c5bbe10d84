#include "interfaces/webui/sse.h"

#include "base/field_value.h"

namespace corvane::webui {

base::Status StartEventStream(http::ResponseWriter& w) {
  w.LiftWriteDeadline();
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.WriteHeader(200);
  return w.Flush();
}

base::Status WriteEvent(http::ResponseWriter& w, const nlohmann::ordered_json& event) {
  if (auto st = w.Write("data: " + base::DumpJsonAny(event) + "\n\n"); !st) return st;
  return w.Flush();
}

}  // namespace corvane::webui
